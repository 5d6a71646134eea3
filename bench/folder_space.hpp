#pragma once
// Shared by the benchmarks of mirrored folders: the local drive service in this process, a
// client with a fixed token and an engine with its folders, with the seconds of its named steps.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/state.hpp"
#include "agent/core/service/http_api.hpp"
#include "agent/core/store/local_tree.hpp"
#include "base/async/testing.hpp"
#include "bench/bench_support.hpp"
#include "devserver/server.hpp"

namespace noreth::bench {

class FixedToken : public TokenSource {
 public:
  asio::awaitable<Result<std::optional<std::string>>> token() override {
    co_return std::optional<std::string>("bench");
  }
  asio::awaitable<void> invalidate() override { co_return; }
};

// The local drive service, a client and an engine with its folders, under `root`.
struct Space {
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<HttpApi> api;
  std::shared_ptr<Engine> engine;

  // Seconds spent in the engine's named steps since the last `take`, and, when `timeline` is
  // set, each step's start and end in seconds since that `take`.
  struct Steps {
    struct Span {
      std::string label;
      double start = 0, end = 0;
    };
    std::mutex mu;
    std::map<std::string, double> seconds;
    bool timeline = false;
    std::vector<Span> spans;
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::map<std::string, double> take() {
      std::lock_guard lock(mu);
      origin = std::chrono::steady_clock::now();
      spans.clear();
      return std::exchange(seconds, {});
    }
    std::vector<Span> take_spans() {
      std::lock_guard lock(mu);
      return std::exchange(spans, {});
    }
  };
  std::shared_ptr<Steps> steps = std::make_shared<Steps>();

  explicit Space(const std::filesystem::path& root) {
    devserver::Server::Options options;
    options.tokens = {"bench"};
    server = must(devserver::Server::start(std::move(options)), "server");
    api = must(HttpApi::create(server->origin(), std::make_shared<FixedToken>()), "api");
    EngineConfig config(root / "agent", "acct", "space");
    config.device_name = "Bench";
    config.timing = [steps = steps](std::string_view label, std::chrono::nanoseconds spent) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(steps->mu);
      const double took = std::chrono::duration<double>(spent).count();
      steps->seconds[std::string(label)] += took;
      if (steps->timeline) {
        const double end = std::chrono::duration<double>(now - steps->origin).count();
        steps->spans.push_back({std::string(label), end - took, end});
      }
    };
    engine = must(folders::open_engine(std::move(config), api), "engine");
  }
  ~Space() {
    engine.reset();
    api.reset();
    server.reset();
  }
  Space(const Space&) = delete;
  Space& operator=(const Space&) = delete;

  void sync() { must(async::testing::block_on(engine->sync_once(), 4), "sync"); }

  // A registered folder record at `local` bound to the remote folder `node`.
  FolderRecord folder(const std::filesystem::path& local, const std::string& node) {
    FolderRecord r;
    r.folder.id = "bench-folder";
    r.folder.space = "space";
    r.folder.kind = "synced";
    r.folder.path = std::filesystem::canonical(local).string();
    r.folder.drive_node = node;
    r.folder.label = "Bench";
    r.folder.state = "scanning";
    r.registered = true;
    r.snapshot_done = true;
    r.root_identity = must(local_tree::file_identity(local), "identity");
    return r;
  }
};

}  // namespace noreth::bench
