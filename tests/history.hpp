#pragma once
// Seeded random histories of one mirrored folder, and what must hold once the agent has come to
// rest after one. A history starts from an agreed tree (files and folders, some empty or large,
// names that differ only in case or in Unicode normalisation), then users change both sides as
// people do: create, edit, cut short, rename, move across folders, delete files and folders,
// replace a file by a folder and back, delete a large part at once. Every file version a user
// writes has bytes of its own, so a version can be followed wherever the agent puts it.
//
// The same generator drives the in-process histories and those of the agent program; each side
// of a folder is a `Side` that the test implements. A history is a function of its seed: the
// seed picks every change from the trees as the sides show them, so a replay makes the same
// changes as long as the agent leaves the same trees behind.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/folders/records.hpp"
#include "base/testing/files.hpp"
#include "devserver/drive.hpp"
#include "tests/path_tree.hpp"

namespace noreth::testing::history {

namespace fs = std::filesystem;
using trees::Tree;

// ---- seeds ----

// The seeds a test runs: NORETH_HISTORY_SEED=<s> replays that one seed; otherwise
// NORETH_HISTORY_SEEDS=<first>:<count> (or <count>, from `first`) runs that many seeds; otherwise
// the test's fixed set.
inline std::vector<std::uint64_t> seeds(const std::vector<std::uint64_t>& fixed,
                                        std::uint64_t first = 1) {
  if (const char* one = std::getenv("NORETH_HISTORY_SEED"); one != nullptr && *one != '\0')
    return {std::strtoull(one, nullptr, 10)};
  if (const char* many = std::getenv("NORETH_HISTORY_SEEDS"); many != nullptr && *many != '\0') {
    const std::string text = many;
    std::uint64_t count = 0;
    if (const auto colon = text.find(':'); colon != std::string::npos) {
      first = std::strtoull(text.substr(0, colon).c_str(), nullptr, 10);
      count = std::strtoull(text.substr(colon + 1).c_str(), nullptr, 10);
    } else {
      count = std::strtoull(text.c_str(), nullptr, 10);
    }
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(first + i);
    return out;
  }
  return fixed;
}

// ---- paths ----

inline std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
inline std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
inline std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}
inline bool inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}
// Whether a path lies in or is a conflict copy (named by the agent, or by the service when it
// kept an upload as a copy).
inline bool conflict_path(const std::string& path) {
  return path.find(" (conflict, ") != std::string::npos ||
         path.find(" (conflict copy)") != std::string::npos;
}

// ---- the two sides ----

enum class Where : std::uint8_t { Local, Remote };
inline char letter(Where where) {
  return where == Where::Local ? 'L' : 'R';
}

// One side of a mirrored folder as its users change it, by folder-relative paths. A change the
// side refuses (a name taken meanwhile, a parent gone) returns false and changed nothing.
class Side {
 public:
  virtual ~Side() = default;
  virtual Tree tree() = 0;
  // Creates the file or replaces its bytes; the parent folder exists.
  virtual bool write(const std::string& path, const std::string& bytes) = 0;
  virtual bool make_folder(const std::string& path) = 0;
  // Renames or moves a file or folder; the target's parent exists and the target does not.
  virtual bool move(const std::string& from, const std::string& to) = 0;
  // Deletes a file, or a folder with everything in it.
  virtual bool remove(const std::string& path) = 0;
  // The bytes of every file the last successful remove took with it, as the side held them when
  // they went, where the side can tell: the agent may have put a file into a folder, or a new
  // version into a file, between the user's look at the tree and the removal.
  virtual std::vector<std::string> taken() const { return {}; }
  // The bytes the last successful write replaced, as the side held them when it wrote, where the
  // side can tell: the agent may have put a new version into the file between the user's look at
  // the tree and the write, which then overwrites a version the user never saw.
  virtual std::vector<std::string> replaced() const { return {}; }
};

// The local folder on disk. Half of the writes save as many editors do: the bytes go to a
// temporary sibling that the folder skips ("*.tmp"), which then replaces the file.
class LocalSide : public Side {
 public:
  explicit LocalSide(fs::path root) : root_(std::move(root)) {}
  void set_root(fs::path root) { root_ = std::move(root); }

