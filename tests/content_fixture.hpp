#pragma once
// An engine against the local drive service whose downloads tests can watch and hold up, with
// a mirrored-folder tree on disk.
#include <atomic>
#include <functional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/store/native_tree.hpp"
#include "tests/engine_fixture.hpp"

namespace noreth::testing {

// Passes every call to the real client; downloads can be counted, gathered and followed.
class WatchedApi final : public DriveApi {
 public:
  explicit WatchedApi(std::shared_ptr<DriveApi> inner) : inner_(std::move(inner)) {}

  // Holds every download until this many are in flight together (or 5 s passed), once.
  std::atomic<int> gather{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> downloads{0};
  // Runs after each download, before its caller sees the outcome.
  std::function<void(const ContentLink&, const std::filesystem::path&)> after_download;

  asio::awaitable<Result<nlohmann::json>> json(Method method, std::string path,
                                               std::optional<nlohmann::json> body) override {
    return inner_->json(method, std::move(path), std::move(body));
  }
  asio::awaitable<Result<nlohmann::json>> send_bytes(Method method, std::string url,
                                                     std::optional<std::string> token,
                                                     Bytes bytes) override {
    return inner_->send_bytes(method, std::move(url), std::move(token), std::move(bytes));
  }
  asio::awaitable<Result<void>> download(ContentLink link, std::filesystem::path target) override {
    return inner_->download(std::move(link), std::move(target));
  }
  asio::awaitable<Result<nlohmann::json>> send_bytes_counted(Method method, std::string url,
                                                             std::optional<std::string> token,
                                                             std::span<const std::uint8_t> bytes,
                                                             Tap tap) override {
    return inner_->send_bytes_counted(method, std::move(url), std::move(token), bytes,
                                      std::move(tap));
  }
  asio::awaitable<Result<nlohmann::json>> send_source_counted(Method method, std::string url,
                                                              std::optional<std::string> token,
                                                              std::shared_ptr<BodySource> body,
                                                              Tap tap) override {
    return inner_->send_source_counted(method, std::move(url), std::move(token), std::move(body),
                                       std::move(tap));
  }
  asio::awaitable<Result<void>> download_counted(ContentLink link, std::filesystem::path target,
                                                 Tap tap) override {
    ++downloads;
    const int now = ++in_flight;
    int most = most_in_flight.load();
    while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
    }
    if (gather > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Bounded only so that a fault cannot hang the test; a busy machine may take its time.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (gather > 0 && in_flight < gather && std::chrono::steady_clock::now() < until) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      gather = 0;
    }
    auto downloading = inner_->download_counted(link, target, std::move(tap));
    Result<void> done = co_await std::move(downloading);
    if (after_download) after_download(link, target);
    --in_flight;
    co_return done;
  }
  asio::awaitable<Result<Bytes>> range(ContentLink link, std::uint64_t offset,
                                       std::uint64_t length) override {
    return inner_->range(std::move(link), offset, length);
  }
  asio::awaitable<Result<Bytes>> fetch_small(std::string url, std::size_t limit) override {
    return inner_->fetch_small(std::move(url), limit);
  }
  asio::awaitable<Result<void>> wait_for_hint() override { return inner_->wait_for_hint(); }
  asio::awaitable<bool> signed_in() override { return inner_->signed_in(); }

 private:
  std::shared_ptr<DriveApi> inner_;
};

class ContentDriveTest : public EngineDriveTest {
 protected:
  void SetUp() override {
    EngineDriveTest::SetUp();
    watched = std::make_shared<WatchedApi>(api);
    engine_api = watched;
    open_engine();
    std::filesystem::create_directory(dir / "folder");
    tree = std::make_shared<NativeTree>(NativeTree::open(dir / "folder").value());
  }
  void TearDown() override {
    engine.reset();
    engine_api.reset();
    watched.reset();
    EngineDriveTest::TearDown();
  }

  void sync() { ASSERT_TRUE(run(engine->sync_once())); }

  // A change of the remote tree that must succeed.
  template <class F>
  devserver::DriveNode remote(F&& change) {
    Result<devserver::DriveNode> made = server->with_drive(std::forward<F>(change));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().code());
    return made.value_or(devserver::DriveNode{});
  }
  // The remote node as the service describes it now.
  Node node_of(const devserver::DriveNode& n) { return Node::from_value(n.to_json()).value(); }
  std::optional<Record> record(const std::string& id) { return engine->db()->record(id).value(); }

  // The logged requests of one method and path prefix.
  std::size_t count(const std::string& method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server->requests()) {
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    }
    return n;
  }
  std::size_t link_requests() { return count("POST", "/v1/drive/content/links"); }
  std::size_t content_gets() { return count("GET", "/transfer/content/"); }
  // Files of the cache directory whose name ends in ".part".
  std::size_t part_files() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(engine->cache_dir()))
      n += e.path().extension() == ".part";
    return n;
  }

  std::shared_ptr<WatchedApi> watched;
  std::shared_ptr<const LocalTree> tree;
};

}  // namespace noreth::testing
