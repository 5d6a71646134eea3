// The child process of the crash tests: opens the engine of a space against the local drive
// service and drains the queue, and kills itself (SIGKILL, as a crash would) when the engine
// reaches a named step.
//
//   engine_crash_child <base dir> <service origin> <token> <step>
//
// The engine is that of account "acct", space "space", device "Laptop". A step is a label the
// engine hands to its timing hook, for instance "transfer.batch.finish": a batch's operations
// are finished in the state database and their spool copies are not removed yet. "-" names no
// step: the parent kills the child itself. Exits 0 when the queue drained without reaching the
// step, 1 when the drain failed, 2 when the engine could not be opened.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/core/engine/engine.hpp"
#include "agent/core/service/http_api.hpp"
#include "base/async/testing.hpp"

namespace {

class FixedToken final : public noreth::TokenSource {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  asio::awaitable<noreth::Result<std::optional<std::string>>> token() override {
    co_return std::optional<std::string>(token_);
  }
  asio::awaitable<void> invalidate() override { co_return; }

 private:
  std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 5) {
    std::fprintf(stderr, "usage: engine_crash_child <base dir> <origin> <token> <step>\n");
    return 2;
  }
  const std::string step = argv[4];

  // Nothing in the child gives up on its own: the parent decides when it ends.
  noreth::HttpApi::Options options;
  options.limits.exchange = options.limits.piece = options.limits.send_stall = 600s;
  auto api = noreth::HttpApi::create(argv[2], std::make_shared<FixedToken>(argv[3]), options);
  if (!api) {
    std::fprintf(stderr, "engine_crash_child: %s\n", api.error().display().c_str());
    return 2;
  }

  noreth::EngineConfig config(argv[1], "acct", "space");
  config.device_name = "Laptop";
  config.timing = [step](std::string_view label, std::chrono::nanoseconds) {
    if (label == step) ::kill(::getpid(), SIGKILL);
  };
  auto engine = noreth::Engine::open(std::move(config), *api);
  if (!engine) {
    std::fprintf(stderr, "engine_crash_child: %s\n", engine.error().display().c_str());
    return 2;
  }
  // Four threads, as the agent's runtime has.
  auto drained = noreth::async::testing::block_on((*engine)->flush(), 4);
  return drained ? 0 : 1;
}
