#pragma once
// The blocking bodies of HttpApi's operations, each run on one blocking-pool thread.
// Internal to the service client.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/service/drive_api.hpp"
#include "agent/core/service/http_api.hpp"
#include "agent/core/service/http_exchange.hpp"

namespace noreth::api {

struct JsonCall {
  Method method = Method::Get;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;  // compact JSON text
};

struct JsonAttempt {
  std::uint16_t status = 0;  // 0 when no answer came
  Result<nlohmann::json> result = nlohmann::json();
  // Set for a 429 that is to be retried: the pause in seconds.
  std::optional<std::uint64_t> retry_seconds;
};

// One attempt of a JSON request; a 429 at an attempt below 3 asks for a retry.
JsonAttempt json_attempt(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                         const JsonCall& call, unsigned attempt);

// An upload to a checked transfer address.
Result<nlohmann::json> send(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                            Method method, const std::string& url,
                            const std::optional<std::string>& token, UploadBody body,
                            const std::optional<Tap>& tap);

// A download into a new file, checked against the link's size and SHA-256.
Result<void> fetch_to(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                      const std::string& url, const ContentLink& link,
                      const std::filesystem::path& target, const std::optional<Tap>& tap);

// The bytes offset..last (both included) of a content of `size` bytes.
Result<Bytes> range(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                    const std::string& url, std::uint64_t offset, std::uint64_t last,
                    std::uint64_t size);

Result<Bytes> fetch_small(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                          const std::string& url, std::size_t limit);

// Reads the event stream until it announces a sequence number above `seq`.
Result<void> wait_for_hint(CurlClient& client, std::stop_token stop, const HttpLimits& limits,
                           const std::string& url, const std::string& token,
                           std::atomic<std::uint64_t>& seq);

}  // namespace noreth::api
