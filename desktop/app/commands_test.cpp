// The application's page commands as the page calls them, on a private desktop: the drive state
// with and without an agent (a scripted one, and a stand-in agent process that stays silent),
// the login item and the restart, the File Provider and other fixed answers, revealing a synced
// path through a file manager of the test's own on the desktop's bus, the logs folder and the
// folder picker.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "base/testing/files.hpp"
#include "base/testing/stderr_capture.hpp"
#include "desktop/app/agents/entry.hpp"
#include "desktop/app/drive.hpp"
#include "desktop/app/start.hpp"
#include "desktop/app/testing/fake_agent.hpp"
#include "desktop/app/testing/page.hpp"
#include "desktop/frame/testing/desktop.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using frame::testing::Desktop;
using frame::testing::wait_until;
using namespace std::chrono_literals;

// A file manager on the desktop's bus that records the items it is asked to show.
class FakeFileManager {
 public:
  // Opens a connection of its own to the given bus, registers the object and then asks for the
  // name. In that order a call sent to the name finds its handler in place.
  explicit FakeFileManager(const std::string& bus_address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
    // EXPECT_NE does not leave the constructor, so this return does; the destructor copes with the
    // null connection.
    if (bus_ == nullptr) return;
    // Declares just the one method the test needs: a list of URIs and a startup text going in,
    // nothing coming out.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' "
        "direction='in'/></method></interface></node>",
        nullptr);
    // The unary plus turns the lambda into a plain function pointer, as the C table needs. It
    // can't capture, so the object comes in through the user data, self.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* manager = static_cast<FakeFileManager*>(self);
          if (std::string(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // The array comes out as an iterator that must be freed; the & borrows the startup
            // text from the message, so that one must not be.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            // The loop borrows each URI from the message, and the vector keeps copies that outlive
            // it.
            std::vector<std::string> shown;
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(uris, "&s", &uri)) shown.emplace_back(uri);
            g_variant_iter_free(uris);
            manager->calls.push_back(shown);
          }
          // An empty reply, as the method has no out arguments; a caller that waits for one would
          // hang without it. The call also gives up the handler's hold on the invocation.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object's address is the user data, so it must stay where it is while the connection is
    // open. GDBus dispatches the calls in the main context of the thread that registers here, so
    // they arrive as that context is run, and the list of calls needs no lock.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    EXPECT_NE(owned, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }
  // Closing the connection makes the bus drop the name and ends the calls to this object.
  ~FakeFileManager() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  // One entry for each ShowItems call, holding that call's URIs in their order.
  std::vector<std::vector<std::string>> calls;

 private:
  GDBusConnection* bus_ = nullptr;
};

// The desktop's handlers, with the addresses opened recorded instead of opened.
class RecordingOpener final : public frame::Opener {
 public:
  void open_url(const std::string& url) override { opened.push_back(url); }
  // No value means success, so the logs command resolves though nothing was opened.
  std::optional<std::string> launch_url(const std::string& url) override {
    opened.push_back(url);
    return std::nullopt;
  }
  void reveal(const std::string& path) override { desktop_.reveal(path); }
  // Passed on to the desktop's own handler, so a reveal travels over the bus to the fake file
  // manager.
  std::optional<std::string> show_item(const std::string& path) override {
    return desktop_.show_item(path);
  }
  std::vector<std::string> opened;

