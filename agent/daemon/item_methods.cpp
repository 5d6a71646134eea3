// The item methods of the socket: thin adapters between a request and one item operation of
// the engine of the space the request names.
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

#include <asio/this_coro.hpp>

#include "agent/core/records/replies.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/daemon/agent.hpp"
#include "agent/daemon/ipc_request.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/task_set.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace noreth {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The longest byte range one read_range call answers (2 MiB).
constexpr std::uint64_t kMaxReadRange = 2'097'152;
// The most ids of one items or thumbnails call.
constexpr std::size_t kMaxItems = 1000;
// Each id of a thumbnails call becomes a task of its own, all started together, so this limit also
// bounds how many thumbnail operations one request has running at once.
constexpr std::size_t kMaxThumbnails = 32;

// A path as JSON text; a path that is not valid UTF-8 cannot travel as one.
Result<json> path_value(const fs::path& path) {
  std::string text = path.string();
  // A json string accepts any bytes, but dump() throws on invalid UTF-8. Checking here turns that
  // into an ordinary error the callers can answer with.
  if (!utf8::valid(text)) return fail(Error::json("path is not valid UTF-8"));
  return json(std::move(text));
}

// The canonical form of a path, links followed; the file system's error otherwise.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  // `canonical` needs the path to exist, so a missing file is an error here too. The overload with
  // `ec` reports it without throwing.
  fs::path out = fs::canonical(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  return out;
}

