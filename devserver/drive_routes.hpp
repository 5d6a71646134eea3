#pragma once
// Routes of the local drive service that serve its in-memory drive.
namespace noreth::devserver {

class Server;

// GET /v1/drive/changes, GET /v1/drive/sync/snapshot, POST /v1/drive/devices.
void add_sync_routes(Server& server);

// POST /dev/drive: changes the drive's tree and access as the service's other users would, for
// tests of the program and for trying the agent by hand. The body names the change:
//   {"op": "create_folder", "parent", "name"}    {"op": "create_file", "parent", "name", "content"}
//   {"op": "edit", "id", "content"}              {"op": "rename", "id", "name"}
//   {"op": "move", "id", "parent"}               {"op": "trash", "id"}
//   {"op": "revoke_access", "id"}                {"op": "grant_access", "id"}
//   {"op": "space_access_changed", "userId"}     {"op": "lose_space"}   {"op": "regain_space"}
//   {"op": "expire_cursors"}                     {"op": "list", "parent"}
// and answers the changed node, the listed nodes ({"nodes"}) or {}.
void add_dev_routes(Server& server);

// POST /v1/drive/content/links, GET /transfer/content/{token} (public, with byte ranges; an
// expired link answers 403), GET /v1/drive/nodes/{id} (the node with its "thumb" address),
// GET /transfer/thumbs/{node}/{revision} (public, the thumbnail bytes),
// POST /v1/drive/nodes/{id}/shares.
void add_content_routes(Server& server);

// POST /v1/drive/devices/{device}/folders, PATCH and DELETE (?files=keep|trash)
// /v1/drive/devices/{device}/folders/{folder}: the mirrored folders of a device;
// GET /v1/drive/space: the space's usage; POST /dev/devices/{device}/remove: the service removes
// the device (every request naming it answers "device_removed" 410 until it registers again).
void add_device_routes(Server& server);

}  // namespace noreth::devserver
