/*
 * Turns each drive service operation into a blocking libcurl call that runs on a thread pool while
 * the calling coroutine waits. Calls to the service itself go to base_ plus a path and carry the
 * bearer token from the token source; content transfers go to an address given by the caller,
 * which must first pass data_url. An operation checks its input and whether its caller has
 * cancelled it, packs the transfer into a job, awaits the pool and puts the request's name on a
 * failure. JSON calls also repeat after a pause when an attempt asks for it. The hint counter seq_
 * is shared by all waits on one HttpApi, so it outlasts a single stream.
 */
#include "agent/core/service/http_api.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/core/service/http_exchange.hpp"
#include "agent/core/service/http_transfers.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/try.hpp"

namespace noreth {

namespace {

// Largest length one range call may ask for, inclusive: 8,388,608 bytes pass and one more is
// refused.
constexpr std::uint64_t kMaxRange = 8 * 1024 * 1024;

Error abandoned() {
  return Error::network("abandoned");
}

// A value that would end its header line early (and start another) is never sent.
Error unsendable_header() {
  return Error::network("a header value holds a control character");
}

// The result, its failure naming the request it arose from.
template <class T>
Result<T> named(Result<T> result, std::string request) {
  // A success passes through untouched; only a failure is rebuilt with the request text added.
  if (!result) return fail(std::move(result).error().during(std::move(request)));
  return result;
}

// A request of the service's interface as the log names it: its method and path, without the
// query (page cursors and the like).
std::string api_request(Method method, std::string_view path) {
  // Without a "?" find gives npos and substr keeps the whole path. "/items?cursor=x" is logged as
  // "GET /items".
  return std::string(method_name(method)) + " " + std::string(path.substr(0, path.find('?')));
}

// A transfer with a data host as the log names it: its method, host and port alone, since a data
// address may carry a signature in its path or query (and credentials before its host).
std::string data_request(std::string_view method, const ParsedUrl& url) {
  std::string_view authority = url.href;
  const auto scheme_end = authority.find("://");
  authority =
      scheme_end == std::string_view::npos ? std::string_view() : authority.substr(scheme_end + 3);
  // The path, query and fragment go before the "@" is looked for, as an "@" inside a path would
  // otherwise be taken for the end of the credentials. "u:p@h:8443/a@b" becomes "u:p@h:8443", then
  // "h:8443".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" counts, so credentials that hold an "@" themselves are removed whole.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return std::string(method) + " " + url.scheme + "://" + std::string(authority) +
         " (content transfer)";
}

}  // namespace

// Ends the calling coroutine with Network "abandoned" once its caller has cancelled it.
#define NORETH_CO_RETURN_IF_ABANDONED()                                                          \
  do {                                                                                           \
    auto noreth_state_ = co_await asio::this_coro::cancellation_state;                           \
    if (noreth_state_.cancelled() != asio::cancellation_type::none) co_return fail(abandoned()); \
  } while (false)

// There is no default label, so a compiler can warn when a new Method has no case; the return
// after the switch covers values outside the enumeration.
std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

namespace api {

Error api_error(std::uint16_t status, const nlohmann::json& body) {
  const nlohmann::json* member = nullptr;
  if (body.is_object()) {
    auto it = body.find("code");
    // "error" is consulted only when "code" is absent. A "code" of the wrong type does not fall
    // back to it: {"code":5,"error":"x"} with status 404 gives "not_found".
    if (it == body.end()) it = body.find("error");
    if (it != body.end()) member = &*it;
  }
  if (member != nullptr && member->is_string()) {
    const auto& text = member->get_ref<const std::string&>();
    // Spaces, punctuation and non-ASCII bytes rule the text out, so a free-form message from a
    // server does not end up as an error code.
    bool usable = text.size() <= 80 && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_';
                  });
    if (usable) return Error::api(text, status);
  }
  switch (status) {
    case 401:
      return Error::api("auth_needed", status);
    case 403:
      return Error::api("forbidden", status);
    case 404:
      return Error::api("not_found", status);
    case 429:
      return Error::api("rate_limited", status);
    default:
      return Error::api("server_error", status);
  }
}