// Whether `path` is `dir` or lies below it, component by component.
bool inside(const fs::path& path, const fs::path& dir) {
  // The comparison is purely textual: both paths must already be canonical, or ".." and links
  // would defeat it. Going by component rather than by string prefix matters: /data/boxes/f is not
  // inside /data/box, because "boxes" differs from "box" at the third component.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Takes its arguments by value: they live in the coroutine's own frame, so the task does not
// depend on variables of the loop that spawned it.
asio::awaitable<Result<fs::path>> one_thumbnail(std::shared_ptr<Engine> engine, std::string id) {
  auto making = engine->thumbnail(std::move(id));
  co_return co_await std::move(making);
}

// {"items": [...]}: one entry per id, in the order the downloads finish.
asio::awaitable<Result<json>> thumbnails(std::shared_ptr<Engine> engine,
                                         std::vector<std::string> ids) {
  async::TaskSet<Result<fs::path>> tasks(co_await asio::this_coro::executor);
  std::map<async::TaskId, std::string> names;
  // Tasks finish in any order and a result carries just its task id, so this map is what leads
  // back to the item id.
  for (const std::string& id : ids) names.emplace(tasks.spawn(one_thumbnail(engine, id)), id);
  json items = json::array();
  while (auto finished = co_await tasks.next()) {
    // A task that ended without a result fails the whole call. An error the engine returned, or a
    // path that is not UTF-8, costs just its own entry below, and the other ids are still
    // answered.
    if (!finished->result) co_return fail(Error::invalid("Thumbnail worker stopped"));
    const std::string& id = names.at(finished->id);
    Result<fs::path>& made = *finished->result;
    if (!made) {
      items.push_back({{"id", id}, {"error", {{"code", made.error().client_code()}}}});
      continue;
    }
    auto path = path_value(*made);
    if (!path) {
      items.push_back({{"id", id}, {"error", {{"code", path.error().client_code()}}}});
      continue;
    }
    items.push_back({{"id", id}, {"path", std::move(*path)}});
  }
  co_return json{{"items", std::move(items)}};
}

// The parameters of read_range, read in their order.
struct RangeRequest {
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> version;
};

// The first parameter that fails decides the error. A `len` of exactly 2097152 passes, 2097153 is
// refused, and the limit is checked before the version is read.
Result<RangeRequest> range_request(const json& params) {
  RangeRequest r;
  r.id = std::string(NORETH_TRY(ipc::param::string(params, "id")));
  r.offset = NORETH_TRY(ipc::param::number(params, "offset"));
  r.length = NORETH_TRY(ipc::param::number(params, "len"));
  if (r.length > kMaxReadRange) {
    return fail(Error::invalid("len is at most " + std::to_string(kMaxReadRange) +
                               " bytes per call"));
  }
  r.version = NORETH_TRY(ipc::param::version(params));
  return r;
}

// {"data", "eof", "len"}: eof once the bytes read reach the item's size.
Result<json> range_answer(Engine& engine, const RangeRequest& request,
                          const std::vector<std::uint8_t>& bytes) {
  // The item is looked up after the bytes were read. If the lookup fails, its error is the answer
  // and the bytes are dropped.
  const Item item = NORETH_TRY(engine.item(request.id));
  const std::uint64_t read = bytes.size();
  // Clamps instead of adding blindly: with offset 2^64-1 and 10 bytes read the sum would wrap to
  // 9, and eof would come out false for an item larger than that.
  const std::uint64_t end = request.offset > std::numeric_limits<std::uint64_t>::max() - read
                                ? std::numeric_limits<std::uint64_t>::max()
                                : request.offset + read;
  // For an item of 5000 bytes, offset 4096 with 904 bytes read ends at 5000, so eof is true. "len"
  // counts the raw bytes read, neither the length asked for nor that of the base64 text.
  return json{{"data", base64::encode(bytes)}, {"eof", end >= item.size}, {"len", read}};
}

// `params` is a reference into the frame of `item_method`, which awaits this coroutine to its end.
// Starting it detached would leave the reference dangling. The same holds for `fetch`,
// `share_link` and `thumbnail`.
asio::awaitable<Result<json>> read_range(std::shared_ptr<Engine> engine, const json& params) {
  Result<RangeRequest> request = range_request(params);
  if (!request) co_return fail(std::move(request).error());
  auto reading = engine->read_content(request->id, request->offset, request->length,
                                      request->version);
  Result<std::vector<std::uint8_t>> bytes = co_await std::move(reading);
  if (!bytes) co_return fail(std::move(bytes).error());
  co_return range_answer(*engine, *request, *bytes);
}

// The content version a fetch asks for: the one given, else the item's current one.
Result<std::uint64_t> fetch_version(Engine& engine, const json& params) {
  const std::optional<std::uint64_t> version = NORETH_TRY(ipc::param::version(params));
  // With a version given, the id is not read here, so `fetch` has to check it itself.
  if (version) return *version;
  return NORETH_TRY(engine.item(NORETH_TRY(ipc::param::string(params, "id")))).content_version;
}

asio::awaitable<Result<json>> fetch(std::shared_ptr<Engine> engine, const json& params) {
  Result<std::uint64_t> version = fetch_version(*engine, params);
  if (!version) co_return fail(std::move(version).error());
  Result<std::string_view> id = ipc::param::string(params, "id");
  if (!id) co_return fail(std::move(id).error());
  auto fetching = engine->fetch(std::string(*id), *version);
  Result<FetchResult> fetched = co_await std::move(fetching);
  if (!fetched) co_return fail(std::move(fetched).error());
  co_return fetched->to_value();
}

asio::awaitable<Result<json>> share_link(std::shared_ptr<Engine> engine, const json& params) {
  Result<std::string_view> id = ipc::param::string(params, "id");
  if (!id) co_return fail(std::move(id).error());
  // The item found is not used: the lookup makes an id the engine cannot find fail before any link
  // is requested.
  if (auto found = engine->item(*id); !found) co_return fail(std::move(found).error());
  auto sharing = engine->share_link(std::string(*id));
  Result<std::string> url = co_await std::move(sharing);
  if (!url) co_return fail(std::move(url).error());
  co_return json{{"url", std::move(*url)}};
}

asio::awaitable<Result<json>> thumbnail(std::shared_ptr<Engine> engine, const json& params) {
  Result<std::string_view> id = ipc::param::string(params, "id");
  if (!id) co_return fail(std::move(id).error());
  auto making = engine->thumbnail(std::string(*id));
  Result<fs::path> path = co_await std::move(making);
  if (!path) co_return fail(std::move(path).error());
  Result<json> text = path_value(*path);
  if (!text) co_return fail(std::move(text).error());
  co_return json{{"path", std::move(*text)}};
}

// The methods answered from the state database at once. (No early return from inside an
// initializer: what it had built would never be destroyed.)
Result<json> query(Engine& engine, std::string_view method, const json& params) {
  if (method == "items") {
    const auto ids = NORETH_TRY(ipc::param::item_ids(params, kMaxItems));
    const auto found = NORETH_TRY(engine.items(ids));
    json items = json::array();
    // An item the engine has no value for becomes null instead of being left out, so the later
    // entries keep their positions.
    for (const auto& item : found) items.push_back(item ? item->to_value() : json(nullptr));
    return json{{"items", std::move(items)}};
  }
  if (method == "list") {
    const std::string_view parent = NORETH_TRY(ipc::param::string(params, "parent"));
    std::optional<std::string_view> page;
    // A page that is missing or not a string means no page, not an error. The view points into
    // `params`, which outlives the call.
    if (auto it = params.find("page"); it != params.end() && it->is_string()) {
      page = it->get_ref<const std::string&>();
    }
    return NORETH_TRY(engine.list(parent, page)).to_value();
  }
  if (method == "changes") {
    const std::string_view anchor = NORETH_TRY(ipc::param::string(params, "anchor"));
    return NORETH_TRY(engine.changes(anchor)).to_value();
  }
  if (method == "delete") {
    const Delete request = NORETH_TRY(Delete::from_value(params));
    NORETH_TRY(engine.delete_item(request));
    return json::object();
  }
  // Every method from here on needs an id. An unknown method sent without one therefore gets the
  // error for the id, not "method_not_found".
  const std::string_view id = NORETH_TRY(ipc::param::string(params, "id"));
  if (method == "item") return NORETH_TRY(engine.item(id)).to_value();
  if (method == "web_url") {
    std::string url = NORETH_TRY(engine.web_url(id));
    return json{{"url", std::move(url)}};
  }
  if (method == "pin" || method == "unpin") {
    NORETH_TRY(engine.pin(id, method == "pin"));
    return json::object();
  }
  return fail(Error::api("method_not_found", 400));
}

}  // namespace

