/*
 * Finds an embedded file by binary search over the entries' paths and unpacks its bytes from the
 * blob on every request, caching nothing. Lookup and iteration both go through decode().
 */
#include "desktop/frame/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace frame {

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::decode(const EmbeddedEntry& entry) const {
  std::vector<std::uint8_t> out(entry.size);
  std::size_t decoded = out.size();
  // `decoded` goes in as the buffer's capacity and comes back as the bytes written, so output
  // shorter or longer than the recorded size yields nothing.
  if (BrotliDecoderDecompress(entry.compressed_size, blob_ + entry.offset, &decoded, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.size) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), path,
                       [](const EmbeddedEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return decode(*it);
}

void EmbeddedAssets::iter(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
  for (const EmbeddedEntry& entry : entries_) {
    // An entry that fails to decode is skipped without notice.
    if (auto content = decode(entry)) visit(entry.path, *content);
  }
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view) const {
  return {};
}

}  // namespace frame
