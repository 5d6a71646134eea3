// The application's tray item and its agent side as a user meets them, on a private desktop
// with a tray host of the test's own: the real agent and the local drive service where they can
// show the state, a scripted agent for errors and silence. The test program runs on a private
// keyring (the real agent keeps its session there); the desktop has a bus of its own.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "desktop/app/context/icon.hpp"
#include "desktop/app/drive.hpp"
#include "desktop/app/start.hpp"
#include "desktop/app/testing/fake_agent.hpp"
#include "desktop/app/testing/page.hpp"
#include "desktop/app/tray/look.hpp"
#include "desktop/app/tray/tray.hpp"
#include "desktop/frame/testing/desktop.hpp"
#include "desktop/frame/testing/tray_host.hpp"
#include "tests/agent_drive_fixture.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using frame::testing::Desktop;
using frame::testing::HostMenuEntry;
using frame::testing::TrayHost;
using frame::testing::wait_until;
using namespace std::chrono_literals;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent's secret store is the private keyring's bus; the desktop gets a bus of its own.
    const char* keyring = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    keyring_bus_ = keyring != nullptr ? keyring : "";
    testing::offline_services();
    std::string error;
    desktop_ = Desktop::start(&error);
    ASSERT_TRUE(desktop_) << error;
    ::setenv("NORETH_DRIVE_GROUP_CONTAINER", group().c_str(), 1);
    host_ = std::make_unique<TrayHost>(desktop_->bus_address());
  }

  fs::path group() const { return dir_.path() / "group"; }
  fs::path socket() const { return group() / "drive" / "agent.sock"; }

  // Starts the application; `at_start` looks at it before the main loop first turns.
  void start_app(AgentTiming timing, std::function<void(frame::App&)> at_start = {}) {
    app_ = make_app(StartOptions{.timing = timing});
    auto started = app_->start({"noreth-drive"});
    ASSERT_TRUE(started) << started.error().message;
    if (at_start) at_start(*app_);
    ASSERT_TRUE(wait_until([&] {
      return main().committed_url() == "trellis://localhost/index.html" &&
             !webkit_web_view_is_loading(main().web_view());
    }));
    ASSERT_TRUE(host_->wait_registered());
  }

  frame::Window& main() { return *app_->window("main"); }
  std::shared_ptr<Drive> drive() { return app_->state<Drive>(); }

  HostMenuEntry menu() {
    auto read = host_->menu();
    EXPECT_TRUE(read) << "the tray's menu cannot be read";
    return read.value_or(HostMenuEntry{});
  }
  std::string line() {
    const HostMenuEntry root = menu();
    return root.children.empty() ? std::string() : root.children.front().label;
  }
  // Waits until the menu's first line reads `text`; the failure tells what it read last.
  void expect_line(const std::string& text) {
    std::string last;
    EXPECT_TRUE(wait_until([&] { return (last = line()) == text; }))
        << "expected \"" << text << "\", the line reads \"" << last << "\"";
  }
  // The menu's rows below the status line, with the pause item's mark.
  std::vector<std::string> rows_below_line() {
    auto rows = menu().rows();
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
  }
  const HostMenuEntry* entry(const std::string& label) {
    menu_ = menu();
    return menu_.child(label);
  }
  std::vector<std::string> folder_rows() {
    menu_ = menu();
    const HostMenuEntry* folders = menu_.child("Pause a Folder");
    return folders ? folders->rows() : std::vector<std::string>{};
  }
  // The same, sorted: the agent lists its folders in an order of its own.
  std::vector<std::string> sorted_folder_rows() {
    std::vector<std::string> rows = folder_rows();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  void click(const std::string& label) {
    const HostMenuEntry* item = entry(label);
    ASSERT_NE(item, nullptr) << label;
    ASSERT_TRUE(host_->click(item->number));
  }
  void click_folder(const std::string& label) {
    menu_ = menu();
    const HostMenuEntry* folders = menu_.child("Pause a Folder");
    ASSERT_NE(folders, nullptr);
    const HostMenuEntry* row = folders->child(label);
    ASSERT_NE(row, nullptr) << label;
    ASSERT_TRUE(host_->click(row->number));
  }

  static frame::TrayImage picture(tray::Look look) {
    const tray::Picture base{kIconSize, kIconSize, {kWindowIcon.begin(), kWindowIcon.end()}};
    const tray::Picture drawn = tray::draw(base, look);
    return frame::TrayImage{drawn.width, drawn.height, drawn.rgba};
  }
  void expect_icon(tray::Look look) {
    EXPECT_TRUE(wait_until([&] { return host_->icon() == picture(look); })) << "look " << int(look);
  }

  std::string keyring_bus_;
  std::unique_ptr<Desktop> desktop_;
  noreth::testing::TempDir dir_;
  std::unique_ptr<TrayHost> host_;
  std::unique_ptr<frame::App> app_;
  HostMenuEntry menu_;
};

