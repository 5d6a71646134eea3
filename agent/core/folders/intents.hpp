#pragma once
// The two work records of one folder pass, kept in memory for that pass only: intents are local
// changes to carry to the service (journaled as operations with pending effects), downloads are
// remote items to bring into the folder.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/engine/mirrored.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/store/local_tree.hpp"

namespace noreth {

// One remote item to bring into the folder: the entry that must still be at the target when the
// content is written (none: nothing may be there), the fix of the problem raised when the
// download fails, the node and the folder-relative target path.
using Download = engine::mirrored::Download;

// One local change to carry to the service.
struct Intent {
  struct Create {
    LocalEntry entry;
    // The parent folder's node id, or "local:" and the operation id of the create intent of a
    // parent made in the same pass.
    std::string parent;
    std::string op_id;
  };
  struct Modify {
    LocalEntry entry;
    std::string op_id;
    std::optional<std::string> name;    // the new name, when it is sent
    std::optional<std::string> parent;  // the new parent id, when it is sent
    std::optional<std::string> hash;    // the agreed content hash
    Node node;                          // the remote node as the pass sees it
    std::optional<Node> base;           // the agreed node
    bool content = false;               // the file's content must be uploaded
  };
  struct Delete {
    Node node;
    // The baseline keys (node ids) of the agreed entries under the node when it is a folder.
    std::vector<std::string> children;
    std::string op_id;
  };

  std::variant<Create, Modify, Delete> kind;

  // The action of the queued operation: "create", "modify" or "delete".
  std::string_view action() const {
    static constexpr std::string_view kActions[] = {"create", "modify", "delete"};
    return kActions[kind.index()];
  }
  const std::string& op_id() const {
    return std::visit([](const auto& k) -> const std::string& { return k.op_id; }, kind);
  }
};

}  // namespace noreth
