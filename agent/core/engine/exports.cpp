// Fetching whole files into private exported copies, and reading byte ranges of files from the
// spool, the content cache or the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/core/engine/engine.hpp"
#include "agent/core/service/drive_api.hpp"
#include "agent/core/store/files.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace fs = std::filesystem;

namespace {

Error version_conflict() {
  return Error::api("version_conflict", 409);
}

Error range_too_long() {
  return Error::invalid("Range exceeds 8 MiB");
}

// The service refused the content link itself (expired or withdrawn).
bool refused(const Error& error) {
  return error.is(Error::Kind::Api) && (error.status() == 401 || error.status() == 403);
}

// Reads a range of a local file on the blocking pool.
asio::awaitable<Result<Bytes>> read_blocking(fs::path path, std::uint64_t offset,
                                             std::uint64_t length, bool past_end_fails) {
  auto read = [path = std::move(path), offset, length, past_end_fails](std::stop_token) {
    return engine::read_file_range(path, offset, length, past_end_fails);
  };
  auto reading = async::BlockingPool::shared().run(std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace

namespace engine {

Result<Bytes> read_file_range(const fs::path& path, std::uint64_t offset, std::uint64_t length,
                              bool past_end_fails) {
  files::Reader in = NORETH_TRY(files::Reader::open(path));
  struct stat st {};
  if (::fstat(in.fd(), &st) != 0) return fail(Error::io(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= size) {
    if (past_end_fails) return fail(Error::invalid("Range outside file"));
    return Bytes{};
  }
  Bytes out(static_cast<std::size_t>(std::min(length, size - offset)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(in.fd(), out.data() + got, out.size() - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(errno));
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace engine

asio::awaitable<Result<FetchResult>> Engine::fetch(std::string id, std::uint64_t content_version) {
  NORETH_CO_TRY(item(id));
  auto hydrating = hydrate(id);
  Result<Hydrated> hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return fail(std::move(hydrated).error());

  const fs::path target = exports_dir() / random_uuid();
  // The write lock, held since the hydration, keeps the source in place (no eviction, no
  // finished upload removing its spooled copy); the store lock is held for the version check
  // only, so that a long copy does not stop every other user of the state database.
  auto copy = [self = shared_from_this(), id, content_version, source = hydrated->path,
               target](std::stop_token) -> Result<Item> {
    Item now = NORETH_TRY(self->db()->item(id));
    if (now.content_version != content_version) return fail(version_conflict());
    NORETH_TRY(files::clone_or_copy(source, target));
    return now;
  };
  auto copying = async::BlockingPool::shared().run(std::move(copy));
  Result<Item> copied = co_await std::move(copying);
  if (!copied) co_return fail(std::move(copied).error());
  if (::chmod(target.c_str(), 0600) != 0) co_return fail(Error::io(errno));
  (void)engine::sweep_exports(exports_dir(), engine::kExportAge);

  NORETH_CO_TRY(db()->evict(budget(), false));
  NORETH_CO_TRY(emit());
  co_return FetchResult{target.string(), std::move(*copied)};
}

asio::awaitable<Result<Bytes>> Engine::read_content(std::string id, std::uint64_t offset,
                                                    std::uint64_t length,
                                                    std::optional<std::uint64_t> content_version) {
  std::optional<std::string> spool;
  Node node;
  {
    auto store = db();
    const Item found = NORETH_CO_TRY(store->item(id));
    if (found.kind != "file") co_return fail(Error::invalid("Cannot read a folder"));
    if (content_version && *content_version != found.content_version)
      co_return fail(version_conflict());
    if (length == 0 || offset >= found.size) co_return Bytes{};
    auto record = NORETH_CO_TRY(store->record(found.id));
    if (!record) co_return fail(Error::invalid("Missing node"));
    spool = NORETH_CO_TRY(store->local_spool(found.id));
    node = std::move(record->remote);
  }
  if (spool) {
    if (length > engine::kMaxRange) co_return fail(range_too_long());
    auto reading = read_blocking(fs::path(*spool), offset, length, false);
    co_return co_await std::move(reading);
  }
  if (!node.head_revision_id) co_return fail(Error::invalid("File has no revision"));
  auto ranging = read_range(node.id, *node.head_revision_id, offset, length);
  co_return co_await std::move(ranging);
}

asio::awaitable<Result<Bytes>> Engine::read_range(std::string node_id, std::string revision_id,
                                                  std::uint64_t offset, std::uint64_t length) {
  if (length > engine::kMaxRange) co_return fail(range_too_long());
  if (length == 0) co_return Bytes{};
  {
    // No eviction removes the cached file while it is read.
    auto locking = write_lock.lock();
    auto write = co_await std::move(locking);
    std::optional<fs::path> cached;
    {
      auto store = db();
      NORETH_CO_TRY(store->item(node_id));
      cached = NORETH_CO_TRY(store->cache_path(node_id, revision_id));
    }
    if (cached) {
      auto reading = read_blocking(std::move(*cached), offset, length, true);
      co_return co_await std::move(reading);
    }
  }

  Node node;
  {
    auto store = db();
    NORETH_CO_TRY(store->item(node_id));
    auto record = NORETH_CO_TRY(store->record(node_id));
    if (!record) co_return fail(Error::invalid("Missing node"));
    node = std::move(record->remote);
  }
  Result<Bytes> bytes = fail(Error::invalid("File has no revision"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto linking = content_link(node);
    Result<ContentLink> link = co_await std::move(linking);
    if (!link) co_return fail(std::move(link).error());
    auto asking = api_->range(*link, offset, length);
    bytes = co_await std::move(asking);
    // A refused link is replaced once; the second answer is final.
    if (bytes || !refused(bytes.error())) break;
    forget_link(link->node_id, link->revision_id);
  }
  co_return bytes;
}

}  // namespace noreth
