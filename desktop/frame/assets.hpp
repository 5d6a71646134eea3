#pragma once
// The asset provider interface through which the framework serves the application's own pages,
// and the embedded asset set: files compiled into the program, each stored Brotli-compressed
// and found by its exact URL path ("/index.html").
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;

  // Called once before the first page is served.
  virtual void setup() {}
  // The content stored under exactly this path, or nothing.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // Visits every path with its content.
  virtual void iter(
      const std::function<void(std::string_view path, std::span<const std::uint8_t> content)>&
          visit) const = 0;
  // The content-security hashes of a page, as policy source expressions.
  virtual std::vector<std::string> csp_hashes(std::string_view page) const = 0;
};

// One file of an embedded set: its URL path and where its compressed bytes lie in the blob.
struct EmbeddedEntry {
  std::string_view path;
  std::size_t offset;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

// A view of a set generated at build time (see embed_assets.cmake); copies share the constant
// data. Entries are sorted by the bytes of their paths. The set carries no content-security
// hashes.
class EmbeddedAssets final : public AssetProvider {
 public:
  EmbeddedAssets() = default;
  EmbeddedAssets(std::span<const EmbeddedEntry> entries, const unsigned char* blob)
      : entries_(entries), blob_(blob) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  void iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override;
  std::vector<std::string> csp_hashes(std::string_view page) const override;

  std::span<const EmbeddedEntry> entries() const { return entries_; }

 private:
  std::optional<std::vector<std::uint8_t>> decode(const EmbeddedEntry& entry) const;

  std::span<const EmbeddedEntry> entries_;
  const unsigned char* blob_ = nullptr;
};

}  // namespace frame
