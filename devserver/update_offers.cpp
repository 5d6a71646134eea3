/*
 * Serves whatever update answers and files a test has put into State::updates. The POST route
 * checks a whole request before storing it, and the GET routes copy the stored values out through
 * with_state and build their responses afterwards. Both checks go through answer, which turns an
 * absent offer into a 204.
 */
#include "devserver/update_offers.hpp"

#include <httplib.h>

#include "base/base64.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

void answer(httplib::Response& res, const std::optional<UpdateAnswer>& offered) {
  if (!offered) {
    res.status = 204;
    return;
  }
  res.status = offered->status;
  // Content is left out just for a 204 with an empty body; an empty 404, say, still gets its
  // content type.
  if (!offered->body.empty() || offered->status != 204) {
    res.set_content(offered->body, offered->content_type);
  }
}

// The outer optional says whether the value was valid, the inner one whether there is an offer. So
// null gives a filled outer with an empty inner, which withdraws an offer, while a string gives an
// empty outer.
std::optional<std::optional<UpdateAnswer>> read_answer(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<UpdateAnswer>();
  if (!value.is_object()) return std::nullopt;
  UpdateAnswer out;
  if (auto s = value.find("status"); s != value.end()) {
    if (!s->is_number_integer()) return std::nullopt;
    out.status = s->get<int>();
  }
  if (auto b = value.find("body"); b != value.end()) {
    // A string is sent as it stands; other JSON is serialized, so {"a": 1} becomes the text
    // {"a":1}.
    out.body = b->is_string() ? b->get<std::string>() : b->dump();
  }
  return std::optional<UpdateAnswer>(std::move(out));
}

}  // namespace

void add_update_routes(Server& server) {
  server.route(
      "GET", "/v1/[^/]+/web",
      [&server](const Call&, httplib::Response& res) {
        // The gate is copied out so that the wait happens outside with_state; waiting inside would
        // hold the state lock against other requests. The offer is read after the gate, so a
        // change made during the wait is what gets answered.
        auto gate = server.with_state([](State& s) { return s.updates.web_gate; });
        if (gate) gate->pass();
        answer(res, server.with_state([](State& s) { return s.updates.web; }));
      },
      Server::Access::Public);

  server.route(
      "GET", "/v1/[^/]+/app/[^/]+/[^/]+/[^/]+",
      [&server](const Call&, httplib::Response& res) {
        answer(res, server.with_state([](State& s) { return s.updates.app; }));
      },
      Server::Access::Public);

  server.route(
      "GET", "/updates/([^/]+)",
      [&server](const Call& call, httplib::Response& res) {
        auto file = server.with_state([&](State& s) -> std::optional<std::string> {
          const auto found = s.updates.files.find(call.params.at(0));
          if (found == s.updates.files.end()) return std::nullopt;
          return found->second;
        });
        if (!file) return Server::answer_error(res, 404, "not_found");
        res.set_content(std::move(*file), "application/octet-stream");
      },
      Server::Access::Public);

  server.route("POST", "/dev/updates", [&server](const Call& call, httplib::Response& res) {
    const auto body = nlohmann::json::parse(call.body.view(), nullptr, false);
    if (!body.is_object()) return Server::answer_error(res, 400, "invalid_request");
    // Everything is collected in locals first, so a request refused halfway leaves the current
    // offers untouched.
    std::optional<std::optional<UpdateAnswer>> web, app;
    std::map<std::string, std::string, std::less<>> files;
    // The negation tests the outer optional: null passes here, and a malformed answer is refused.
    if (body.contains("web") && !(web = read_answer(body["web"])))
      return Server::answer_error(res, 400, "invalid_request");
    if (body.contains("app") && !(app = read_answer(body["app"])))
      return Server::answer_error(res, 400, "invalid_request");
    if (body.contains("files")) {
      if (!body["files"].is_object()) return Server::answer_error(res, 400, "invalid_request");
      for (const auto& [name, value] : body["files"].items()) {
        const auto bytes =
            value.is_string() ? base64::decode(value.get<std::string>()) : std::nullopt;
        if (!bytes) return Server::answer_error(res, 400, "invalid_request");
        files.emplace(name, std::string(bytes->begin(), bytes->end()));
      }
    }
    server.with_state([&](State& s) {
      // An outer optional left empty means the member was absent, so the stored offer stays. Files
      // are merged by name: a repeated name is replaced and the others remain.
      if (web) s.updates.web = std::move(*web);
      if (app) s.updates.app = std::move(*app);
      for (auto& [name, bytes] : files) s.updates.files.insert_or_assign(name, std::move(bytes));
    });
    Server::answer_json(res, 200, nlohmann::json::object());
  });
}

}  // namespace noreth::devserver