  Tree tree() override { return trees::local_tree(root_); }
  bool write(const std::string& path, const std::string& bytes) override {
    const fs::path target = root_ / path;
    std::error_code ec;
    if (fs::is_directory(target, ec)) return false;
    if (!fs::is_directory(target.parent_path(), ec)) return false;
    if (atomic_saves_ && (++writes_ % 2) == 0) {
      const fs::path temp = target.parent_path() / (".save-" + std::to_string(writes_) + ".tmp");
      write_file(temp, bytes);
      fs::rename(temp, target, ec);
      return !ec;
    }
    write_file(target, bytes);
    return true;
  }
  bool make_folder(const std::string& path) override {
    std::error_code ec;
    return fs::create_directory(root_ / path, ec) && !ec;
  }
  bool move(const std::string& from, const std::string& to) override {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(root_ / to, ec))) return false;
    fs::rename(root_ / from, root_ / to, ec);
    return !ec;
  }
  bool remove(const std::string& path) override {
    // Read just before each attempt: the agent may have put files below the path since the user
    // looked at the tree. It may also make the folder anew while it goes (a download into it), so
    // that the removal ends with the folder not empty after taking what it held: the user then
    // deletes it again, and a removal that took anything was made, gone in the end or not.
    taken_.clear();
    const fs::path target = root_ / path;
    bool took = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(target, ec);
      if (!fs::exists(status)) return took;
      const Tree before = fs::is_directory(status) ? trees::local_tree(target) : Tree{};
      for (const auto& [p, bytes] : before)
        if (bytes) taken_.push_back(*bytes);
      if (fs::is_regular_file(status)) taken_.push_back(read_file(target));
      erase(target, ec);
      if (!ec) return true;
      const Tree after = trees::local_tree(target);
      took = took || !fs::exists(fs::symlink_status(target, ec)) ||
             std::any_of(before.begin(), before.end(),
                         [&](const auto& entry) { return !after.contains(entry.first); });
    }
    return took;
  }
  std::vector<std::string> taken() const override { return taken_; }
  // Whether every other write replaces the file through a temporary sibling.
  void set_atomic_saves(bool on) { atomic_saves_ = on; }

 protected:
  // Removes the entry at `target` with everything below it.
  virtual void erase(const fs::path& target, std::error_code& ec) { fs::remove_all(target, ec); }

 private:
  fs::path root_;
  bool atomic_saves_ = true;
  std::uint64_t writes_ = 0;
  std::vector<std::string> taken_;  // what the last remove took
};

// ---- the generator ----

// Every version users wrote (by its bytes, with the side that wrote it first) and the versions
// a user overwrote, cut short or deleted on some side: those may be gone at the end.
struct Ledger {
  std::map<std::string, Where> written;
  std::vector<std::string> written_at_drive;  // in the order written
  std::set<std::string> destroyed;
  // Versions written at the drive that a pass did not know of when it planned (written after
  // the last pull): a local deletion of their folder planned then takes them into the drive's
  // trash with the folder, which a folder's version cannot tell the service.
  std::set<std::string> unseen;
  // Versions that may be at two places of one side: made on both sides alike (each side's copy
  // lives on), or moved by a user out of a conflict copy to a name of their own (the copy kept
  // one where the agent fetched the other).
  std::set<std::string> copies;
  // Versions the local user moved or renamed (with a folder, or alone). A download folder keeps
  // such a file where the user put it and fetches the drive's copy again: as a conflict copy when
  // it knows the file as the drive's, under the user's own name when a kill or a cut pass came
  // between the file's download and its agreement (the user's file is then new to it).
  std::set<std::string> moved_locally;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : seed_(seed), rng_(seed) {}

  std::uint64_t seed() const { return seed_; }
  std::mt19937_64& rng() { return rng_; }
  // A whole number in [lo, hi].
  std::size_t pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& any(const std::vector<T>& items) {
    return items[pick(0, items.size() - 1)];
  }

  // The bytes of a new version: a mark of its own, then a filler of a random size (mostly
  // small, now and then empty, some tens of KiB, rarely a few MiB). Never `avoid_size` long, so
  // that an edit always changes the size and no scan can take it for the old file.
  std::string version(Where where, std::optional<std::size_t> avoid_size = {}) {
    const std::string mark = "v" + std::to_string(++versions_) + letter(where) + "|";
    std::size_t size = 0;
    const std::size_t roll = pick(0, 99);
    if (roll < 5) {
      size = 0;
    } else if (roll < 65) {
      size = pick(1, 300);
    } else if (roll < 90) {
      size = pick(300, 6000);
    } else if (roll < 98) {
      size = pick(6000, 80'000);
    } else {
      size = pick(1'000'000, large_max_);
    }
    if (size == 0 && !chance(0.5)) size = 1;
    std::string out;
    if (size > 0) {
      out = mark;
      out.reserve(mark.size() + size);
      const char base = static_cast<char>('a' + versions_ % 20);  // ASCII up to 'z'
      for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(base + i % 7));
    }
    if (avoid_size && out.size() == *avoid_size) out.push_back('+');
    if (!out.empty()) note_written(out, where);
    return out;
  }
  void set_large_max(std::size_t bytes) { large_max_ = bytes; }
  // Whether the version is new to the ledger.
  bool note_written(const std::string& bytes, Where where) {
    if (!ledger.written.emplace(bytes, where).second) return false;
    if (where == Where::Remote) ledger.written_at_drive.push_back(bytes);
    return true;
  }
  // A new version whose write the side refused: it never was anywhere, and nothing can lose it.
  // (While the agent runs, it changes a side between the tree a change is picked from and the
  // write: the file or its folder may be gone by then.)
  void withdraw(const std::string& bytes) {
    const auto it = ledger.written.find(bytes);
    if (it == ledger.written.end()) return;
    if (it->second == Where::Remote && !ledger.written_at_drive.empty() &&
        ledger.written_at_drive.back() == bytes) {
      ledger.written_at_drive.pop_back();
    }
    ledger.written.erase(it);
  }

