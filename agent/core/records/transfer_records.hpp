#pragma once
// Records the service sends about uploads and downloads; read only, never written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/operation.hpp"

namespace noreth {

struct Upload {
  std::string id;
  std::uint64_t chunk_size = 0;  // "chunkSize"
  std::uint32_t chunks = 0;
  std::string mode;   // "put", "chunked" or "empty"
  std::string state;  // "open", "done" or "committed"

  static Result<Upload> from_value(const nlohmann::json& value);
  friend bool operator==(const Upload&, const Upload&) = default;
};

struct Ticket {
  Upload upload;
  std::string endpoint;
  std::optional<std::string> token;
  std::vector<Part> parts;

  static Result<Ticket> from_value(const nlohmann::json& value);
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

struct ContentLink {
  std::string node_id;      // also read from "nodeId"
  std::string revision_id;  // also read from "revisionId"
  std::string url;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;

  static Result<ContentLink> from_value(const nlohmann::json& value);
  friend bool operator==(const ContentLink&, const ContentLink&) = default;
};

}  // namespace noreth
