#pragma once
// Helpers for the folder tree tests: file modes, reference tools, opened trees and test bytes
// (scratch directories and file utilities come from base/testing/files.hpp).
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/core/store/native_tree.hpp"
#include "base/testing/files.hpp"

namespace noreth::testutil {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// The first word of a checksum tool's output line.
inline std::string digest_of(const std::string& tool, const fs::path& file) {
  const std::string out = run(tool + " '" + file.string() + "'");
  return out.substr(0, out.find_first_of(" \n"));
}

// The tree at `root`; throws when it cannot be opened.
inline NativeTree open_tree(const fs::path& root) {
  auto tree = NativeTree::open(root);
  if (!tree) throw std::runtime_error(tree.error().display());
  return std::move(*tree);
}

// Deterministic bytes for test files.
inline std::string pattern_bytes(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return data;
}

}  // namespace noreth::testutil
