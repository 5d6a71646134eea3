// The account requests of the local drive service: who a session token belongs to, its
// account's spaces and the switch to one of them.
#include <httplib.h>

#include "devserver/accounts.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment as the client escaped it: %XX and "+" for a blank.
std::string unescape(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '+') {
      out += ' ';
    } else if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 && hex_value(segment[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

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
  return unescape(raw);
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
