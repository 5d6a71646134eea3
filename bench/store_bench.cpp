// Applying remote nodes to a state database: a 100,000-node snapshot through
// Store::reconcile, then the same number of changed nodes in pages of 500 through
// Store::put_remote (one transaction per page, as the engine applies change pages).
// The baseline is plain SQLite inserting the same row texts into the same schema.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFolders = 1000;
constexpr int kPerFolder = 99;  // files per folder: 100,000 nodes with the folders
constexpr std::size_t kPage = 500;

std::vector<noreth::Node> make_nodes(std::uint64_t version) {
  std::vector<noreth::Node> nodes;
  nodes.reserve(kFolders * (kPerFolder + 1));
  for (int f = 0; f < kFolders; ++f) {
    noreth::Node folder;
    folder.id = "folder-" + std::to_string(f);
    folder.name = "Folder " + std::to_string(f);
    folder.kind = "folder";
    folder.version = version;
    folder.updated_at = folder.created_at = "2024-05-01T10:00:00Z";
    folder.role = "editor";
    nodes.push_back(folder);
    for (int i = 0; i < kPerFolder; ++i) {
      noreth::Node file;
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

template <class T>
T must(noreth::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "store_bench: %s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "noreth-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  const auto snapshot = make_nodes(1);
  const auto changed = make_nodes(2);
  const double n = static_cast<double>(snapshot.size());

  // Baseline: the same rows and change-log entries written by plain statements.
  double baseline;
  {
    auto store = must(noreth::Store::open(dir / "baseline.db", "acct", "space"), "open");
    auto start = Clock::now();
    auto tx = must(store.conn.begin(), "begin");
    auto insert = must(store.conn.prepare("INSERT INTO nodes(id,parent,remote,item,dirty,visible) "
                                          "VALUES (?1,?2,?3,?4,0,1)"),
                       "prepare");
    auto log = must(store.conn.prepare("INSERT INTO changes(id) VALUES (?1)"), "prepare");
    for (const auto& node : snapshot) {
      const auto item = noreth::Item::from(node);
      must(insert.bind_all(node.id, item.parent, node.to_text(), item.to_text()), "bind");
      must(insert.run(), "insert");
      must(log.bind(1, node.id), "bind");
      must(log.run(), "log");
    }
    must(tx.commit(), "commit");
    baseline = n / seconds_since(start);
  }

  auto store = must(noreth::Store::open(dir / "space.db", "acct", "space"), "open");
  auto start = Clock::now();
  must(store.reconcile(snapshot, std::nullopt, "cursor-1"), "reconcile");
  const double reconcile_rate = n / seconds_since(start);

  start = Clock::now();
  for (std::size_t at = 0; at < changed.size(); at += kPage) {
    auto tx = must(store.conn.begin(), "begin");
    for (std::size_t i = at; i < std::min(at + kPage, changed.size()); ++i) {
      must(store.put_remote(changed[i]), "put_remote");
    }
    must(store.set_meta("cursor", "cursor-" + std::to_string(at)), "cursor");
    must(tx.commit(), "commit");
  }
  const double pages_rate = n / seconds_since(start);

  std::printf("nodes: %zu\n", snapshot.size());
  std::printf("baseline plain inserts:            %10.0f nodes/s\n", baseline);
  std::printf("snapshot (Store::reconcile):       %10.0f nodes/s  (%.2fx baseline)\n",
              reconcile_rate, reconcile_rate / baseline);
  std::printf("change pages of 500 (put_remote):  %10.0f nodes/s  (%.2fx baseline)\n", pages_rate,
              pages_rate / baseline);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
