// The mirrored-folder methods of the socket: adding a folder and previewing one, and the six
// methods that change the state of one folder.
#include <exception>
#include <filesystem>
#include <system_error>

#include "agent/core/folders/adding.hpp"
#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/lifecycle.hpp"
#include "agent/core/folders/records.hpp"
#include "agent/core/store/native_tree.hpp"
#include "agent/daemon/agent.hpp"
#include "agent/daemon/folder_log.hpp"
#include "agent/daemon/ipc_request.hpp"
#include "agent/daemon/known_folders.hpp"
#include "agent/daemon/log.hpp"
#include "base/async/blocking_pool.hpp"

namespace noreth {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The folder's view with its live transfer figures, as a method answers it.
Result<json> answer(Engine& engine, Folder folder) {
  return folders::to_value(folders::with_transfer(engine, std::move(folder)));
}

// Takes `target` out of the request's options; its value (null when there was none).
json take_target(json& params) {
  if (!params.is_object()) return nullptr;
  auto options = params.find("options");
  if (options == params.end() || !options->is_object()) return nullptr;
  auto target = options->find("target");
  if (target == options->end()) return nullptr;
  json value = std::move(*target);
  options->erase(target);
  return value;
}

}  // namespace

Result<std::shared_ptr<Engine>> Agent::folder_engine(const json& params) const {
  if (auto space = params.is_object() ? params.find("space") : params.end();
      space != params.end() && space->is_string()) {
    return engine(space->get_ref<const std::string&>());
  }
  auto all = NORETH_TRY(engines());
  if (all.size() != 1) {
    return fail(Error::invalid("space is required when multiple Drive spaces are active"));
  }
  return std::move(all.front());
}

// The target names the drive folder the new folder goes under (replacing any parent_id sent)
// and, with a text `space`, the space it goes to.
void apply_target(json& params) {
  const json target = take_target(params);
  if (target.is_null()) return;
  const auto node = target.is_object() ? target.find("node") : target.end();
  params["parent_id"] = node == target.end() ? json(nullptr) : *node;
  if (auto space = target.is_object() ? target.find("space") : target.end();
      space != target.end() && space->is_string()) {
    params["space"] = *space;
  }
}

// The request of a folder add with the agent's rules applied: a folder named "downloads" keeps
// deleted files unless its options say otherwise; only "synced" folders are served; the path is
// made canonical.
Result<FolderAdd> add_request(const json& params) {
  FolderAdd request = NORETH_TRY(folders::read_value<FolderAdd>(params));
  const json& options = params.at("options");
  if (options.is_object() && !options.contains("keepDeleted") &&
      !options.contains("keep_deleted") && folders::downloads_folder(request.path)) {
    request.options.keep_deleted = true;
  }
  if (request.kind != "synced") return fail(Error::api("moved_not_supported", 409));
  // Refused as a folder check refuses it, before the path is resolved anywhere.
  NORETH_TRY(NativeTree::check_root_path(fs::path(request.path)));
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(request.path), ec);
  if (ec) return fail(Error::io(ec.value()));
  request.path = root.string();
  return request;
}

// What a folder check reads from its request once the space is chosen.
struct CheckRequest {
  fs::path path;
  FolderOptions options;
};

Result<CheckRequest> check_request(const json& params) {
  CheckRequest r;
  r.path = fs::path(std::string(NORETH_TRY(ipc::param::string(params, "path"))));
  r.options = NORETH_TRY(folders::read_value<FolderOptions>(params.at("options")));
  return r;
}

asio::awaitable<Result<json>> Agent::add_folder(json params) {
  auto locking = folder_add_lock.lock();
  auto held = co_await std::move(locking);
  folders::defaults_for_null_options(params);
  apply_target(params);
  Result<std::shared_ptr<Engine>> engine = folder_engine(params);
  if (!engine) co_return fail(std::move(engine).error());
  Result<FolderAdd> request = add_request(params);
  if (!request) co_return fail(std::move(request).error());
  Result<std::vector<std::string>> others = other_folders(**engine, request->path);
  if (!others) co_return fail(std::move(others).error());
  auto adding = folders::folder_add(**engine, std::move(*request), std::move(*others));
  Result<Folder> added = co_await std::move(adding);
  if (!added) co_return fail(std::move(added).error());
  log::line(folder_log::added(*added));
  co_return answer(**engine, std::move(*added));
}

