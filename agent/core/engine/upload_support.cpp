/*
 * Builds, reads and interprets the bytes that uploads exchange with the service. A bundle body is
 * made whole in memory by bundle_body, on top of bundle_head, or streamed by BundleSource, which
 * takes a finished head and keeps its position from one read to the next. Reading a file blocks,
 * so read_spool puts append_file on the blocking pool for coroutines. On the answer side,
 * bundle_item finds one upload's entry and is_true tests a flag in it, while after_refusal chooses
 * between one request per operation and one failure shared by them all.
 */
#include "agent/core/engine/upload_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/transfer_errors.hpp"
#include "agent/core/records/json_value.hpp"
#include "agent/core/store/files.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/utf8.hpp"

namespace noreth::engine::upload {

nlohmann::json parent_value(const std::string& parent) {
  return parent == "root" ? nlohmann::json(nullptr) : nlohmann::json(parent);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

namespace {

// Reads into `room` until it is full or the file ends; the number of bytes read.
Result<std::size_t> fill(files::Reader& reader, std::span<std::uint8_t> room) {
  std::size_t filled = 0;
  // One read may give fewer bytes than asked for, so reading repeats until the room is full; zero
  // bytes means the end of the file.
  while (filled < room.size()) {
    auto n = NORETH_TRY(reader.read(std::as_writable_bytes(room.subspan(filled))));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

}  // namespace

Result<std::size_t> append_file(const std::string& path, Bytes& out) {
  auto reader = NORETH_TRY(files::Reader::open(path));
  struct stat st {};
  // The file's size, when it can be told, is read straight into place; reading goes on past
  // it in case the file is longer.
  const std::size_t expected =
      ::fstat(reader.fd(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // What `out` already holds stays in front; `start` is the length every failure below cuts back
  // to.
  const std::size_t start = out.size();
  // A buffer that several files are read into grows at least twofold, so that reading many
  // files into one costs each byte a bounded number of copies.
  if (out.capacity() < start + expected)
    out.reserve(std::max(start + expected, 2 * out.capacity()));
  out.resize(start + expected);
  auto read = fill(reader, std::span(out).subspan(start));
  if (!read) {
    out.resize(start);
    return fail(std::move(read).error());
  }
  const std::size_t filled = start + *read;  // less than expected when it was shorter
  out.resize(filled);
  // With an unknown or zero size, `expected` is 0 and this holds at once, so the loop below reads
  // the whole file. A file that came up short has already shown its end and skips the loop.
  if (filled == start + expected) {
    // Whatever follows the expected end, in blocks (mostly nothing: one read sees the end).
    std::array<std::byte, 16384> block;
    for (;;) {
      auto n = reader.read(block);
      if (!n) {
        out.resize(start);
        return fail(std::move(n).error());
      }
      if (*n == 0) break;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
      out.insert(out.end(), bytes, bytes + *n);
    }
  }
  return out.size() - start;
}

Result<std::uint64_t> spool_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::io(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// The total starts from the member head_, not from the parameter, which has been moved from by
// then; this relies on head_ being declared before size_. The files themselves are not touched
// until they are read.
BundleSource::BundleSource(Bytes head, std::vector<SpoolPiece> files)
    : head_(std::move(head)), files_(std::move(files)), size_(head_.size()) {
  for (const SpoolPiece& f : files_) size_ += f.size;
}

// Continues where the last read stopped, passing from the head to the files and from file to file
// within one call. With a 20-byte head and one 5-byte file, reads of 16 bytes return 16, 9 and
// then 0. A failure can come after the position has moved, so the body must then be sent again
// from the start, after rewind.
Result<std::size_t> BundleSource::read(std::span<std::uint8_t> into) {
  const std::size_t from_head = std::min(into.size(), head_.size() - head_given_);
  std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(head_given_), from_head, into.begin());
  head_given_ += from_head;
  std::size_t filled = from_head;
  while (filled < into.size() && file_ < files_.size()) {
    const SpoolPiece& file = files_[file_];
    if (!reader_) reader_ = NORETH_TRY(files::Reader::open(file.path));
    // An empty file gives 0 here: it is opened, nothing is read, and the check below moves on to
    // the next one.
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(into.size() - filled, file.size - file_given_));
    if (want > 0) {
      const std::size_t n =
          NORETH_TRY(reader_->read(std::as_writable_bytes(into.subspan(filled, want))));
      if (n == 0) return fail(Error::invalid("Spool size"));  // shortened since it was told
      filled += n;
      file_given_ += n;
    }
    if (file_given_ == file.size) {
      reader_.reset();
      ++file_;
      file_given_ = 0;
    }
  }
  return filled;
}

Result<void> BundleSource::rewind() {
  head_given_ = 0;
  file_ = 0;
  file_given_ = 0;
  // The reader keeps its own place in the file, so it is dropped and the next read opens the first
  // file anew.
  reader_.reset();
  return {};
}

asio::awaitable<Result<Bytes>> read_spool(std::string path) {
  // The job owns its path and result buffer, so nothing is shared with the coroutine while the
  // pool thread reads.
  auto job = [path = std::move(path)](std::stop_token) -> Result<Bytes> {
    Bytes out;
    NORETH_TRY(append_file(path, out));
    return out;
  };
  auto read = async::BlockingPool::shared().run(std::move(job));
  co_return co_await std::move(read);
}

std::optional<std::string> bundle_base(std::string_view endpoint) {
  auto cut = endpoint.rfind("/u/");
  if (cut == std::string_view::npos) return std::nullopt;
  // For example, "x/u/1/u/2" gives "x/u/1".
  return std::string(endpoint.substr(0, cut));
}

Result<Bytes> bundle_head(const std::vector<BundleFile>& files, std::size_t reserve) {
  std::string header;
  if (std::ranges::all_of(files, [](const BundleFile& f) { return utf8::valid(f.token); })) {
    // Written as it goes: the same text nlohmann's writer makes of valid UTF-8, without a
    // document of the header first.
    jsonio::LentWriter w;
    // "size" goes before "token" because nlohmann's default object sorts its keys, and both
    // branches must produce the same text.
    w->begin_object().key("files").begin_array();
    for (const auto& f : files)
      w->begin_object()
          .key("size")
          .unsigned_integer(f.size)
          .key("token")
          .string(f.token)
          .end_object();
    w->end_array().end_object();
    header = w.text();
  } else {
    // nlohmann's writer refuses such a token: its refusal is the answer.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& f : files) entries.push_back({{"size", f.size}, {"token", f.token}});
    try {
      header = nlohmann::json{{"files", std::move(entries)}}.dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(Error::invalid(e.what()));
    }
  }
  Bytes head;
  // The reserved room lets bundle_body append the contents without moving the head to a new
  // buffer.
  head.reserve(4 + header.size() + reserve);
  const auto n = static_cast<std::uint32_t>(header.size());
  // Highest byte first: a header of 300 bytes (0x012C) gives 0, 0, 1, 44.
  for (int shift : {24, 16, 8, 0}) head.push_back(static_cast<std::uint8_t>(n >> shift));
  head.insert(head.end(), header.begin(), header.end());
  return head;
}

Result<Bytes> bundle_body(const std::vector<BundleFile>& files,
                          std::span<const std::uint8_t> content) {
  Bytes body = NORETH_TRY(bundle_head(files, content.size()));
  body.insert(body.end(), content.begin(), content.end());
  return body;
}

// The result points into `answer`, so it is valid only while that document lives unchanged. Items
// of another shape are passed over and do not end the search.
const nlohmann::json* bundle_item(const nlohmann::json& answer, std::string_view upload_id) {
  if (!answer.is_object()) return nullptr;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return nullptr;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto up = item.find("upload");
    if (up != item.end() && up->is_string() && up->get_ref<const std::string&>() == upload_id)
      return &item;
  }
  return nullptr;
}

// Strict about type: the number 1, the string "true" and a missing key all give false.
bool is_true(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void fail_each(std::vector<std::pair<std::string, Result<void>>>& results,
               const std::vector<Operation>& ops, const Error& error) {
  for (const Operation& op : ops) results.emplace_back(op.op_id, fail(transfer::replicate(error)));
}

// A 404 with the code "upload_gone" is about the upload and not the address, so it must not lead
// to separate requests.
bool combined_missing(const Error& error) {
  return error.is(Error::Kind::Api) && (error.status() == 404 || error.status() == 405) &&
         error.code() != "upload_gone";
}

asio::awaitable<std::vector<std::pair<std::string, Result<void>>>> after_refusal(
    Engine& engine, std::vector<Operation> ops, Error refusal) {
  // The operations are moved away only on this path; the other one still needs their ids.
  if (combined_missing(refusal)) {
    auto each = engine.perform_each(std::move(ops));
    co_return co_await std::move(each);
  }
  std::vector<std::pair<std::string, Result<void>>> results;
  fail_each(results, ops, refusal);
  co_return results;
}

}  // namespace noreth::engine::upload
