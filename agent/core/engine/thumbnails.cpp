// Thumbnails of file revisions: one download per thumbnail at a time, a few at once across the
// engine, each within a time limit; the service's refusals are believed for a while.
#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/service/drive_api.hpp"
#include "agent/core/store/files.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// In bytes (4 MiB); the limit handed to fetch_small.
constexpr std::size_t kMaxThumbnail = 4'194'304;

// The one answer for every way a thumbnail can be lacking. `thumbnail` tests for this code when it
// decides what to remember, so the two must match.
Error no_thumbnail() {
  return Error::api("no_thumbnail", 404);
}

// Writes the bytes through a temporary sibling into `target`, then removes every other
// thumbnail of the node (names that begin with its key). Blocking.
Result<void> store_thumbnail(const fs::path& target, const std::string& node_key,
                             const Bytes& bytes) {
  // The temporary file sits in the target's own directory so that the rename stays within one file
  // system and readers find either the whole file or none; the random name keeps writers apart.
  const fs::path dir = target.parent_path();
  const fs::path temp = dir / ("." + random_uuid() + ".part");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::io(errno));
  // A write may take fewer bytes than asked: after 4096 of 10000, the next one starts at offset
  // 4096 with 5904 left. An interrupted call is repeated from the same offset.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::io(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write that failed late, so it is checked before the file gets its final
  // name.
  if (::close(fd) != 0) return fail(Error::io(errno));
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return fail(Error::io(ec.value()));

  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::io(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8::lossy(it->path().filename().native());
    if (name.starts_with(node_key) && it->path() != target) {
      // A file that can't be removed does not fail the call: the new thumbnail is in place, and
      // the next one stored for the node tries again.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return {};
}

}  // namespace

namespace engine {

// `permits_` reads the member because the parameter is already moved from; `limits_` must
// therefore be declared before it.
Thumbnails::Thumbnails(ThumbnailLimits limits)
    : limits_(std::move(limits)), permits_(limits_.downloads) {}

// The map holds the mutexes weakly: callers keep one alive by holding the pointer while they wait
// or work, and entries nobody holds are swept out on the next call.
std::shared_ptr<async::AsyncMutex> Thumbnails::lock_for(const std::string& key) {
  std::lock_guard lock(locks_mu_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = locks_.find(key); it != locks_.end()) {
    // The last holder may let go after the sweep, without `locks_mu_`; a new mutex is made then.
    if (auto live = it->second.lock()) return live;
  }
  auto made = std::make_shared<async::AsyncMutex>();
  locks_[key] = made;
  return made;
}

bool Thumbnails::refused(const std::string& key) {
  std::lock_guard lock(refusals_mu_);
  const auto now = limits_.clock();
  // Ages are cut to whole seconds: with a limit of 60 s, a refusal 59.9 s old counts as 59 and
  // still holds.
  std::erase_if(refusals_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >=
           limits_.remembered;
  });
  return refusals_.contains(key);
}

void Thumbnails::note_refusal(const std::string& key) {
  std::lock_guard lock(refusals_mu_);
  // A full list is emptied rather than trimmed: with room for 100, noting one more leaves just
  // that one. The price is that forgotten refusals are asked of the service again.
  if (refusals_.size() >= limits_.most_remembered) refusals_.clear();
  refusals_.insert_or_assign(key, limits_.clock());
}

std::size_t Thumbnails::refusals() const {
  std::lock_guard lock(refusals_mu_);
  return refusals_.size();
}

}  // namespace engine

// Locks, permits and remembered refusals start afresh. Call it while no request is under way,
// since `thumbnail` keeps a reference to the replaced object across its waits.
void Engine::set_thumbnail_limits(engine::ThumbnailLimits limits) {
  thumbnails_ = std::make_unique<engine::Thumbnails>(std::move(limits));
}

