#pragma once
// Shared by the benchmarks: a drive space of 100,000 nodes, a way to stop on a failure, the
// process's processor time and a median.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/core/records/error.hpp"
#include "agent/core/records/node.hpp"

namespace noreth::bench {

inline constexpr int kFolders = 1000;
inline constexpr int kPerFolder = 99;  // files per folder: 100,000 nodes with the folders

// 1,000 folders of 99 files each, every node at `version`.
inline std::vector<Node> space_nodes(std::uint64_t version) {
  std::vector<Node> nodes;
  nodes.reserve(kFolders * (kPerFolder + 1));
  for (int f = 0; f < kFolders; ++f) {
    Node folder;
    folder.id = "folder-" + std::to_string(f);
    folder.name = "Folder " + std::to_string(f);
    folder.kind = "folder";
    folder.version = version;
    folder.updated_at = folder.created_at = "2024-05-01T10:00:00Z";
    folder.role = "editor";
    nodes.push_back(folder);
    for (int i = 0; i < kPerFolder; ++i) {
      Node file;
      file.id = "file-" + std::to_string(f) + "-" + std::to_string(i);
      file.parent_id = folder.id;
      file.name = "document " + std::to_string(i) + ".pdf";
      file.kind = "file";
      file.size = 1000 + i;
      file.version = version;
      file.head_revision_id = "rev-" + std::to_string(version) + "-" + file.id;
      file.content_version = version;
      file.updated_at = file.created_at = "2024-05-01T10:00:00Z";
      file.role = "editor";
      file.sha256 = std::string(64, 'a');
      nodes.push_back(file);
    }
  }
  return nodes;
}

// The value, or a message on stderr and exit 1.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "bench: %s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Processor time of this process, all its threads, in seconds and in milliseconds (what a busy
// machine does not stretch).
inline double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
inline double cpu_ms() {
  return cpu_seconds() * 1e3;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace noreth::bench
