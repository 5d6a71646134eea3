/*
 * Decides whether a local directory may become a synced folder, counts what it holds, and adds it.
 * folder_add works under the engine's folders lock: it checks kind, options, overlap, protected
 * places and label, then scans on the blocking pool and, unless the folder only downloads, asks
 * for the quota. Once all of that has passed, a record is saved, registered and announced.
 * folder_check makes the same quota request to report on a preview the caller already has, and
 * stores nothing.
 */
#include "agent/core/folders/adding.hpp"

#include <algorithm>
#include <limits>

#include "agent/core/folders/folder_store.hpp"
#include "agent/core/folders/glob.hpp"
#include "agent/core/folders/helpers.hpp"
#include "agent/core/folders/registration.hpp"
#include "agent/core/folders/skip.hpp"
#include "agent/core/service/drive_api.hpp"
#include "agent/core/store/native_tree.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/utf8.hpp"

namespace noreth::folders {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The value when it is a non-negative integer.
std::optional<std::uint64_t> amount(const json& usage, const char* key) {
  // nlohmann holds a parsed 5 as unsigned but one built from an int as signed, so both forms are
  // accepted. -1, 2.5 and "5" give nothing.
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Returns a reference into `answer`, or to one static empty object, so that callers can look up
// keys without checking the shape first. The answer must outlive the result.
const json& usage_of(const json& answer) {
  static const json kNone = json::object();
  if (!answer.is_object()) return kNone;
  auto it = answer.find("usage");
  return it != answer.end() && it->is_object() ? *it : kNone;
}

// The test subtracts instead of adding, so it cannot overflow itself. A wrapped sum would come out
// small and let an oversized folder pass the quota.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// used plus reserved (when usable), saturating.
std::uint64_t committed(const json& usage, std::uint64_t used) {
  return add_saturating(used, amount(usage, "reserved").value_or(0));
}

// Compares whole path components, not characters: "/a/bc" does not start with "/a/b", while
// "/a/b/c" and "/a/b" itself do. Nothing is resolved on disk, so both paths must be spelled the
// same way.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto [p, q] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
  return q == prefix.end();
}

}  // namespace

bool overlapping(const fs::path& a, const fs::path& b) {
  return starts_with(a, b) || starts_with(b, a);
}

Result<void> check_overlap(const fs::path& root, const std::vector<std::string>& folder_paths) {
  for (const std::string& path : folder_paths) {
    if (overlapping(root, path)) return fail(mirrored::folder_error("folder_overlap"));
  }
  return {};
}

Result<void> check_protected(const fs::path& root, const fs::path& data_dir) {
  // The overlap counts in both directions: a folder inside the data directory is refused, and so
  // is one that contains it.
  if (overlapping(root, data_dir) || mirrored::in_virtual_drive(root.string())) {
    return fail(mirrored::folder_error("inside_drive"));
  }
  return {};
}