 private:
  frame::DesktopOpener desktop_;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::offline_services();
    std::string error;
    desktop_ = Desktop::start(&error);
    // A fatal failure in SetUp makes googletest skip the test body, which would use the null
    // desktop.
    ASSERT_TRUE(desktop_) << error;
    ::setenv("NORETH_DRIVE_GROUP_CONTAINER", group().c_str(), 1);
    ::unsetenv("NORETH_STANDIN_IGNORE_TERM");
    fs::create_directories(bin());
    // The copy lies in the test's own folder, and the two settings below point the login code and
    // the process lookup at that folder.
    fs::copy_file(NORETH_STANDIN_AGENT, bin() / "noreth-drive-agent");
    agents_.given_exe = bin() / "noreth-drive-agent";
    agents_.processes.only_in = bin();
  }
  // Tests that switch the login item on leave a real process running, which could outlive them. It
  // is stopped here with the wait set to zero.
  void TearDown() override {
    agents_.processes.stop_wait = 0ms;
    pc::stop(agents_.processes);
  }

  fs::path group() const { return dir_.path() / "group"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path socket() const { return group() / "drive" / "agent.sock"; }

  // Returns once the page has finished loading, since call() talks to the page's script. The
  // assertions leave just this function, not the test that called it.
  void start_app(AgentTiming timing = quick()) {
    app_ = make_app(StartOptions{.opener = opener_, .timing = timing, .agents = agents_});
    auto started = app_->start({"noreth-drive"});
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(wait_until([&] {
      return main().committed_url() == "trellis://localhost/index.html" &&
             !webkit_web_view_is_loading(main().web_view());
    }));
  }
  static AgentTiming quick() { return testing::quick_timing(); }
  // Gives an object with the member "value" for a resolved call or "error" for a rejected one.
  json call(const std::string& command, const json& args = json::object()) {
    return testing::invoke(main(), command, args);
  }
  // Valid after start_app; before it app_ is null.
  frame::Window& main() { return *app_->window("main"); }
  std::shared_ptr<Drive> drive() { return app_->state<Drive>(); }

  // Members are destroyed from the last to the first, so the app goes before the temporary folder
  // and the desktop its windows are on.
  std::unique_ptr<Desktop> desktop_;
  noreth::testing::TempDir dir_;
  login::Agents agents_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::unique_ptr<frame::App> app_;
};

// The job object as the page sees it, with the last exit and the number of runs unknown.
json job(bool loaded, bool running, json pid) {
  return json{{"loaded", loaded},
              {"running", running},
              {"pid", pid},
              {"last_exit", nullptr},
              {"runs", nullptr}};
}

TEST_F(CommandsTest, DriveStateWithoutAnAgent) {
  start_app();
  const json got = call("drive_state");
  ASSERT_TRUE(got.contains("value")) << got.dump();
  json state = got["value"];
  ASSERT_EQ(state["agent"]["error"]["code"], "agent_unavailable") << state.dump();
  // The code is checked above; the message is wording of the link and is left out of the
  // comparison.
  state["agent"]["error"].erase("message");
  // The whole object is compared, so a member added to the state answer must be added here too.
  EXPECT_EQ(state, (json{{"os", "linux"},
                         {"agent",
                          {{"running", false},
                           {"error", {{"code", "agent_unavailable"}}},
                           {"job", job(false, false, nullptr)},
                           {"silent_ms", nullptr}}},
                         {"finder", {{"domains", json::array()}}},
                         {"login_item", "not_registered"},
                         {"place", nullptr},
                         {"container", nullptr},
                         {"logs", (group() / "drive" / "logs").string()},
                         {"app_group", nullptr}}));
}

