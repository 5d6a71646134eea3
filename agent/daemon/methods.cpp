// The socket's method table and the methods that act on the agent as a whole.
#include <algorithm>
#include <array>
#include <exception>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/records.hpp"
#include "agent/daemon/agent.hpp"
#include "agent/daemon/ipc_request.hpp"
#include "agent/daemon/known_folders.hpp"
#include "agent/daemon/log.hpp"
#include "agent/daemon/platform.hpp"
#include "agent/daemon/results.hpp"
#include "agent/daemon/text.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/url.hpp"
#include "base/version.hpp"

namespace noreth {

namespace {

using json = nlohmann::json;

// Several method names can share one value here. For item, folder_check and the like the
// dispatcher needs no more than the value, but item and folder_state each cover more than one
// name, so the name itself is passed on with the parameters.
enum class Handler {
  hello,
  status,
  pause,
  resume,
  settings_get,
  settings_set,
  set_session,
  sign_out,
  known_folders,
  folders,
  pins,
  // The item methods, on the engine that the "space" member names (item_methods.cpp).
  item,
  // folder_add (folder_methods.cpp).
  folder_add,
  // folder_check and the six folder state methods (folder_methods.cpp).
  folder_check,
  folder_state,
};

struct MethodEntry {
  std::string_view name;
  Handler handler;
};

// Every method name, compared byte for byte.
constexpr std::array<MethodEntry, 34> kTable = {{
    {"hello", Handler::hello},
    {"status", Handler::status},
    {"pause", Handler::pause},
    {"resume", Handler::resume},
    {"settings_get", Handler::settings_get},
    {"settings_set", Handler::settings_set},
    {"set_session", Handler::set_session},
    {"sign_out", Handler::sign_out},
    {"known_folders", Handler::known_folders},
    {"folders", Handler::folders},
    {"pins", Handler::pins},
    {"item", Handler::item},
    {"items", Handler::item},
    {"list", Handler::item},
    {"changes", Handler::item},
    {"web_url", Handler::item},
    {"fetch", Handler::item},
    {"create", Handler::item},
    {"modify", Handler::item},
    {"delete", Handler::item},
    {"pin", Handler::item},
    {"unpin", Handler::item},
    {"thumbnail", Handler::item},
    {"thumbnails", Handler::item},
    {"read_range", Handler::item},
    {"share_link", Handler::item},
    {"folder_add", Handler::folder_add},
    {"folder_check", Handler::folder_check},
    {"folder_pause", Handler::folder_state},
    {"folder_resume", Handler::folder_state},
    {"folder_update", Handler::folder_state},
    {"folder_remove", Handler::folder_state},
    {"folder_restore", Handler::folder_state},
    {"folder_confirm_delete", Handler::folder_state},
}};

// Scans the table from the top and returns the handler by value, so the caller may move the name
// away afterwards. The match is exact: "pin" is found, "Pin" and "pin " are not.
std::optional<Handler> find_method(std::string_view name) {
  for (const MethodEntry& e : kTable) {
    if (e.name == name) return e.handler;
  }
  return std::nullopt;
}

Error method_not_found() {
  return Error::api("method_not_found", 400);
}

// The smallest and largest content-cache budget a client may set: 1 GB and 16 TiB.
constexpr std::uint64_t kMinBudget = 1'000'000'000;
// The two bounds use different units: the lower is decimal (10^9), the upper binary (16 × 2^40 =
// 17,592,186,044,416).
constexpr std::uint64_t kMaxBudget = 17'592'186'044'416;
// The longest session token, in bytes.
constexpr std::size_t kMaxToken = 8191;

// Every refusal gives the same error, whether the member is absent, of the wrong type or out of
// range. Only JSON integers count, so 2000000000 is accepted while 2000000000.0 and "2000000000"
// are refused.
Result<std::uint64_t> cache_budget_param(const json& params) {
  const Error refused = Error::invalid("cache_budget must be 1 GB to 16 TiB in bytes");
  if (!params.is_object()) return fail(refused);
  auto it = params.find("cache_budget");
  if (it == params.end() || !it->is_number_integer()) return fail(refused);
  std::uint64_t value = 0;
  // The JSON library keeps signed and unsigned integers apart, and a non-negative value may be
  // held as either. The sign is checked before the cast because -1 would otherwise become
  // 18,446,744,073,709,551,615.
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return fail(refused);
  }
  // Both bounds are inclusive: 1,000,000,000 passes and 999,999,999 is refused.
  if (value < kMinBudget || value > kMaxBudget) return fail(refused);
  return value;
}

// The "account" of set_session: none for absent or null, else a non-empty text.
Result<std::optional<std::string>> account_param(const json& params) {
  // Parameters that are not an object read as "no account", not as an error.
  if (!params.is_object()) return std::optional<std::string>();
  auto it = params.find("account");
  if (it == params.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fail(Error::invalid("account must be a user id or null"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Takes the name and the parameters by value, so they live in this coroutine's frame. settings_set
// and set_session receive `params` by reference and may suspend; the reference stays good because
// this coroutine awaits them to the end before it finishes.
asio::awaitable<Result<json>> Agent::dispatch(std::string method, json params) {
  const std::optional<Handler> found = find_method(method);
  if (!found) co_return fail(method_not_found());
  switch (*found) {
    case Handler::hello:
      co_return hello(params);
    case Handler::status:
      co_return status();
    case Handler::pause:
      co_return pause(params);
    case Handler::resume:
      co_return resume("resumed");
    case Handler::settings_get:
      co_return settings_get();
    case Handler::settings_set: {
      auto setting = settings_set(params);
      co_return co_await std::move(setting);
    }
    case Handler::set_session: {
      auto setting = set_session(params);
      co_return co_await std::move(setting);
    }
    case Handler::sign_out: {
      auto signing_out = sign_out();
      co_return co_await std::move(signing_out);
    }
    case Handler::known_folders: {
      auto listing = known_folders();
      co_return co_await std::move(listing);
    }
    case Handler::folders:
      co_return folder_list();
    case Handler::pins:
      co_return pins();
    case Handler::item: {
      // One handler serves many item methods, so the name goes along to tell them apart. Moving it
      // is fine here because the table lookup is already done.
      auto running = item_method(std::move(method), std::move(params));
      co_return co_await std::move(running);
    }
    case Handler::folder_check: {
      auto checking = check_folder(std::move(params));
      co_return co_await std::move(checking);
    }
    case Handler::folder_state: {
      auto running = folder_method(std::move(method), std::move(params));
      co_return co_await std::move(running);
    }
    case Handler::folder_add: {
      auto adding = add_folder(std::move(params));
      co_return co_await std::move(adding);
    }
  }
  // Each enumerator has a case that returns, so only a value outside the enum gets here. A new
  // Handler without a case would be answered as an unknown method.
  co_return fail(method_not_found());
}

// Collects the readings one after another and leaves the layout to results::status. An engine that
// fails to report fails the whole answer; no partial list of spaces is returned.
Result<json> Agent::status() const {
  results::StatusReading reading;
  // Read once and kept, so that `signed_in` and `api` below describe the same session even if it
  // changes meanwhile.
  const std::optional<Session> session = sessions_->current();
  reading.settings = settings();
  const auto engines = NORETH_TRY(this->engines());
  for (const auto& engine : engines) reading.spaces.push_back(NORETH_TRY(engine->status()));
  reading.account = reported_account();
  reading.signed_in = session.has_value();
  reading.api = session ? session->api : config_.api_origin;
  reading.now = unix_now();
  reading.session_error = sessions_->error();
  reading.device_name = config_.device_name;
  // Does not wait for the hardware to be read: the kind is none until some call of
  // platform::device_kind has finished.
  reading.kind = platform::device_kind_if_ready();
  return results::status(reading);
}

// The usage is the sum over all engines: caches of 3 MB and 5 MB are reported as 8 MB. With no
// engines it is 0.
Result<json> Agent::settings_get() const {
  const Settings current = settings();
  const auto engines = NORETH_TRY(this->engines());
  std::uint64_t used = 0;
  for (const auto& engine : engines) used += NORETH_TRY(engine->cache_bytes());
  return results::settings(current, config_.cache_budget, used, unix_now());
}

// Adds one entry per engine, keyed by its space, also when that space has no pins.
Result<json> Agent::pins() const {
  const auto engines = NORETH_TRY(this->engines());
  std::vector<std::pair<std::string, std::vector<Item>>> pinned;
  for (const auto& engine : engines) {
    pinned.emplace_back(engine->config().space, NORETH_TRY(engine->pins()));
  }
  return results::pins(pinned);
}

// Joins the folders of all engines into one flat list, in engine order.
Result<json> Agent::folder_list() const {
  const auto engines = NORETH_TRY(this->engines());
  // Starts as an array on purpose: a default json value is null, and with no folders the client
  // would get null instead of [].
  json items = json::array();
  for (const auto& engine : engines) {
    for (const Folder& folder : NORETH_TRY(folders::folder_views(*engine))) {
      items.push_back(NORETH_TRY(folders::to_value(folder)));
    }
  }
  return json{{"items", std::move(items)}};
}

// Checks the greeting, logs it and answers with the version and the spaces. "client" must be
// exactly "app" or "extension"; "version" only has to be present and may be of any JSON type,
// since it is used for nothing but the log.
Result<json> Agent::hello(const json& params) const {
  const auto client = params.is_object() ? params.find("client") : params.end();
  const bool known_client = client != params.end() && client->is_string() &&
                            (*client == "app" || *client == "extension");
  if (!known_client || !params.contains("version")) {
    return fail(Error::invalid("hello requires client and version"));
  }
  // dump() writes the version as JSON, so a text appears in quotes and a line break inside it is
  // escaped, which keeps the entry on one line.
  log::line("ipc: ", client->get_ref<const std::string&>(), " ", params["version"].dump(),
            " connected");
  // The spaces are taken out of a full status, so a greeting fails whenever status fails.
  json full = NORETH_TRY(status());
  auto spaces = full.find("spaces");
  return json{{"agent_version", kAppVersion},
              {"spaces", spaces == full.end() ? json(nullptr) : std::move(*spaces)}};
}

// Answers with settings_get, read after the budget has been set, so the client sees the resulting
// settings rather than an echo of its request.
asio::awaitable<Result<json>> Agent::settings_set(const json& params) {
  auto budget = cache_budget_param(params);
  if (!budget) co_return fail(std::move(budget).error());
  auto setting = set_cache_budget(*budget);
  auto set = co_await std::move(setting);
  if (!set) co_return fail(std::move(set).error());
  co_return settings_get();
}

// Checks token, api and account in full before it changes anything, so a refused call leaves the
// current session as it was. Then it saves the session and wakes the engines.
asio::awaitable<Result<json>> Agent::set_session(const json& params) {
  auto token = ipc::param::string(params, "token");
  if (!token) co_return fail(std::move(token).error());
  // A token of 8191 bytes passes and one of 8192 is refused, as is an empty one or one containing
  // white space.
  if (token->empty() || token->size() > kMaxToken || text::has_space(*token)) {
    co_return fail(Error::invalid("token"));
  }
  auto api_text = ipc::param::string(params, "api");
  if (!api_text) co_return fail(std::move(api_text).error());
  auto origin = config::api_origin(*api_text);
  if (!origin) co_return fail(std::move(origin).error());
  auto account = account_param(params);
  if (!account) co_return fail(std::move(account).error());

  Session session{std::string(*token), std::move(*origin), std::move(*account)};
  // The host is worked out here because `session` is moved from when it is saved. Only the host is
  // logged, not the token.
  const auto parsed = url::parse(session.api);
  const std::string host = parsed ? parsed->host : std::string();
  // Setting the same session again ends here, with no save and no engine woken. The comparison
  // uses the origin returned by config::api_origin, not the text the client sent.
  if (sessions_->current() == session) co_return json{{"signed_in", true}};

  auto saving = sessions_->set(std::move(session));
  auto saved = co_await std::move(saving);
  if (!saved) co_return fail(std::move(saved).error());
  log::line("session: set for ", host);
  auto engines = this->engines();
  if (!engines) co_return fail(std::move(engines).error());
  // Engines are woken only after the save has succeeded, so they do not start on a session that
  // was not kept.
  for (const auto& engine : *engines) engine->wake();
  co_return json{{"signed_in", true}};
}

// Runs the lookup on the blocking pool so that it does not hold up the thread serving this
// coroutine.
asio::awaitable<Result<json>> Agent::known_folders() {
  std::vector<KnownFolder> found;
  try {
    auto job = [](std::stop_token) { return folders::known_folders(); };
    found = co_await pool_.run(job);
  } catch (const std::exception&) {
    // An exception thrown by the job comes out of the co_await above. It becomes an ordinary error
    // with a fixed text, and the exception's own text is dropped.
    co_return fail(Error::invalid("Known folders worker stopped"));
  }
  json items = json::array();
  for (const KnownFolder& folder : found) items.push_back(folder.to_value());
  co_return json{{"items", std::move(items)}};
}

}  // namespace noreth
