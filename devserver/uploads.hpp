#pragma once
// Upload sessions of the local drive service and its transfer host.
//
// A ticket request opens a session whose mode the service picks from the size: "empty" for
// no bytes, "put" (one body, or a file of a bundle) up to `put_max`, else "chunked" with
// parts of `chunk_size`. The transfer host takes the bytes: a whole body, numbered parts and
// their join, or bundles of small files, each file named by its session's token. Whatever
// it receives is checked against the session (its size, each part's length, the join's ETags)
// before it is kept, and answered with a receipt computed from the bytes received (size and
// SHA-256). A commit names the session by id and must agree with what it holds.
//
// Transfer addresses: the endpoint of a session is "{origin}{transfer_base}/u/{id}", its parts
// "{endpoint}/{n}", the join "{endpoint}/complete", bundles "{origin}{transfer_base}/b".
//
// Failures are Api errors with the code and status the routes answer with: "not_found" 404,
// "upload_gone" 410 (a session the service expired), "auth_needed" 401 (a wrong token),
// "invalid_request" 400, "size_mismatch" 400, "invalid_part" 400, "parts_mismatch" 400,
// "receipt_mismatch" 400, "digest_mismatch" 400, "bad_bundle" 400, "wrong_mode" 409,
// "already_received" 409, "upload_incomplete" 409.
//
// Not thread-safe: the server keeps it in its State under the state lock.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "base/hash.hpp"
#include "devserver/shared_bytes.hpp"

namespace noreth::devserver {

// The service's answer to a request it cannot read: "invalid_request" (400).
Error invalid_request();

struct UploadSettings {
  std::uint64_t put_max = 16 * 1024 * 1024;    // largest upload sent as one body
  std::uint64_t chunk_size = 8 * 1024 * 1024;  // part size of larger ones
  // The combined requests answer this status (404 or 405) instead of being served; 0 serves
  // them.
  int batch_open_off = 0;    // POST /drive/uploads/batch
  int batch_commit_off = 0;  // POST /drive/uploads/commit
  int folder_tree_off = 0;   // POST /drive/folders/tree
  // Where the transfer host's addresses begin; it serves any base below "/transfer".
  std::string transfer_base = "/transfer";
  // The token of a new session.
  std::function<std::string()> new_token;  // none: a random UUID
  // The next this many commits find their session expired ("upload_gone").
  int expire_at_commit = 0;
};

// Text keys looked up by string_view without making a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

struct StoredPart {
  std::string etag;
  std::string bytes;
};

struct UploadSession {
  std::string id;
  std::string token;           // the transfer host's credential for this session
  std::string mode;            // "empty", "put" or "chunked"
  std::string state = "open";  // "open", "done" (bytes held) or "committed"
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint32_t chunks = 0;
  std::optional<std::string> op_id;
  std::string parent = "root";
  std::string name;
  std::optional<std::string> node_id;  // none: the commit creates a new file
  std::optional<std::string> base_revision_id;
  std::optional<std::string> device_id;
  std::map<std::uint32_t, StoredPart> parts;
  SharedBytes content;  // once done
  std::string sha256;   // of the content, once done
  std::string receipt;  // once done
  bool expired = false;
  std::optional<std::string> committed_node;  // once committed
  // Every byte the transfer host accepted for this session, repeats included.
  std::uint64_t bytes_received = 0;
};

// What the ticket of a session tells, copied out of the session so that the ticket can be
// written after the state lock is let go.
struct TicketFacts {
  struct Part {
    std::uint32_t n = 0;
    std::string etag;
    std::uint64_t size = 0;
  };
  explicit TicketFacts(const UploadSession& session);

  std::string id;
  std::string token;
  std::string mode;
  std::string state;
  std::uint64_t chunk_size = 0;
  std::uint32_t chunks = 0;
  std::vector<Part> parts;  // by number
};

// What the transfer host answers for bytes it took: {"receipt", "size", "sha256"}.
struct Receipt {
  std::string receipt;
  std::uint64_t size = 0;
  std::string sha256;

  nlohmann::json to_json() const;
};

// What a bundle's file came to: its session's id (none for a token of no session) and the
// receipt, or the failure.
struct BundleItem {
  std::optional<std::string> upload;
  Result<Receipt> received;
};

// One item of a combined answer: `item` with "ok": true and the members of the outcome's
// object, or "ok": false with the failure's "code" and "status".
nlohmann::json answer_item(nlohmann::json item, const Result<nlohmann::json>& outcome);

// A bundle body read apart from any session: each file's token, bytes and SHA-256.
struct BundleFile {
  std::string token;
  SharedBytes bytes;  // a part of the bundle's body
  std::string sha256;
};

// The SHA-256 of each file of a bundle body, worked out piece by piece as the body arrives,
// so that the server hashes bytes just received rather than reading the whole body again
// once it is in. Digests are given only for a body whose header reads and whose contents
// end exactly with its last file; for any other body the reading of the bundle hashes (and
// refuses) it as usual.
class BundleHasher {
 public:
  void feed(std::string_view bytes);
  // One digest per file of the header, in order; null unless every file was complete.
  const std::vector<std::string>* digests() const;