TEST_F(CommandsTest, DriveStateWithAnAnsweringAndThenASilentAgent) {
  AgentTiming timing = quick();
  // Each state call to the silent agent waits this long before it gives up.
  timing.status = 300ms;
  start_app(timing);
  testing::FakeAgent fake(socket());
  const json status = {{"signed_in", true}, {"paused", false}, {"spaces", json::array()}};
  fake.answer("status", {{"result", status}});
  json state;
  // The link needs a moment to find the scripted agent, and until then the state says it is not
  // running.
  ASSERT_TRUE(wait_until([&] {
    state = call("drive_state")["value"];
    return state["agent"]["running"] == true;
  })) << state.dump();
  EXPECT_EQ(state["agent"], (json{{"running", true}, {"status", status}}));
  EXPECT_EQ(state["finder"], (json{{"domains", json::array()}}));

  // The agent process alive (a stand-in) while its socket does not answer.
  ASSERT_EQ(call("drive_login_item", {{"on", true}}), json({{"value", "enabled"}}));
  std::vector<std::uint32_t> pids;
  // Switching the item on starts a real process, while the scripted agent still owns the socket.
  // The test thus controls the process and the answers separately.
  ASSERT_TRUE(wait_until([&] { return (pids = pc::pids(agents_.processes)).size() == 1; }));
  // The socket still exists but the status request gets no answer, so the error is a timeout and
  // not agent_unavailable.
  fake.silence("status");
  const json first = call("drive_state")["value"]["agent"];
  EXPECT_EQ(first["running"], false) << first.dump();
  EXPECT_EQ(first["error"]["code"], "timeout");
  EXPECT_EQ(first["job"], job(true, true, pids.front()));
  // nlohmann parses an integer of zero or more as unsigned, so this rules out null and negative
  // numbers in one check.
  ASSERT_TRUE(first["silent_ms"].is_number_unsigned()) << first.dump();
  const json second = call("drive_state")["value"]["agent"];
  ASSERT_TRUE(second["silent_ms"].is_number_unsigned()) << second.dump();
  // The pid is the same, so the second call counts from the start the first one stored; a count
  // begun anew would be back at 0.
  EXPECT_GE(second["silent_ms"].get<std::uint64_t>(), first["silent_ms"].get<std::uint64_t>());
  ASSERT_TRUE(drive()->watched.get().has_value());
  EXPECT_EQ(drive()->watched.get()->pid, pids.front());

  // A restart forgets the silent process; it answers the job of the new agent.
  const json restarted = call("drive_restart_agent");
  ASSERT_TRUE(restarted.contains("value")) << restarted.dump();
  EXPECT_EQ(restarted["value"]["loaded"], true);
  EXPECT_EQ(drive()->watched.get(), std::nullopt);
  // The new process may appear after the restart has answered. Waiting for exactly one pid that
  // differs from the old one shows that the old process ended and another took its place.
  ASSERT_TRUE(wait_until([&] {
    const auto now = pc::pids(agents_.processes);
    return now.size() == 1 && now.front() != pids.front();
  }));
}

TEST_F(CommandsTest, LoginItemFromThePage) {
  start_app();
  // The command answers with the status after the change, not with the value it was sent.
  EXPECT_EQ(call("drive_login_item", {{"on", true}}), json({{"value", "enabled"}}));
  EXPECT_EQ(pc::read_entry(), (pc::Entry{(bin() / "noreth-drive-agent").string(), true}));
  std::vector<std::uint32_t> pids;
  ASSERT_TRUE(wait_until([&] { return (pids = pc::pids(agents_.processes)).size() == 1; }));
  // On Linux this link names the process's working directory, which is expected to be the group
  // folder.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids.front()) + "/cwd"), group());
  EXPECT_EQ(call("drive_login_item", {{"on", false}}), json({{"value", "not_registered"}}));
  EXPECT_FALSE(fs::exists(pc::entry_path(pc::kAgentEntryId)));
  // A process that has ended keeps its /proc entry until its parent collects it, so this waits for
  // both.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pids.front())); }));
  // Without "on" the command is refused before the login item is touched.
  EXPECT_TRUE(call("drive_login_item", json::object())["error"].get<std::string>().starts_with(
      "invalid args `on`"));
}

TEST_F(CommandsTest, FixedAnswers) {
  start_app();
  const json not_in_finder = {{"error", "Noreth Drive isn't in Finder yet"}};
  const json mac_only = {
      {"error", {{"domain", "noreth"}, {"code", 0}, {"message", "Finder is on macOS only."}}}};
  struct Case {
    std::string command;
    json args;
    json want;
  };
  // No agent runs here: these answers don't depend on one. nlohmann reads braces that hold nothing
  // but text-led pairs as an object and others as an array, so the longer spaces list has one {id,
  // name} object and one ["b", "B"] pair, the two forms bad_spaces takes. The empty pane is text
  // and so passes the check, which leaves two spaces in its message.
  const Case cases[] = {
      {"drive_finder_reveal", json::object(), not_in_finder},
      {"drive_finder_reveal", {{"space", nullptr}}, not_in_finder},
      {"drive_finder_reveal", {{"space", "any"}}, not_in_finder},
      {"drive_finder_disable",
       {{"space", "x"}},
       {{"value", {{"domains", json::array()}, {"kept", nullptr}}}}},
      {"drive_finder_enable", {{"spaces", json::array()}}, mac_only},
      {"drive_finder_enable", {{"spaces", {{{"id", "a"}, {"name", "A"}}, {"b", "B"}}}}, mac_only},
      {"drive_open_system_settings",
       {{"pane", "network"}},
       {{"error", "no settings page for network on Linux"}}},
      {"drive_open_system_settings", {{"pane", ""}}, {{"error", "no settings page for  on Linux"}}},
      {"drive_move_to_applications",
       json::object(),
       {{"error", "Moving to Applications is for macOS."}}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the message names the row.
  for (const Case& c : cases)
    EXPECT_EQ(call(c.command, c.args), c.want) << c.command << " " << c.args.dump();
  // Arguments the commands cannot take are refused before they run.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"drive_finder_disable", json::object()},
           {"drive_finder_enable", {{"spaces", {{{"id", "a"}}}}}},
           {"drive_finder_enable", json::object()},
           {"drive_open_system_settings", json::object()}}) {
    const json got = call(command, args);
    // A refused argument is plain text, while the macOS answer of drive_finder_enable is an
    // object; the kind alone tells them apart.
    ASSERT_TRUE(got["error"].is_string()) << command << " " << got.dump();
    EXPECT_TRUE(got["error"].get<std::string>().starts_with("invalid args")) << got.dump();
  }
}

