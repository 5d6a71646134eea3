#pragma once
// Routes of the local drive service for uploads and the nodes they make or change.
namespace noreth::devserver {

class Server;

// Drive API (bearer token of the space):
//   POST /v1/drive/uploads                open a ticket; GET /v1/drive/uploads/{id} resumes it
//   POST /v1/drive/uploads/batch          open many: {"files": [...]} -> {"items": [...]}
// Transfer host (each request names its session by the ticket's token):
//   PUT  /transfer/u/{id}                 the whole body of a "put" session
//   PUT  /transfer/u/{id}/{n}             part n of a "chunked" session
//   POST /transfer/u/{id}/complete        the join of the parts
//   POST /transfer/b                      a bundle of small files
// The combined requests answer the status their switch in UploadSettings names when a test
// turns them off.
void add_upload_routes(Server& server);

}  // namespace noreth::devserver
