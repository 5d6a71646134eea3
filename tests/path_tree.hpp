#pragma once
// A folder as a tree of paths: what a test compares between the local folder and the drive,
// and how it shows the difference.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "base/testing/files.hpp"

namespace noreth::testing::trees {

namespace fs = std::filesystem;

// A tree of files by relative path ('/' separated): the bytes of each file; folders hold none.
// A name met twice in one folder shows as "<path> (again)", so that a duplicate never hides.
using Tree = std::map<std::string, std::optional<std::string>>;

inline void put(Tree& tree, std::string path, std::optional<std::string> bytes) {
  while (tree.contains(path)) path += " (again)";
  tree.emplace(std::move(path), std::move(bytes));
}

inline std::string show(const Tree& tree, std::size_t limit = 40) {
  std::string out;
  std::size_t n = 0;
  for (const auto& [path, bytes] : tree) {
    if (++n > limit) return out + "  ... " + std::to_string(tree.size() - limit) + " more\n";
    out += "  " + path + (bytes ? " = \"" + bytes->substr(0, 60) + "\"" : "/") + "\n";
  }
  return out;
}

// The entries where two trees differ, for failure messages.
inline std::string difference(const Tree& got, const Tree& expected) {
  Tree extra, missing;
  for (const auto& [path, bytes] : got)
    if (auto it = expected.find(path); it == expected.end() || it->second != bytes)
      extra.emplace(path, bytes);
  for (const auto& [path, bytes] : expected)
    if (auto it = got.find(path); it == got.end() || it->second != bytes)
      missing.emplace(path, bytes);
  return "unexpected:\n" + show(extra) + "missing or different:\n" + show(missing);
}

// Read while the agent changes the folder: an entry gone meanwhile (a file, or a folder not yet
// opened) is passed over and the rest of the tree is still read; a walk that stopped at the first
// such entry would drop everything after it without a word. Paths are made relative without
// asking the file system, which may no longer know them.
inline void read_folder(const fs::path& root, const fs::path& dir, Tree& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().lexically_relative(root).generic_string();
    std::error_code kind;
    if (it->is_directory(kind)) {
      out[path] = std::nullopt;
      if (!it->is_symlink(kind)) read_folder(root, it->path(), out);
    } else if (it->is_regular_file(kind)) {
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) continue;
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out[path] = bytes.str();
    }
  }
}
inline Tree local_tree(const fs::path& root) {
  Tree out;
  read_folder(root, root, out);
  return out;
}

}  // namespace noreth::testing::trees