  // An agreed start: `files` files in up to `folders` folders at most three deep, some folders
  // empty. Every version counts as written by `where`.
  Tree start(Where where, std::size_t files, std::size_t folders) {
    Tree tree;
    std::vector<std::string> parents = {""};
    for (std::size_t i = 0; i < folders; ++i) {
      const std::string parent = any(parents);
      if (std::count(parent.begin(), parent.end(), '/') >= 2) continue;
      const auto name = free_name(tree, parent);
      if (!name) continue;
      const std::string path = join(parent, *name);
      tree[path] = std::nullopt;
      parents.push_back(path);
    }
    for (std::size_t i = 0; i < files; ++i) {
      const std::string parent = any(parents);
      const auto name = free_name(tree, parent);
      if (!name) continue;
      tree[join(parent, *name)] = version(where);
    }
    return tree;
  }

  // Lays a tree out on a side, parents first.
  static void lay_out(Side& side, const Tree& tree) {
    for (const auto& [path, bytes] : tree) {
      if (bytes) {
        side.write(path, *bytes);
      } else {
        side.make_folder(path);
      }
    }
  }

  // `count` changes of the side, each picked from the tree as the side shows it then. Returns
  // whether any was made.
  bool change(Side& side, Where where, std::size_t count) {
    bool any_made = false;
    for (std::size_t i = 0; i < count; ++i) any_made = one_change(side, where) || any_made;
    return any_made;
  }

  // Deletes a large part of the side at once: a folder holding many files, or most of the files
  // one by one, so that the mass-delete guard may stop the next pass.
  bool mass_delete(Side& side, Where where) {
    const Tree tree = side.tree();
    std::vector<std::string> files;
    for (const auto& [path, bytes] : tree)
      if (bytes) files.push_back(path);
    if (files.empty()) return false;
    std::shuffle(files.begin(), files.end(), rng_);
    files.resize(std::max<std::size_t>(1, files.size() * pick(30, 90) / 100));
    bool made = false;
    for (const std::string& path : files) {
      const Tree now = side.tree();
      const auto it = now.find(path);
      if (it == now.end()) continue;
      if (side.remove(path)) {
        removed(side, now, path);
        note(where, "delete " + path);
        made = true;
      }
    }
    return made;
  }

  // The same new file made on both sides with the same bytes.
  bool twin(Side& local, Side& remote) {
    const Tree tree = local.tree();
    const std::string parent = any(folders(tree));
    const Tree there = remote.tree();
    const auto name = free_name(tree, parent);
    if (!name || there.contains(join(parent, *name))) return false;
    if (!there.contains(parent) && !parent.empty()) return false;
    const std::string path = join(parent, *name);
    const std::string bytes = version(Where::Local);
    ledger.copies.insert(bytes);
    const bool here = local.write(path, bytes);
    const bool away = remote.write(path, bytes);
    if (!here && !away) withdraw(bytes);
    if (here || away) note(Where::Local, "twin " + path);
    return here || away;
  }

  // What was done, one line per change ("L edit a/b.txt"), for a failure's report.
  const std::vector<std::string>& transcript() const { return transcript_; }
  void note(std::string line) { transcript_.push_back(std::move(line)); }
  void note(Where where, const std::string& what) {
    transcript_.push_back(std::string(1, letter(where)) + " " + what);
  }

  Ledger ledger;