AgentTiming quick() {
  return testing::quick_timing();
}

TEST_F(TrayTest, TheTrayFollowsTheRealAgent) {
  using noreth::testing::agent_drive::ServiceProcess;
  start_app(quick());

  // No agent: the menu as built, then the line of an agent that is not running.
  expect_line("Syncing isn't running");
  auto rows = rows_below_line();
  EXPECT_EQ(rows, (std::vector<std::string>{"---", "Open Noreth Drive", "Pause Syncing [ ]",
                                            "Pause a Folder >", "---", "Settings\u2026", "---",
                                            "Quit Noreth Drive"}));
  EXPECT_EQ(menu().children.front().enabled, false);
  EXPECT_EQ(folder_rows(), (std::vector<std::string>{"No Folders Syncing (disabled)"}));
  EXPECT_EQ(host_->text_property("Id"), "drive");
  EXPECT_EQ(host_->text_property("ToolTip"), "Noreth Drive");
  EXPECT_EQ(host_->item_is_menu(), true);
  expect_icon(tray::Look::Offline);
  EXPECT_EQ(
      testing::invoke(main(), "drive_panel_state", json::object()),
      json({{"value",
             {{"os", "linux"},
              {"recent", json::array()},
              {"snapshot",
               {{"line", "Syncing isn't running"}, {"status", nullptr}, {"folders", nullptr}}}}}}));

  // The real agent with two mirrored folders.
  noreth::testing::TempDir service_data;
  ServiceProcess service(service_data.path());
  const fs::path config = dir_.path() / "agent.json";
  std::ofstream(config)
      << json{{"group_container", group().string()}, {"api_origin", service.origin()}}.dump();
  const std::map<std::string, std::string> agent_env = {{"DBUS_SESSION_BUS_ADDRESS", keyring_bus_}};
  auto agent = std::make_unique<noreth::testing::AgentProcess>(
      NORETH_AGENT_PROGRAM, std::vector<std::string>{"--config", config.string()}, agent_env);
  ASSERT_TRUE(noreth::testing::wait_for([&] { return noreth::testing::agent_answers(socket()); }));
  const auto ask = [&](const std::string& method, const json& params = json::object()) {
    noreth::testing::SocketClient client(socket());
    client.call(1, method, params);
    return client.answer().value("result", json());
  };
  EXPECT_EQ(ask("set_session",
                {{"token", noreth::testing::agent_drive::kSession}, {"api", service.origin()}}),
            json({{"signed_in", true}}));
  std::map<std::string, std::string> ids;
  for (const std::string name : {"Alpha", "Beta"}) {
    fs::create_directories(dir_.path() / name);
    json added;
    ASSERT_TRUE(noreth::testing::wait_for([&] {
      added = ask("folder_add", {{"path", (dir_.path() / name).string()},
                                 {"options", {{"direction", "two_way"}}}});
      return added.contains("id");  // refused until the space has read the drive
    })) << added.dump();
    ids[name] = added["id"];
  }
  expect_line("Up to date \u00b7 2 folders");
  expect_icon(tray::Look::UpToDate);
  EXPECT_EQ(sorted_folder_rows(), (std::vector<std::string>{"Alpha [ ]", "Beta [ ]"}));

  // Pause from the tray, then resume: the agent's state changes and the mark follows it.
  click("Pause Syncing");
  EXPECT_TRUE(noreth::testing::wait_for([&] { return ask("status")["paused"] == true; }));
  expect_line("Paused");
  EXPECT_EQ(entry("Pause Syncing")->toggle_state, 1);
  expect_icon(tray::Look::Paused);
  click("Pause Syncing");
  EXPECT_TRUE(noreth::testing::wait_for([&] { return ask("status")["paused"] == false; }));
  expect_line("Up to date \u00b7 2 folders");
  EXPECT_EQ(entry("Pause Syncing")->toggle_state, 0);

  // One folder's pause, and back.
  const auto folder_state = [&](const std::string& name) {
    const json listed = ask("folders");
    for (const json& f : listed["items"])
      if (f["id"] == ids[name]) return f.value("state", "");
    return std::string();
  };
  click_folder("Alpha");
  EXPECT_TRUE(noreth::testing::wait_for([&] { return folder_state("Alpha") == "paused"; }));
  expect_line("Up to date \u00b7 1 folder paused");
  EXPECT_EQ(sorted_folder_rows(), (std::vector<std::string>{"Alpha [x]", "Beta [ ]"}));
  click_folder("Alpha");
  EXPECT_TRUE(noreth::testing::wait_for([&] { return folder_state("Alpha") != "paused"; }));
  expect_line("Up to date \u00b7 2 folders");
  EXPECT_EQ(sorted_folder_rows(), (std::vector<std::string>{"Alpha [ ]", "Beta [ ]"}));

  // The page's way to the agent.
  testing::listen(main(), std::string(kStatusEvent));
  EXPECT_EQ(
      testing::invoke(main(), "drive_agent", {{"method", "items"}}),
      json({{"error", {{"code", "not_allowed"}, {"message", "items isn't for the window"}}}}));
  EXPECT_EQ(
      testing::invoke(main(), "drive_agent", {{"method", "folder_activity"}})["error"]["code"],
      "method_not_found");
  EXPECT_EQ(testing::invoke(main(), "drive_agent", {{"method", "status"}})["value"]["signed_in"],
            true);
  EXPECT_EQ(testing::invoke(main(), "drive_agent",
                            {{"method", "pause"}, {"params", nullptr}})["value"]["paused"],
            true);
  // A change starts a refresh that tells the page.
  EXPECT_TRUE(wait_until([&] {
    for (const json& snapshot : testing::heard(main(), std::string(kStatusEvent)))
      if (snapshot["line"] == "Paused") return true;
    return false;
  }));
  EXPECT_EQ(testing::invoke(main(), "drive_agent", {{"method", "resume"}})["value"]["paused"],
            false);
  expect_line("Up to date \u00b7 2 folders");

  // The agent restarts: the link connects anew, hello first, and the line recovers.
  const std::uint64_t generation = drive()->agent.generation().get();
  agent->signal(SIGKILL);
  agent->wait_exit();
  expect_line("Syncing isn't running");
  expect_icon(tray::Look::Offline);
  agent = std::make_unique<noreth::testing::AgentProcess>(
      NORETH_AGENT_PROGRAM, std::vector<std::string>{"--config", config.string()}, agent_env);
  expect_line("Up to date \u00b7 2 folders");
  EXPECT_GT(drive()->agent.generation().get(), generation);
  // The restarted agent logged the application's hello.
  std::string log;
  EXPECT_TRUE(noreth::testing::wait_for([&] {
    log = noreth::testing::read_file(group() / "drive" / "logs" / "agent.log");
    const auto hello = log.rfind("ipc: app \"0.2.4\" connected");
    const auto started = log.rfind(" starting (group ");
    return hello != std::string::npos && started != std::string::npos && hello > started;
  })) << log;
}