bool downloads_folder(std::string_view path) {
  // Only the last component counts, and only ASCII letters are folded: "/x/Downloads" and
  // "/x/DOWNLOADS" match, "/x/Downloads/new" does not.
  const std::string name = utf8::lossy(fs::path(path).filename().string());
  constexpr std::string_view kDownloads = "downloads";
  return name.size() == kDownloads.size() &&
         std::equal(name.begin(), name.end(), kDownloads.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

Result<std::string> folder_label(const std::optional<std::string>& label, const fs::path& root) {
  // The directory name stands in only for an absent label; a label given as empty text is kept and
  // fails the length check.
  std::string text = label ? *label : utf8::lossy(root.filename().string());
  // Counted in code points, so 100 two-byte letters are accepted although they take 200 bytes.
  const std::size_t chars = utf8::code_points(text).size();
  if (chars < 1 || chars > kMaxLabelChars) {
    return fail(Error::invalid("Folder label must be 1 to 100 characters"));
  }
  return text;
}

Result<Preview> preview(const LocalTree& tree, const FolderOptions& options) {
  const PatternSet rules = NORETH_TRY(options.rules());
  Preview out;
  for (const LocalEntry& entry : NORETH_TRY(tree.scan())) {
    const bool file = entry.kind == "file";
    auto reason = mirrored::skip_reason(options, rules, entry.path, entry.size, entry.kind);
    if (!reason) {
      if (file) {
        out.files += 1;
        out.bytes += entry.size;
      }
      continue;
    }
    // The prefix "skipped_" is 8 characters long, so "skipped_x" is counted under "x"; a reason
    // without it is its own key.
    std::string code = reason->starts_with("skipped_") ? reason->substr(8) : *reason;
    SkippedCount& count = out.skipped[std::move(code)];
    // A skipped entry that is not a file adds nothing to the counts, but it still creates the
    // group and can be a sample.
    if (file) {
      count.files += 1;
      count.bytes += entry.size;
    }
    if (count.samples.size() < SkippedCount::kSamples) count.samples.push_back(entry.path);
  }
  return out;
}

Result<Preview> preview_path(const fs::path& path, const FolderOptions& options) {
  // Options are checked before the directory is opened, so bad options are reported even for a
  // path that cannot be opened.
  NORETH_TRY(options.validate());
  const NativeTree tree = NORETH_TRY(NativeTree::open(path));
  return preview(tree, options);
}

asio::awaitable<Result<json>> check_folder_quota(Engine& engine) {
  auto request = engine.api()->json(Method::Get, "/drive/space", std::nullopt);
  co_return co_await std::move(request);
}

Result<void> quota_allows(const json& answer, std::uint64_t bytes) {
  const json& usage = usage_of(answer);
  auto used = amount(usage, "used");
  auto limit = amount(usage, "limit");
  // An answer without a usable amount or limit does not block the folder; check_result, which has
  // to report numbers, fails in that case.
  if (!used || !limit) return {};
  // With 70 used, 20 reserved and a limit of 100, 10 bytes are allowed and 11 are refused.
  if (add_saturating(committed(usage, *used), bytes) > *limit) {
    return fail(mirrored::folder_error("quota_exceeded"));
  }
  return {};
}

Result<json> check_result(const json& answer, const Preview& preview, Direction direction) {
  const json& usage = usage_of(answer);
  auto limit = amount(usage, "limit");
  if (!limit) return fail(Error::invalid("Drive quota limit"));
  auto used = amount(usage, "used");
  if (!used) return fail(Error::invalid("Drive quota used"));
  const std::uint64_t taken = committed(usage, *used);
  // These are unsigned, so usage above the limit must become 0 here; a plain subtraction would
  // wrap to a huge free space.
  const std::uint64_t free = taken < *limit ? *limit - taken : 0;
  return json{{"bytes", preview.bytes},
              {"files", preview.files},
              {"fits", direction == Direction::Download || free >= preview.bytes},
              {"free", free},
              {"skipped", to_value(preview.skipped)}};
}

// The preview is taken by value because it is read after the suspension, when a caller's temporary
// could be gone.
asio::awaitable<Result<json>> folder_check(Engine& engine, Preview preview, Direction direction) {
  auto asking = check_folder_quota(engine);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  co_return check_result(*answer, preview, direction);
}

asio::awaitable<Result<Folder>> folder_add(Engine& engine, FolderAdd request,
                                           std::vector<std::string> other_folders) {
  // `held` lives until the coroutine ends, across every suspension, so two adds cannot both pass
  // the overlap check before either is saved.
  auto locking = engine.folders_lock.lock();
  auto held = co_await std::move(locking);
  if (request.kind != mirrored::synced_kind()) {
    co_return fail(mirrored::folder_error("moved_not_supported"));
  }
  NORETH_CO_TRY(request.options.validate());
  auto opened = NativeTree::open(request.path);
  if (!opened) co_return fail(std::move(opened).error());
  // Shared with the scan job below, which holds the tree for as long as it runs on the pool.
  auto tree = std::make_shared<const NativeTree>(std::move(*opened));
  const fs::path& root = tree->root();

  const std::vector<FolderRecord> records = NORETH_CO_TRY(folder_records(engine));
  // Stored folders join the paths the caller passed, so one check covers both.
  for (const FolderRecord& record : records) other_folders.push_back(record.folder.path);
  NORETH_CO_TRY(check_overlap(root, other_folders));
  NORETH_CO_TRY(check_protected(root, engine.config().base_dir));
  std::string label = NORETH_CO_TRY(folder_label(request.label, root));

  // The options are copied into the job because the request's own are still needed for the
  // direction and the record.
  auto job = [tree, options = request.options](std::stop_token) { return preview(*tree, options); };
  auto previewing = async::BlockingPool::shared().run(std::move(job));
  auto previewed = co_await std::move(previewing);
  const Preview counts = NORETH_CO_TRY(std::move(previewed));

  if (request.options.direction != Direction::Download) {
    auto asking = check_folder_quota(engine);
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(std::move(answer).error());
    NORETH_CO_TRY(quota_allows(*answer, counts.bytes));
  }

  FolderRecord record;
  Folder& folder = record.folder;
  folder.id = mirrored::new_op();
  folder.space = engine.config().space;
  folder.kind = mirrored::synced_kind();
  folder.path = root.string();
  // Copied here, before request.node_id is moved into the record further down; an absent id
  // becomes empty text.
  folder.drive_node = request.node_id.value_or("");
  folder.label = std::move(label);
  folder.options = std::move(request.options);
  folder.state = "scanning";
  folder.files = counts.files;
  folder.bytes = counts.bytes;
  // A failure here returns before the first save, so no record is left behind.
  record.root_identity = NORETH_CO_TRY(local_tree::file_identity(root));
  record.parent_id = std::move(request.parent_id);
  record.node_id = std::move(request.node_id);
  // Saved before registering, so that a failed registration leaves a stored folder for a later
  // pass.
  NORETH_CO_TRY(save_folder(engine, record));

  auto registering = register_folder(engine, record);
  auto registered = co_await std::move(registering);
  if (registered) NORETH_CO_TRY(save_folder(engine, record));
  // Announced and handed to the loop even when the registration failed: the folder is stored
  // and a pass registers it, so it must neither stay unseen nor wait for the next tick.
  auto hidden = engine.refresh_provider_hidden();
  emit_folder(engine, folder);
  engine.folder_wake.notify();
  if (!registered) co_return fail(std::move(registered).error());
  // The result of the refresh was held back until the folder was announced. It is reported only if
  // the registration succeeded, whose own error comes first.
  NORETH_CO_TRY(std::move(hidden));
  co_return folder;
}

}  // namespace noreth::folders
