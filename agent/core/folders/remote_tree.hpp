#pragma once
// The remote side of a folder as local paths: which remote node would sit at which path under
// the folder's root. The same remote nodes give the same paths in every pass.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/folders/records.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/store/local_tree.hpp"

namespace noreth::folders {

// Node id to (folder-relative path, node), for every remote node that has a local place.
using RemoteTree = std::map<std::string, std::pair<std::string, Node>>;

// Lays out the remote nodes of the folder's subtree (consumed) under the folder's node, breadth
// first, each depth in byte order of the node ids:
// - a name the tree refuses becomes an "invalid_name" problem (path: the bare name, fix
//   "rename") and leaves out the node with everything below it;
// - a path whose name key was already given out gets "{stem} (case conflict){ext}", then
//   "(case conflict 1)", "(case conflict 2)"... added to the last candidate, until a free one;
// - nodes with "local:" ids, without a parent, or that no walk from the folder's node reaches
//   are left out silently.
// Api "folder_access_lost" (409) when the folder's own node is not among the nodes; then no
// problem is added.
Result<RemoteTree> folder_remote(std::string_view folder_node, const LocalTree& tree,
                                 std::vector<FolderProblem>& problems,
                                 std::map<std::string, Node> nodes);

}  // namespace noreth::folders