 private:
  void settle();

  std::string head_;  // the length and the header, until both are in
  std::optional<std::uint32_t> header_size_;
  std::optional<std::vector<std::uint64_t>> sizes_;
  std::uint64_t left_ = 0;  // bytes of the current file still to come
  hash::Sha256 sha_;
  std::vector<std::string> digests_;
  bool failed_ = false;
};

class Uploads {
 public:
  // Opens a session for a ticket request {"name", "parent", "size", "nodeId",
  // "baseRevisionId", "deviceId", "op_id", ...}. A repeated op id answers its session while
  // that one is neither expired nor committed.
  Result<UploadSession*> open(const nlohmann::json& request, const UploadSettings& settings);
  // The session: "not_found" for an unknown id, "upload_gone" for an expired one.
  Result<UploadSession*> live(std::string_view id);
  const UploadSession* find(std::string_view id) const;
  // By id, in no order.
  const TextMap<UploadSession>& sessions() const { return sessions_; }
  // The service drops the session (or every one not committed yet): it answers
  // "upload_gone" from now on.
  void expire(std::string_view id);
  void expire_all();

  // The ticket of a session: {"upload": {id, chunkSize, chunks, mode, state}, "endpoint",
  // "token", "parts"}; `base` is the origin and the transfer base.
  static nlohmann::json ticket(const TicketFacts& facts, std::string_view base);
  static nlohmann::json ticket(const UploadSession& session, std::string_view base) {
    return ticket(TicketFacts(session), base);
  }

  // ---- the transfer host; each answers the receipt {"receipt", "size", "sha256"} ----
  // The whole body of a "put" session; `sha256` is the bytes' digest when the caller has it.
  Result<nlohmann::json> put(std::string_view id, std::optional<std::string_view> token,
                             SharedBytes bytes, std::optional<std::string> sha256 = {});
  // Part n of a "chunked" session; answers {"etag", "n", "size"}.
  Result<nlohmann::json> put_part(std::string_view id, std::optional<std::string_view> token,
                                  std::uint32_t n, std::string bytes);
  // Joins the parts listed in {"parts": [{"n", "etag", "size"}]}: every part, each with the
  // ETag the host gave it.
  Result<nlohmann::json> join(std::string_view id, std::optional<std::string_view> token,
                              std::string_view body);
  // A bundle body; answers {"items": [...]}, one item per file: {"upload", "ok": true,
  // "receipt", "size", "sha256"} or {"upload", "ok": false, "code", "status"} ("upload"
  // left out for a token of no session). "bad_bundle" when the body does not parse.
  Result<nlohmann::json> bundle(SharedBytes body);
  // The two halves of `bundle`: reading and hashing the body needs no session, so the server
  // does it outside its state lock; taking the files changes the sessions. The files share
  // the body's buffer.
  // `digests`, from a BundleHasher fed with this body, spares hashing the files again.
  static Result<std::vector<BundleFile>> read_bundle(
      SharedBytes body, const std::vector<std::string>* digests = nullptr);
  std::vector<BundleItem> take_bundle(std::vector<BundleFile> files);
  // The answer to a bundle from what its files came to (written after the state lock is let
  // go).
  static nlohmann::json bundle_answer(const std::vector<BundleItem>& items);

  // The session of a commit after checking what the commit says about it: its bytes are
  // held (a "chunked" session whose join never arrived is joined from the commit's parts),
  // and the receipt, SHA-256 and parts, when given, are those of the bytes held. A committed
  // session is answered as it is, for the caller to repeat its node.
  Result<UploadSession*> committable(std::string_view id, const nlohmann::json& commit);

 private:
  Result<UploadSession*> by_token(std::string_view id, std::optional<std::string_view> token);
  // Takes the whole content of a session (its SHA-256 computed here when not given).
  Result<Receipt> receive(UploadSession& session, SharedBytes bytes,
                          std::optional<std::string> sha256 = {});
  // Joins a "chunked" session from a list of every part with the ETag the host gave it.
  Result<Receipt> join_parts(UploadSession& session, const nlohmann::json& listed);

  // Hashed rather than ordered: a request looks up and adds sessions at a cost that does not
  // grow with the number of sessions the service holds.
  TextMap<UploadSession> sessions_;
  TextMap<std::string> by_op_;     // op id -> session id
  TextMap<std::string> by_token_;  // token -> session id
  std::uint64_t next_ = 0;
};

}  // namespace noreth::devserver
