#pragma once
// A scripted stand-in for the sync agent, for the states the real one cannot show on demand:
// chosen errors, a method it does not know, a silent agent, an agent that stops reading, and
// broken frames. It listens on a Unix socket on a thread of its own, answers each method as
// scripted (by default with "method_not_found"), records every request and can push events or
// raw bytes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace noreth::app::testing {

class FakeAgent {
 public:
  // Listens at `socket` from now on (an old socket file there is replaced), with the replies of
  // `answer` for the methods in `answers` from the first request on.
  explicit FakeAgent(std::filesystem::path socket,
                     std::map<std::string, nlohmann::json> answers = {});
  // Closes every connection and removes the socket file.
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The reply to a method, without its id: {"result": ...} or {"error": {...}}.
  void answer(const std::string& method, nlohmann::json reply);
  // The method is read and never answered: always, or only the next `times` requests of it
  // (the later ones are answered as scripted).
  void silence(const std::string& method, std::optional<int> times = std::nullopt);
  // Connections accepted from now on are never read.
  void set_deaf(bool deaf);

  struct Request {
    int connection;  // 1 for the first accepted connection, ...
    nlohmann::json id;
    std::string method;
    nlohmann::json params;
  };
  std::vector<Request> requests() const;
  std::vector<std::string> methods() const;
  int connections() const { return accepted_.load(); }

  // Frames to every open connection; raw bytes to the newest one.
  void push(const nlohmann::json& value);
  void send_raw(std::string bytes);
  // Ends every open connection (the socket keeps listening).
  void drop_connections();

  // Polls `holds` every few milliseconds until it does or a long safety limit passes.
  static bool wait_for(const std::function<bool()>& holds,
                       std::chrono::seconds limit = std::chrono::seconds(120));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace noreth::app::testing