 private:
  // Names of files and folders: some differ only in case, some only in Unicode normalisation
  // ("é" and "Ü" composed and decomposed), some carry blanks, several dots or none.
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> pool = {"a.txt",
                                                  "b.txt",
                                                  "A.txt",
                                                  "notes.md",
                                                  "Notes.md",
                                                  "caf\xc3\xa9.txt",
                                                  "cafe\xcc\x81.txt",
                                                  "\xe6\x97\xa5\xe8\xa8\x98.txt",
                                                  "x y.txt",
                                                  "data.tar.gz",
                                                  ".hidden",
                                                  "noext",
                                                  "r\xc3\xa9sum\xc3\xa9",
                                                  "docs",
                                                  "Docs",
                                                  "sub",
                                                  "photos",
                                                  "2024",
                                                  "\xc3\x9c"
                                                  "ber",
                                                  "U\xcc\x88"
                                                  "ber",
                                                  "c.bin",
                                                  "long name with several words.txt"};
    return pool;
  }
  std::optional<std::string> free_name(const Tree& tree, const std::string& parent) {
    for (int tries = 0; tries < 8; ++tries) {
      const std::string& name = any(names());
      if (!tree.contains(join(parent, name))) return name;
    }
    return std::nullopt;
  }
  static std::vector<std::string> folders(const Tree& tree) {
    std::vector<std::string> out = {""};
    for (const auto& [path, bytes] : tree)
      if (!bytes) out.push_back(path);
    return out;
  }
  static std::vector<std::string> files(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : tree)
      if (bytes) out.push_back(path);
    return out;
  }
  // A version as a transcript names it: its mark and size ("v12L, 300 bytes").
  static std::string mark(const std::string& bytes) {
    const auto bar = bytes.find('|');
    return (bar == std::string::npos ? std::string() : bytes.substr(0, bar) + ", ") +
           std::to_string(bytes.size()) + " bytes";
  }
  // Notes that every version under `path` (the path itself when it is a file) is destroyed.
  void destroy(const Tree& tree, const std::string& path) {
    for (const auto& [p, bytes] : tree)
      if (bytes && !bytes->empty() && (p == path || inside(p, path)))
        ledger.destroyed.insert(*bytes);
  }
  // The user removed `path`, which `tree` showed: what the tree showed there is gone, and so is
  // what the side says the removal took.
  void removed(const Side& side, const Tree& tree, const std::string& path) {
    destroy(tree, path);
    for (const std::string& bytes : side.taken())
      if (!bytes.empty()) ledger.destroyed.insert(bytes);
  }

  // A user's write: what it replaced is gone, whether the user saw it or not.
  bool write(Side& side, const std::string& path, const std::string& bytes) {
    if (!side.write(path, bytes)) return false;
    for (const std::string& old : side.replaced())
      if (!old.empty() && old != bytes) ledger.destroyed.insert(old);
    return true;
  }

  bool one_change(Side& side, Where where) {
    Tree tree = side.tree();
    // The agent's own temporary files (a download on its way) are not the user's to touch.
    std::erase_if(tree,
                  [](const auto& entry) { return name_of(entry.first).starts_with(".noreth-"); });
    const std::vector<std::string> all_files = files(tree);
    const std::vector<std::string> all_folders = folders(tree);  // "" first
    std::vector<std::string> entries;
    for (const auto& [path, bytes] : tree) entries.push_back(path);
    enum Kind {
      Create,
      Edit,
      Cut,
      Rename,
      Move,
      DeleteFile,
      DeleteFolder,
      MakeFolder,
      FileToFolder,
      FolderToFile
    };
    static const std::vector<std::pair<Kind, int>> weights = {
        {Create, 20},     {Edit, 18},        {Cut, 5},        {Rename, 10},      {Move, 8},
        {DeleteFile, 10}, {DeleteFolder, 4}, {MakeFolder, 6}, {FileToFolder, 3}, {FolderToFile, 2}};
    int total = 0;
    for (const auto& [kind, weight] : weights) total += weight;
    int roll = static_cast<int>(pick(0, static_cast<std::size_t>(total - 1)));
    Kind kind = Create;
    for (const auto& [k, weight] : weights) {
      if (roll < weight) {
        kind = k;
        break;
      }
      roll -= weight;
    }
    switch (kind) {
      case Create: {
        const std::string parent = any(all_folders);
        const auto name = free_name(tree, parent);
        if (!name) return false;
        const std::string path = join(parent, *name);
        const std::string bytes = version(where);
        if (!write(side, path, bytes)) {
          withdraw(bytes);
          return false;
        }
        note(where, "create " + path + " (" + mark(bytes) + ")");
        return true;
      }
      case Edit:
      case Cut: {
        if (all_files.empty()) return false;
        const std::string path = any(all_files);
        const std::string& old = *tree.at(path);
        std::string bytes;
        bool fresh = false;  // a version new to the ledger
        if (kind == Edit) {
          bytes = version(where, old.size());
          fresh = !bytes.empty();
        } else {
          // Cut short: nothing left, or a part of the old bytes with their mark.
          if (old.empty()) return false;
          const auto bar = old.find('|');
          if (bar == std::string::npos || bar + 1 >= old.size() || chance(0.3)) {
            bytes.clear();
          } else {
            bytes = old.substr(0, pick(bar + 1, old.size() - 1));
            fresh = note_written(bytes, where);
          }
        }
        if (!write(side, path, bytes)) {
          if (fresh) withdraw(bytes);
          return false;
        }
        destroy(tree, path);
        note(where, std::string(kind == Edit ? "edit " : "cut ") + path + " (" + mark(bytes) + ")");
        return true;
      }
      case Rename:
      case Move: {
        if (entries.empty()) return false;
        const std::string from = any(entries);
        std::string parent = parent_of(from);
        if (kind == Move) {
          std::vector<std::string> targets;
          for (const std::string& f : all_folders)
            if (f != parent && f != from && !inside(f, from)) targets.push_back(f);
          if (targets.empty()) return false;
          parent = any(targets);
        }
        const auto name = free_name(tree, parent);
        if (!name) return false;
        const std::string to = join(parent, *name);
        if (to == from || !side.move(from, to)) return false;
        for (const auto& [p, bytes] : tree) {
          if (!bytes || (p != from && !inside(p, from))) continue;
          if (conflict_path(from) && !conflict_path(to)) ledger.copies.insert(*bytes);
          if (where == Where::Local) ledger.moved_locally.insert(*bytes);
        }
        note(where, std::string(kind == Move ? "move " : "rename ") + from + " -> " + to);
        return true;
      }
      case DeleteFile:
      case DeleteFolder: {
        const std::vector<std::string>& pool =
            kind == DeleteFile
                ? all_files
                : std::vector<std::string>(all_folders.begin() + 1, all_folders.end());
        if (pool.empty()) return false;
        const std::string path = any(pool);
        if (!side.remove(path)) return false;
        removed(side, tree, path);
        note(where, "delete " + path);
        return true;
      }
      case MakeFolder: {
        const std::string parent = any(all_folders);
        if (std::count(parent.begin(), parent.end(), '/') >= 3) return false;
        const auto name = free_name(tree, parent);
        if (!name) return false;
        const std::string path = join(parent, *name);
        if (!side.make_folder(path)) return false;
        note(where, "mkdir " + path);
        return true;
      }
      case FileToFolder: {
        if (all_files.empty()) return false;
        const std::string path = any(all_files);
        if (!side.remove(path)) return false;
        removed(side, tree, path);
        if (!side.make_folder(path)) {
          note(where, "delete " + path);
          return true;
        }
        const auto name = free_name(Tree{}, path);
        if (name && chance(0.6)) {
          const std::string bytes = version(where);
          if (!write(side, join(path, *name), bytes)) withdraw(bytes);
        }
        note(where, "file to folder " + path);
        return true;
      }
      case FolderToFile: {
        if (all_folders.size() < 2) return false;
        const std::string path =
            any(std::vector<std::string>(all_folders.begin() + 1, all_folders.end()));
        if (!side.remove(path)) return false;
        removed(side, tree, path);
        const std::string bytes = version(where);
        if (!write(side, path, bytes)) withdraw(bytes);
        note(where, "folder to file " + path);
        return true;
      }
    }
    return false;
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::uint64_t versions_ = 0;
  std::size_t large_max_ = 3'000'000;
  std::vector<std::string> transcript_;
};

