#pragma once
// Bytes that the local drive service keeps (a request body, a session's content, a revision)
// without copying them: a read-only view into a buffer that every copy of the value shares.
// The files of one bundle are views into the one request body that brought them; a node
// copied out of the drive shares its revisions' bytes with the drive.
#include <concepts>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace noreth::devserver {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes over (no copy).
  SharedBytes(std::string bytes) {  // NOLINT(google-explicit-constructor): bytes are bytes
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    view_ = *owner;
    owner_ = std::move(owner);
  }
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}  // NOLINT
  SharedBytes(std::string_view bytes) : SharedBytes(std::string(bytes)) {}  // NOLINT
  // Bytes within a buffer that `owner` keeps alive, whatever its kind.
  SharedBytes(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view_); }
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // Bytes [offset, offset + size) of these, sharing their buffer.
  SharedBytes sub(std::size_t offset, std::size_t size) const {
    return SharedBytes(owner_, view_.substr(offset, size));
  }

  // Equal when the bytes are, whoever holds them (text of any kind on the other side).
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const SharedBytes& a, const T& b) {
    return a.view_ == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedBytes& b) {
    return out << b.view_;
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace noreth::devserver
