#pragma once
// The drive of the local drive service kept on disk, so that a service started again over the
// same data directory serves the same drive (nodes, revisions with their bytes, the change log
// and its cursors, access, devices, shares and content links) and a client's state and the
// drive agree across restarts.
//
// One SQLite database, drive.db in the data directory:
//   nodes(id PRIMARY KEY, body)        a node's JSON form without its revisions' bytes
//   revisions(id PRIMARY KEY, node, bytes, sha256)   every revision ever made, never changed
//   changes(position PRIMARY KEY, body)             the change log, append-only
//   ops(op PRIMARY KEY, node)          which node an operation id made
//   meta(key PRIMARY KEY, value)       "drive": counters, epoch, access, devices, shares, links;
//                                      "removed_devices": the devices the service removed;
//                                      "space_tokens": the tokens the switches handed out,
//                                      whom they serve, and the switches' counters; and the
//                                      session tokens of accounts working in no space (the
//                                      browser sign-in's)
//   device_folders(device, folder, body)   the mirrored folders of the devices
// `save` writes what changed since the last load or save, in one transaction; the server calls
// it under its state lock after every request that may change the drive, before it answers.
// The store holds the exclusive lock of drive.lock in the data directory while it is open, so
// that one service at a time keeps a drive there.
// Upload sessions under way and blobs of the transfer host are not kept: a client starts such an
// upload again. Session tokens that work in a space are given to the program at start.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "agent/core/records/error.hpp"
#include "agent/core/store/files.hpp"
#include "agent/core/store/sqlite.hpp"
#include "devserver/accounts.hpp"
#include "devserver/device_folders.hpp"
#include "devserver/drive.hpp"

namespace noreth::devserver {

class DriveStore {
 public:
  // Opens (creating when missing) drive.db in `dir`, which is created too. Invalid "the data
  // folder DIR is in use by another drive service", with nothing read or written, while another
  // open store holds the folder's lock.
  static Result<std::unique_ptr<DriveStore>> open(const std::filesystem::path& dir);
  // Opens drive.db in `dir` without the folder's lock, to read the drive a running service
  // keeps there (tests look at it so); `save` of such a store is refused.
  static Result<std::unique_ptr<DriveStore>> open_to_read(const std::filesystem::path& dir);

  // Replaces the drive's content (and the devices' folders and the space tokens handed out,
  // when given) by what is saved; a new database leaves them as they are. True when a saved
  // drive was read.
  Result<bool> load(Drive& drive, DeviceFolders* folders = nullptr, Accounts* accounts = nullptr);
  // Writes what changed since the last load or save (the devices' folders and the space tokens
  // too, when given). Invalid for a store opened to read.
  Result<void> save(const Drive& drive, const DeviceFolders* folders = nullptr,
                    const Accounts* accounts = nullptr);

 private:
  DriveStore(sqlite::Connection db, std::optional<files::HeldLock> lock)
      : lock_(std::move(lock)), db_(std::move(db)) {}
  static Result<sqlite::Connection> open_db(const std::filesystem::path& dir);

  // What tells a changed node from a saved one.
  using Mark = std::tuple<std::uint64_t, std::uint64_t, std::size_t, std::string, std::string,
                          std::optional<std::string>, std::optional<std::string>>;
  static Mark mark_of(const DriveNode& node);
  // Whether `node` is as its mark tells (compared in place: nothing copied).
  static bool marked(const Mark& mark, const DriveNode& node);
  // The switches' state of `accounts` as kept, and back.
  static nlohmann::json tokens_body(const Accounts& accounts);
  static void read_tokens(const nlohmann::json& body, Accounts& accounts);

  std::optional<files::HeldLock> lock_;  // none: a reader; released after the database closes
  sqlite::Connection db_;
  std::map<std::string, Mark> saved_nodes_;
  std::set<std::string> saved_revisions_;
  std::set<std::string> saved_ops_;
  std::uint64_t saved_position_ = 0;
  std::string saved_meta_;
  std::map<DeviceFolders::Key, std::string> saved_folders_;  // their bodies as written
  std::string saved_removed_;
  std::string saved_tokens_;
};

}  // namespace noreth::devserver
