#pragma once
// The local drive service for a test, in-process on a free port, with the descriptor installed.
#include <memory>

#include "desktop/shell/config.hpp"
#include "desktop/shell/test_descriptor.hpp"
#include "devserver/server.hpp"

namespace noreth::shell::testing {

// Null when the service cannot start.
inline std::unique_ptr<devserver::Server> start_local_service(devserver::Server::Options options = {
                                                                  .port = 0, .tokens = {"dev"}}) {
  config::set(kSpec);
  auto started = devserver::Server::start(std::move(options));
  return started ? std::move(*started) : nullptr;
}

}  // namespace noreth::shell::testing
