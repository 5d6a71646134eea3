#pragma once
// Routes of the local drive service for uploads and the node changes of queued operations.
namespace noreth::devserver {

class Server;

// Drive API (bearer token of the space; nodes live in the in-memory drive):
//   POST  /v1/drive/uploads                   open a ticket; GET /v1/drive/uploads/{id} resumes
//   POST  /v1/drive/uploads/batch             open many: {"files"} -> {"items"}
//   POST  /v1/drive/uploads/{id}/complete     commit: a new file or a new revision
//                                             ("revision_conflict" for a stale base, "role"
//                                             for a node the account may only read)
//   POST  /v1/drive/uploads/{id}/commit_as_copy   commit as "name (conflict copy).ext" beside it
//   POST  /v1/drive/uploads/commit            commit many: {"items"} -> {"items"}
//   POST  /v1/drive/folders                   {"parent", "name", "op_id"} -> {"node"}
//   POST  /v1/drive/folders/tree              {"parent", "paths"} -> {"folders": [{path, node}]}
//   POST  /v1/drive/nodes/{id}/trash          {"op_id", "version"} -> {"node"}
//   PATCH /v1/drive/nodes/{id}                {"version", "op_id", "name"?, "parent"?} -> {"node"}
// Transfer host (each request names its session by the ticket's token):
//   PUT   /transfer/u/{id}                    the whole body of a "put" session
//   PUT   /transfer/u/{id}/{n}                part n of a "chunked" session
//   POST  /transfer/u/{id}/complete           the join of the parts
//   POST  /transfer/b                         a bundle of small files
// The combined requests (batch open, batch commit, folder tree) answer the status their switch
// in UploadSettings names (404 "not_found" or 405 "method_not_allowed") when a test turns
// them off.
void add_upload_routes(Server& server);

}  // namespace noreth::devserver