TEST_F(CommandsTest, SignOutWithTheAgentDown) {
  start_app();
  // Must be in place before the call, as the sign-out writes its line to stderr while it runs.
  noreth::testing::StderrCapture err;
  EXPECT_EQ(call("drive_sign_out"), json({{"value", {{"kept", json::array()}}}}));
  // Just the start is compared, up to the error code; the link's own wording follows it.
  EXPECT_NE(err.peek().find("Noreth Drive: the agent didn't sign out yet: agent_unavailable: "),
            std::string::npos)
      << err.peek();
}

TEST_F(CommandsTest, SignOutTellsTheAgent) {
  start_app();
  testing::FakeAgent fake(socket());
  fake.answer("sign_out", {{"result", json::object()}});
  EXPECT_EQ(call("drive_sign_out"), json({{"value", {{"kept", json::array()}}}}));
  // The page gets the same answer whether or not the agent heard the request, so the proof is in
  // the list of methods the fake received.
  EXPECT_TRUE(testing::FakeAgent::wait_for([&] {
    const auto methods = fake.methods();
    return std::find(methods.begin(), methods.end(), "sign_out") != methods.end();
  }));
}

TEST_F(CommandsTest, RevealPathShowsOnlySyncedFilesThatExist) {
  start_app();
  // The agent away: its link's message alone.
  const json away = call("drive_reveal_path", {{"path", "/x"}});
  // This answer is kept, as the loop below uses it to recognise a link that has not found the
  // agent yet.
  ASSERT_TRUE(away["error"].is_string()) << away.dump();
  EXPECT_FALSE(away["error"].get<std::string>().starts_with("agent_unavailable")) << away.dump();

  FakeFileManager files(desktop_->bus_address());
  testing::FakeAgent fake(socket());
  const fs::path synced = dir_.path() / "Synced";
  noreth::testing::write_file(synced / "file.txt", "x");
  // Its name starts with the synced folder's name, so a comparison by characters would wrongly
  // take it as inside.
  noreth::testing::write_file(dir_.path() / "Synced2" / "file.txt", "x");
  // The first two items have a number and an empty text for a path. Both must be skipped without
  // spoiling the third, and an empty path must not make every path count as synced.
  fake.answer("folders", {{"result",
                           {{"items",
                             {{{"id", "f0"}, {"path", 7}},
                              {{"id", "f1"}, {"path", ""}},
                              {{"id", "f2"}, {"path", synced.string()}}}}}}});
  const std::string not_synced = "That isn\u2019t in a folder Noreth Drive keeps in sync.";
  const std::string gone = "It isn\u2019t on this computer any more.";
  struct Case {
    std::string path;
    json want;
  };
  // A relative path and one with ".." are refused even though the second leads back to a synced
  // file. After the sibling folder and a missing file come the two that succeed: a file inside,
  // and the synced folder itself.
  const Case cases[] = {
      {"Synced/file.txt", {{"error", not_synced}}},
      {(synced / ".." / "Synced" / "file.txt").string(), {{"error", not_synced}}},
      {(dir_.path() / "Synced2" / "file.txt").string(), {{"error", not_synced}}},
      {(synced / "deleted.txt").string(), {{"error", gone}}},
      {(synced / "file.txt").string(), {{"value", nullptr}}},
      {synced.string(), {{"value", nullptr}}},
  };
  for (const Case& c : cases) {
    json got;
    // Trying again is harmless to the count of reveals, because a call that gets the away answer
    // stops before the file manager is asked.
    ASSERT_TRUE(wait_until([&] {
      got = call("drive_reveal_path", {{"path", c.path}});
      return got != away;  // until the link has found the scripted agent
    }));
    EXPECT_EQ(got, c.want) << c.path;
  }
  // g_filename_to_uri returns memory the caller must free, so the text is copied first.
  auto uri = [](const fs::path& path) {
    gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = text;
    g_free(text);
    return out;
  };
  // Exactly two calls in the order of the cases, so none of the refused paths reached the file
  // manager.
  EXPECT_EQ(files.calls,
            (std::vector<std::vector<std::string>>{{uri(synced / "file.txt")}, {uri(synced)}}));
}