// Three outcomes: an empty optional when no source was sent (absent or null), the canonical path
// when it passed, an error otherwise.
Result<std::optional<fs::path>> Agent::check_source(const json& params) const {
  const auto it = params.is_object() ? params.find("source_path") : params.end();
  if (it == params.end() || it->is_null()) return std::optional<fs::path>();
  if (!it->is_string()) return fail(Error::invalid("source_path"));
  // Both sides are made canonical because `inside` compares components. On macOS /var is a link to
  // /private/var, so a file and its container written differently would not match otherwise.
  const fs::path source = NORETH_TRY(canonical_path(fs::path(it->get_ref<const std::string&>())));
  const fs::path container = NORETH_TRY(canonical_path(config_.group_container));
  std::error_code ec;
  // A canonical path has no links left, so `symlink_status`, which does not follow them, refuses a
  // link put there since. Directories are refused too, and so is a failed status call, since its
  // result is not a regular file.
  if (!inside(source, container) || !fs::is_regular_file(fs::symlink_status(source, ec))) {
    return fail(Error::invalid("source_path must be a file in the App Group container"));
  }
  return std::optional<fs::path>(source);
}

// Decides which file `item_method` deletes afterwards, so it is narrow: the file must lie directly
// in the spool directory. spool/a counts, spool/sub/a does not, and without a spool directory
// nothing does.
std::optional<fs::path> Agent::staged_source(const std::optional<fs::path>& source) const {
  if (!source) return std::nullopt;
  auto staging = canonical_path(config_.drive_dir() / "spool");
  if (!staging || source->parent_path() != *staging) return std::nullopt;
  return source;
}

// `method` and `params` are taken by value because the helpers hold references to them across
// suspensions. The local `engine` likewise keeps the engine alive until the answer is ready.
asio::awaitable<Result<json>> Agent::item_method(std::string method, json params) {
  Result<std::string_view> space = ipc::param::string(params, "space");
  if (!space) co_return fail(std::move(space).error());
  Result<std::shared_ptr<Engine>> chosen = this->engine(*space);
  if (!chosen) co_return fail(std::move(chosen).error());
  std::shared_ptr<Engine> engine = std::move(*chosen);

  if (method == "fetch") {
    auto fetching = noreth::fetch(engine, params);
    co_return co_await std::move(fetching);
  }
  if (method == "read_range") {
    auto reading = noreth::read_range(engine, params);
    co_return co_await std::move(reading);
  }
  if (method == "share_link") {
    auto sharing = noreth::share_link(engine, params);
    co_return co_await std::move(sharing);
  }
  if (method == "thumbnail") {
    auto making = noreth::thumbnail(engine, params);
    co_return co_await std::move(making);
  }
  if (method == "thumbnails") {
    auto ids = ipc::param::item_ids(params, kMaxThumbnails);
    if (!ids) co_return fail(std::move(ids).error());
    auto making = noreth::thumbnails(engine, std::move(*ids));
    co_return co_await std::move(making);
  }
  // These run synchronously on the coroutine's own thread; just create and modify go to the
  // blocking pool.
  if (method != "create" && method != "modify") co_return query(*engine, method, params);

  // The engine copies exactly the file that passed the rule: the canonical path, never the
  // path as sent, which a link swapped in meanwhile could point elsewhere.
  Result<std::optional<fs::path>> checked = check_source(params);
  if (!checked) co_return fail(std::move(checked).error());
  const std::optional<fs::path> source = std::move(*checked);
  const std::optional<fs::path> staged = staged_source(source);
  // Runs between the check and the building of the request, so whatever it changes on disk cannot
  // alter which path the engine is given.
  if (options_.source_checked) options_.source_checked();
  json request = params;
  if (source) request["source_path"] = source->string();
  // The job runs on a pool thread, so it owns copies of all it uses. It ignores the stop token: a
  // mutation that has begun is not interrupted through it.
  auto job = [engine, method, request = std::move(request)](std::stop_token) -> Result<json> {
    if (method == "create") {
      const Create create = NORETH_TRY(Create::from_value(request));
      return NORETH_TRY(engine->create(create)).to_value();
    }
    const Modify modify = NORETH_TRY(Modify::from_value(request));
    return NORETH_TRY(engine->modify(modify)).to_value();
  };
  Result<json> answer = fail(Error::invalid("Mutation worker stopped"));
  try {
    auto running = pool_.run(std::move(job));
    answer = co_await std::move(running);
  } catch (const std::exception&) {
    // An exception becomes an error answer here so that control still reaches the removal of the
    // staged file below.
    answer = fail(Error::invalid("Mutation worker stopped"));
  }
  // The staged file goes whether the mutation succeeded or failed; a source elsewhere in the
  // container is left alone. A failed removal does not change the answer.
  if (staged) {
    std::error_code ignored;
    fs::remove(*staged, ignored);
  }
  co_return answer;
}

}  // namespace noreth