// ---- one history's course ----

// The direction of a history's folder: two-way half of the time, else backup or download.
inline Direction pick_direction(Generator& gen) {
  const std::size_t roll = gen.pick(0, 99);
  return roll < 50 ? Direction::TwoWay : roll < 75 ? Direction::Backup : Direction::Download;
}

// Both sides of a history's folder and what its users left on each after their last change.
struct Sides {
  Side& local;
  Side& remote;
  Tree local_last;
  Tree remote_last;
};

// What a history's driver keeps of its course.
struct Course {
  Generator& gen;
  Sides sides;
  Direction direction;
  bool restored = false;  // a restore answered a mass-delete warning
  bool paused = false;    // the folder paused by the history, not by the guard
};

// The agreed start: a tree of `files` files in `folders` folders (a large one now and then, so
// that the mass-delete guard has enough files to count), laid out on the side the direction
// takes it from, or on both alike. Its versions count as written by that side.
inline void lay_out_start(Generator& gen, Direction direction, Sides& sides, double large_share,
                          std::size_t large_files, std::size_t small_files) {
  const bool large = gen.chance(large_share);
  const std::size_t files = large ? gen.pick(40, large_files) : gen.pick(0, small_files);
  const std::size_t folders = gen.pick(0, large ? 10 : 6);
  const std::size_t from = gen.pick(0, 2);
  const bool on_local = direction == Direction::Backup ||
                        (direction == Direction::TwoWay && from != 1) ||
                        (direction == Direction::Download && from == 2);
  const bool on_remote = direction == Direction::Download ||
                         (direction != Direction::Backup && from != 0) ||
                         (direction == Direction::Backup && from == 2);
  const Where origin = direction == Direction::Download || !on_local ? Where::Remote : Where::Local;
  const Tree start = gen.start(origin, files, folders);
  if (on_local) Generator::lay_out(sides.local, start);
  if (on_remote) Generator::lay_out(sides.remote, start);
  gen.note("start: " + std::to_string(start.size()) + " entries on " +
           (on_local && on_remote ? "both sides"
            : on_local            ? "the local side"
                                  : "the drive") +
           ", direction " + std::string(direction_name(direction)));
  sides.local_last = sides.local.tree();
  sides.remote_last = sides.remote.tree();
}

