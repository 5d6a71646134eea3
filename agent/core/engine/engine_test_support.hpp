#pragma once
// A fixture for engine unit tests: an engine over a scripted service (FakeApi) in a private
// temporary directory, with the labels its timing hook receives.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/core/store/store_test_support.hpp"

namespace noreth::testing {

struct FakeEngineTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::vector<std::string> timings;
  std::shared_ptr<Engine> engine = [this] {
    EngineConfig config(dir.path(), "acct", "space");
    config.timing = [this](std::string_view label, std::chrono::nanoseconds) {
      timings.emplace_back(label);
    };
    return Engine::open(config, api).value();
  }();
};

}  // namespace noreth::testing
