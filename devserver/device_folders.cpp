/*
 * Binds folders on registered devices to folders of the drive and adds up the space's usage.
 * Adding, reporting and removing a folder start with check_device, which turns away unknown and
 * removed devices. A new registration then goes through bind, which takes an existing drive folder
 * or creates one, by default under the device's own top folder. The registrations are keyed by
 * device and folder id together, so two devices may use the same folder id. The drive is passed
 * into each call and not kept.
 */
#include "devserver/device_folders.hpp"

#include <vector>

namespace noreth::devserver {

using nlohmann::json;

namespace {

// The drive's devices are keyed by uuid, so finding one by its id takes a scan; null when there is
// none.
const Device* device_by_id(const Drive& drive, std::string_view id) {
  for (const auto& [uuid, device] : drive.devices()) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

// `base`, or `base (n)` with the first n from 2 that no live child of the parent uses.
std::string free_name(const Drive& drive, std::string_view parent, const std::string& base) {
  std::string name = base;
  // With "Docs" and "Docs (2)" in use, the loop tries n = 2, then 3, and returns "Docs (3)".
  for (int n = 2; drive.find(parent, name); ++n) name = base + " (" + std::to_string(n) + ")";
  return name;
}

// The device's top folder of the space, made when it has none.
Result<DriveNode> device_root(Drive& drive, const Device& device) {
  for (const DriveNode& node : drive.children("root")) {
    // Matching by device id and not by name still finds the folder after it was renamed.
    if (node.device_id == device.id && node.kind == "folder") return node;
  }
  std::string name = device.id;
  if (auto it = device.description.find("name"); it != device.description.end() && it->is_string())
    name = it->get<std::string>();
  // The device id set here is what the search above matches; without it the folder would not be
  // recognised as the device's own.
  Drive::Create create;
  create.device_id = device.id;
  return drive.create_folder("root", free_name(drive, "root", name), create);
}

// The drive folder a registration binds to.
Result<DriveNode> bind(Drive& drive, const Device& device, const json& body) {
  // A string nodeId wins over parentId. A trashed node answers like a missing one, while a node
  // that is not a folder is an invalid request.
  if (auto node_id = body.find("nodeId"); node_id != body.end() && node_id->is_string()) {
    auto node = drive.node(node_id->get<std::string>());
    if (!node || node->trashed_at) return fail(Error::api("not_found", 404));
    if (node->kind != "folder") return fail(invalid_request());
    return std::move(*node);
  }
  std::string parent;
  if (auto given = body.find("parentId"); given != body.end() && given->is_string()) {
    parent = given->get<std::string>();
  } else {
    parent = NORETH_TRY(device_root(drive, device)).id;
  }
  // Relies on add() having checked that the label is a string: the body is const, so reading an
  // absent member here would be undefined.
  const std::string label = body["label"].get<std::string>();
  // A folder that already has this name is not reused. If "Docs" is taken the new one is called
  // "Docs (2)", while the registration keeps the label "Docs".
  return drive.create_folder(parent, free_name(drive, parent, label));
}

bool text_or_null(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() || it->is_string();
}

}  // namespace

// The label, path and options come from the stored request body, so the label may differ from the
// drive folder's name. Of the reports only their count is shown.
json DeviceFolder::to_json() const {
  return json{{"id", id},
              {"deviceId", device_id},
              {"nodeId", node_id},
              {"label", registration.value("label", "")},
              {"localPath", registration.value("localPath", "")},
              {"options", registration.value("options", json::object())},
              {"reports", reports}};
}

Result<void> DeviceFolders::check_device(const Drive& drive, std::string_view device) const {
  const Device* known = device_by_id(drive, device);
  if (!known) return fail(Error::api("not_found", 404));
  // A removal holds for one registration count. A device removed at count 1 gets 410 while the
  // count is 1; once it is 2 the mark no longer matches and the device is accepted again.
  if (auto it = removed_.find(device); it != removed_.end() && it->second == known->registrations)
    return fail(Error::api("device_removed", 410));
  return {};
}

const DeviceFolder* DeviceFolders::find(std::string_view device, std::string_view folder) const {
  auto it = folders_.find(Key(device, folder));
  return it == folders_.end() ? nullptr : &it->second;
}

Result<json> DeviceFolders::add(Drive& drive, std::string_view device, const json& body) {
  NORETH_TRY(check_device(drive, device));
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() ||
      body["id"].get_ref<const std::string&>().empty() || !body.contains("label") ||
      !body["label"].is_string() || body["label"].get_ref<const std::string&>().empty() ||
      !text_or_null(body, "nodeId") || !text_or_null(body, "parentId")) {
    return fail(invalid_request());
  }
  const std::string id = body["id"];
  // Repeating an add returns the existing registration and creates nothing, so a request can be
  // sent again. The new body is ignored, even with another label.
  if (const DeviceFolder* known = find(device, id)) {
    auto node = drive.node(known->node_id);
    return json{{"folder", known->to_json()}, {"node", node ? node->to_json() : json(nullptr)}};
  }
  // Binding comes before the map entry is made, so a failure leaves no half-filled registration.
  // The device pointer cannot be null, because check_device has found the device.
  const DriveNode node = NORETH_TRY(bind(drive, *device_by_id(drive, device), body));
  DeviceFolder& folder = folders_[Key(device, id)];
  folder = DeviceFolder{id, std::string(device), node.id, body, nullptr, 0};
  return json{{"folder", folder.to_json()}, {"node", node.to_json()}};
}

Result<json> DeviceFolders::report(const Drive& drive, std::string_view device,
                                   std::string_view folder, const json& body) {
  NORETH_TRY(check_device(drive, device));
  if (!body.is_object()) return fail(invalid_request());
  auto it = folders_.find(Key(device, folder));
  if (it == folders_.end()) return fail(Error::api("not_found", 404));
  // Only the latest report is kept; the counter tells how many have arrived.
  it->second.report = body;
  it->second.reports += 1;
  return json{{"folder", it->second.to_json()}};
}

Result<json> DeviceFolders::remove(Drive& drive, std::string_view device, std::string_view folder,
                                   std::string_view files) {
  NORETH_TRY(check_device(drive, device));
  if (files != "keep" && files != "trash") return fail(invalid_request());
  auto it = folders_.find(Key(device, folder));
  if (it == folders_.end()) return fail(Error::api("not_found", 404));
  if (files == "trash") {
    // A folder that is gone or already in the trash is no error; the registration is still
    // removed.
    if (auto node = drive.node(it->second.node_id); node && !node->trashed_at) {
      // A failure returns here, before the erase, so the registration stays and the removal can be
      // tried again.
      NORETH_TRY(drive.trash(node->id));
    }
  }
  folders_.erase(it);
  return json::object();
}

Result<void> DeviceFolders::remove_device(const Drive& drive, std::string_view device) {
  const Device* known = device_by_id(drive, device);
  if (!known) return fail(Error::api("not_found", 404));
  // Records the current count for check_device to compare and leaves the device's folder
  // registrations in place. As check_device is not called here, removing a device twice succeeds.
  removed_.insert_or_assign(std::string(device), known->registrations);
  return {};
}

json space_usage(const Drive& drive, const Uploads& uploads, std::uint64_t limit) {
  std::uint64_t used = 0;
  std::vector<std::string> folders = {"root"};
  while (!folders.empty()) {
    // The id is moved out before the pop destroys its slot; the pushes below may also reallocate
    // the vector.
    const std::string parent = std::move(folders.back());
    folders.pop_back();
    for (const DriveNode& node : drive.children(parent)) {
      if (node.kind == "folder") {
        folders.push_back(node.id);
      } else {
        used += node.size();
      }
    }
  }
  std::uint64_t reserved = 0;
  for (const auto& [id, session] : uploads.sessions()) {
    // Unfinished uploads reserve their full declared size. With files of 10 and 5 bytes in nested
    // folders and an open upload of 7, used is 15 and reserved is 7.
    if (session.state != "committed" && !session.expired) reserved += session.size;
  }
  return json{{"usage", {{"used", used}, {"reserved", reserved}, {"limit", limit}}}};
}

}  // namespace noreth::devserver
