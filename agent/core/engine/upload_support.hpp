#pragma once
// Pieces the upload paths share: limits, request values, spool reads, the bundle body and
// its address, and the refusal that means a combined request is not offered.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/service/drive_api.hpp"
#include "agent/core/records/error.hpp"
#include "agent/core/records/operation.hpp"
#include "agent/core/store/files.hpp"

namespace noreth {
class Engine;
}

namespace noreth::engine::upload {

inline constexpr std::uint64_t kBundleFileMax = 1'048'576;  // larger "put" files get a PUT
inline constexpr std::uint64_t kPutMax = 16'777'216;        // one body at most
inline constexpr std::uint64_t kPartMax = 67'108'864;       // one part at most
inline constexpr std::string_view kMime = "application/octet-stream";

// JSON null for the drive's root, else the id.
nlohmann::json parent_value(const std::string& parent);
// JSON null when absent.
nlohmann::json text_or_null(const std::optional<std::string>& text);

// The whole spooled file, read on the blocking pool (Io on failure).
asio::awaitable<Result<Bytes>> read_spool(std::string path);
// Appends the whole file to `out` (blocking); the number of bytes appended. On failure `out`
// is as it was.
Result<std::size_t> append_file(const std::string& path, Bytes& out);

// The transfer host's base address: the endpoint before its last "/u/"; none without one.
std::optional<std::string> bundle_base(std::string_view endpoint);

// One file of a bundle: its byte count and its ticket's token.
struct BundleFile {
  std::uint64_t size = 0;
  std::string token;
};

// The bundle body: the header's length as 4 bytes big-endian, the compact header
// {"files":[{"size":..,"token":..},...]}, then the contents in header order. Invalid with
// the JSON writer's text when the header cannot be written.
Result<Bytes> bundle_body(const std::vector<BundleFile>& files,
                          std::span<const std::uint8_t> content);
// The part of the body before the contents; `reserve` more bytes of room are reserved after it.
Result<Bytes> bundle_head(const std::vector<BundleFile>& files, std::size_t reserve = 0);

// The spooled file's length (blocking; Io on failure).
Result<std::uint64_t> spool_size(const std::string& path);

// One spooled file of a bundle body: its path and the length it must have.
struct SpoolPiece {
  std::string path;
  std::uint64_t size = 0;
};

// A bundle body read from its spool files as it is sent: the head, then the first `size`
// bytes of each file in turn, the file opened when its first byte is wanted and closed after
// its last. A file that cannot be opened or read fails the read with Io; one that ends before
// its size, with Invalid "Spool size". (Whatever else changed in a file since its size was
// told shows in the service's digest of it.)
class BundleSource final : public BodySource {
 public:
  BundleSource(Bytes head, std::vector<SpoolPiece> files);

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(std::span<std::uint8_t> into) override;
  Result<void> rewind() override;

 private:
  Bytes head_;
  std::vector<SpoolPiece> files_;
  std::uint64_t size_ = 0;
  std::size_t head_given_ = 0;
  std::size_t file_ = 0;          // the file being read
  std::uint64_t file_given_ = 0;  // bytes of it given
  std::optional<files::Reader> reader_;
};

// The first item of a bundle answer's "items" whose "upload" is the id; null when none.
const nlohmann::json* bundle_item(const nlohmann::json& answer, std::string_view upload_id);

// Whether the object's member is the JSON value true.
bool is_true(const nlohmann::json& object, std::string_view key);

// Gives every operation a copy of the same failure.
void fail_each(std::vector<std::pair<std::string, Result<void>>>& results,
               const std::vector<Operation>& ops, const Error& error);

// The service has no combined request here: Api 404 or 405 with a code other than
// "upload_gone".
bool combined_missing(const Error& error);

// The outcomes after the service refused a combined request for `ops`: one request per
// operation when it has no such request, else a copy of the refusal for each.
asio::awaitable<std::vector<std::pair<std::string, Result<void>>>> after_refusal(
    Engine& engine, std::vector<Operation> ops, Error refusal);

}  // namespace noreth::engine::upload
