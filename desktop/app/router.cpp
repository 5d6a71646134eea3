/*
 * Takes the page's calls and sends each to its command by name. dispatch handles quitting, the
 * panel, the main window and agent calls itself and leaves other names to commands::dispatch,
 * whose result it returns. An agent call is checked in agent_call and then finished by pass on the
 * runtime's threads, so dispatch returns before the agent has answered.
 */
#include "desktop/app/router.hpp"

#include "desktop/app/agent/link.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/drive.hpp"
#include "desktop/app/panel.hpp"
#include "desktop/app/passthrough.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/links.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::app {

using json = nlohmann::json;

const std::vector<std::string>& app_commands() {
  static const std::vector<std::string> names = {"drive_state",
                                                 "drive_agent",
                                                 "drive_finder_enable",
                                                 "drive_finder_disable",
                                                 "drive_finder_reveal",
                                                 "drive_login_item",
                                                 "drive_open_system_settings",
                                                 "drive_reveal_logs",
                                                 "drive_sign_out",
                                                 "drive_move_to_applications",
                                                 "drive_restart_agent",
                                                 "drive_uninstall",
                                                 "drive_pick_folder",
                                                 "drive_reveal_path",
                                                 "drive_panel_state",
                                                 "drive_panel_hide",
                                                 "drive_open_window",
                                                 "drive_quit"};
  return names;
}

namespace {

void open_window(frame::App& app, const frame::Invoke& call) {
  const auto path = call.optional_text("path");
  // The result has two layers: the outer one holds an error, the inner one is empty when no path
  // was given, hence the double dereference further down.
  if (!path) {
    call.reject(path.error());
    return;
  }
  // This comes before the path is checked, so a call with a refused path still hides the panel and
  // brings the main window forward.
  panel::hide(app);
  shell::focus_main(app);
  if (!*path) {
    call.resolve(nullptr);
    return;
  }
  const std::string& p = **path;
  // One leading slash is required: "/folders" passes, while "folders" and "//host/x" are refused.
  // A browser reads a leading "//" as the start of another host's address.
  if (p.empty() || !p.starts_with('/') || p.starts_with("//")) {
    call.reject("Not a page in Noreth Drive.");
    return;
  }
  app.emit(std::string(shell::kOpenEvent), json{{"path", p}});
  call.resolve(nullptr);
}

json panel_state(const Drive& drive) {
  json recent = json::array();
  for (const activity::Entry& entry : drive.recent.items()) {
    recent.push_back(entry.to_json());
  }
  // The snapshot is optional; while there is none the page gets null under the same key.
  const std::optional<json> snapshot = drive.snapshot.get();
  return json{{"os", "linux"},
              {"recent", std::move(recent)},
              {"snapshot", snapshot ? *snapshot : json(nullptr)}};
}

// The parameters are taken by value because the coroutine outlives agent_call, whose locals are
// gone by the time the reply comes. The shared pointer keeps the Drive alive during the wait, and
// rule may stay a plain pointer because it leads into the static table.
asio::awaitable<void> pass(std::shared_ptr<Drive> drive, frame::Invoke call, std::string method,
                           json params, const passthrough::Rule* rule) {
  const agent::Reply reply = co_await drive->agent.call(method, std::move(params),
                                                        passthrough::limit(*rule, drive->timing));
  if (!reply) {
    call.reject(reply.error().to_json());
    co_return;
  }
  // Reached only after a success; a call that failed or timed out has returned above and starts no
  // refresh.
  if (rule->refresh) start_refresh(drive);
  call.resolve(*reply);
}

// `drive_agent`: one allowed agent method with its params (absent or null: {}).
void agent_call(frame::App& app, const frame::Invoke& call) {
  auto method = call.text("method");
  if (!method) {
    call.reject(method.error());
    return;
  }
  auto drive = app.state<Drive>();
  if (!drive) {
    call.reject("the agent link is not set up");
    return;
  }
  // The lookup has to come before the spawn below, which moves the method's text away.
  const passthrough::Rule* rule = passthrough::allowed(*method);
  if (rule == nullptr) {
    call.reject(agent::AgentError{"not_allowed", passthrough::refusal(*method)}.to_json());
    return;
  }
  json params = json::object();
  if (call.args().is_object()) {
    if (const auto given = call.args().find("params");
        given != call.args().end() && !given->is_null()) {
      // Only null counts as absent: an array or a number is handed on as it was given.
      params = *given;
    }
  }
  // Returns at once; pass holds its own copy of the call and resolves or rejects it later.
  drive->runtime.spawn(pass(drive, call, std::move(*method), std::move(params), rule));
}

}  // namespace

bool dispatch(frame::App& app, const frame::Invoke& call) {
  const std::string& name = call.command();
  if (name == "drive_quit") {
    app.exit(0);
    call.resolve(nullptr);
  } else if (name == "drive_agent") {
    agent_call(app, call);
  } else if (name == "drive_panel_state") {
    auto drive = app.state<Drive>();
    if (drive) {
      call.resolve(panel_state(*drive));
    } else {
      call.reject("the agent link is not set up");
    }
  } else if (name == "drive_panel_hide") {
    panel::hide(app);
    call.resolve(nullptr);
  } else if (name == "drive_open_window") {
    open_window(app, call);
  } else {
    // A false from here tells the caller that the name is in neither table.
    return commands::dispatch(app, call);
  }
  return true;
}

frame::InvokeHandler router() {
  return shell::handler(app_commands(), [](frame::App& app, const frame::Invoke& call) {
    return dispatch(app, call);
  });
}

}  // namespace noreth::app
