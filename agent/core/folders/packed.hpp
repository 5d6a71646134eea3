#pragma once
// The packed form of a folder's long-lived entries (the baseline's agreed items, the remote
// side's placed nodes): each entry one block of its own, the block's size (4 bytes), the flags
// (2 bytes), then the key (unless it is the node's id) and the fields in declared order. A text
// is its length as a variable-length number and its bytes; a number is written 7 bits a byte,
// low bits first; a signed one is folded first (0, -1, 1, -2, ...); an absent optional is
// written as nothing; a digest of 64 lowercase hex digits is written as its 32 bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/records/node.hpp"
#include "agent/core/store/local_tree.hpp"

namespace noreth::packed {

enum Flag : std::uint16_t {
  kKeyIsId = 1 << 0,
  kHasParentId = 1 << 1,
  kHasSize = 1 << 2,
  kHasHeadRevision = 1 << 3,
  kHasRole = 1 << 4,
  kHasTrashedAt = 1 << 5,
  kHasSha256 = 1 << 6,
  kSha256Bytes = 1 << 7,  // the digest as its 32 bytes
  kHasDeviceId = 1 << 8,
  kHasLinkTarget = 1 << 9,
  kHasHash = 1 << 10,
  kHashBytes = 1 << 11,
  kErased = 1 << 15,  // taken out of its tree, the block kept for what reads it in place
};
inline constexpr std::size_t kHead = 6;  // size and flags

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether the text is 64 lowercase hex digits, which pack into 32 bytes and back unchanged.
inline bool packs_as_bytes(const std::optional<std::string>& text) {
  return text && text->size() == 64 &&
         std::all_of(text->begin(), text->end(), [](char c) { return hex_digit(c) >= 0; });
}

// The node's fields in packed order, each handed to `io` (a Packer or a Reader) with the flag
// that says whether an optional one is there.
template <class Io, class N>
void node_fields(Io& io, N& n) {
  io.text(n.id);
  io.optional_text(n.parent_id, kHasParentId);
  io.text(n.name);
  io.text(n.kind);
  io.optional_number(n.size, kHasSize);
  io.number(n.version);
  io.optional_text(n.head_revision_id, kHasHeadRevision);
  io.number(n.content_version);
  io.optional_text(n.role, kHasRole);
  io.text(n.updated_at);
  io.text(n.created_at);
  io.optional_text(n.trashed_at, kHasTrashedAt);
  io.digest(n.sha256, kHasSha256, kSha256Bytes);
  io.optional_text(n.device_id, kHasDeviceId);
}

// A local entry's fields and a content hash, in packed order.
template <class Io, class L, class H>
void local_fields(Io& io, L& l, H& hash) {
  io.text(l.path);
  io.text(l.kind);
  io.number(l.size);
  io.signed_number(l.modified_ns);
  io.text(l.identity);
  io.optional_text(l.link_target, kHasLinkTarget);
  io.digest(hash, kHasHash, kHashBytes);
}

class Packer {
 public:
  // Room for a typical entry at once: grown byte by byte from a short text, a block was copied
  // into a new allocation five times on its way to its size.
  static constexpr std::size_t kTypical = 512;
  Packer() {
    out_.reserve(kTypical);
    out_.assign(kHead, '\0');
  }
  void raw_number(unsigned __int128 n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<char>(static_cast<unsigned>(n & 0x7f) | 0x80));
      n >>= 7;
    }
    out_.push_back(static_cast<char>(n));
  }
  void number(std::uint64_t n) { raw_number(n); }
  void optional_number(const std::optional<std::uint64_t>& n, Flag present) {
    if (n) {
      flags_ |= present;
      raw_number(*n);
    }
  }
  void signed_number(Nanos n) {
    const auto u = static_cast<unsigned __int128>(n);
    raw_number(n < 0 ? ~(u << 1) : u << 1);
  }
  void text(std::string_view s) {
    raw_number(s.size());
    out_.append(s);
  }
  void optional_text(const std::optional<std::string>& s, Flag present) {
    if (!s) return;
    flags_ |= present;
    text(*s);
  }
  void digest(const std::optional<std::string>& s, Flag present, Flag as_bytes) {
    if (!s) return;
    flags_ |= present;
    if (!packs_as_bytes(s)) return text(*s);
    flags_ |= as_bytes;
    for (std::size_t i = 0; i < s->size(); i += 2) {
      out_.push_back(static_cast<char>(hex_digit((*s)[i]) << 4 | hex_digit((*s)[i + 1])));
    }
  }
  // Bytes already in packed form, and the flags they need.
  void raw(std::string_view bytes, std::uint16_t flags) {
    out_.append(bytes);
    flags_ |= flags;
  }
  // The key, left out when it is the node's id.
  void key(std::string_view key, std::string_view id) {
    if (key == id) {
      flags_ |= kKeyIsId;
    } else {
      text(key);
    }
  }
  // The block as packed so far, its size and flags set: valid until the next write.
  std::string_view bytes() {
    const auto size = static_cast<std::uint32_t>(out_.size());
    std::memcpy(out_.data(), &size, sizeof size);
    std::memcpy(out_.data() + 4, &flags_, sizeof flags_);
    return out_;
  }
  std::unique_ptr<char[]> take() {
    const std::string_view block = bytes();
    auto blob = std::make_unique_for_overwrite<char[]>(block.size());
    std::memcpy(blob.get(), block.data(), block.size());
    return blob;
  }

 private:
  std::string out_;
  std::uint16_t flags_ = 0;
};

