/*
 * Carries a browser sign-in from a login form to a session token. The form's challenge goes to
 * SignIn::issue, which keeps it under a fresh code; the browser takes that code to the application
 * in a link, and the application trades it, with the verifier, through SignIn::exchange. The
 * handlers reach the codes and the drive's account through with_state, since SignIn does no
 * locking itself. A code must be issued before it can be exchanged, and an exchange removes it
 * whether or not the verifier fits.
 */
#include "devserver/sign_in.hpp"

#include <httplib.h>

#include <array>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

// Each byte becomes two lower-case hex digits, so 32 bytes give the 64 digits of a code and 16
// give the 32 that end a token.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  random_bytes(b);
  return hash::hex(b);
}

// Covers both quote characters as well as the markup ones, because the results are placed inside
// quoted attribute values. Working character by character keeps the "&" of an inserted entity from
// being escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An app key is letters, digits and "-" only: it names the URL scheme the browser is sent to.
bool app_key(std::string_view app) {
  if (app.empty() || app.size() > 32) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  for (unsigned char c : app) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string s256_challenge(std::string_view verifier) {
  hash::Sha256 sha;
  sha.update(verifier);
  const hash::Digest digest = sha.finish();
  return base64::encode_url(digest);
}

std::string SignIn::issue(std::string challenge, std::string account, Clock::time_point now) {
  std::string code = random_hex(32);
  codes_.insert_or_assign(code, Code{std::move(challenge), std::move(account), now + lifetime});
  return code;
}

std::variant<SignIn::Exchanged, SignIn::Failure> SignIn::exchange(std::string_view code,
                                                                  std::string_view verifier,
                                                                  Clock::time_point now) {
  ++exchanges_;
  const auto found = codes_.find(code);
  // A code whose expiry equals now is already too old. Unknown, used and expired codes share one
  // answer, so the caller can't tell them apart.
  if (found == codes_.end() || found->second.expires <= now) {
    if (found != codes_.end()) codes_.erase(found);
    return Failure{"handoff_expired", "This sign-in link has expired. Sign in again."};
  }
  // Copied before the erase, which invalidates the iterator. Erasing ahead of the verifier check
  // means a wrong verifier uses up the code too, leaving no second try.
  const Code taken = found->second;
  codes_.erase(found);
  if (s256_challenge(verifier) != taken.challenge) {
    return Failure{"pkce_mismatch", "This sign-in didn't come from this app."};
  }
  Exchanged out;
  // The counter keeps tokens distinct within this object and the random part makes them hard to
  // guess: the first is "session-1-" and 32 hex digits.
  out.token = "session-" + std::to_string(++issued_tokens_) + "-" + random_hex(16);
  out.answer = {
      {"token", out.token},
      {"user",
       {{"id", taken.account},
        {"email", taken.account + "@example.test"},
        {"name", taken.account},
        {"role", "owner"}}},
      {"workspace", {{"id", "main"}, {"name", "My Drive"}, {"kind", "drive"}}},
  };
  return out;
}

void SignIn::expire_all() {
  // The earliest time point is never later than now, so exchange refuses these codes. The entries
  // stay in the map until an exchange names them.
  for (auto& [code, entry] : codes_) entry.expires = Clock::time_point::min();
}

void add_sign_in_routes(Server& server) {
  server.route(
      "GET", "/login/?",
      [](const Call& call, httplib::Response& res) {
        const std::string app = call.http.get_param_value("app");
        const std::string challenge = call.http.get_param_value("challenge");
        // A missing parameter reads as an empty string, so this covers absent and empty values
        // alike.
        if (!app_key(app) || challenge.empty()) {
          res.status = 400;
          res.set_content("<!doctype html><p>This sign-in address is incomplete.</p>", "text/html");
          return;
        }
        res.set_content(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in to Noreth</title>"
            "</head><body><h1>Sign in to Noreth</h1>"
            "<form method=\"post\" action=\"/login\">"
            "<input type=\"hidden\" name=\"app\" value=\"" +
                html_escape(app) +
                "\">"
                "<input type=\"hidden\" name=\"challenge\" value=\"" +
                html_escape(challenge) +
                "\">"
                "<input type=\"hidden\" name=\"to\" value=\"/\">"
                "<button type=\"submit\">Sign in</button></form></body></html>",
            "text/html");
      },
      Server::Access::Public);

  server.route(
      "POST", "/login",
      [&server](const Call& call, httplib::Response& res) {
        httplib::Params form;
        // The form arrives as a url-encoded body, which has the syntax of a query string.
        httplib::detail::parse_query_text(std::string(call.body.view()), form);
        const auto value = [&](const char* key) {
          const auto found = form.find(key);
          return found == form.end() ? std::string() : found->second;
        };
        const std::string app = value("app");
        const std::string challenge = value("challenge");
        std::string to = value("to");
        // Checked again because a POST need not come from the login page, and app becomes part of
        // the link's scheme below.
        if (!app_key(app) || challenge.empty()) {
          res.status = 400;
          res.set_content("<!doctype html><p>This sign-in form is incomplete.</p>", "text/html");
          return;
        }
        if (to.empty()) to = "/";
        const std::string code = server.with_state([&](State& s) {
          return s.sign_in.issue(challenge, s.drive.account(), SignIn::Clock::now());
        });
        // Encoding keeps to within its own field of the fragment: "/files/x y" travels as
        // "/files/x%20y", with the slashes left readable.
        const std::string link =
            "noreth-" + app + "://auth#code=" + code + "&to=" + url::percent_encode(to, "-._~/");
        // 303 makes the browser follow the link with a GET instead of repeating the POST.
        res.status = 303;
        res.set_header("Location", link);
        // Inside the attribute the link's "&to=" is written "&amp;to=", which a browser turns back
        // when it reads the page.
        res.set_content("<!doctype html><p><a id=\"return\" href=\"" + html_escape(link) +
                            "\">Open Noreth Drive</a></p>",
                        "text/html");
      },
      Server::Access::Public);

  server.route(
      "POST", "/v1/auth/handoff/exchange",
      [&server](const Call& call, httplib::Response& res) {
        // With exceptions turned off, malformed JSON yields a discarded value that is not an
        // object, so text finds nothing and the request ends in a 400.
        const auto body = nlohmann::json::parse(call.body.view(), nullptr, false);
        const auto text = [&](const char* key) -> std::optional<std::string> {
          // The contains test must come before the lookup, as operator[] on a const object
          // requires the key to exist. A value of another type, such as {"code": 1}, counts as
          // missing and uses up no code.
          if (!body.is_object() || !body.contains(key) || !body[key].is_string())
            return std::nullopt;
          return body[key].get<std::string>();
        };
        const auto code = text("code");
        const auto verifier = text("verifier");
        if (!code || !verifier) {
          return Server::answer_json(
              res, 400,
              {{"error", "The sign-in request is incomplete."}, {"code", "invalid_request"}});
        }
        // The exchange and the registration of its session share one with_state call, so the token
        // is registered before the client receives it.
        auto outcome = server.with_state([&](State& s) {
          auto result = s.sign_in.exchange(*code, *verifier, SignIn::Clock::now());
          if (auto* done = std::get_if<SignIn::Exchanged>(&result)) {
            allow_session(s, done->token, s.drive.account());
          }
          return result;
        });
        if (auto* failure = std::get_if<SignIn::Failure>(&outcome)) {
          return Server::answer_json(res, 400,
                                     {{"error", failure->error}, {"code", failure->code}});
        }
        Server::answer_json(res, 200, std::get<SignIn::Exchanged>(outcome).answer);
      },
      Server::Access::Public);

  // Unlike the routes above, this one isn't marked Public; the test calls it with a bearer token.
  server.route("POST", "/dev/sign-in/expire", [&server](const Call&, httplib::Response& res) {
    server.with_state([](State& s) { s.sign_in.expire_all(); });
    Server::answer_json(res, 200, nlohmann::json::object());
  });
}

}  // namespace noreth::devserver