// Timing for the scripted agent: short limits, so its silence is met within the test.
AgentTiming brief() {
  AgentTiming t = quick();
  t.status = t.tray = t.page = t.page_long = 1s;
  t.poll = 300ms;
  return t;
}

TEST_F(TrayTest, AScriptedAgentsRefusalsAndSilence) {
  auto fake = std::make_unique<testing::FakeAgent>(socket());
  fake->answer("folders",
               {{"result", {{"items", {{{"id", "f1"}, {"label", "Photos"}, {"state", "idle"}}}}}}});
  fake->answer("folder_pause", {{"error", {{"code", "folder_not_found"}, {"message", "gone"}}}});
  // Before the first refresh has an answer (status is held back) the menu is as built.
  fake->silence("status");
  start_app(brief(), [&](frame::App& app) {
    const auto status = app.state<tray::Tray>()->item->item(std::string(tray::kStatusId));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->label, "Starting\u2026");
    EXPECT_FALSE(status->enabled);
  });
  fake->answer("status", {{"result",
                           {{"signed_in", true},
                            {"paused", false},
                            {"spaces", {{{"id", "main"}, {"name", "Main"}, {"state", "idle"}}}}}}});
  expect_line("Up to date \u00b7 1 folder");

  // Every pushed event reaches the page unchanged.
  testing::listen(main(), std::string(kAgentEvent));
  testing::listen(main(), "noreth://open");
  const json changed = {{"event", "changed"}, {"space", "main"}, {"anchor", "a7"}};
  fake->push(changed);
  ASSERT_TRUE(testing::wait_heard(main(), std::string(kAgentEvent), 1));
  EXPECT_EQ(testing::heard(main(), std::string(kAgentEvent))[0], changed);

  // An agent without pausing: the line says so, the mark goes back, the refresh follows.
  click("Pause Syncing");
  EXPECT_TRUE(wait_until([&] {
    const auto& seen = host_->labels_seen();
    return std::find(seen.begin(), seen.end(), std::string(tray::kPausingUnavailable)) !=
           seen.end();
  }));
  expect_line("Up to date \u00b7 1 folder");
  EXPECT_EQ(entry("Pause Syncing")->toggle_state, 0);

  // A folder action the agent refuses: the row is drawn again from the agent's state, although
  // the folders did not change (the click had turned its mark on).
  const int layouts = host_->layout_signals();
  click_folder("Photos");
  EXPECT_TRUE(wait_until([&] { return host_->layout_signals() > layouts; }));
  EXPECT_EQ(folder_rows(), (std::vector<std::string>{"Photos [ ]"}));
  const auto calls = [&](const std::string& method) {
    const std::vector<std::string> methods = fake->methods();
    return std::count(methods.begin(), methods.end(), method);
  };
  EXPECT_EQ(calls("folder_pause"), 1);

  // Settings and Open bring the window forward; Settings opens the settings page.
  main().hide();
  click("Settings\u2026");
  EXPECT_TRUE(wait_until([&] { return main().is_visible(); }));
  ASSERT_TRUE(testing::wait_heard(main(), "noreth://open", 1));
  EXPECT_EQ(testing::heard(main(), "noreth://open")[0], json({{"path", "/this-mac/"}}));
  main().hide();
  click("Open Noreth Drive");
  EXPECT_TRUE(wait_until([&] { return main().is_visible(); }));

  // A method outside the page's list never reaches the agent.
  EXPECT_EQ(testing::invoke(main(), "drive_agent", {{"method", "Pause"}})["error"]["code"],
            "not_allowed");
  EXPECT_EQ(calls("Pause"), 0);

  // A silent agent: the window and the tray still answer; calls fail within their limits.
  for (const char* method : {"status", "folders", "pause", "resume"}) fake->silence(method);
  EXPECT_EQ(
      testing::invoke(main(), "drive_agent", {{"method", "status"}}),
      json({{"error",
             {{"code", "timeout"}, {"message", "The agent didn't answer status in time."}}}}));
  EXPECT_EQ(testing::invoke(main(), "drive_panel_state", json::object())["value"]["os"], "linux");
  EXPECT_EQ(testing::invoke(main(), "drive_open_window", {{"path", "//elsewhere"}}),
            json({{"error", "Not a page in Noreth Drive."}}));
  expect_line("Can't reach syncing");
  expect_icon(tray::Look::Offline);
  click("Pause Syncing");
  EXPECT_TRUE(wait_until([&] {
    const auto& seen = host_->labels_seen();
    return std::find(seen.begin(), seen.end(), std::string(tray::kCouldNotReach)) != seen.end();
  }));
  expect_line("Can't reach syncing");

  // The agent goes away.
  fake.reset();
  expect_line("Syncing isn't running");

  // Quit ends the application with status 0.
  click("Quit Noreth Drive");
  EXPECT_TRUE(wait_until([&] { return app_->exit_requested().has_value(); }));
  EXPECT_EQ(app_->exit_requested(), 0);
}

}  // namespace
}  // namespace noreth::app