// One step of the users: up to `most` changes on one side (nine times in ten), a large part of
// one side deleted at once, or the same new file made on both sides.
inline void users_change(Generator& gen, Sides& sides, std::size_t most) {
  const std::size_t roll = gen.pick(0, 99);
  if (roll < 90) {
    const bool here = roll < 47;
    if (gen.change(here ? sides.local : sides.remote, here ? Where::Local : Where::Remote,
                   gen.pick(1, most))) {
      (here ? sides.local_last : sides.remote_last) = (here ? sides.local : sides.remote).tree();
    }
  } else if (roll < 96) {
    const bool here = gen.chance(0.5);
    if (gen.mass_delete(here ? sides.local : sides.remote, here ? Where::Local : Where::Remote))
      (here ? sides.local_last : sides.remote_last) = (here ? sides.local : sides.remote).tree();
  } else if (gen.twin(sides.local, sides.remote)) {
    sides.local_last = sides.local.tree();
    sides.remote_last = sides.remote.tree();
  }
}

// How a history answers a mass-delete warning (of `files` files on `side`): carry the deletions
// out, restore, or (only while it may) leave the warning for a while.
enum class Answer : std::uint8_t { Confirm, Restore, Leave };
inline Answer answer_warning(Generator& gen, std::uint64_t files, const std::string& side,
                             bool must) {
  const auto answer = static_cast<Answer>(gen.pick(0, must ? 1 : 2));
  const std::string what = " (" + std::to_string(files) + " files, " + side + ")";
  gen.note(answer == Answer::Confirm   ? "guard: deletions confirmed" + what
           : answer == Answer::Restore ? "guard: restore" + what
                                       : std::string("guard: warning left"));
  return answer;
}

// ---- what must hold at rest ----

struct Violation {
  std::string kind;    // one word: "differ", "lost", "duplicate", ...
  std::string detail;  // what and where, for the report
};

// Both sides once the agent came to rest, with what the users left behind.
struct AtRest {
  Tree local;
  Tree remote;
  Tree local_last;   // the local folder right after the last local change of a user
  Tree remote_last;  // the drive folder right after the last change of a user there
  // File bytes the drive keeps as earlier revisions of a node (an upload replaced them).
  std::set<std::string> superseded;
  // File bytes the drive holds in its trash.
  std::set<std::string> trashed;
  bool restored = false;  // a restore answered a mass-delete warning
  // The folder's state and its problems (code, path) other than skipped items.
  std::string state = "idle";
  std::vector<std::pair<std::string, std::string>> problems;
};

// The id of the drive item at `path` below the drive folder `folder`, if there is one.
inline std::optional<std::string> node_at(const devserver::Drive& d, std::string folder,
                                          const std::string& path) {
  std::string rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto node = d.find(folder, rest.substr(0, slash));
    if (!node) return std::nullopt;
    folder = node->id;
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
  }
  return folder;
}

// Both sides at rest with what the users left there, as a course of a history ended.
inline AtRest at_rest(const Course& c) {
  AtRest at;
  at.local = c.sides.local.tree();
  at.remote = c.sides.remote.tree();
  at.local_last = c.sides.local_last;
  at.remote_last = c.sides.remote_last;
  at.restored = c.restored;
  return at;
}

// Calls `fn` with every node the drive made (its ids are "n1", "n2", ... in the order made).
template <class Fn>
void each_node(const devserver::Drive& d, Fn fn) {
  std::size_t misses = 0;
  for (std::size_t i = 1; misses < 64; ++i) {
    const auto node = d.node("n" + std::to_string(i));
    if (!node) {
      ++misses;
      continue;
    }
    misses = 0;
    fn(*node);
  }
}

