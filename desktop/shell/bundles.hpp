#pragma once
// The web bundles: the page is served, for the whole run, either from the built-in web assets or
// from a downloaded bundle (a signed ZIP archive staged in the web folder by the bundle check),
// chosen once at start. A downloaded bundle never replaces the running one: it is staged on disk
// and served from the next start.
//
// The web folder ("web" in the shell's data folder, bundle::dir) holds:
//   current.json   the staged bundle, compact JSON {"version","sha256","signature","file"}
//   <file>         its archive: the version with "/", "\" and "." made "_", then ".zip"
//   .<name>.part   a file being written (left behind only by a failed write)
// A staged bundle is served only when it is newer than the built-in assets, its archive's
// SHA-256 is the recorded one, the signature over "noreth-<app>-web\n<version>\n<sha256>" holds
// for the bundle signing key, and the archive's "desktop-bundle.json" names the same version.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/frame/assets.hpp"
#include "desktop/frame/context.hpp"

typedef struct zip zip_t;

namespace noreth::shell {

// The bundle versions of this run.
struct Bundles {
  std::string embedded;  // the built-in assets' version, "0" when unknown
  std::string active;    // the version served in this run
  mutable std::mutex staged_mutex;
  std::optional<std::string> staged;  // what the next start will serve, when it changes
  // Fixed for the run: where downloaded bundles are kept, and the key that signs them.
  std::filesystem::path web_dir;
  std::string signing_key;
};

// A web bundle archive held in memory; entries are found by their exact stored names. Entries
// are read one at a time; stored and deflated entries are read, with their CRC checked.
class ZipBundle {
 public:
  static std::unique_ptr<ZipBundle> open(std::vector<std::uint8_t> bytes);
  ~ZipBundle();
  ZipBundle(const ZipBundle&) = delete;
  ZipBundle& operator=(const ZipBundle&) = delete;

  std::optional<std::vector<std::uint8_t>> read(std::string_view name) const;
  const std::map<std::string, std::uint64_t, std::less<>>& index() const { return index_; }

 private:
  ZipBundle() = default;
  std::vector<std::uint8_t> bytes_;
  std::map<std::string, std::uint64_t, std::less<>> index_;
  mutable std::mutex mutex_;
  zip_t* archive_ = nullptr;
};

// The provider of the page's files for the whole run: the downloaded bundle when one was
// chosen (no fallback to the built-in assets), else the built-in assets.
class WebAssets final : public frame::AssetProvider {
 public:
  WebAssets(std::unique_ptr<frame::AssetProvider> embedded, std::unique_ptr<ZipBundle> disk)
      : embedded_(std::move(embedded)), disk_(std::move(disk)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  void iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override;
  std::vector<std::string> csp_hashes(std::string_view page) const override;

 private:
  std::unique_ptr<frame::AssetProvider> embedded_;
  std::unique_ptr<ZipBundle> disk_;
};

// A provider without files.
class EmptyAssets final : public frame::AssetProvider {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) const override {
    return std::nullopt;
  }
  void iter(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

namespace bundle {

// The key that signs web bundles: an Ed25519 public key in standard base64.
inline constexpr std::string_view kSigningKey = "azBDGx+bPECCwoyOVCd0VCWOW189orl0E+wuaalZKtE=";

// The staged bundle's record, current.json.
struct Current {
  std::string version;
  std::string sha256;
  std::string signature;
  std::string file;
};
std::optional<Current> read_current(std::string_view text);
std::string current_text(const Current& current);

// The version of a "desktop-bundle.json", or the JSON reader's message.
std::expected<std::string, std::string> read_version_file(std::string_view text);

// The web folder: "web" in the folder named by the descriptor's identifier in the data home
// (XDG_DATA_HOME, else ~/.local/share).
std::filesystem::path dir();
// The archive's file name for a version.
std::string file_name(std::string_view version);

// Whether version a is newer than b: their keys (the text before the second "-") compared as
// bytes.
bool newer(std::string_view a, std::string_view b);
// Whether `signature` (standard base64) is the signing key's Ed25519 signature of the bundle's
// signed text "noreth-<app>-web\n<version>\n<sha256>".
bool verify(std::string_view key, std::string_view app, std::string_view version,
            std::string_view sha256, std::string_view signature);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Writes `name` in `dir` through ".<name>.part" and a rename; the failing step's message.
std::expected<void, std::string> write_atomic(const std::filesystem::path& dir,
                                              std::string_view name,
                                              std::span<const std::uint8_t> bytes);

// The staged bundle in `web_dir` that passes every check, with its version.
std::optional<std::pair<std::string, std::unique_ptr<ZipBundle>>> load_disk(
    const std::filesystem::path& web_dir, std::string_view key, std::string_view builtin_version);

// The provider and the versions for this run. NORETH_BUILTIN_WEB (any value) keeps the built-in
// assets without looking at the web folder.
std::pair<std::unique_ptr<WebAssets>, std::shared_ptr<Bundles>> assets(
    std::unique_ptr<frame::AssetProvider> builtin, std::filesystem::path web_dir,
    std::string signing_key);
// Makes the next start serve the built-in assets (removes current.json); "built-in" when that
// changes anything, none while the built-in assets are served already.
std::optional<std::string> back_to_builtin(Bundles& bundles);
// {"embedded", "active", "staged" (or null)}.
nlohmann::json bundle_info(const Bundles& bundles);

}  // namespace bundle

// Puts the shell's provider in the context in place of the built-in one; the versions.
std::shared_ptr<Bundles> take_assets(frame::Context& context,
                                     std::string signing_key = std::string(bundle::kSigningKey),
                                     std::filesystem::path web_dir = bundle::dir());

}  // namespace noreth::shell
