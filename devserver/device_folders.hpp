#pragma once
// The service's side of mirrored folders: the local folders each registered device mirrors
// (which drive folder each is bound to, its last report), devices the service has removed, and
// the space's usage.
//
// Not thread-safe: the server keeps it in its State under the state lock. Failures are Api
// errors carrying the code and status the routes answer with: "not_found" 404 (an unknown
// device or folder, a drive folder to bind that does not exist), "invalid_request" 400,
// "device_removed" 410 (every request naming a removed device, until it registers again).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "devserver/drive.hpp"
#include "devserver/uploads.hpp"

namespace noreth::devserver {

struct DeviceFolder {
  std::string id;               // the client's folder id
  std::string device_id;        // the service's device id
  std::string node_id;          // the drive folder it is bound to
  nlohmann::json registration;  // the body that registered it
  nlohmann::json report;        // the body of the last report; null before one
  int reports = 0;

  // The service's JSON form.
  nlohmann::json to_json() const;
};

class DeviceFolders {
 public:
  using Key = std::pair<std::string, std::string>;  // (device id, folder id)

  // POST /drive/devices/{device}/folders {"id", "kind", "label", "localPath", "nodeId",
  // "op_id", "options", "parentId"}: binds the folder to the drive folder `nodeId` when given,
  // else to a new folder named after the label (" (2)", " (3)"... when the name is taken) under
  // `parentId`, or under the device's own top folder (made on first use, named after the device
  // and carrying its deviceId). Answers {"folder", "node"}. A folder id registered before
  // answers its folder again.
  Result<nlohmann::json> add(Drive& drive, std::string_view device, const nlohmann::json& body);
  // PATCH /drive/devices/{device}/folders/{folder}: keeps the report; answers {"folder"}.
  Result<nlohmann::json> report(const Drive& drive, std::string_view device,
                                std::string_view folder, const nlohmann::json& body);
  // DELETE /drive/devices/{device}/folders/{folder}?files=keep|trash: forgets the folder; with
  // "trash" its drive folder goes to the drive's trash. Answers {}.
  Result<nlohmann::json> remove(Drive& drive, std::string_view device, std::string_view folder,
                                std::string_view files);
  // The service removes the device: every request naming it answers "device_removed" until the
  // device registers again, which brings it back with its folders.
  Result<void> remove_device(const Drive& drive, std::string_view device);

  const std::map<Key, DeviceFolder>& folders() const { return folders_; }
  const DeviceFolder* find(std::string_view device, std::string_view folder) const;

 private:
  friend class DriveStore;  // keeps the folders on disk with the drive (drive_store.hpp)
  Result<void> check_device(const Drive& drive, std::string_view device) const;

  std::map<Key, DeviceFolder> folders_;
  std::map<std::string, int, std::less<>> removed_;  // device id -> its registrations then
};

// GET /drive/space: {"usage": {"used", "reserved", "limit"}}: the head revisions of every file
// in the space outside the trash, the announced sizes of upload sessions not yet committed, and
// the space's limit.
nlohmann::json space_usage(const Drive& drive, const Uploads& uploads, std::uint64_t limit);

}  // namespace noreth::devserver