// The first of `node` and its folders upwards for which `stop` holds, if any.
template <class Stop>
bool up_from(const devserver::Drive& d, const devserver::DriveNode& node, Stop stop) {
  std::optional<devserver::DriveNode> at_node = node;
  for (int depth = 0; at_node && depth < 64; ++depth) {
    if (stop(*at_node)) return true;
    if (at_node->parent == "root") return false;
    at_node = d.node(at_node->parent);
  }
  return false;
}

// What the drive keeps beside its tree: the earlier revisions of every node and the heads of
// the files in its trash (a node trashed, or below one).
inline void revisions(const devserver::Drive& d, AtRest& at) {
  each_node(d, [&](const devserver::DriveNode& node) {
    for (std::size_t r = 0; r + 1 < node.revisions.size(); ++r)
      at.superseded.insert(node.revisions[r].bytes.str());
    if (node.head() && up_from(d, node, [](const auto& n) { return n.trashed_at.has_value(); }))
      at.trashed.insert(node.head()->bytes.str());
  });
}

inline std::string shorten(const std::string& bytes) {
  const auto bar = bytes.find('|');
  return bytes.empty() ? "(empty)"
                       : bytes.substr(0, bar == std::string::npos ? 12 : bar) + " (" +
                             std::to_string(bytes.size()) + " bytes)";
}