TEST_F(CommandsTest, RevealLogsOpensTheLogsFolder) {
  start_app();
  EXPECT_EQ(call("drive_reveal_logs"), json({{"value", nullptr}}));
  // Opening must leave a real folder behind, because the command creates it before it builds the
  // address.
  EXPECT_TRUE(fs::is_directory(group() / "drive" / "logs"));
  gchar* uri = g_filename_to_uri((group() / "drive" / "logs").c_str(), nullptr, nullptr);
  // The test and the app share the one opener, so the address the command launched can be read
  // here.
  EXPECT_EQ(opener_->opened, std::vector<std::string>{uri});
  g_free(uri);
}

// The folder picker that is open now, once it is.
GtkWidget* picker() {
  GtkWidget* found = nullptr;
  // A timeout leaves the result null, which the callers check.
  wait_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      // A dialog can exist before it is on screen, so being mapped is required as well.
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
        found = GTK_WIDGET(w->data);
      }
    }
    // GTK hands over the list but not the windows in it, so just the list is freed.
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

// Clicks the middle of the button as a user would, instead of sending the dialog its response. The
// button must be mapped before its size is read, and the position is counted from its own corner.
void click_button(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(button); }));
  GtkAllocation area;
  gtk_widget_get_allocation(button, &area);
  ASSERT_TRUE(frame::testing::click(button, area.width / 2, area.height / 2));
}

TEST_F(CommandsTest, PickFolderCancelledAndPicked) {
  start_app();
  // Starts the command without waiting for it, since the promise stays open until the test works
  // the dialog. The script ends in 0 so that eval has a plain value to return, and clearing
  // window.__pick first keeps the second pick from reading the first one's result.
  const auto start_pick = [&](const json& args) {
    testing::eval(
        main(), "window.__pick = undefined; window.__TRELLIS__.invoke('drive_pick_folder', " +
                    args.dump() +
                    ").then(v => window.__pick = {value: v}, e => window.__pick = {error: e}); 0");
  };
  // Runs the main loop until the promise has settled. The result of eval is JSON text, so the word
  // pending is compared with its quotes.
  const auto answer = [&] {
    std::string out;
    EXPECT_TRUE(wait_until([&] {
      out = testing::eval(main(), "window.__pick === undefined ? 'pending' : window.__pick");
      return out != "\"pending\"";
    }));
    // With exceptions off, bad text becomes a discarded value, which fails the comparison instead
    // of throwing.
    return json::parse(out, nullptr, false);
  };

  start_pick(json::object());
  GtkWidget* dialog = picker();
  ASSERT_NE(dialog, nullptr);
  // No title was sent, so this is the default one.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder to keep in Noreth Drive");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(main().gtk_window()));
  gchar* folder = nullptr;
  // The chooser reports no folder until it has loaded one. Each round frees the text of the round
  // before, and g_free accepts the null of the first.
  ASSERT_TRUE(wait_until([&] {
    g_free(folder);
    folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    return folder != nullptr;
  }));
  EXPECT_EQ(fs::path(folder), desktop_->home());
  g_free(folder);
  click_button(dialog, GTK_RESPONSE_CANCEL);
  // A cancel is a resolved null, not an error.
  EXPECT_EQ(answer(), json({{"value", nullptr}}));

  const fs::path chosen = dir_.path() / "Chosen";
  fs::create_directories(chosen);
  start_pick({{"title", "Pick one"}});
  dialog = picker();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick one");
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
  // The chooser changes folder in its own time. Accepting earlier could return the folder it
  // started in.
  ASSERT_TRUE(wait_until([&] {
    gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool there = now != nullptr && fs::path(now) == chosen;
    g_free(now);
    return there;
  }));
  click_button(dialog, GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(answer(), json({{"value", chosen.string()}}));
}

}  // namespace
}  // namespace noreth::app

