#pragma once
// An engine of the space over DriveTest's service client, against the local drive service.
#include <functional>
#include <memory>
#include <string>

#include "agent/core/engine/engine.hpp"
#include "tests/drive_fixture.hpp"

namespace noreth::testing {

class EngineDriveTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    open_engine();
  }
  void TearDown() override {
    engine.reset();
    // The background removals of finished spool copies end before the folder goes.
    engine::SpoolRemovals::settle_all();
    DriveTest::TearDown();
  }

  // Opens the engine of the space; its files live under dir/"agent", so an engine opened
  // again finds the state database of the one before, as after a restart of the agent.
  void open_engine() {
    engine.reset();
    EngineConfig config(dir / "agent", "acct", "space");
    config.device_name = device_name;
    config.log = engine_log;
    if (configure) configure(config);
    auto opened = opener(std::move(config), engine_api ? engine_api : api);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    engine = std::move(*opened);
  }

  std::string device_name = "Laptop";
  // How the engine is opened (with its mirrored folders, for example).
  std::function<Result<std::shared_ptr<Engine>>(EngineConfig, std::shared_ptr<DriveApi>)> opener =
      &Engine::open;
  std::shared_ptr<DriveApi> engine_api;  // the engine's client instead of `api`, when set
  std::function<void(std::string_view)> engine_log;  // the engine's log lines, when set
  std::function<void(EngineConfig&)> configure;      // changes the configuration, when set
  std::shared_ptr<Engine> engine;
};

}  // namespace noreth::testing
