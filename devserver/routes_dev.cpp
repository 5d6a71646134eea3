// Changes of the drive by the service's other users, over HTTP for the program.
#include <httplib.h>

#include <optional>
#include <tuple>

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

// A scripted fault from its JSON form: {"method", "path", "status", "body", "body_size",
// "content_type", "content_length", "drop_at", "chunked", "headers" (an object of texts),
// "stall_before_ms", "hold_after_ms", "times", "skip"}; none when the method or the path is
// missing, the status is missing without "stall_before_ms" or "hold_after_ms" (which then hold
// the usual answer back, before or after the route ran) or "drop_at" (which then lets the route
// act and cuts its answer), or a member has the wrong type.
std::optional<std::tuple<std::string, std::string, Fault>> read_fault(const json& body) {
  try {
    Fault fault;
    fault.stall_before = Millis(body.value("stall_before_ms", std::int64_t{0}));
    fault.hold_after = Millis(body.value("hold_after_ms", std::int64_t{0}));
    if (body.contains("status") || (fault.stall_before.count() <= 0 &&
                                    fault.hold_after.count() <= 0 && !body.contains("drop_at")))
      fault.status = body.at("status").get<int>();
    fault.body = body.value("body", std::string());
    if (body.contains("body_size")) fault.body_size = body["body_size"].get<std::size_t>();
    fault.content_type = body.value("content_type", fault.content_type);
    if (body.contains("content_length"))
      fault.content_length = body["content_length"].get<std::uint64_t>();
    if (body.contains("drop_at")) fault.drop_at = body["drop_at"].get<std::size_t>();
    fault.chunked = body.value("chunked", false);
    if (body.contains("headers")) {
      if (!body["headers"].is_object()) return std::nullopt;
      for (const auto& [name, value] : body["headers"].items())
        fault.headers.emplace_back(name, value.get<std::string>());
    }
    fault.times = body.value("times", 1);
    fault.skip = body.value("skip", 0);
    return std::make_tuple(body.at("method").get<std::string>(), body.at("path").get<std::string>(),
                           std::move(fault));
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void add_dev_routes(Server& server) {
  // Test switches of the program: the next answers to a method and path replaced by a fault
  // (garbage, cut bodies, wrong lengths, failures), and every scripted fault dropped.
  server.route("POST", "/dev/faults", [&server](const Call& call, httplib::Response& res) {
    auto fault = read_fault(json::parse(call.body.view(), nullptr, /*allow_exceptions=*/false));
    if (!fault) return Server::answer_error(res, 400, "invalid_request");
    auto& [method, path, scripted] = *fault;
    server.script(std::move(method), std::move(path), std::move(scripted));
    Server::answer_json(res, 200, json::object());
  });
  server.route("DELETE", "/dev/faults", [&server](const Call&, httplib::Response& res) {
    server.clear_faults();
    Server::answer_json(res, 200, json::object());
  });

  server.route("POST", "/dev/drive", [&server](const Call& call, httplib::Response& res) {
    auto body = json::parse(call.body.view(), nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return Server::answer_error(res, 400, "invalid_request");
    Server::answer_result(res, server.with_drive([&](Drive& d) { return change_drive(d, body); }));
  });
}

}  // namespace noreth::devserver