namespace noreth::app {
namespace {

TEST_F(CommandsTest, UninstallRefusesWhileChangesWaitThenGoesWhenForced) {
  const fs::path entry = pc::entry_path(pc::kAgentEntryId);
  // The login entry and the state file are there before the app starts, so the test can see them
  // survive the refusals and go in the end.
  ASSERT_TRUE(pc::write_entry(bin() / "noreth-drive-agent"));
  noreth::testing::write_file(group() / "drive" / "state.db", "state");
  start_app();

  // No agent answering: it cannot say what is still to upload.
  EXPECT_EQ(call("drive_uninstall", {{"force", false}}),
            json({{"error",
                   "unknown:Syncing isn't answering, so it can't say whether everything is "
                   "uploaded."}}));

  testing::FakeAgent fake(socket());
  // Replaces the whole status answer, so each call sets the complete list of spaces.
  const auto status_with = [&](json spaces) {
    fake.answer("status", {{"result", {{"signed_in", true}, {"spaces", std::move(spaces)}}}});
  };
  status_with({{{"pending_ops", 1}, {"uploading", 0}}});
  json got;
  // Until the link finds the scripted agent the refusal still begins with "unknown:".
  ASSERT_TRUE(wait_until([&] {
    got = call("drive_uninstall", {{"force", false}});
    return !got["error"].get<std::string>().starts_with("unknown:");
  }));
  // One pending and none uploading make 1, which takes the singular wording.
  EXPECT_EQ(got, json({{"error",
                        "unsent:1:Noreth Drive still has 1 change to upload. Uninstalling now "
                        "loses it."}}));
  // The second space must add nothing: 2 + 1 is 3, while adding its -4 would give -1. It also
  // leaves out "uploading", which must count as zero.
  status_with({{{"pending_ops", 2}, {"uploading", 1}}, {{"pending_ops", -4}}});
  EXPECT_EQ(call("drive_uninstall", {{"force", false}}),
            json({{"error",
                   "unsent:3:Noreth Drive still has 3 changes to upload. Uninstalling now "
                   "loses them."}}));
  // Nothing was changed by the refusals, and the agent was not signed out.
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(group() / "drive" / "state.db"));
  // A copy of the list at this moment, so it is fetched again after the forced run.
  auto methods = fake.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "sign_out"), 0);

  // Forced: the agent is signed out, and everything goes.
  fake.answer("sign_out", {{"result", json::object()}});
  // The fake still reports the 3 waiting changes, so it is the force flag alone that lets this
  // call through.
  EXPECT_EQ(call("drive_uninstall", {{"force", true}}), json({{"value",
                                                               {{"kept", json::array()},
                                                                {"app", nullptr},
                                                                {"problems", json::array()},
                                                                {"then", nullptr}}}}));
  methods = fake.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "sign_out"), 1);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(group()));
  // The group folder was moved to the trash and not erased: its state file is still there with the
  // same content.
  EXPECT_EQ(noreth::testing::read_file(desktop_->home() /
                                       ".local/share/Trash/files/group/drive/state.db"),
            "state");
  // The program ends a moment after it answered.
  EXPECT_TRUE(wait_until([&] { return app_->exit_requested() == 0; }));
}

}  // namespace
}  // namespace noreth::app
