#include "agent/core/store/local_tree.hpp"

#include <cerrno>

namespace noreth::local_tree {

Nanos modified_ns(const struct stat& st) {
  return static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string identity_text(const struct stat& st) {
  return "Inode { device_id: " + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
         ", inode_number: " + std::to_string(static_cast<unsigned long long>(st.st_ino)) + " }";
}

Result<std::string> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::io(errno));
  return identity_text(st);
}

Result<std::optional<Stamp>> destination_stamp(const std::filesystem::path& path) {
  struct stat own;
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(Error::io(errno));
  }
  struct stat followed;
  if (::stat(path.c_str(), &followed) != 0) return fail(Error::io(errno));
  return Stamp{identity_text(followed), static_cast<std::uint64_t>(own.st_size), modified_ns(own)};
}

}  // namespace noreth::local_tree
