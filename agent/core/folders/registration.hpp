#pragma once
// Mirrored folders at the service: the device's list of folders there (registering a folder,
// reporting its figures and state, removing it), the device-removed mark that the service's
// answers can set, and marking a folder unavailable.
//
// Every request names this device; the device is registered first when needed
// (`Engine::register_device`). Registration and removal run inside their callers' hold of the
// engine's folders lock; `folder_unavailable` takes that lock itself.
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/folders/state.hpp"

namespace noreth::folders {

// The meta key that holds "1" while the service says this device was removed.
inline constexpr std::string_view kDeviceRemovedKey = "device_removed";
// Reports of one folder closer together than this are skipped.
inline constexpr std::chrono::seconds kReportSpacing{30};

// The fix shown with a folder made unavailable for `reason`: "connect_disk" for
// "disk_not_connected", "reconnect_device" for "device_removed", else "retry".
std::string unavailable_fix(std::string_view reason);

// The bodies of the registration and the report (keys in byte order).
nlohmann::json registration_body(const FolderRecord& record);
nlohmann::json report_body(const Folder& folder);

// The id of this device at the service, registering the device first when needed.
asio::awaitable<Result<std::string>> device_id(Engine& engine);

// Registers the folder as one of this device's folders: binds the record to the drive folder of
// the answer (its `drive_node`), applies the answer's node to the state database when there is
// one, and sets `registered`. Invalid "Folder nodeId" when the answer names no drive folder
// (then nothing of the record changed). The caller saves the record.
asio::awaitable<Result<void>> register_folder(Engine& engine, FolderRecord& record);

// Sends the folder's figures and state, unless its last report started less than 30 s ago
// (success without a request). The time is noted before the request, so a failed report is
// not repeated sooner either.
asio::awaitable<Result<void>> report_folder(Engine& engine, Folder folder);

// Removes the folder from this device's folders at the service, its drive files kept or moved
// to the drive's trash. An answer that the service knows no such folder (404) counts as done:
// the folder is gone there already. The answer is not checked for a removed device.
asio::awaitable<Result<void>> remove_at_service(Engine& engine, std::string folder_id, bool keep);

// Whether the service said this device was removed: the meta value is exactly "1".
Result<bool> device_removed(Engine& engine);
// Passes a request's result through, noting a service refusal "device_removed" (any status) in
// meta first; a failure of that write replaces the result.
Result<nlohmann::json> note_device_removed(Engine& engine, Result<nlohmann::json> result);

// Takes the folders lock and shows the folder as unavailable: state "error" and one problem with
// an empty path, the reason as code, its fix and the message when given (the failure's own
// text), replacing every other problem; saves, logs the problem when the folder did not show it
// yet, emits and reports it (a failed report is ignored). Load and save failures are returned,
// and then nothing is sent.
asio::awaitable<Result<void>> folder_unavailable(Engine& engine, std::string id,
                                                 std::string reason,
                                                 std::optional<std::string> message = {});

}  // namespace noreth::folders
