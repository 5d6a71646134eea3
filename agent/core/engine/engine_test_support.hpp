#pragma once
// A fixture for engine unit tests: an engine over a scripted service (FakeApi) in a private
// temporary directory, with the labels its timing hook receives.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/fake_api.hpp"
#include "agent/core/store/store_test_support.hpp"

namespace noreth::testing {

// Stands in for the mirrored folders: the drive folders they are bound to, the migration the
// engine runs while it opens, and the cursor the store held whenever the folders were told to
// forget their agreements.
struct FakeFolders : engine::FolderSeam {
  std::vector<std::string> nodes;
  mutable int migrations = 0;
  std::optional<Error> migrate_failure;
  std::size_t folders = 0;
  mutable std::vector<std::optional<std::string>> forgotten_at;

  Result<void> migrate(Engine&) const override {
    ++migrations;
    if (migrate_failure) return fail(*migrate_failure);
    return {};
  }
  Result<std::vector<std::string>> drive_nodes(Store&) const override { return nodes; }
  Result<std::size_t> forget_agreements(Store& store) const override {
    forgotten_at.push_back(NORETH_TRY(store.meta("cursor")));
    return folders;
  }
};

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
  // The background removals of finished spool copies end before the folder goes.
  ~FakeEngineTest() override {
    engine.reset();
    engine::SpoolRemovals::settle_all();
  }
};

}  // namespace noreth::testing
