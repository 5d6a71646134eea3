// The account requests of the local drive service: who a session token belongs to, its
// account's spaces and the switch to one of them.
#include <httplib.h>

#include "base/url.hpp"
#include "devserver/accounts.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

// The space id of a switch, read from the request's target as sent: the path the server hands
// to routes has its escapes decoded already, so an id with a "/" in it could not be told apart.
std::optional<std::string> switched_space(const Call& call) {
  constexpr std::string_view prefix = "/v1/spaces/";
  constexpr std::string_view suffix = "/switch";
  std::string_view target = call.http.target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(prefix) || !target.ends_with(suffix) ||
      target.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  const std::string_view raw =
      target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  if (raw.find('/') != std::string_view::npos) return std::nullopt;
  return url::form_decode(raw);
}

}  // namespace

void add_account_routes(Server& server) {
  server.route(
      "GET", "/v1/me",
      [&server](const Call& call, httplib::Response& res) {
        Server::answer_result(res, server.with_state([&](State& s) {
          return s.accounts.me(bearer(call).value_or(""));
        }));
      },
      Server::Access::Public);

  server.route(
      "GET", "/v1/spaces",
      [&server](const Call& call, httplib::Response& res) {
        auto gate = server.with_state([](State& s) { return s.accounts.spaces_gate; });
        if (gate) gate->pass();
        Server::answer_result(res, server.with_state([&](State& s) {
          return s.accounts.list_spaces(bearer(call).value_or(""));
        }));
      },
      Server::Access::Public);

  server.route(
      "POST", "/v1/spaces/.+/switch",
      [&server](const Call& call, httplib::Response& res) {
        auto space = switched_space(call);
        if (!space) return Server::answer_error(res, 404, "not_found");
        Server::answer_result(res, server.with_state([&](State& s) -> Result<nlohmann::json> {
          auto answer = s.accounts.switch_space(bearer(call).value_or(""), *space);
          if (answer) s.tokens.insert((*answer)["token"].get<std::string>());
          return answer;
        }));
      },
      Server::Access::Public);
}

}  // namespace noreth::devserver
