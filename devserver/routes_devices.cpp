// The mirrored folders of the registered devices, the space's usage, and removing a device as
// the service would (for tests and by hand).
#include <httplib.h>

#include "devserver/drive_routes.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

using nlohmann::json;

// The folder handlers use with_state, not with_drive, because each call needs the device folders
// and the drive together, as one unchanged state. Path parameters go in the pattern's order: the
// device first, then the folder.
void add_device_routes(Server& server) {
  server.route("POST", "/v1/drive/devices/([^/]+)/folders",
               [&server](const Call& call, httplib::Response& res) {
                 // Read before with_state, so that parsing a body does not hold up other requests
                 // waiting for the state.
                 const json body = body_of(call);
                 Server::answer_result(res, server.with_state([&](State& s) {
                   return s.device_folders.add(s.drive, call.params.at(0), body);
                 }));
               });

  server.route("PATCH", "/v1/drive/devices/([^/]+)/folders/([^/]+)",
               [&server](const Call& call, httplib::Response& res) {
                 const json body = body_of(call);
                 Server::answer_result(res, server.with_state([&](State& s) {
                   return s.device_folders.report(s.drive, call.params.at(0), call.params.at(1),
                                                  body);
                 }));
               });

  server.route("DELETE", "/v1/drive/devices/([^/]+)/folders/([^/]+)",
               [&server](const Call& call, httplib::Response& res) {
                 // The HTTP library gives an empty string for an absent parameter, so remove()
                 // sees "" when the request does not say what to do with the files.
                 const std::string files = call.http.get_param_value("files");
                 Server::answer_result(res, server.with_state([&](State& s) {
                   return s.device_folders.remove(s.drive, call.params.at(0), call.params.at(1),
                                                  files);
                 }));
               });

  server.route("GET", "/v1/drive/space", [&server](const Call&, httplib::Response& res) {
    Server::answer_json(res, 200, server.with_state([](State& s) {
      // Drive, uploads and limit are read in one call, so the figures belong to the same moment.
      return space_usage(s.drive, s.uploads, s.space_limit);
    }));
  });

  server.route("POST", "/dev/devices/([^/]+)/remove",
               [&server](const Call& call, httplib::Response& res) {
                 Server::answer_result(res, server.with_state([&](State& s) -> Result<json> {
                   // NORETH_TRY leaves this inner lambda with the error, which answer_result then
                   // writes; hence the spelled-out return type. Success answers an empty object.
                   NORETH_TRY(s.device_folders.remove_device(s.drive, call.params.at(0)));
                   return json::object();
                 }));
               });
}

}  // namespace noreth::devserver
