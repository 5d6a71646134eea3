/*
 * Builds the JSON requests that register, report and remove a device's folders, and reads the
 * answers. Each of these requests first awaits `device_id`, because the id is part of the path,
 * and a failure there ends the call before anything is sent. The answers to registrations and
 * reports pass through `note_device_removed`, which leaves a mark in meta that `device_removed`
 * reads back. `folder_unavailable` joins this to local state: it saves the error under the folders
 * lock, then reports it.
 */
#include "agent/core/folders/registration.hpp"

#include <algorithm>
#include <utility>

#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth::folders {

using nlohmann::json;

namespace {

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

std::string folders_path(std::string_view device) {
  return "/drive/devices/" + engine::segment(device) + "/folders";
}

std::string folder_path(std::string_view device, std::string_view folder) {
  return folders_path(device) + "/" + engine::segment(folder);
}

}  // namespace

std::string unavailable_fix(std::string_view reason) {
  if (reason == "disk_not_connected") return "connect_disk";
  if (reason == "device_removed") return "reconnect_device";
  return "retry";
}

json registration_body(const FolderRecord& record) {
  // The folder's id doubles as `op_id`, so a repeated registration of one folder carries the same
  // value. Absent ids are sent as explicit nulls, not left out.
  const Folder& folder = record.folder;
  return json{{"id", folder.id},
              {"kind", "synced"},
              {"label", folder.label},
              {"localPath", folder.path},
              {"nodeId", text_or_null(record.node_id)},
              {"op_id", folder.id},
              {"options", to_value(folder.options)},
              {"parentId", text_or_null(record.parent_id)}};
}

json report_body(const Folder& folder) {
  // Problems whose code starts with "skipped_" stay out of the count: with "io", "invalid_name"
  // and one "skipped_" code, the service is told 2.
  const auto shown =
      std::count_if(folder.problems.begin(), folder.problems.end(),
                    [](const FolderProblem& p) { return !p.code.starts_with("skipped_"); });
  return json{{"bytes", folder.bytes},
              {"files", folder.files},
              {"label", folder.label},
              {"lastSyncedAt", text_or_null(folder.last_synced)},
              {"options", to_value(folder.options)},
              {"pending", folder.pending},
              {"problems", static_cast<std::uint64_t>(shown)},
              {"state", folder.state}};
}

asio::awaitable<Result<std::string>> device_id(Engine& engine) {
  auto registering = engine.register_device();
  auto registered = co_await std::move(registering);
  NORETH_CO_TRY(std::move(registered));
  // Read only once registering has succeeded. A missing and an empty value are both refused, so no
  // path is built around an empty device id.
  auto stored = NORETH_CO_TRY(engine.db()->meta("device_id"));
  if (!stored || stored->empty()) co_return fail(Error::invalid("Device id"));
  co_return std::move(*stored);
}

asio::awaitable<Result<void>> register_folder(Engine& engine, FolderRecord& record) {
  auto identifying = device_id(engine);
  auto identified = co_await std::move(identifying);
  const std::string device = NORETH_CO_TRY(std::move(identified));
  auto request = engine.api()->json(Method::Post, folders_path(device), registration_body(record));
  auto sent = co_await std::move(request);
  const json answer = NORETH_CO_TRY(note_device_removed(engine, std::move(sent)));

  // Points into `answer`, which outlives its use. It stays null when "folder" or "nodeId" is
  // missing or has the wrong type.
  const json* node_id = nullptr;
  if (auto folder = answer.find("folder"); folder != answer.end() && folder->is_object()) {
    if (auto id = folder->find("nodeId"); id != folder->end() && id->is_string()) node_id = &*id;
  }
  if (!node_id) co_return fail(Error::invalid("Folder nodeId"));
  record.folder.drive_node = node_id->get<std::string>();

  if (auto node = answer.find("node"); node != answer.end() && !node->is_null()) {
    // A failure to read or store the node returns with `drive_node` already set but `registered`
    // untouched.
    const Node remote = NORETH_CO_TRY(api::from_answer(Node::from_value(*node)));
    NORETH_CO_TRY(engine.db()->put_remote(remote));
  }
  record.registered = true;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> report_folder(Engine& engine, Folder folder) {
  {
    const auto now = engine.config().steady_clock();
    // The enclosing block ends this lock before the first `co_await`; a mutex held across a
    // suspension could block other coroutines or be unlocked on another thread.
    std::lock_guard lock(engine.folder_reports.mu);
    auto& started = engine.folder_reports.started;
    // After a start noted at 0 s, a call at 29 s is skipped and one at 30 s goes out.
    if (auto it = started.find(folder.id);
        it != started.end() && now - it->second < kReportSpacing) {
      co_return Result<void>{};
    }
    started.insert_or_assign(folder.id, now);
  }
  auto identifying = device_id(engine);
  auto identified = co_await std::move(identifying);
  const std::string device = NORETH_CO_TRY(std::move(identified));
  auto request =
      engine.api()->json(Method::Patch, folder_path(device, folder.id), report_body(folder));
  auto sent = co_await std::move(request);
  NORETH_CO_TRY(note_device_removed(engine, std::move(sent)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_at_service(Engine& engine, std::string folder_id, bool keep) {
  auto identifying = device_id(engine);
  auto identified = co_await std::move(identifying);
  const std::string device = NORETH_CO_TRY(std::move(identified));
  const std::string path =
      engine::query(folder_path(device, folder_id), {{"files", keep ? "keep" : "trash"}});
  auto request = engine.api()->json(Method::Delete, path, std::nullopt);
  auto sent = co_await std::move(request);
  if (!sent && !(sent.error().is(Error::Kind::Api) && sent.error().status() == 404)) {
    co_return fail(std::move(sent).error());
  }
  co_return Result<void>{};
}

Result<bool> device_removed(Engine& engine) {
  auto value = NORETH_TRY(engine.db()->meta(kDeviceRemovedKey));
  // A key that was never set gives an empty optional, which is unequal to "1" and so reads as
  // false.
  return value == "1";
}

Result<json> note_device_removed(Engine& engine, Result<json> result) {
  if (!result && result.error().is_api("device_removed")) {
    NORETH_TRY(engine.db()->set_meta(kDeviceRemovedKey, "1"));
  }
  return result;
}

asio::awaitable<Result<void>> folder_unavailable(Engine& engine, std::string id,
                                                 std::string reason,
                                                 std::optional<std::string> message) {
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  FolderRecord record = NORETH_CO_TRY(folder_header(engine, id));
  // Worked out before `reason` is moved into the problem.
  std::string fix = unavailable_fix(reason);
  record.folder.state = "error";
  FolderProblem problem = FolderProblem::make("", std::move(reason), std::move(fix));
  problem.message = std::move(message);
  // The earlier problems are kept so that the log can tell whether this one is new.
  const std::vector<FolderProblem> before = std::exchange(record.folder.problems, {problem});
  NORETH_CO_TRY(save_folder(engine, record));
  log_new_problems(engine, record.folder, before);
  emit_folder(engine, record.folder);
  // The 30 s spacing applies here too, so a folder reported a moment ago is marked locally without
  // a request. `held` lives to the end of the coroutine, so the folders lock also covers this
  // wait.
  auto reporting = report_folder(engine, record.folder);
  (void)co_await std::move(reporting);
  co_return Result<void>{};
}

}  // namespace noreth::folders