inline std::uint32_t blob_size(const char* blob) {
  std::uint32_t n = 0;
  std::memcpy(&n, blob, sizeof n);
  return n;
}

inline std::uint16_t blob_flags(const char* blob) {
  std::uint16_t flags = 0;
  std::memcpy(&flags, blob + 4, sizeof flags);
  return flags;
}

// Reads the fields of a block in turn; `Skip` passes over them without keeping anything.
template <bool Skip>
class Reader {
 public:
  // At the id (past the key when there is one), or at the key with `at_key`.
  explicit Reader(const char* blob, bool at_key = false)
      : at_(blob + kHead), flags_(blob_flags(blob)) {
    if (!at_key && (flags_ & kKeyIsId) == 0) next_text();
  }
  // Where the next field starts.
  const char* at() const { return at_; }
  std::string_view next_text() {
    const auto n = static_cast<std::size_t>(raw_number());
    const std::string_view s(at_, n);
    at_ += n;
    return s;
  }
  std::uint64_t next_number() { return static_cast<std::uint64_t>(raw_number()); }
  // The next optional text in place: none when the flag says it is absent.
  std::optional<std::string_view> next_optional_text(Flag present) {
    if ((flags_ & present) == 0) return std::nullopt;
    return next_text();
  }
  template <class T>
  void text(T& out) {
    const std::string_view s = next_text();
    if constexpr (!Skip) out = s;
  }
  template <class T>
  void number(T& out) {
    const auto n = raw_number();
    if constexpr (!Skip) out = static_cast<T>(n);
  }
  template <class T>
  void optional_number(T& out, Flag present) {
    if (flags_ & present) {
      const auto n = raw_number();
      if constexpr (!Skip) out = static_cast<std::uint64_t>(n);
    }
  }
  template <class T>
  void signed_number(T& out) {
    const unsigned __int128 u = raw_number();
    if constexpr (!Skip) out = static_cast<Nanos>((u & 1) != 0 ? ~(u >> 1) : u >> 1);
  }
  template <class T>
  void optional_text(T& out, Flag present) {
    if ((flags_ & present) == 0) return;
    const std::string_view s = next_text();
    if constexpr (!Skip) out = std::string(s);
  }
  template <class T>
  void digest(T& out, Flag present, Flag as_bytes) {
    if ((flags_ & present) == 0) return;
    if ((flags_ & as_bytes) == 0) return optional_text(out, present);
    if constexpr (!Skip) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string s(64, '\0');
      for (std::size_t i = 0; i < 32; ++i) {
        const auto b = static_cast<unsigned char>(at_[i]);
        s[2 * i] = kHex[b >> 4];
        s[2 * i + 1] = kHex[b & 0xf];
      }
      out = std::move(s);
    }
    at_ += 32;
  }

 private:
  unsigned __int128 raw_number() {
    unsigned __int128 n = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(*at_++);
      n |= static_cast<unsigned __int128>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return n;
    }
  }

  const char* at_;
  std::uint16_t flags_ = 0;
};

// What a skipping Reader's fields are read into: nothing.
struct Ignored {
  template <class T>
  Ignored& operator=(T&&) {
    return *this;
  }
};
struct IgnoredNode {
  Ignored id, parent_id, name, kind, size, version, head_revision_id, content_version, role,
      updated_at, created_at, trashed_at, sha256, device_id;
};

// The block's key: its first text, which is the node's id when the key is the id.
inline std::string_view blob_key(const char* blob) {
  return Reader<true>(blob, true).next_text();
}

// A reader past the node's fields, at what the block keeps after them.
inline Reader<true> after_node(const char* blob) {
  Reader<true> r(blob);
  IgnoredNode n;
  node_fields(r, n);
  return r;
}

inline bool same_blob(const char* a, const char* b) {
  const std::uint32_t n = blob_size(a);
  return n == blob_size(b) && std::memcmp(a, b, n) == 0;
}

// Whether the stored block holds exactly the packed bytes.
inline bool same_blob(const char* blob, std::string_view bytes) {
  return blob_size(blob) == bytes.size() && std::memcmp(blob, bytes.data(), bytes.size()) == 0;
}

inline std::unique_ptr<char[]> copy_blob(const char* blob) {
  const std::uint32_t n = blob_size(blob);
  auto out = std::make_unique_for_overwrite<char[]>(n);
  std::memcpy(out.get(), blob, n);
  return out;
}

}  // namespace noreth::packed
