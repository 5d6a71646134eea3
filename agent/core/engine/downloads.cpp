// Content downloads: the verified fetch shared by hydration and folder downloads, and the
// downloads of a folder pass into place.
#include <asio/this_coro.hpp>

#include "agent/core/engine/content_links.hpp"
#include "agent/core/engine/engine.hpp"
#include "agent/core/service/drive_api.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/task_set.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace fs = std::filesystem;
using engine::mirrored::Download;

namespace {

constexpr std::size_t kLinkGroup = 200;
constexpr std::size_t kDownloadsInFlight = 8;

// The service refused the link itself (expired or withdrawn).
bool refused(const Error& error) {
  return error.is(Error::Kind::Api) && (error.status() == 401 || error.status() == 403);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string down_key(const std::string& folder, const std::string& node_id) {
  return "down:" + folder + ":" + node_id;
}

// Refuses with "local_changed_during_download" unless the target is the entry the pass planned
// against (or still nothing, when it expected nothing).
Result<void> as_planned(const LocalTree& tree, const Download& d) {
  std::optional<LocalEntry> now;
  if (auto entry = engine::mirrored::local_entry(tree, d.path)) {
    now = std::move(*entry);
  } else if (!engine::mirrored::not_found(entry.error())) {
    return fail(std::move(entry).error());
  }
  if (now != d.expected)
    return fail(engine::mirrored::folder_error("local_changed_during_download"));
  return {};
}

// Checks the target against what the pass planned, digests the downloaded content and puts it
// in place, checking the target once more right before the final rename, so that a save made
// while the content was copied is never replaced; `before`, when given, runs after that check.
// Blocking.
Result<Engine::Placed> place(const LocalTree& tree, const Download& d, const fs::path& temp,
                             const Engine::BeforePlace& before) {
  NORETH_TRY(as_planned(tree, d));
  auto reader = NORETH_TRY(files::Reader::open(temp));
  std::string digest = NORETH_TRY(files::blake3_hex(reader));
  const auto last_check = [&](const LocalEntry& entry) -> Result<void> {
    NORETH_TRY(as_planned(tree, d));
    if (before) return before(d, Engine::Placed{entry, digest});
    return {};
  };
  LocalEntry placed = NORETH_TRY(
      tree.write_atomic(d.path, temp, engine::mirrored::ns(d.node.updated_at), last_check));
  return Engine::Placed{std::move(placed), std::move(digest)};
}

// One download task of download_many; the meter item goes whatever the outcome.
asio::awaitable<Result<Engine::Placed>> download_task(std::shared_ptr<Engine> engine,
                                                      std::shared_ptr<const LocalTree> tree,
                                                      std::string folder, Download d,
                                                      std::optional<ContentLink> link,
                                                      Engine::BeforePlace before_place) {
  const std::string key = down_key(folder, d.node.id);
  Tap tap = Meter::tap(engine->meter_handle(), Dir::Down, Place::of(folder), {key});
  auto downloading = engine->download_one(std::move(tree), std::move(d), std::move(link), tap,
                                          std::move(before_place));
  Result<Engine::Placed> outcome = co_await std::move(downloading);
  engine->meter().done(key);
  co_return outcome;
}

// Removes the meter items of a folder's downloads when download_many ends, however it ends.
struct MeterItems {
  Meter& meter;
  std::vector<std::string> keys;
  ~MeterItems() {
    for (const auto& key : keys) meter.done(key);
  }
};

}  // namespace

asio::awaitable<Result<ContentLink>> Engine::fetch_content(
    Node node, std::optional<ContentLink> link, fs::path temp, Tap tap,
    std::function<void(const ContentLink&)> before) {
  if (!link) {
    auto asking = content_link(node);
    Result<ContentLink> got = co_await std::move(asking);
    if (!got) co_return fail(std::move(got).error());
    link = std::move(*got);
  }
  ContentLink current = NORETH_CO_TRY(engine::checked_link(node, std::move(*link)));
  if (before) before(current);
  auto first = api_->download_counted(current, temp, tap);
  Result<void> got = co_await std::move(first);
  if (!got && refused(got.error())) {
    // Forget the refused link and try once more with a fresh one, checked like the first.
    remove_quietly(temp);
    forget_link(node.id, node.head_revision_id.value_or(""));
    auto asking = content_link(node);
    Result<ContentLink> fresh = co_await std::move(asking);
    if (!fresh) co_return fail(std::move(fresh).error());
    current = NORETH_CO_TRY(engine::checked_link(node, std::move(*fresh)));
    if (before) before(current);
    auto second = api_->download_counted(current, temp, tap);
    got = co_await std::move(second);
  }
  if (!got) {
    remove_quietly(temp);
    co_return fail(std::move(got).error());
  }
  co_return current;
}

asio::awaitable<Result<Engine::Placed>> Engine::download_one(std::shared_ptr<const LocalTree> tree,
                                                             Download d,
                                                             std::optional<ContentLink> link,
                                                             Tap tap, BeforePlace before_place) {
  auto& pool = async::BlockingPool::shared();
  if (d.node.kind == "folder") {
    auto make = [tree, path = d.path](std::stop_token) -> Result<Placed> {
      NORETH_TRY(tree->create_dir(path));
      return Placed{NORETH_TRY(engine::mirrored::local_entry(*tree, path)), std::nullopt};
    };
    auto making = pool.run(std::move(make));
    co_return co_await std::move(making);
  }

  const fs::path temp = cache_dir() / ("." + random_uuid() + ".part");
  files::RemoveOnExit temp_guard(temp);
  auto fetching = fetch_content(d.node, std::move(link), temp, std::move(tap), {});
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return fail(std::move(fetched).error());

  auto work = [tree, d = std::move(d), temp, before = std::move(before_place)](std::stop_token) {
    return place(*tree, d, temp, before);
  };
  auto placing = pool.run(std::move(work));
  co_return co_await std::move(placing);
}

asio::awaitable<std::vector<Engine::Downloaded>> Engine::download_many(
    std::shared_ptr<const LocalTree> tree, std::string folder, std::vector<Download> downloads,
    std::exception_ptr* stopped, BeforePlace before_place) {
  auto self = shared_from_this();
  MeterItems items{*meter_, {}};
  std::vector<Node> files;
  for (const Download& d : downloads) {
    if (d.node.kind != "file") continue;
    files.push_back(d.node);
    items.keys.push_back(down_key(folder, d.node.id));
    meter_->expect(items.keys.back(), Place::of(folder), Dir::Down, d.node.size.value_or(0),
                   d.node.name);
  }

  std::map<std::string, ContentLink> links;
  for (std::size_t at = 0; at < files.size(); at += kLinkGroup) {
    const std::size_t end = std::min(files.size(), at + kLinkGroup);
    std::vector<Node> group(files.begin() + static_cast<std::ptrdiff_t>(at),
                            files.begin() + static_cast<std::ptrdiff_t>(end));
    auto asking = links_for(std::move(group));
    auto got = co_await std::move(asking);
    links.merge(got);
  }

  auto planned = std::make_shared<const std::vector<Download>>(std::move(downloads));
  auto start = [self, tree, folder, planned, &links, &before_place](std::size_t i) {
    const Download& d = (*planned)[i];
    auto it = links.find(d.node.id);
    std::optional<ContentLink> link;
    if (it != links.end() && d.node.kind == "file") link = it->second;
    return download_task(self, tree, folder, d, std::move(link), before_place);
  };
  auto executor = co_await asio::this_coro::executor;
  async::BoundedRun<Result<Placed>> running(executor, planned->size(), kDownloadsInFlight, start);
  std::vector<Downloaded> out;
  out.reserve(planned->size());
  // A cancellation is ridden out until every download under way has ended: a file it put in
  // place is answered, so that the pass takes it in rather than finding it later as a file of
  // the user's own.
  std::exception_ptr cancelled;
  for (;;) {
    std::optional<async::Finished<Result<Placed>>> finished;
    try {
      if (cancelled) co_await asio::this_coro::reset_cancellation_state();
      auto next = running.next();
      finished = co_await std::move(next);
    } catch (...) {
      if (!cancelled) cancelled = std::current_exception();
      running.stop();
      continue;
    }
    if (!finished) break;
    Result<Placed> outcome = finished->result
                                 ? std::move(*finished->result)
                                 : Result<Placed>(fail(Error::invalid("Download stopped")));
    out.emplace_back((*planned)[finished->id], std::move(outcome));
  }
  if (cancelled) {
    if (!stopped) std::rethrow_exception(cancelled);
    *stopped = cancelled;
  }
  co_return out;
}

}  // namespace noreth