// The invariants of one folder direction at rest:
// - two_way: both sides hold the same tree and bytes;
// - backup: the agent never changed the local folder (a restore may bring files back), and every
//   version written locally that is still there is on the drive;
// - download: the agent never changed the drive, every drive entry is in the local folder with
//   its bytes, and what the local folder holds beyond it is the users' own (or a conflict copy);
// - in every direction: every version that no user overwrote, cut short or deleted is still
//   there (on the drive, a version written there may live on as an earlier revision of a node
//   that a backup folder's upload replaced); no version shows at two places of one side other
//   than as a conflict copy. A version written at the drive that a pass planned without knowing
//   may go into the drive's trash with a folder the local side deleted (the service cannot tell
//   a folder changed below it from its version).
inline std::vector<Violation> check(Direction direction, const Ledger& ledger, const AtRest& at) {
  std::vector<Violation> out;
  // A backup folder may rest with a local item that a drive item of another kind keeps from its
  // place ("name_conflict", for the user to rename one of them; the drive's item may be elsewhere
  // by then, a backup folder follows no move of the drive); what lies there stays local.
  std::vector<std::string> waiting;
  for (const auto& [code, path] : at.problems) {
    if (direction == Direction::Backup && code == "name_conflict" && at.local.contains(path)) {
      waiting.push_back(path);
      continue;
    }
    out.push_back({"problem", code + " at \"" + path + "\""});
  }
  const bool explained = !out.empty() || !waiting.empty();
  if (at.state == "error" ? !explained : at.state != "idle")
    out.push_back({"problem", "folder state " + at.state});
  auto is_waiting = [&](const std::string& path) {
    return std::any_of(waiting.begin(), waiting.end(),
                       [&](const std::string& w) { return path == w || inside(path, w); });
  };
  auto places = [&](const Tree& tree) {
    std::map<std::string, std::vector<std::string>> by_bytes;
    for (const auto& [path, bytes] : tree)
      if (bytes && !bytes->empty() && ledger.written.contains(*bytes))
        by_bytes[*bytes].push_back(path);
    return by_bytes;
  };
  const auto local = places(at.local);
  const auto remote = places(at.remote);
  // Whether a version may be at two places of one side, or locally at a place the drive no
  // longer has it: a copy of its own, or in a download folder a file the local user moved.
  auto may_be_twice = [&](const std::string& bytes, bool local_side) {
    return ledger.copies.contains(bytes) || (local_side && direction == Direction::Download &&
                                             ledger.moved_locally.contains(bytes));
  };

  for (const auto& [side, by_bytes] : {std::pair{"local", &local}, std::pair{"drive", &remote}}) {
    for (const auto& [bytes, paths] : *by_bytes) {
      std::vector<std::string> plain;
      for (const std::string& p : paths)
        if (!conflict_path(p)) plain.push_back(p);
      if (plain.size() > 1 && !may_be_twice(bytes, by_bytes == &local)) {
        std::string where;
        for (const std::string& p : plain) where += " \"" + p + "\"";
        out.push_back(
            {"duplicate", std::string(side) + " holds " + shorten(bytes) + " at" + where});
      }
    }
  }
  for (const auto& [path, bytes] : at.remote)
    if (path.ends_with(" (again)"))
      out.push_back({"duplicate", "the drive holds two entries named \"" +
                                      path.substr(0, path.size() - 8) + "\" in one folder"});

  for (const auto& [bytes, origin] : ledger.written) {
    if (bytes.empty() || ledger.destroyed.contains(bytes)) continue;
    if (const auto at_local = local.find(bytes);
        direction == Direction::Backup && at_local != local.end() &&
        std::all_of(at_local->second.begin(), at_local->second.end(), is_waiting)) {
      continue;
    }
    const bool here = local.contains(bytes);
    const bool there = remote.contains(bytes);
    std::string missing;
    switch (direction) {
      case Direction::TwoWay:
        if (!here || !there) missing = !here && !there ? "both sides" : !here ? "local" : "drive";
        break;
      case Direction::Backup:
        if (origin == Where::Local && !there) missing = "drive";
        if (origin == Where::Remote && !there && !at.superseded.contains(bytes)) missing = "drive";
        break;
      case Direction::Download:
        if (!here) missing = "local";
        break;
    }
    if (!there && ledger.unseen.contains(bytes) && at.trashed.contains(bytes)) continue;
    if (!missing.empty())
      out.push_back({"lost", shorten(bytes) + " written " +
                                 (origin == Where::Local ? "locally" : "at the drive") +
                                 " is missing on " + missing});
  }

  switch (direction) {
    case Direction::TwoWay:
      if (at.local != at.remote)
        out.push_back(
            {"differ", "local against drive:\n" + trees::difference(at.local, at.remote)});
      break;
    case Direction::Backup: {
      Tree kept;
      for (const auto& [path, bytes] : at.local)
        if (at.local_last.contains(path) || !at.restored) kept.emplace(path, bytes);
      if (kept != at.local_last)
        out.push_back({"local_changed", "the agent changed the local folder:\n" +
                                            trees::difference(kept, at.local_last)});
      break;
    }
    case Direction::Download: {
      if (at.remote != at.remote_last)
        out.push_back({"remote_changed", "the agent changed the drive:\n" +
                                             trees::difference(at.remote, at.remote_last)});
      for (const auto& [path, bytes] : at.remote) {
        const auto it = at.local.find(path);
        if (it == at.local.end() || it->second != bytes)
          out.push_back({"not_mirrored", "\"" + path + "\" of the drive is " +
                                             (it == at.local.end() ? "missing" : "different") +
                                             " locally"});
      }
      // (After a restore, what the drive deleted stays local: a download folder sends nothing.)
      for (const auto& [path, bytes] : at.local) {
        if (at.restored) break;
        if (at.remote.contains(path) || !bytes || bytes->empty() || conflict_path(path)) continue;
        const auto origin = ledger.written.find(*bytes);
        if (may_be_twice(*bytes, true)) continue;
        if (origin == ledger.written.end() || origin->second == Where::Remote)
          out.push_back({"stale", "\"" + path + "\" holds " + shorten(*bytes) +
                                      " of the drive that the drive no longer has there"});
      }
      break;
    }
  }
  return out;
}

// The line every history prints ("[ HISTORY  ] level=L seed=S ... result=ok" or
// "result=violation kinds=a,b"; scripts/soak reads it), and the report of a failed one: the
// seed that replays it, what went wrong and what the users did.
inline std::string outcome_line(int level, std::uint64_t seed, Direction direction,
                                const std::string& counts, double seconds,
                                const std::vector<Violation>& violations) {
  std::set<std::string> kinds;
  for (const Violation& v : violations) kinds.insert(v.kind);
  std::string kind_list;
  for (const std::string& k : kinds) kind_list += (kind_list.empty() ? "" : ",") + k;
  return "[ HISTORY  ] level=" + std::to_string(level) + " seed=" + std::to_string(seed) +
         " direction=" + std::string(direction_name(direction)) + " " + counts +
         " seconds=" + std::to_string(seconds) +
         " result=" + (kinds.empty() ? "ok" : "violation kinds=" + kind_list);
}
inline std::string failure_report(std::uint64_t seed, Direction direction,
                                  const std::vector<Violation>& violations, const Generator& gen) {
  std::string out = "NORETH_HISTORY_SEED=" + std::to_string(seed) + " (" +
                    std::string(direction_name(direction)) + ")\n";
  for (const Violation& v : violations) out += "[" + v.kind + "] " + v.detail + "\n";
  out += "history:\n";
  for (const std::string& line : gen.transcript()) out += "  " + line + "\n";
  return out;
}

}  // namespace noreth::testing::history
