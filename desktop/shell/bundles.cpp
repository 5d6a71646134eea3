/*
 * Decides once, at start, whether the page is served from the built-in assets or from a downloaded
 * archive, and provides the steps for recording, checking and writing such archives. take_assets()
 * passes the context's provider to assets(), which reads the built-in version first and then lets
 * load_disk() look for a newer archive; any failure there leaves the built-in assets in use. The
 * chosen archive is served from memory by ZipBundle through WebAssets, so later changes in the web
 * folder don't reach the running page. The Bundles record is shared with the caller, and its
 * staged field is guarded by staged_mutex because it changes during the run.
 */
#include "desktop/shell/bundles.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/hash.hpp"
#include "desktop/frame/minisign.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/json_text.hpp"

namespace noreth::shell {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  // Blank text has to end here, since substr() throws when its start is npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Standard base64 with its "=" fill characters, of exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size) {
  text = trim(text);
  // Refuses text without its fill characters: 32 bytes take 44 characters with one "=", and 64
  // bytes take 88 with two.
  if (text.size() % 4 != 0) return std::nullopt;
  auto bytes = base64::decode(text);
  // verify() builds spans of fixed size over the result, so any other length must be refused here.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// An empty file gives an empty string; none means that the file couldn't be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace

// ---- the archive ----

std::unique_ptr<ZipBundle> ZipBundle::open(std::vector<std::uint8_t> bytes) {
  // Without its end record (22 bytes at least) it is no archive; libzip would take empty bytes
  // for an empty archive.
  if (bytes.size() < 22) return nullptr;
  // The constructor is private, so std::make_unique can't be used. From here on an early return
  // also runs the destructor, which closes archive_ if it was opened.
  auto bundle = std::unique_ptr<ZipBundle>(new ZipBundle());
  bundle->bytes_ = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip neither to copy nor to free the buffer. The bytes must therefore already be
  // in their final place in bytes_, and must stay unchanged while the archive is open.
  zip_source_t* source =
      zip_source_buffer_create(bundle->bytes_.data(), bundle->bytes_.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return nullptr;
  }
  bundle->archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (bundle->archive_ == nullptr) {
    // libzip takes over the source only when opening succeeds; after a failure it still has to be
    // freed here.
    zip_source_free(source);
    return nullptr;
  }
  const zip_int64_t count = zip_get_num_entries(bundle->archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(bundle->archive_, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return nullptr;
    // When a name occurs twice, the later entry wins.
    bundle->index_.insert_or_assign(std::string(name), static_cast<std::uint64_t>(i));
  }
  return bundle;
}

ZipBundle::~ZipBundle() {
  // Discarding closes the archive without trying to write anything back. It runs before the
  // members are destroyed, so bytes_ still exists while libzip lets go of it.
  if (archive_ != nullptr) zip_discard(archive_);
}

std::optional<std::vector<std::uint8_t>> ZipBundle::read(std::string_view name) const {
  const auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  // Entries are read through the one archive handle, which libzip doesn't let several threads use
  // at once. The index needs no lock, as it doesn't change after open().
  std::lock_guard lock(mutex_);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, found->second, 0, &stat) != 0) return std::nullopt;
  // A missing encryption field counts as unencrypted, while a missing compression method or size
  // makes the entry unreadable.
  const bool plain =
      (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || stat.encryption_method == ZIP_EM_NONE;
  const bool method = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                      (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE);
  if (!plain || !method || (stat.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  zip_file_t* file = zip_fopen_index(archive_, found->second, 0);
  if (file == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  bool ok = true;
  for (;;) {
    // The output grows by what is really unpacked, up to 64 KiB at a time, rather than by the size
    // the archive states. Zero marks the end and a negative count an error.
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  if (zip_fclose(file) != 0) ok = false;
  // An entry is returned whole or not at all: its length must equal the stated size.
  if (!ok || out.size() != stat.size) return std::nullopt;
  return out;
}

// ---- the provider ----

std::optional<std::vector<std::uint8_t>> WebAssets::get(std::string_view path) const {
  // The built-in provider gets the path unchanged. For the archive, leading slashes are taken off
  // first, so "/index.html" is looked up as "index.html".
  if (!disk_) return embedded_->get(path);
  while (path.starts_with('/')) path.remove_prefix(1);
  return disk_->read(path);
}

void WebAssets::iter(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
  if (!disk_) {
    embedded_->iter(visit);
    return;
  }
  for (const auto& [name, position] : disk_->index()) {
    // Names are passed on with a leading "/", the form that get() accepts. Entries that can't be
    // read are skipped, and the bytes last only for the duration of the call.
    if (auto bytes = disk_->read(name)) visit("/" + name, *bytes);
  }
}

std::vector<std::string> WebAssets::csp_hashes(std::string_view) const {
  return {};
}

namespace bundle {

std::optional<Current> read_current(std::string_view text) {
  const nlohmann::json json = parse_watched(text, {"version", "sha256", "signature", "file"});
  const std::string* version = string_member(json, "version");
  const std::string* sha256 = string_member(json, "sha256");
  const std::string* signature = string_member(json, "signature");
  const std::string* file = string_member(json, "file");
  if (!version || !sha256 || !signature || !file) return std::nullopt;
  return Current{*version, *sha256, *signature, *file};
}

std::string current_text(const Current& current) {
  // An ordered object keeps the members in the sequence written here; the plain json type would
  // sort them by name.
  nlohmann::ordered_json json;
  json["version"] = current.version;
  json["sha256"] = current.sha256;
  json["signature"] = current.signature;
  json["file"] = current.file;
  // The -1 selects compact output, and the replace handler substitutes invalid UTF-8 where dump()
  // would otherwise throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> read_version_file(std::string_view text) {
  std::string error;
  const nlohmann::json json = parse_watched(text, {"version"}, &error);
  if (json.is_discarded()) return std::unexpected(error);
  if (!json.is_object()) return std::unexpected("desktop-bundle.json is not a JSON object");
  const std::string* version = string_member(json, "version");
  if (version == nullptr) return std::unexpected("desktop-bundle.json has no text `version`");
  return *version;
}

std::filesystem::path dir() {
  std::filesystem::path home;
  if (const char* data = std::getenv("XDG_DATA_HOME")) {
    home = data;
  } else {
    const char* user_home = std::getenv("HOME");
    // Without HOME the home folder comes from the user database.
    if (user_home == nullptr) {
      if (const passwd* pw = ::getpwuid(::getuid())) user_home = pw->pw_dir;
    }
    home = std::filesystem::path(user_home != nullptr ? user_home : "") / ".local/share";
  }
  return home / std::string(config::spec().identifier) / "web";
}

std::string file_name(std::string_view version) {
  std::string name(version);
  for (char& c : name) {
    // "1.2/3" becomes "1_2_3.zip". With separators and dots gone from the version, the name also
    // passes the checks load_disk() makes on it.
    if (c == '/' || c == '\\' || c == '.') c = '_';
  }
  return name + ".zip";
}

bool newer(std::string_view a, std::string_view b) {
  // "20250701-120000-abc" gives the key "20250701-120000", so two builds that differ only after
  // the second "-" are equal and neither is newer. Text with fewer dashes is its own key, as with
  // the "0" of an unknown version.
  const auto key = [](std::string_view v) {
    const auto first = v.find('-');
    if (first == std::string_view::npos) return v;
    const auto second = v.find('-', first + 1);
    return second == std::string_view::npos ? v : v.substr(0, second);
  };
  // std::string_view compares char by char as unsigned bytes (char_traits<char>::lt).
  return key(a) > key(b);
}

bool verify(std::string_view key, std::string_view app, std::string_view version,
            std::string_view sha256, std::string_view signature) {
  const auto public_key = decode_exact(key, 32);
  const auto sig = decode_exact(signature, 64);
  if (!public_key || !sig) return false;
  // The app key is part of the signed text, so a signature made for one app doesn't hold for
  // another. The text must match the signer's byte for byte, with no newline at the end.
  const std::string text =
      "noreth-" + std::string(app) + "-web\n" + std::string(version) + "\n" + std::string(sha256);
  return frame::verify_ed25519(std::span<const std::uint8_t, 32>(public_key->data(), 32),
                               std::span<const std::uint8_t, 64>(sig->data(), 64), bytes_of(text));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hash::sha256_hex(text_of(bytes));
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& dir,
                                              std::string_view name,
                                              std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The part file lies in the same folder because a rename replaces its target in one step only
  // within one file system.
  const std::filesystem::path part = dir / ("." + std::string(name) + ".part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write() may take fewer bytes than it was given, so the loop goes on from the count reached
    // so far.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()).message());
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  std::filesystem::rename(part, dir / std::string(name), ec);
  if (ec) return std::unexpected(ec.message());
  // Syncing the folder makes the rename itself durable. Its result isn't reported, since the file
  // is already in place under its name.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::optional<std::pair<std::string, std::unique_ptr<ZipBundle>>> load_disk(
    const std::filesystem::path& web_dir, std::string_view key, std::string_view builtin_version) {
  const auto text = read_file(web_dir / "current.json");
  if (!text) return std::nullopt;
  const auto current = read_current(*text);
  if (!current) return std::nullopt;
  // A shell update can bring built-in assets as new as the staged bundle or newer; the staged one
  // is then passed over.
  if (!newer(current->version, builtin_version)) return std::nullopt;
  // The signature doesn't cover the file name, so the name is checked on its own to keep the read
  // inside the web folder.
  if (current->file.find('/') != std::string::npos ||
      current->file.find("..") != std::string::npos) {
    return std::nullopt;
  }
  // An empty name would read the folder itself.
  if (current->file.empty()) return std::nullopt;
  auto archive = read_file(web_dir / current->file);
  if (!archive) return std::nullopt;
  const std::span<const std::uint8_t> bytes = bytes_of(*archive);
  // Both halves are needed: the digest ties the archive to the record, and the signature ties the
  // record's digest and version to the key. The digest alone could be rewritten together with the
  // archive.
  if (sha256_hex(bytes) != current->sha256 ||
      !verify(key, config::spec().app, current->version, current->sha256, current->signature)) {
    std::fprintf(stderr,
                 "%s: the downloaded web bundle %s failed its check; using the built-in one\n",
                 std::string(config::spec().title).c_str(), current->version.c_str());
    return std::nullopt;
  }
  auto zip = ZipBundle::open(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!zip) return std::nullopt;
  const auto version_file = zip->read("desktop-bundle.json");
  if (!version_file) return std::nullopt;
  const auto version = read_version_file(text_of(*version_file));
  if (!version || *version != current->version) return std::nullopt;
  return std::pair{current->version, std::move(zip)};
}

std::pair<std::unique_ptr<WebAssets>, std::shared_ptr<Bundles>> assets(
    std::unique_ptr<frame::AssetProvider> builtin, std::filesystem::path web_dir,
    std::string signing_key) {
  auto bundles = std::make_shared<Bundles>();
  bundles->embedded = "0";
  bundles->web_dir = std::move(web_dir);
  bundles->signing_key = std::move(signing_key);
  // Stands in for a missing provider, so that the calls below and WebAssets have an object to work
  // with.
  if (!builtin) builtin = std::make_unique<EmptyAssets>();
  if (auto bytes = builtin->get("/desktop-bundle.json")) {
    if (auto version = read_version_file(text_of(*bytes))) bundles->embedded = *version;
  }
  std::unique_ptr<ZipBundle> disk;
  bundles->active = bundles->embedded;
  if (std::getenv("NORETH_BUILTIN_WEB") == nullptr) {
    // Comes after the built-in version has been read, because load_disk() compares against it.
    if (auto loaded = load_disk(bundles->web_dir, bundles->signing_key, bundles->embedded)) {
      bundles->active = std::move(loaded->first);
      disk = std::move(loaded->second);
    }
  }
  return {std::make_unique<WebAssets>(std::move(builtin), std::move(disk)), std::move(bundles)};
}

std::optional<std::string> back_to_builtin(Bundles& bundles) {
  if (bundles.active == bundles.embedded) return std::nullopt;
  std::error_code ec;
  // Removing the record is enough, as load_disk() gives up when current.json is missing.
  std::filesystem::remove(bundles.web_dir / "current.json", ec);
  {
    std::lock_guard lock(bundles.staged_mutex);
    bundles.staged = "built-in";
  }
  return std::string("built-in");
}

nlohmann::json bundle_info(const Bundles& bundles) {
  nlohmann::json staged = nullptr;
  {
    std::lock_guard lock(bundles.staged_mutex);
    if (bundles.staged) staged = *bundles.staged;
  }
  return {{"embedded", bundles.embedded}, {"active", bundles.active}, {"staged", staged}};
}

}  // namespace bundle

std::shared_ptr<Bundles> take_assets(frame::Context& context, std::string signing_key,
                                     std::filesystem::path web_dir) {
  std::unique_ptr<frame::AssetProvider> builtin = std::move(context.assets);
  // Keeps a valid provider in the context while the old one is handed over and the new one is
  // being built.
  context.assets = std::make_unique<EmptyAssets>();
  auto [provider, bundles] =
      bundle::assets(std::move(builtin), std::move(web_dir), std::move(signing_key));
  context.assets = std::move(provider);
  return bundles;
}

}  // namespace noreth::shell