std::uint64_t retry_delay_seconds(std::optional<std::string_view> retry_after, unsigned attempt) {
  // The default doubles with each attempt: 1, 2, 4 for attempts 0, 1, 2. The shift needs an
  // attempt below 64.
  std::uint64_t delay = std::uint64_t{1} << attempt;
  if (retry_after && visible_ascii(*retry_after)) {
    std::string_view digits = *retry_after;
    // One leading "+" is accepted, so "+5" means 5; a lone "+" leaves no digits and keeps the
    // default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t n = 0;
    for (char c : digits) {
      // The bound is tested before multiplying, so n never wraps. For "18446744073709551616" the
      // last digit finds n at 1844674407370955161, above (max - 6) / 10, and the whole value is
      // dropped in favour of the default, not cut to 60.
      if (c < '0' || c > '9' ||
          n > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (ok) delay = n;
  }
  // The cap applies to the header's value and to the default alike: "120" gives 60, while "0"
  // stays 0 and means no pause.
  return std::min<std::uint64_t>(delay, 60);
}

}  // namespace api

// The pool is held by reference and not owned, so a pool passed in the options has to outlive this
// object.
HttpApi::HttpApi(std::string base, std::shared_ptr<TokenSource> tokens, Options options,
                 std::shared_ptr<api::CurlClient> client)
    : base_(std::move(base)),
      tokens_(std::move(tokens)),
      limits_(options.limits),
      pool_(options.pool ? *options.pool : async::BlockingPool::shared()),
      client_(std::move(client)) {}

HttpApi::~HttpApi() = default;

Result<std::shared_ptr<HttpApi>> HttpApi::create(std::string_view origin,
                                                 std::shared_ptr<TokenSource> tokens,
                                                 Options options) {
  auto parsed = api::parse_url(origin);
  if (!parsed) return fail(Error::invalid("API origin"));
  if (!api::secure_or_loopback(*parsed))
    return fail(Error::invalid("API requires HTTPS (loopback HTTP is allowed for tests)"));
  auto client = NORETH_TRY(api::CurlClient::create(options.limits.connect));
  // Paths start with "/", so the base must not end with one. All trailing slashes go: an origin
  // ending in "//" still yields a single "/v1".
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/v1";
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr from the start, because the operations call shared_from_this.
  return std::shared_ptr<HttpApi>(
      new HttpApi(std::move(base), std::move(tokens), options, std::move(client)));
}

Result<ParsedUrl> HttpApi::data_url(std::string_view address) {
  auto parsed = api::parse_url(address);
  if (!parsed) return fail(Error::invalid("Data URL"));
  if (!api::secure_or_loopback(*parsed)) return fail(Error::invalid("Data URL requires HTTPS"));
  return std::move(*parsed);
}

asio::awaitable<Result<nlohmann::json>> HttpApi::json(Method method, std::string path,
                                                      std::optional<nlohmann::json> body) {
  // The name is taken before path is moved into exchange.
  std::string request = api_request(method, path);
  auto exchanging = exchange(method, std::move(path), std::move(body));
  co_return named(co_await std::move(exchanging), std::move(request));
}

asio::awaitable<Result<nlohmann::json>> HttpApi::exchange(Method method, std::string path,
                                                          std::optional<nlohmann::json> body) {
  // Keeps this object alive across every suspension below, even if the caller drops its last
  // reference meanwhile.
  auto self = shared_from_this();
  // The path is appended to "/v1" as it stands: "x" would give "/v1x", so a leading "/" is
  // required, and exactly one.
  if (path.empty() || path.front() != '/' || path.starts_with("//"))
    co_return fail(Error::invalid("API path"));
  NORETH_CO_RETURN_IF_ABANDONED();
  // Two levels: the outer result fails when the token source fails, the inner optional is empty
  // when there is no token. The latter is reported as a 401 without sending anything.
  auto token = co_await tokens_->token();
  if (!token) co_return fail(std::move(token).error());
  if (!*token) co_return fail(Error::api("auth_needed", 401));
  if (!api::header_value_ok(**token)) co_return fail(unsendable_header());

  // Built once and reused for every attempt, so a repeated request carries the same token, body
  // and operation id as the first.
  api::JsonCall call{.method = method, .url = base_ + path, .headers = {}, .body = {}};
  call.headers.push_back("Authorization: Bearer " + **token);
  if (body) {
    if (body->is_object()) {
      // A string "op_id" is copied into a header and also stays in the body. One of another type
      // is sent in the body alone.
      auto op_id = body->find("op_id");
      if (op_id != body->end() && op_id->is_string()) {
        const auto& value = op_id->get_ref<const std::string&>();
        if (!api::header_value_ok(value)) co_return fail(unsendable_header());
        // "Name;" is how libcurl sends a header with an empty value.
        call.headers.push_back(value.empty() ? "Noreth-Op-Id;" : "Noreth-Op-Id: " + value);
      }
    }
    // dump throws on strings that are not valid UTF-8; the exception becomes an error result here
    // and does not leave the coroutine.
    try {
      call.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      co_return fail(Error::json(e.what()));
    }
    call.headers.push_back("Content-Type: application/json");
  }

  // The loop sets no limit of its own: it ends as soon as an attempt returns without
  // retry_seconds, which is why the attempt number is passed along.
  for (unsigned attempt = 0;; ++attempt) {
    NORETH_CO_RETURN_IF_ABANDONED();
    // call is captured by reference and lives in this coroutine's frame, so the frame has to
    // outlast the job; awaiting the run below keeps it in place.
    auto job = [client = client_, limits = limits_, &call, attempt](std::stop_token stop) {
      return api::json_attempt(*client, std::move(stop), limits, call, attempt);
    };
    api::JsonAttempt outcome = co_await pool_.run(std::move(job));
    if (outcome.retry_seconds) {
      NORETH_CO_RETURN_IF_ABANDONED();
      // The pause is counted in units of retry_second: 4 seconds are 4,000 ms by default, and
      // tests can shrink the unit without changing the count.
      const std::chrono::milliseconds pause(limits_.retry_second.count() *
                                            static_cast<std::int64_t>(*outcome.retry_seconds));
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      // as_tuple hands the timer's error back as a value instead of throwing it. A cancelled wait
      // arrives here as ec and ends the call as abandoned.
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(abandoned());
      continue;
    }
    // The token source is told that the token was refused, but the request is not repeated: the
    // caller still gets the 401.
    if (outcome.status == 401) {
      NORETH_CO_RETURN_IF_ABANDONED();
      co_await tokens_->invalidate();
    }
    co_return std::move(outcome.result);
  }
}

asio::awaitable<Result<nlohmann::json>> HttpApi::send(Method method, std::string url,
                                                      std::optional<std::string> token,
                                                      api::UploadBody body,
                                                      std::optional<Tap> tap) {
  auto self = shared_from_this();
  auto parsed = data_url(url);
  if (!parsed) co_return fail(std::move(parsed).error());
  if (token && !api::header_value_ok(*token)) co_return fail(unsendable_header());
  NORETH_CO_RETURN_IF_ABANDONED();
  // The captured references point at locals and parameters of this coroutine, which stay in its
  // frame while it awaits the job.
  auto job = [client = client_, limits = limits_, method, &parsed, &token, &body,
              &tap](std::stop_token stop) {
    return api::send(*client, std::move(stop), limits, method, parsed->href, token, body, tap);
  };
  co_return named(co_await pool_.run(std::move(job)), data_request(method_name(method), *parsed));
}

asio::awaitable<Result<void>> HttpApi::fetch_to(ContentLink link, std::filesystem::path target,
                                                std::optional<Tap> tap) {
  auto self = shared_from_this();
  auto parsed = data_url(link.url);
  if (!parsed) co_return fail(std::move(parsed).error());
  NORETH_CO_RETURN_IF_ABANDONED();
  // The job uses the parsed href, the address that passed the check, and takes link along for its
  // other members.
  auto job = [client = client_, limits = limits_, &parsed, &link, &target,
              &tap](std::stop_token stop) {
    return api::fetch_to(*client, std::move(stop), limits, parsed->href, link, target, tap);
  };
  co_return named(co_await pool_.run(std::move(job)), data_request("GET", *parsed));
}

asio::awaitable<Result<nlohmann::json>> HttpApi::send_bytes(Method method, std::string url,
                                                            std::optional<std::string> token,
                                                            Bytes bytes) {
  // send receives only a view of the bytes. This function therefore has to be a coroutine that
  // awaits it: returning send's awaitable directly would destroy bytes before the upload reads
  // them.
  auto sending = send(method, std::move(url), std::move(token), bytes, std::nullopt);
  co_return co_await std::move(sending);
}

asio::awaitable<Result<nlohmann::json>> HttpApi::send_bytes_counted(
    Method method, std::string url, std::optional<std::string> token,
    std::span<const std::uint8_t> bytes, Tap tap) {
  // The awaitable is returned directly, so nothing here holds the bytes; the caller must keep them
  // valid until the upload has ended.
  return send(method, std::move(url), std::move(token), bytes, std::move(tap));
}

asio::awaitable<Result<nlohmann::json>> HttpApi::send_source_counted(
    Method method, std::string url, std::optional<std::string> token,
    std::shared_ptr<BodySource> body, Tap tap) {
  // Here the shared_ptr moves into send's frame, so the source stays alive without the caller's
  // help.
  return send(method, std::move(url), std::move(token), std::move(body), std::move(tap));
}

asio::awaitable<Result<void>> HttpApi::download(ContentLink link, std::filesystem::path target) {
  return fetch_to(std::move(link), std::move(target), std::nullopt);
}

asio::awaitable<Result<void>> HttpApi::download_counted(ContentLink link,
                                                        std::filesystem::path target, Tap tap) {
  return fetch_to(std::move(link), std::move(target), std::move(tap));
}

asio::awaitable<Result<Bytes>> HttpApi::range(ContentLink link, std::uint64_t offset,
                                              std::uint64_t length) {
  auto self = shared_from_this();
  // Zero bytes succeed before any other check, even with an offset past the end or an unusable
  // address.
  if (length == 0) co_return Bytes{};
  // Refusing offset >= size also covers an empty file, so size - 1 below cannot wrap.
  if (length > kMaxRange || offset >= link.size)
    co_return fail(Error::invalid("Range outside file or above 8 MiB"));
  if (offset > std::numeric_limits<std::uint64_t>::max() - (length - 1))
    co_return fail(Error::invalid("Range overflow"));
  // last is inclusive and cut to the file's end: size 100, offset 90 and length 20 give 99, so 10
  // bytes are asked for instead of 20.
  const std::uint64_t last = std::min(offset + (length - 1), link.size - 1);
  auto parsed = data_url(link.url);
  if (!parsed) co_return fail(std::move(parsed).error());
  NORETH_CO_RETURN_IF_ABANDONED();
  auto job = [client = client_, limits = limits_, &parsed, offset, last,
              size = link.size](std::stop_token stop) {
    return api::range(*client, std::move(stop), limits, parsed->href, offset, last, size);
  };
  co_return named(co_await pool_.run(std::move(job)), data_request("GET", *parsed));
}

asio::awaitable<Result<Bytes>> HttpApi::fetch_small(std::string url, std::size_t limit) {
  auto self = shared_from_this();
  auto parsed = data_url(url);
  if (!parsed) co_return fail(std::move(parsed).error());
  NORETH_CO_RETURN_IF_ABANDONED();
  auto job = [client = client_, limits = limits_, &parsed, limit](std::stop_token stop) {
    return api::fetch_small(*client, std::move(stop), limits, parsed->href, limit);
  };
  co_return named(co_await pool_.run(std::move(job)), data_request("GET", *parsed));
}

asio::awaitable<Result<void>> HttpApi::wait_for_hint() {
  auto self = shared_from_this();
  NORETH_CO_RETURN_IF_ABANDONED();
  auto token = co_await tokens_->token();
  if (!token) co_return fail(std::move(token).error());
  if (!*token) co_return fail(Error::api("auth_needed", 401));
  if (!api::header_value_ok(**token)) co_return fail(unsendable_header());
  // Checked again because fetching the token can suspend, and the caller may have cancelled in the
  // meantime.
  NORETH_CO_RETURN_IF_ABANDONED();
  // this is captured for seq_ alone; self in the frame keeps it valid while the job runs.
  auto job = [this, client = client_, limits = limits_, url = base_ + "/drive/stream",
              &token](std::stop_token stop) {
    return api::wait_for_hint(*client, std::move(stop), limits, url, **token, seq_);
  };
  co_return named(co_await pool_.run(std::move(job)), std::string("GET /drive/stream"));
}

asio::awaitable<bool> HttpApi::signed_in() {
  auto self = shared_from_this();
  auto token = co_await tokens_->token();
  // False both when there is no token and when the token source fails, so a caller cannot tell the
  // two apart.
  co_return token.has_value() && token->has_value();
}

}  // namespace noreth
