// Folder trees: the new folders of one tree job created with one request and finished in one
// transaction.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/drive_api.hpp"

namespace noreth {

using engine::upload::fail_each;

asio::awaitable<Engine::JobResults> Engine::perform_tree(
    std::string key, std::vector<std::pair<std::string, std::string>> entries) {
  JobResults results;
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries) ids.push_back(entry.first);
  auto loaded = load_ops(ids);
  if (!loaded) {
    for (const auto& id : ids)
      results.emplace_back(id, fail(engine::transfer::replicate(loaded.error())));
    co_return results;
  }
  std::vector<Operation> ops = std::move(*loaded);
  if (auto access = ensure_space_access(); !access) {
    fail_each(results, ops, access.error());
    co_return results;
  }
  // A key that cannot be resolved is sent as it is.
  std::string parent = key;
  if (auto resolved = db()->resolve(key); resolved) parent = std::move(*resolved);

  // The paths of every entry, also of operations that are no longer pending.
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& entry : entries) paths.push_back(entry.second);
  nlohmann::json body = {{"parent", engine::upload::parent_value(parent)},
                         {"area", "mine"},
                         {"paths", std::move(paths)}};
  auto request = api_->json(Method::Post, "/drive/folders/tree", std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) {
    auto refused = engine::upload::after_refusal(*this, std::move(ops), std::move(answer).error());
    co_return co_await std::move(refused);
  }

  std::map<std::string, std::string> path_of;
  for (const auto& [id, path] : entries) path_of[id] = path;
  std::map<std::string, Node> node_of;
  std::set<std::string> answered;  // every path the answer names, read as a node or not
  if (auto folders = answer->is_object() ? answer->find("folders") : answer->end();
      folders != answer->end() && folders->is_array()) {
    for (const auto& folder : *folders) {
      if (!folder.is_object()) continue;
      auto path = folder.find("path");
      auto node = folder.find("node");
      if (path == folder.end() || !path->is_string()) continue;
      answered.insert(path->get<std::string>());
      if (node == folder.end()) continue;
      auto read = api::from_answer(Node::from_value(*node));
      if (read) node_of[path->get<std::string>()] = std::move(*read);
    }
  }

  // A folder the answer leaves out was not made (its name is taken by a file, say): it is made
  // on its own (last), so that its operation carries the service's own refusal instead of
  // failing the same way for ever.
  std::vector<Finished> finish;
  std::vector<Operation> alone;
  for (const Operation& op : ops) {
    auto path = path_of.find(op.op_id);
    auto node = path == path_of.end() ? node_of.end() : node_of.find(path->second);
    if (node != node_of.end()) {
      finish.emplace_back(op, node->second);
    } else if (path != path_of.end() && !answered.contains(path->second)) {
      alone.push_back(op);
    } else {
      results.emplace_back(op.op_id, fail(Error::invalid("Folder tree answer")));
    }
  }
  Result<void> finished;
  {
    auto write = co_await write_lock.lock();
    finished = db()->finish_many(finish);
  }
  for (const auto& entry : finish) {
    Result<void> outcome;
    if (!finished) outcome = fail(engine::transfer::replicate(finished.error()));
    results.emplace_back(entry.first.op_id, std::move(outcome));
  }
  // After the folders above them are recorded, so that their server ids are known.
  if (!alone.empty()) {
    auto each = perform_each(std::move(alone));
    for (auto& result : co_await std::move(each)) results.push_back(std::move(result));
  }
  co_return results;
}

}  // namespace noreth
