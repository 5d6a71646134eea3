/*
 * Keeps upload sessions in memory from the ticket request to the checks before a commit. Opening a
 * session fixes its mode, and the bytes then come in as one body, as numbered parts that are
 * joined, or as files of a bundle. All three ways end in the same step, which compares the size,
 * keeps the content and makes the receipt, so a session leaves "open" there and nowhere else in
 * this code. The sessions live in one map by id, and two more maps lead from op ids and tokens to
 * those ids. Bundles can be read and hashed apart from the sessions, even while the body is still
 * arriving.
 */
#include "devserver/uploads.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/hash.hpp"
#include "base/uuid.hpp"

namespace noreth::devserver {

namespace {

using nlohmann::json;

// A text member, none when it is absent or null; `bad` when it is something else.
std::optional<std::string> optional_text(const json& object, std::string_view key, bool& bad) {
  // The flag is only ever raised here, so a caller can read several members with one flag and test
  // it once at the end.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Compares hex digests without regard to case, since a client may send capitals. Texts of
// different length are unequal. The casts are needed because tolower is undefined for negative
// char values.
bool same_digest(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

Receipt receipt_of(const UploadSession& s) {
  return {s.receipt, s.size, s.sha256};
}

// The length part n must have: a full chunk, or what remains for the last one. With size 10 and
// chunks of 4, part 3 starts at 8 and has min(2, 4) = 2 bytes. n must lie in 1..chunks, as 0 would
// wrap around; put_part checks that first.
std::uint64_t part_length(const UploadSession& s, std::uint32_t n) {
  const std::uint64_t offset = std::uint64_t{n - 1} * s.chunk_size;
  return std::min(s.size - offset, s.chunk_size);
}

// Whether a listed part {"n", "etag"} names a part the host holds with that ETag.
bool part_matches(const UploadSession& s, const json& listed) {
  if (!listed.is_object()) return false;
  auto n = listed.find("n");
  auto etag = listed.find("etag");
  // Negative and fractional numbers are not unsigned in the JSON library's sense, so they fail
  // here before the number is read.
  if (n == listed.end() || !n->is_number_unsigned() || etag == listed.end() || !etag->is_string())
    return false;
  auto stored = s.parts.find(n->get<std::uint32_t>());
  return stored != s.parts.end() && stored->second.etag == etag->get<std::string>();
}

}  // namespace

json answer_item(json item, const Result<json>& outcome) {
  if (outcome) {
    // The outcome's members go in first, so that "ok" is set last and cannot be overwritten by one
    // of them.
    if (outcome->is_object()) item.update(*outcome);
    item["ok"] = true;
  } else {
    item["ok"] = false;
    item["code"] = outcome.error().code();
    item["status"] = outcome.error().status();
  }
  return item;
}

Result<UploadSession*> Uploads::open(const json& request, const UploadSettings& settings) {
  if (!request.is_object()) return fail(invalid_request());
  bool bad = false;
  auto name = optional_text(request, "name", bad);
  auto parent = optional_text(request, "parent", bad);
  auto node_id = optional_text(request, "nodeId", bad);
  auto base = optional_text(request, "baseRevisionId", bad);
  auto device = optional_text(request, "deviceId", bad);
  auto op_id = optional_text(request, "op_id", bad);
  auto size = request.find("size");
  // Name and size are the only required members. A size of 0 is valid, a negative one is not.
  if (bad || !name || size == request.end() || !size->is_number_unsigned()) {
    return fail(invalid_request());
  }
  if (op_id) {
    // A repeated op id gets the earlier session as it was opened; the name and size of the repeat
    // are not compared with it. An expired or committed session does not count, and the request
    // goes on to open a new one.
    if (auto known = by_op_.find(*op_id); known != by_op_.end()) {
      UploadSession& s = sessions_.at(known->second);
      if (!s.expired && s.state != "committed") return &s;
    }
  }

  UploadSession s;
  // The counter only goes up, so an id is not given twice by the same object: "u1", "u2" and so
  // on.
  s.id = "u" + std::to_string(++next_);
  s.token = settings.new_token ? settings.new_token() : random_uuid();
  s.size = size->get<std::uint64_t>();
  if (s.size == 0) {
    // Chunk size and chunk count stay 0 in this mode, and the content is filled in by committable.
    s.mode = "empty";
  } else if (s.size <= settings.put_max) {
    s.mode = "put";
    s.chunk_size = s.size;
    s.chunks = 1;
  } else {
    s.mode = "chunked";
    // A configured chunk size of 0 becomes 1, or the division below would be by zero.
    s.chunk_size = std::max<std::uint64_t>(settings.chunk_size, 1);
    // Rounds up so that a short last part is counted: 11 bytes in chunks of 4 give (11 + 3) / 4 =
    // 3, and 12 bytes give 15 / 4 = 3 as well.
    s.chunks = static_cast<std::uint32_t>((s.size + s.chunk_size - 1) / s.chunk_size);
  }
  s.op_id = op_id;
  s.parent = parent.value_or("root");
  s.name = *name;
  s.node_id = node_id;
  s.base_revision_id = base;
  s.device_id = device;
  // Assigning rather than inserting points the op id at the new session when its former one has
  // expired or been committed.
  if (op_id) by_op_.insert_or_assign(*op_id, s.id);
  // Both index entries have to be written before the session is moved into the map, which empties
  // its strings.
  by_token_.insert_or_assign(s.token, s.id);
  auto [it, _] = sessions_.emplace(s.id, std::move(s));
  // An unordered_map keeps its elements in place when it grows, so this pointer still holds after
  // further sessions are opened.
  return &it->second;
}

Result<UploadSession*> Uploads::live(std::string_view id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail(Error::api("not_found", 404));
  if (it->second.expired) return fail(Error::api("upload_gone", 410));
  return &it->second;
}

const UploadSession* Uploads::find(std::string_view id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

void Uploads::expire(std::string_view id) {
  // Unlike expire_all, this marks a committed session too. An unknown id is passed over.
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.expired = true;
}

void Uploads::expire_all() {
  for (auto& [id, s] : sessions_) {
    // Committed sessions stay live, so that a repeated commit can still be answered from them.
    if (s.state != "committed") s.expired = true;
  }
}

TicketFacts::TicketFacts(const UploadSession& s)
    : id(s.id),
      token(s.token),
      mode(s.mode),
      state(s.state),
      chunk_size(s.chunk_size),
      chunks(s.chunks) {
  parts.reserve(s.parts.size());
  // Only the length of each part is copied, not its bytes. The map is ordered by number, so the
  // ticket lists the parts in ascending order.
  for (const auto& [n, part] : s.parts) parts.push_back({n, part.etag, part.bytes.size()});
}

json Uploads::ticket(const TicketFacts& s, std::string_view base) {
  json parts = json::array();
  for (const auto& part : s.parts)
    parts.push_back({{"etag", part.etag}, {"n", part.n}, {"size", part.size}});
  return {{"upload",
           {{"id", s.id},
            {"chunkSize", s.chunk_size},
            {"chunks", s.chunks},
            {"mode", s.mode},
            {"state", s.state}}},
          {"endpoint", std::string(base) + "/u/" + s.id},
          {"token", s.token},
          {"parts", std::move(parts)}};
}

Result<UploadSession*> Uploads::by_token(std::string_view id,
                                         std::optional<std::string_view> token) {
  // An unknown or expired session is reported before the token is looked at, so a wrong token on
  // an expired one gives 410, not 401.
  UploadSession* s = NORETH_TRY(live(id));
  if (!token || *token != s->token) return fail(Error::api("auth_needed", 401));
  return s;
}

json Receipt::to_json() const {
  return {{"receipt", receipt}, {"size", size}, {"sha256", sha256}};
}

// Takes a whole content and turns an open session into a "done" one. The content, digest and
// receipt are set together, so a "done" session has all three.
Result<Receipt> Uploads::receive(UploadSession& s, SharedBytes bytes,
                                 std::optional<std::string> sha256) {
  if (bytes.size() != s.size) return fail(Error::api("size_mismatch", 400));
  // A digest handed in is used without hashing again, so it must be that of these very bytes. The
  // size is tested first, which spares hashing a body of the wrong length.
  std::string sha = sha256 ? std::move(*sha256) : hash::sha256_hex(bytes);
  if (s.state != "open") {
    // The same bytes again get the same receipt; other bytes are refused.
    if (sha != s.sha256) return fail(Error::api("already_received", 409));
    s.bytes_received += bytes.size();
    return receipt_of(s);
  }
  s.bytes_received += bytes.size();
  // Built from the session id and the first 16 hex digits of the digest, so the same bytes in the
  // same session give the same receipt. It has to come before the digest is moved away in the next
  // step.
  s.receipt = "rcpt-" + s.id + "-" + sha.substr(0, 16);
  s.sha256 = std::move(sha);
  s.content = std::move(bytes);
  s.state = "done";
  return receipt_of(s);
}

Result<json> Uploads::put(std::string_view id, std::optional<std::string_view> token,
                          SharedBytes bytes, std::optional<std::string> sha256) {
  UploadSession* s = NORETH_TRY(by_token(id, token));
  if (s->mode != "put") return fail(Error::api("wrong_mode", 409));
  return NORETH_TRY(receive(*s, std::move(bytes), std::move(sha256))).to_json();
}

Result<json> Uploads::put_part(std::string_view id, std::optional<std::string_view> token,
                               std::uint32_t n, std::string bytes) {
  UploadSession* s = NORETH_TRY(by_token(id, token));
  if (s->mode != "chunked") return fail(Error::api("wrong_mode", 409));
  // Once the parts are joined the content is fixed, so no part may be replaced any more.
  if (s->state != "open") return fail(Error::api("already_received", 409));
  if (n == 0 || n > s->chunks) return fail(Error::api("invalid_part", 400));
  if (bytes.size() != part_length(*s, n)) return fail(Error::api("size_mismatch", 400));
  // The ETag is the first 32 hex digits of the part's SHA-256, so it changes when other bytes are
  // sent for the same number.
  std::string etag = hash::sha256_hex(bytes).substr(0, 32);
  s->bytes_received += bytes.size();
  // Read before the bytes are moved into the map, since the answer still needs it.
  const std::uint64_t size = bytes.size();
  // Sending a part again replaces the stored one, and a join must then name the new ETag. Both
  // deliveries count in bytes_received.
  s->parts.insert_or_assign(n, StoredPart{etag, std::move(bytes)});
  return json{{"etag", etag}, {"n", n}, {"size", size}};
}

Result<json> Uploads::join(std::string_view id, std::optional<std::string_view> token,
                           std::string_view body) {
  UploadSession* s = NORETH_TRY(by_token(id, token));
  if (s->mode != "chunked") return fail(Error::api("wrong_mode", 409));
  // With exceptions turned off, unreadable text gives a discarded value, which is not an object
  // and so fails the next test.
  json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("parts") || !request["parts"].is_array())
    return fail(invalid_request());
  return NORETH_TRY(join_parts(*s, request["parts"])).to_json();
}

Result<Receipt> Uploads::join_parts(UploadSession& s, const json& listed) {
  std::set<std::uint32_t> seen;
  for (const json& p : listed) {
    if (!part_matches(s, p)) return fail(Error::api("parts_mismatch", 400));
    seen.insert(p["n"].get<std::uint32_t>());
  }
  // Both comparisons are needed. With 3 chunks, the list 1, 1, 2 has three entries but two
  // distinct numbers, and the list 1, 2 has no repeats but is too short. Passing both means that
  // each part from 1 to chunks is held, which the lookup by number below relies on.
  if (seen.size() != listed.size() || seen.size() != s.chunks)
    return fail(Error::api("parts_mismatch", 400));
  // A repeated join gets the receipt again, but only after its list has been checked like the
  // first one.
  if (s.state != "open") return receipt_of(s);
  std::string content;
  content.reserve(s.size);
  // Joined by part number, whatever the order of the list.
  for (std::uint32_t n = 1; n <= s.chunks; ++n) content += s.parts.at(n).bytes;
  // The parts were counted as they came.
  const std::uint64_t before = s.bytes_received;
  auto answer = receive(s, std::move(content));
  // receive has added the full size once more: a 10-byte session sent in three parts would stand
  // at 20 instead of 10 without this.
  s.bytes_received = before;
  return answer;
}

Result<json> Uploads::bundle(SharedBytes body) {
  auto files = NORETH_TRY(read_bundle(body));
  return bundle_answer(take_bundle(std::move(files)));
}

namespace {

// The header's length, from the body's first 4 bytes (big-endian).
std::uint32_t header_size(std::string_view first4) {
  // Needs at least 4 bytes. The bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast keeps bytes
  // from 0x80 up from being sign-extended into the higher bits.
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(first4[i]);
  return n;
}

// Limits how much header BundleHasher gathers in memory. A longer one only means that it gives no
// digests.
constexpr std::uint32_t kHeaderMax = 1u << 20;

struct BundleEntry {
  std::string token;
  std::uint64_t size;
};

// The entries of a bundle header, held to the limits of the transfer host: 256 files, 1 MiB
// each, 8 MiB in all.
Result<std::vector<BundleEntry>> bundle_entries(std::string_view text) {
  const Error bad = Error::api("bad_bundle", 400);
  json header = json::parse(text, nullptr, false);
  if (!header.is_object() || !header.contains("files") || !header["files"].is_array())
    return fail(bad);
  if (header["files"].size() > 256) return fail(bad);
  std::vector<BundleEntry> entries;
  std::uint64_t total = 0;
  for (const json& f : header["files"]) {
    // The order matters: each member is tested for presence and type before it is read. Because
    // each file is held to 1 MiB here and the count to 256, the total below cannot overflow.
    if (!f.is_object() || !f.contains("size") || !f["size"].is_number_unsigned() ||
        !f.contains("token") || !f["token"].is_string() ||
        f["size"].get<std::uint64_t>() > (1u << 20))
      return fail(bad);
    entries.push_back({f["token"].get<std::string>(), f["size"].get<std::uint64_t>()});
    total += entries.back().size;
  }
  // Exactly 8 MiB still passes.
  if (total > (8u << 20)) return fail(bad);
  return entries;
}

}  // namespace

// Works in two stages: it gathers the length and the header until sizes_ is set, then hashes the
// contents file by file. Pieces may break anywhere, even inside the 4-byte length, since all
// progress is kept in the members. After a failure further bytes are ignored.
void BundleHasher::feed(std::string_view bytes) {
  while (!bytes.empty() && !failed_) {
    if (!sizes_) {
      // The bytes still missing from the current goal, first the length, then length and header
      // together. For a header of 20 bytes that is 4, then 24 - 4 = 20.
      const std::size_t want = (header_size_ ? 4 + std::size_t{*header_size_} : 4) - head_.size();
      const std::size_t take = std::min(want, bytes.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (!header_size_ && head_.size() == 4) {
        header_size_ = header_size(head_);
        // Far more than 256 entries take: left to the reading of the whole body.
        if (*header_size_ > kHeaderMax) {
          failed_ = true;
          return;
        }
      }
      if (header_size_ && head_.size() == 4 + std::size_t{*header_size_}) {
        auto entries = bundle_entries(std::string_view(head_).substr(4));
        if (!entries) {
          failed_ = true;
          return;
        }
        sizes_.emplace();
        for (const auto& e : *entries) sizes_->push_back(e.size);
        head_.clear();
        // The first size has to be set before settle runs. It must run here because a body whose
        // files are all empty ends with its header, and no further bytes would close them.
        if (!sizes_->empty()) left_ = sizes_->front();
        settle();
      }
      continue;
    }
    if (digests_.size() == sizes_->size()) {
      failed_ = true;  // bytes past the last file
      return;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
    sha_.update(bytes.substr(0, take));
    bytes.remove_prefix(take);
    left_ -= take;
    settle();
  }
}

// Ends each file whose bytes are all in (files of no bytes at once).
void BundleHasher::settle() {
  // With sizes 0, 3, 0, 0, 2 the first call ends file 1 and waits for 3 bytes; once they are in,
  // the next call ends files 2, 3 and 4 and waits for 2. The second condition stops the loop after
  // the last file, when left_ stays 0.
  while (left_ == 0 && digests_.size() < sizes_->size()) {
    digests_.push_back(sha_.finish_hex());
    sha_ = hash::Sha256();
    if (digests_.size() < sizes_->size()) left_ = (*sizes_)[digests_.size()];
  }
}

const std::vector<std::string>* BundleHasher::digests() const {
  if (failed_ || !sizes_ || digests_.size() != sizes_->size()) return nullptr;
  return &digests_;
}

Result<std::vector<BundleFile>> Uploads::read_bundle(SharedBytes whole,
                                                     const std::vector<std::string>* digests) {
  const Error bad = Error::api("bad_bundle", 400);
  const std::string_view body = whole.view();
  if (body.size() < 4) return fail(bad);
  const std::uint32_t n = header_size(body);
  // Subtracting from the body size, already known to be at least 4, avoids the overflow that
  // adding 4 to a huge length could bring.
  if (body.size() - 4 < n) return fail(bad);
  const auto entries = NORETH_TRY(bundle_entries(body.substr(4, n)));
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  std::string_view contents = body.substr(4 + n);
  if (total != contents.size()) return fail(bad);
  // Digests that do not match the file count are dropped and the files hashed here. With the right
  // count they are used as given, so they must come from this same body.
  if (digests && digests->size() != entries.size()) digests = nullptr;

  std::vector<BundleFile> files;
  files.reserve(entries.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto size = static_cast<std::size_t>(entries[i].size);
    BundleFile file{entries[i].token, whole.sub(4 + n + offset, size), {}};
    offset += size;
    file.sha256 = digests ? (*digests)[i] : hash::sha256_hex(file.bytes);
    files.push_back(std::move(file));
  }
  return files;
}

// Gives one item per file, in the order of the bundle. A refused file does not stop the ones after
// it.
std::vector<BundleItem> Uploads::take_bundle(std::vector<BundleFile> files) {
  std::vector<BundleItem> items;
  items.reserve(files.size());
  for (BundleFile& f : files) {
    auto known = by_token_.find(f.token);
    if (known == by_token_.end()) {
      items.push_back({std::nullopt, fail(Error::api("auth_needed", 401))});
      continue;
    }
    // Each token in the index leads to a held session, as open fills both maps and sessions are
    // marked expired rather than removed.
    UploadSession& s = sessions_.at(known->second);
    Result<Receipt> received = fail(Error::api("upload_gone", 410));
    if (!s.expired) {
      // The digest from reading the bundle goes along, so the bytes are not hashed a second time.
      received = s.mode == "put" ? receive(s, std::move(f.bytes), std::move(f.sha256))
                                 : Result<Receipt>(fail(Error::api("wrong_mode", 409)));
    }
    items.push_back({known->second, std::move(received)});
  }
  return items;
}

json Uploads::bundle_answer(const std::vector<BundleItem>& taken) {
  json items = json::array();
  for (const BundleItem& taken_item : taken) {
    json item = json::object();
    if (taken_item.upload) item["upload"] = *taken_item.upload;
    const Result<json> received = taken_item.received
                                      ? Result<json>(taken_item.received->to_json())
                                      : Result<json>(fail(taken_item.received.error()));
    items.push_back(answer_item(std::move(item), received));
  }
  return json{{"items", std::move(items)}};
}

Result<UploadSession*> Uploads::committable(std::string_view id, const json& commit) {
  UploadSession* s = NORETH_TRY(live(id));
  // Answered before the commit's own members are looked at, so a repeat is not checked against the
  // bytes. This method does not set "committed" itself.
  if (s->state == "committed") return s;
  if (!commit.is_object()) return fail(invalid_request());
  if (s->state == "open") {
    auto parts = commit.find("parts");
    if (s->mode == "empty") {
      // Receiving no bytes makes the session "done" and sets its digest and receipt, which the
      // checks below compare with.
      NORETH_TRY(receive(*s, SharedBytes()));
    } else if (s->mode == "chunked" && parts != commit.end() && parts->is_array() &&
               !parts->empty()) {
      NORETH_TRY(join_parts(*s, *parts));
    } else {
      return fail(Error::api("upload_incomplete", 409));
    }
  }
  // These checks come after any join above, since an open session has no receipt or digest yet.
  // Null counts as not given.
  if (auto receipt = commit.find("receipt"); receipt != commit.end() && !receipt->is_null()) {
    if (!receipt->is_string() || receipt->get<std::string>() != s->receipt)
      return fail(Error::api("receipt_mismatch", 400));
  }
  if (auto sha = commit.find("sha256"); sha != commit.end() && !sha->is_null()) {
    if (!sha->is_string() || !same_digest(sha->get<std::string>(), s->sha256))
      return fail(Error::api("digest_mismatch", 400));
  }
  if (auto parts = commit.find("parts"); parts != commit.end() && !parts->is_null()) {
    if (!parts->is_array()) return fail(invalid_request());
    // Here the list may be partial: after a join, naming part 1 alone passes. A "put" session
    // holds no parts, so any listed part is a mismatch there.
    for (const json& p : *parts) {
      if (!part_matches(*s, p)) return fail(Error::api("parts_mismatch", 400));
    }
  }
  return s;
}

Error invalid_request() {
  return Error::api("invalid_request", 400);
}

}  // namespace noreth::devserver