// Answers the path of the stored file and downloads it when needed, trying the store, the disk and
// the remembered refusals before it spends a permit and a request.
asio::awaitable<Result<fs::path>> Engine::thumbnail(std::string id) {
  std::string node_id;
  std::string revision;
  {
    // The ids are copied out so that the store handle is gone before the first wait.
    auto store = db();
    const Item found = NORETH_CO_TRY(store->item(id));
    if (found.kind != "file") co_return fail(no_thumbnail());
    auto record = NORETH_CO_TRY(store->record(id));
    if (!record || !record->remote.head_revision_id) co_return fail(no_thumbnail());
    node_id = record->remote.id;
    revision = *record->remote.head_revision_id;
  }
  const std::string node_key = files::key({node_id});
  const fs::path path = thumbs_dir() / (node_key + "-" + files::key({revision}) + ".webp");
  // Both ids count, so a refusal of one revision says nothing about the next.
  const std::string key = files::key({node_id, revision});
  engine::Thumbnails& thumbs = *thumbnails_;

  // Requests for one thumbnail queue here; the later ones find the finished file.
  const std::shared_ptr<async::AsyncMutex> one = thumbs.lock_for(key);
  auto locking = one->lock();
  auto held = co_await std::move(locking);
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) co_return path;
  // Asked under the lock too, so requests that queued behind a refused download don't repeat it.
  if (thumbs.refused(key)) co_return fail(no_thumbnail());

  // Taken after the thumbnail's own lock, so duplicates waiting there use up no permits. The time
  // limit starts later still and doesn't count the wait for a permit.
  auto acquiring = thumbs.permits().acquire();
  auto permit = co_await std::move(acquiring);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, thumbs.limits().download);
  auto downloading = download_thumbnail(node_id, revision, node_key, path);
  auto expiring = limit.async_wait(asio::use_awaitable);
  // The first to finish cancels the other: index 0 is the download, even one that answered a
  // failure, and index 1 the timer.
  auto racing = std::move(downloading) || std::move(expiring);
  auto outcome = co_await std::move(racing);
  permit.release();
  if (outcome.index() == 1) co_return fail(Error::api("timeout", 0));
  Result<void> done = std::get<0>(std::move(outcome));
  if (!done) {
    // Other failures, timeouts among them, may pass, so the next request tries again.
    if (done.error().is_api("no_thumbnail")) thumbs.note_refusal(key);
    co_return fail(std::move(done).error());
  }
  co_return path;
}

asio::awaitable<Result<void>> Engine::download_thumbnail(std::string node_id,
                                                         std::string revision_id,
                                                         std::string node_key, fs::path target) {
  auto asking = api_->json(Method::Get, "/drive/nodes/" + engine::segment(node_id), std::nullopt);
  Result<nlohmann::json> answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  const nlohmann::json* node = &*answer;
  if (answer->is_object()) {
    // The node may come wrapped in "node" or bare. `node` points into `answer`, which has to stay
    // unchanged while `text` is in use.
    if (auto it = answer->find("node"); it != answer->end()) node = &*it;
  }
  auto text = [node](const char* key) -> std::optional<std::string> {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing revision differs from any string and fails here as well. This keeps the thumbnail of
  // a newer revision from being stored under the older one's name.
  if (text("headRevisionId") != revision_id) co_return fail(Error::api("version_conflict", 409));
  const std::optional<std::string> thumb = text("thumb");
  if (!thumb) co_return fail(no_thumbnail());

  // The address goes to the service client's transfer checks: https only (http on loopback),
  // no redirect followed, no bearer token sent.
  auto fetching = api_->fetch_small(*thumb, kMaxThumbnail);
  Result<Bytes> bytes = co_await std::move(fetching);
  if (!bytes) co_return fail(std::move(bytes).error());
  // An empty file on disk would be served as a finished thumbnail from then on.
  if (bytes->empty()) co_return fail(no_thumbnail());
  // The closure owns its data, as it runs on another thread; it ignores the stop token, so a write
  // that has begun runs to its end.
  auto write = [target = std::move(target), node_key = std::move(node_key),
                bytes = std::move(*bytes)](std::stop_token) {
    return store_thumbnail(target, node_key, bytes);
  };
  auto writing = async::BlockingPool::shared().run(std::move(write));
  co_return co_await std::move(writing);
}

}  // namespace noreth
