#pragma once
// Test helpers of the agent's runtime: the process-wide log opened once in a scratch folder
// with a reader of what a test wrote to it, and a session vault in memory.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/daemon/log.hpp"
#include "agent/daemon/session.hpp"
#include "base/testing/files.hpp"

namespace noreth {

namespace testing {

// The messages of log file content, without their time stamps.
inline std::vector<std::string> log_messages(std::string_view content) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < content.size()) {
    const std::size_t end = content.find('\n', at);
    const std::string_view line = content.substr(at, end - at);
    out.emplace_back(line.substr(line.find(' ') + 1));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// The lines logged since it was made, without their time stamps. Opens the process's log in a
// scratch folder on first use.
class LogTail {
 public:
  LogTail() : start_(read_file(file()).size()) {}

  std::vector<std::string> lines() const { return log_messages(read_file(file()).substr(start_)); }
  std::size_t count(std::string_view message) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  bool has(std::string_view message) const { return count(message) > 0; }

  static std::filesystem::path file() {
    static TempDir dir;
    static const bool opened = log::init(dir.path()).has_value();
    if (!opened) throw std::runtime_error("cannot open the log");
    return dir.path() / log::kFileName;
  }

 private:
  std::size_t start_;
};

// A vault in memory whose answers the test scripts.
class MemoryVault final : public SessionVault {
 public:
  std::expected<std::optional<Session>, std::string> load() override {
    std::lock_guard lock(mu_);
    ++loads;
    if (throw_next) throw std::runtime_error("vault job failed");
    if (load_failure) return std::unexpected(*load_failure);
    return stored;
  }
  std::expected<void, std::string> save(const Session& session) override {
    std::lock_guard lock(mu_);
    ++saves;
    if (throw_next) throw std::runtime_error("vault job failed");
    if (save_failure) return std::unexpected(*save_failure);
    stored = session;
    return {};
  }
  std::expected<void, std::string> clear() override {
    std::lock_guard lock(mu_);
    ++clears;
    if (throw_next) throw std::runtime_error("vault job failed");
    if (clear_failure) return std::unexpected(*clear_failure);
    stored.reset();
    return {};
  }

  // Set by the test before the calls it concerns.
  std::optional<Session> stored;
  std::optional<std::string> load_failure;
  std::optional<std::string> save_failure;
  std::optional<std::string> clear_failure;
  bool throw_next = false;
  int loads = 0;
  int saves = 0;
  int clears = 0;

 private:
  std::mutex mu_;
};

}  // namespace testing
}  // namespace noreth
