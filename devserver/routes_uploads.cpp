#include "devserver/routes_uploads.hpp"

#include <httplib.h>

#include <charconv>

#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

using nlohmann::json;

void answer(httplib::Response& res, const Result<json>& result) {
  if (result) {
    Server::answer_json(res, 200, *result);
  } else if (result.error().is(Error::Kind::Api)) {
    Server::answer_error(res, result.error().status(), result.error().code());
  } else {
    Server::answer_error(res, 500, "internal");
  }
}

// The body as JSON; null when it does not parse.
json body_of(const Call& call) {
  return json::parse(call.request.body, nullptr, false);
}

std::optional<std::string> bearer(const Call& call) {
  auto auth = call.request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// The item of one file of a batch open.
json open_item(State& s, const json& file, const std::string& origin) {
  json item = json::object();
  if (file.is_object() && file.contains("key")) item["key"] = file["key"];
  auto session = s.uploads.open(file, s.upload_settings);
  if (!session) {
    item["ok"] = false;
    item["code"] = session.error().code();
    item["status"] = session.error().status();
    return item;
  }
  item["ok"] = true;
  item["ticket"] = Uploads::ticket(**session, origin);
  return item;
}

}  // namespace

void add_upload_routes(Server& server) {
  Server* self = &server;

  server.route("POST", "/v1/drive/uploads/batch", [self](const Call& call, httplib::Response& res) {
    json body = body_of(call);
    answer(res, self->with_state([&](State& s) -> Result<json> {
      if (s.upload_settings.batch_open_off != 0)
        return fail(
            Error::api("not_found", static_cast<std::uint16_t>(s.upload_settings.batch_open_off)));
      if (!body.is_object() || !body.contains("files") || !body["files"].is_array())
        return fail(Error::api("invalid_request", 400));
      json items = json::array();
      for (const json& file : body["files"]) items.push_back(open_item(s, file, self->origin()));
      return json{{"items", std::move(items)}};
    }));
  });
  server.route("POST", "/v1/drive/uploads", [self](const Call& call, httplib::Response& res) {
    json body = body_of(call);
    answer(res, self->with_state([&](State& s) -> Result<json> {
      UploadSession* session = NORETH_TRY(s.uploads.open(body, s.upload_settings));
      return Uploads::ticket(*session, self->origin());
    }));
  });
  server.route("GET", "/v1/drive/uploads/([^/]+)",
               [self](const Call& call, httplib::Response& res) {
                 answer(res, self->with_state([&](State& s) -> Result<json> {
                   UploadSession* session = NORETH_TRY(s.uploads.live(call.params.at(0)));
                   return Uploads::ticket(*session, self->origin());
                 }));
               });

  // ---- transfer host ----
  server.route(
      "PUT", "/transfer/u/([^/]+)",
      [self](const Call& call, httplib::Response& res) {
        answer(res, self->with_state([&](State& s) {
          return s.uploads.put(call.params.at(0), bearer(call), call.request.body);
        }));
      },
      Server::Access::Public);
  server.route(
      "PUT", "/transfer/u/([^/]+)/([0-9]{1,9})",
      [self](const Call& call, httplib::Response& res) {
        std::uint32_t n = 0;
        const std::string& text = call.params.at(1);
        std::from_chars(text.data(), text.data() + text.size(), n);
        answer(res, self->with_state([&](State& s) {
          return s.uploads.put_part(call.params.at(0), bearer(call), n, call.request.body);
        }));
      },
      Server::Access::Public);
  server.route(
      "POST", "/transfer/u/([^/]+)/complete",
      [self](const Call& call, httplib::Response& res) {
        answer(res, self->with_state([&](State& s) {
          return s.uploads.join(call.params.at(0), bearer(call), call.request.body);
        }));
      },
      Server::Access::Public);
  server.route(
      "POST", "/transfer/b",
      [self](const Call& call, httplib::Response& res) {
        answer(res,
               self->with_state([&](State& s) { return s.uploads.bundle(call.request.body); }));
      },
      Server::Access::Public);
}

}  // namespace noreth::devserver
