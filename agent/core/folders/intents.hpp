#pragma once
// The two work records of one folder pass, kept in memory for that pass only: intents are local
// changes to carry to the service (journaled as operations with pending effects), downloads are
// remote items to bring into the folder.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A value kept on the heap, so that a variant holding it takes only a pointer's room; a copy
// copies the value. A moved-from box holds nothing and may only be assigned or destroyed.
template <class T>
class Boxed {
 public:
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: converts
  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other.value_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() const { return *value_; }

 private:
  std::unique_ptr<T> value_;
};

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

  // A modify or a delete holds remote nodes and is boxed, so that each intent of the many
  // creates of a large first sync takes a create's room, not a modify's (about five times it).
  std::variant<Create, Boxed<Modify>, Boxed<Delete>> kind;

  // The change as a Create, Modify or Delete; none when it is of another kind.
  template <class T>
  const T* get_if() const {
    if constexpr (std::is_same_v<T, Create>) {
      return std::get_if<Create>(&kind);
    } else {
      const auto* boxed = std::get_if<Boxed<T>>(&kind);
      return boxed ? &**boxed : nullptr;
    }
  }
  template <class T>
  T* get_if() {
    return const_cast<T*>(static_cast<const Intent&>(*this).get_if<T>());
  }
  template <class T>
  bool holds() const {
    return get_if<T>() != nullptr;
  }
  // The change as the kind it is of.
  template <class T>
  const T& get() const {
    return *get_if<T>();
  }
  template <class T>
  T& get() {
    return *get_if<T>();
  }

  // The action of the queued operation: "create", "modify" or "delete".
  std::string_view action() const {
    static constexpr std::string_view kActions[] = {"create", "modify", "delete"};
    return kActions[kind.index()];
  }
  const std::string& op_id() const {
    if (const auto* c = get_if<Create>()) return c->op_id;
    if (const auto* m = get_if<Modify>()) return m->op_id;
    return get<Delete>().op_id;
  }
};

}  // namespace noreth
