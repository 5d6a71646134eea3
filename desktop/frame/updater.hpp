#pragma once
// The updater add-on: asks a release endpoint whether a release differs from the running
// version, downloads it, verifies its minisign signature and installs it in place of the running
// program. The running process keeps running the old code; the new one runs from the next start.
//
// The release check: GET the endpoint with "{{target}}", "{{arch}}", "{{current_version}}" and
// "{{bundle_type}}" filled in (also in their percent-encoded form), Accept: application/json.
// 204 is no update; a 2xx answer is the release manifest:
//   {"version" (or "name"): semantic version, leading "v" ignored, "notes"?, "pub_date"?: RFC
//    3339, "platforms"?: {"<target>-<arch>[-<kind>]": {"url", "signature"}}, or "url" and
//    "signature" without "platforms"}
// The signature is the base64 text of a minisign signature file over the whole package; when
// its trusted comment has a tab-separated field "version:<v>", <v> (leading "v" ignored) must be
// the release's version. The key identifier, the signature and the trusted comment's own
// signature are all checked before the comment is read.
//
// Installing: only a program that runs from an AppImage can replace itself. It does so when
// APPIMAGE and APPDIR are both set, the running program lies under APPDIR and APPIMAGE names a
// regular file. The package is the new AppImage, or a gzip'd tar archive that holds exactly one
// file named *.AppImage (read in memory, never extracted by its member path). The new file is
// written beside the old one with the old file's mode, flushed and renamed over it, so the old
// file stays whole when anything fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/frame/error.hpp"
#include "desktop/frame/minisign.hpp"
#include "desktop/frame/semver.hpp"

namespace frame::updater {

enum class PackageKind { AppImage, Unknown };
// "appimage" or "unknown", as the release check's "{{bundle_type}}".
std::string_view kind_name(PackageKind kind);

struct Installation {
  PackageKind kind = PackageKind::Unknown;
  std::filesystem::path appimage;  // the file to replace, for an AppImage
};
// How the program was installed, from the values of APPIMAGE and APPDIR (null: unset) and the
// running program's path.
Installation detect(const char* appimage, const char* appdir, const std::filesystem::path& program);
// The same for this process.
Installation detect_running();

struct Config {
  std::vector<std::string> endpoints;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{0};  // per request, body included; zero: none
  // Whether a release counts as an update of the running version; by default a newer one.
  std::function<bool(const SemVer& running, const SemVer& release)> is_update;
  MinisignPublicKey pubkey;
  SemVer running;
  Installation installation;
  std::string target = "linux";
  std::string arch = "x86_64";
  // Endpoints over plain http (in-process tests only: nothing in the settings turns it on).
  bool insecure_transport = false;
};

struct Release {
  SemVer version;
  std::string url;
  std::string signature;
  nlohmann::json raw;  // the manifest as received
};

class Updater {
 public:
  // Refuses an endpoint that is not an https URL ("The configured updater endpoint must use a
  // secure protocol like `https`.") and header names or values that cannot be sent.
  static Result<Updater> build(Config config);

  // The release when it is an update, none when there is none.
  Result<std::optional<Release>> check(std::stop_token stop = {}) const;
  Result<std::vector<std::uint8_t>> download(const Release& release,
                                             std::stop_token stop = {}) const;
  Result<void> verify(const Release& release, std::span<const std::uint8_t> package) const;
  Result<void> install(std::span<const std::uint8_t> package) const;
  // Download, verify and install.
  Result<void> download_and_install(const Release& release, std::stop_token stop = {}) const;

  // The endpoint with its placeholders filled in.
  std::string fill(std::string_view endpoint) const;
  const Config& config() const { return config_; }

 private:
  explicit Updater(Config config) : config_(std::move(config)) {}
  Config config_;
};

// The one *.AppImage member of a gzip'd tar archive.
Result<std::vector<std::uint8_t>> appimage_from_tar_gz(std::span<const std::uint8_t> archive);
// Replaces the file with the bytes, keeping its mode: a sibling temporary file, flushed, renamed
// over it.
Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace frame::updater
