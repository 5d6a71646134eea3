#include "agent/core/folders/remote_tree.hpp"

#include <algorithm>
#include <unordered_set>

#include "agent/core/folders/helpers.hpp"

namespace noreth::folders {

Result<RemoteTree> folder_remote(std::string_view folder_node, const LocalTree& tree,
                                 std::vector<FolderProblem>& problems,
                                 std::map<std::string, Node> nodes) {
  if (!nodes.contains(std::string(folder_node))) {
    return fail(mirrored::folder_error("folder_access_lost"));
  }
  // Nodes stay where they are in `nodes` until each moves once into the result and leaves
  // `nodes`, so the two never both hold the whole subtree.
  using Place = std::map<std::string, Node>::iterator;
  std::map<std::string, std::vector<Place>, std::less<>> children;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    const auto& [id, node] = *it;
    if (id.starts_with("local:") || id == folder_node || !node.parent_id) continue;
    children[*node.parent_id].push_back(it);
  }

  RemoteTree out;
  std::unordered_set<std::string> seen;  // name keys given out
  seen.reserve(nodes.size());
  std::vector<std::pair<std::string, std::string>> level{{std::string(folder_node), ""}};
  while (!level.empty()) {
    std::vector<std::pair<Place, const std::string*>> depth;  // child, its parent's path
    for (const auto& [id, path] : level) {
      auto it = children.find(id);
      if (it == children.end()) continue;
      for (Place child : it->second) depth.emplace_back(child, &path);
      children.erase(it);
    }
    std::stable_sort(depth.begin(), depth.end(), [](const auto& a, const auto& b) {
      return a.first->second.id < b.first->second.id;
    });

    std::vector<std::pair<std::string, std::string>> next;
    for (auto& [child, parent_path] : depth) {
      Node& node = child->second;
      if (!tree.valid_name(node.name)) {
        problems.push_back(FolderProblem::make(node.name, "invalid_name", "rename"));
        nodes.erase(child);
        continue;
      }
      std::string path = parent_path->empty() ? node.name : *parent_path + "/" + node.name;
      if (!seen.insert(tree.name_key(path)).second) {
        std::string candidate = mirrored::named_copy(path, "case conflict");
        for (std::size_t n = 1; !seen.insert(tree.name_key(candidate)).second; ++n) {
          candidate = mirrored::named_copy(candidate, "case conflict " + std::to_string(n));
        }
        path = std::move(candidate);
      }
      if (children.contains(node.id)) next.emplace_back(node.id, path);  // only parents walk on
      std::string id = node.id;
      out.insert_or_assign(std::move(id), std::pair{std::move(path), std::move(node)});
      nodes.erase(child);
    }
    level = std::move(next);
  }
  return out;
}

}  // namespace noreth::folders
