// Changes of the drive by the service's other users, over HTTP for the program.
#include <httplib.h>

#include "devserver/drive_routes.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

using nlohmann::json;

Result<json> node_answer(Result<DriveNode> node) {
  if (!node) return fail(std::move(node).error());
  return node->to_json();
}

Result<json> done(Result<void> r) {
  if (!r) return fail(std::move(r).error());
  return json::object();
}

Result<json> change_drive(Drive& drive, const json& body) {
  auto text = [&](const char* key) -> std::string {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string op = text("op");
  if (op == "create_folder") return node_answer(drive.create_folder(text("parent"), text("name")));
  if (op == "create_file")
    return node_answer(drive.create_file(text("parent"), text("name"), text("content")));
  if (op == "edit") return node_answer(drive.edit(text("id"), text("content")));
  if (op == "rename") return node_answer(drive.rename(text("id"), text("name")));
  if (op == "move") return node_answer(drive.move(text("id"), text("parent")));
  if (op == "trash") return node_answer(drive.trash(text("id")));
  if (op == "revoke_access") return done(drive.revoke_access(text("id")));
  if (op == "grant_access") return done(drive.grant_access(text("id")));
  if (op == "space_access_changed") {
    drive.space_access_changed(text("userId"));
    return json::object();
  }
  if (op == "lose_space") {
    drive.lose_space();
    return json::object();
  }
  if (op == "regain_space") {
    drive.regain_space();
    return json::object();
  }
  if (op == "expire_cursors") {
    drive.expire_cursors();
    return json::object();
  }
  if (op == "list") {
    json nodes = json::array();
    for (const DriveNode& n : drive.children(text("parent"))) nodes.push_back(n.to_json());
    return json{{"nodes", std::move(nodes)}};
  }
  return fail(Error::api("invalid_request", 400));
}

}  // namespace

void add_dev_routes(Server& server) {
  server.route("POST", "/dev/drive", [&server](const Call& call, httplib::Response& res) {
    auto body = json::parse(call.request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return Server::answer_error(res, 400, "invalid_request");
    Server::answer_result(res, server.with_drive([&](Drive& d) { return change_drive(d, body); }));
  });
}

}  // namespace noreth::devserver
