#pragma once
// Test helpers shared by every module: private scratch directories and small file utilities.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace noreth::testing {

// A fresh private directory, removed with everything in it. It lies under the build tree's
// scratch folder when the test program defines NORETH_TEST_SCRATCH (a real file system, which
// trash tests need), else under the system's temporary directory.
class TempDir {
 public:
  TempDir() {
#ifdef NORETH_TEST_SCRATCH
    const std::filesystem::path base = NORETH_TEST_SCRATCH;
#else
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#endif
    std::filesystem::create_directories(base);
    std::string pattern = (base / "noreth-t-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const {
    return path_;
  }
  std::filesystem::path operator/(const std::filesystem::path& rel) const {
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The permission bits of a path (not following a final link).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
  return st.st_mode & 07777;
}

}  // namespace noreth::testing