Result<std::vector<std::string>> Agent::other_folders(const Engine& chosen,
                                                      const std::string& root) const {
  std::vector<std::string> all;
  std::vector<std::string> others;
  for (const auto& engine : NORETH_TRY(engines())) {
    for (const Folder& folder : NORETH_TRY(folders::folder_views(*engine))) {
      all.push_back(folder.path);
      if (engine.get() != &chosen) others.push_back(folder.path);
    }
  }
  // Folders of every space count: no two mirrored folders may hold the same files.
  NORETH_TRY(folders::check_overlap(fs::path(root), all));
  return others;
}

asio::awaitable<Result<json>> Agent::check_folder(json params) {
  folders::defaults_for_null_options(params);
  take_target(params);
  Result<std::shared_ptr<Engine>> engine = folder_engine(params);
  if (!engine) co_return fail(std::move(engine).error());
  Result<CheckRequest> request = check_request(params);
  if (!request) co_return fail(std::move(request).error());
  // The scan reads the whole tree: it runs on the blocking pool.
  auto scan = [request = *request](std::stop_token) {
    return folders::preview_path(request.path, request.options);
  };
  Result<folders::Preview> preview = fail(Error::invalid("Folder check worker stopped"));
  try {
    auto scanning = pool_.run(std::move(scan));
    preview = co_await std::move(scanning);
  } catch (const std::exception&) {
    co_return fail(Error::invalid("Folder check worker stopped"));
  }
  if (!preview) co_return fail(std::move(preview).error());
  auto checking = folders::folder_check(**engine, std::move(*preview), request->options.direction);
  co_return co_await std::move(checking);
}

Result<std::shared_ptr<Engine>> Agent::folder_holder(std::string_view id) const {
  for (const auto& engine : NORETH_TRY(engines())) {
    for (const Folder& folder : NORETH_TRY(folders::folder_views(*engine))) {
      if (folder.id == id) return engine;
    }
  }
  return fail(Error::api("folder_not_found", 404));
}

asio::awaitable<Result<json>> Agent::folder_method(std::string method, json params) {
  Result<std::string_view> id_text = ipc::param::string(params, "id");
  if (!id_text) co_return fail(std::move(id_text).error());
  std::string id(*id_text);
  Result<std::shared_ptr<Engine>> holder = folder_holder(id);
  if (!holder) co_return fail(std::move(holder).error());
  Engine& engine = **holder;

  Result<Folder> changed = fail(Error::invalid("Folder method"));
  if (method == "folder_pause") {
    auto minutes = folders::read_minutes(params);
    if (!minutes) co_return fail(std::move(minutes).error());
    auto pausing = folders::folder_pause(engine, std::move(id), *minutes);
    changed = co_await std::move(pausing);
  } else if (method == "folder_resume") {
    auto resuming = folders::folder_resume(engine, std::move(id));
    changed = co_await std::move(resuming);
  } else if (method == "folder_update") {
    json options = params.is_object() && params.contains("options") ? params["options"] : json();
    auto updating = folders::folder_update(engine, std::move(id), std::move(options));
    changed = co_await std::move(updating);
  } else if (method == "folder_remove") {
    auto keep = folders::read_keep_in_drive(params);
    if (!keep) co_return fail(std::move(keep).error());
    auto removing = folders::folder_remove(engine, id, *keep);
    Result<void> removed = co_await std::move(removing);
    if (!removed) co_return fail(std::move(removed).error());
    log::line(folder_log::removed(id, *keep));
    co_return json::object();
  } else if (method == "folder_restore" || method == "folder_confirm_delete") {
    auto token = ipc::param::string(params, "token");
    if (!token) co_return fail(std::move(token).error());
    auto answering =
        method == "folder_restore"
            ? folders::folder_restore(engine, std::move(id), std::string(*token))
            : folders::folder_confirm_delete(engine, std::move(id), std::string(*token));
    changed = co_await std::move(answering);
  }
  if (!changed) co_return fail(std::move(changed).error());
  co_return answer(engine, std::move(*changed));
}

}  // namespace noreth
