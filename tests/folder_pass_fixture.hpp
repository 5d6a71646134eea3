#pragma once
// Mirrored folders run as the agent runs them: whole folder passes, cycles of the folder loop and
// the adding of folders, against the local drive service, with the engine's clocks in the test's
// hands and the timing labels of each pass recorded.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/folders/adding.hpp"
#include "agent/core/folders/lifecycle.hpp"
#include "agent/core/folders/loop.hpp"
#include "agent/core/folders/pass.hpp"
#include "agent/core/folders/registration.hpp"
#include "tests/folder_fixture.hpp"

namespace noreth::testing {

class FolderPassTest : public FolderDriveTest {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Steady = std::chrono::steady_clock::time_point;

  FolderPassTest() {
    configure = [this](EngineConfig& c) {
      c.wall_clock = [this] { return wall.load(); };
      c.steady_clock = [this] { return steady.load(); };
      c.timing = [this](std::string_view label, std::chrono::nanoseconds) {
        std::function<void(std::string_view)> hook;
        {
          std::lock_guard lock(mu);
          if (label.starts_with("folder.")) labels.emplace_back(label);
          hook = on_timing;
        }
        if (hook) hook(label);
      };
      c.log = [this](std::string_view line) {
        std::lock_guard lock(mu);
        log_lines.emplace_back(line);
      };
    };
  }

  // The folder F1 bound to "Mirror", registered and snapshotted, with the identity of its root.
  void add(FolderOptions options = {}) {
    add_folder(std::move(options));
    FolderRecord r = record();
    r.root_identity = local_tree::file_identity(root).value();
    ASSERT_TRUE(folders::save_folder(*engine, r));
  }

  // A fresh service, engine and folder on an empty scratch directory (for a table of cases).
  void restart() {
    TearDown();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::filesystem::remove_all(entry.path());
    }
    {
      std::lock_guard lock(mu);
      labels.clear();
      log_lines.clear();
      on_timing = {};
    }
    SetUp();
  }

  // The remote changes first (as the engine's main loop brings them), then one whole pass.
  folders::PassResult whole_pass(const std::string& id = "F1") {
    sync();
    return run(folders::folder_pass(*engine, id, tree));
  }
  // One whole pass without a pull while the service answers every request with 503
  // "unavailable": what the pass queues waits there to be tried again.
  void pass_while_unavailable() {
    devserver::Fault refused;
    refused.status = 503;
    refused.body = R"({"code":"unavailable"})";
    server->script_every(1, {refused});
    (void)run(folders::folder_pass(*engine, folder_id, tree));
    server->clear_faults();
  }
  // A few whole passes, after which both sides hold `expected`, nothing waits in the queue, and
  // one more pass finds the folder idle.
  void expect_at_rest(const Tree& expected) {
    for (int i = 0; i < 3; ++i) (void)whole_pass();
    EXPECT_EQ(local_tree(), expected);
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_EQ(engine->status().value().pending_ops, 0u);
    auto quiet = whole_pass();
    ASSERT_TRUE(quiet) << quiet.error().error.display();
    EXPECT_EQ(quiet->state, "idle");
  }
  // The remote changes, then one cycle of the folder loop.
  void cycle() {
    sync();
    auto done = run(folders::folder_cycle(engine));
    ASSERT_TRUE(done) << done.error().display();
  }

  std::vector<std::string> timing_labels() {
    std::lock_guard lock(mu);
    return labels;
  }
  // The lines the engine logged so far that hold `text`.
  std::vector<std::string> logged_lines(std::string_view text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& line : log_lines)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  void set_on_timing(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu);
    on_timing = std::move(hook);
  }
  std::vector<devserver::LoggedRequest> logged(const std::string& method,
                                               const std::string& prefix) {
    std::vector<devserver::LoggedRequest> out;
    for (auto& r : server->requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Every request that creates a folder at the service is refused with "bad_name" (400).
  void refuse_folder_creates() {
    devserver::Fault refused;
    refused.status = 400;
    refused.body = R"({"code":"bad_name"})";
    refused.times = 0;
    server->script("POST", "/v1/drive/folders", refused);
    server->script("POST", "/v1/drive/folders/tree", refused);
  }
  std::vector<std::string> codes(const std::vector<FolderProblem>& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems) out.push_back(p.code);
    return out;
  }

  std::atomic<Wall> wall{conflict_day()};
  std::atomic<Steady> steady{Steady(std::chrono::hours(1))};
  std::mutex mu;
  std::vector<std::string> labels;
  std::vector<std::string> log_lines;
  std::function<void(std::string_view)> on_timing;
};

}  // namespace noreth::testing
