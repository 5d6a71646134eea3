// The change feed, the snapshot and device registration of the in-memory drive.
#include <httplib.h>

#include <charconv>

#include "devserver/drive_routes.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

// The query parameter as a count: `fallback` when absent, none when it is not a number.
std::optional<std::size_t> count_param(const httplib::Request& req, const char* key,
                                       std::size_t fallback) {
  // Absent and unreadable differ here: only an absent parameter takes the fallback.
  if (!req.has_param(key)) return fallback;
  const std::string text = req.get_param_value(key);
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits that fit. "50" gives 50, while "50x" stops before its end, "-1"
  // has no unsigned reading and an overlong number is out of range; these give none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> text_param(const httplib::Request& req, const char* key) {
  // A parameter that is present but empty gives an empty string, not none.
  if (!req.has_param(key)) return std::nullopt;
  return req.get_param_value(key);
}

}  // namespace

void add_sync_routes(Server& server) {
  server.route("GET", "/v1/drive/changes", [&server](const Call& call, httplib::Response& res) {
    auto cursor = text_param(call.http, "cursor");
    auto limit = count_param(call.http, "limit", 500);
    // The cursor is required, though an empty one passes. A limit of 0 is a number too and reaches
    // the drive.
    if (!cursor || !limit) return Server::answer_error(res, 400, "invalid_request");
    Server::answer_result(res,
                          server.with_drive([&](Drive& d) { return d.changes(*cursor, *limit); }));
  });

  server.route(
      "GET", "/v1/drive/sync/snapshot", [&server](const Call& call, httplib::Response& res) {
        // Unlike the cursor of the change feed, both texts may be missing; the drive then receives
        // none for them.
        auto after = text_param(call.http, "after");
        auto root = text_param(call.http, "root");
        auto limit = count_param(call.http, "limit", 1000);
        if (!limit) return Server::answer_error(res, 400, "invalid_request");
        Server::answer_result(
            res, server.with_drive([&](Drive& d) { return d.snapshot(after, *limit, root); }));
      });

  server.route("POST", "/v1/drive/devices", [&server](const Call& call, httplib::Response& res) {
    auto body = nlohmann::json::parse(call.body.view(), nullptr, /*allow_exceptions=*/false);
    // Refuses only what is not JSON at all. An array or a number parses, so register_device still
    // has to cope with bodies that are not objects.
    if (body.is_discarded()) return Server::answer_error(res, 400, "invalid_request");
    Server::answer_result(res,
                          server.with_drive([&](Drive& d) { return d.register_device(body); }));
  });
}

}  // namespace noreth::devserver
