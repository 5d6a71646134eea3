/*
 * Finds a release, fetches it, checks its signature and puts it in place of the running AppImage.
 * detect works out which file can be replaced, and Config carries that answer into Updater::build,
 * which checks the settings once; the Updater's methods are const and share only that Config.
 * check yields a Release, whose url feeds download and whose signature and version feed verify.
 * install looks at no signature itself, so verify has to come before it, as it does in
 * download_and_install. A gzip'd package passes through the tar walk before replace_file.
 */
#include "desktop/frame/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "desktop/frame/http.hpp"

namespace frame::updater {

namespace {

constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The search resumes behind the inserted text, so a value that itself holds the searched text is
// not replaced again. from must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

bool equal_lower(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool header_ok(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  // A carriage return or line feed would end the header line inside the value, so control bytes
  // other than tab are refused; bytes from 0x80 up pass.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view strip_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// The manifest's members that the updater reads; none when it is no manifest.
struct Manifest {
  SemVer version;
  std::optional<nlohmann::json> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// No value means that the answer is no manifest, and check then turns to the next endpoint. A
// missing url or signature is let through, since check reports those by name once the version has
// proved to be an update.
std::optional<Manifest> read_manifest(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  Manifest m;
  auto version = json.find("version");
  if (version == json.end()) version = json.find("name");
  if (version == json.end() || !version->is_string()) return std::nullopt;
  auto parsed = SemVer::parse(strip_v(version->get_ref<const std::string&>()));
  if (!parsed) return std::nullopt;
  m.version = *parsed;
  if (auto notes = json.find("notes");
      notes != json.end() && !notes->is_string() && !notes->is_null())
    return std::nullopt;
  if (auto date = json.find("pub_date"); date != json.end() && !date->is_null()) {
    if (!date->is_string() || !noreth::parse_rfc3339(date->get_ref<const std::string&>()))
      return std::nullopt;
  }
  if (auto platforms = json.find("platforms"); platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::nullopt;
    // One malformed entry refuses the whole manifest, even when it is for another platform. check
    // relies on this when it reads url and signature from its entry without testing them.
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
          !entry.contains("signature") || !entry["signature"].is_string())
        return std::nullopt;
    }
    m.platforms = *platforms;
  } else {
    // Beside `platforms`, a top-level url or signature is ignored, whatever its type. Null is not
    // a string, so here it refuses the manifest instead of counting as absent.
    if (auto url = json.find("url"); url != json.end()) {
      if (!url->is_string()) return std::nullopt;
      m.url = url->get<std::string>();
    }
    if (auto sig = json.find("signature"); sig != json.end()) {
      if (!sig->is_string()) return std::nullopt;
      m.signature = sig->get<std::string>();
    }
  }
  return m;
}

bool valid_download_url(std::string_view url) {
  const std::string_view scheme = scheme_of(url);
  return (equal_lower(scheme, "https") || equal_lower(scheme, "http")) &&
         url.size() > scheme.size() + 3 && url.substr(scheme.size(), 3) == "://";
}

}  // namespace

std::string_view kind_name(PackageKind kind) {
  return kind == PackageKind::AppImage ? "appimage" : "unknown";
}

// Each failed test gives a default Installation, whose kind is Unknown, and install then refuses
// to run. A program started from within another AppImage inherits its APPIMAGE and APPDIR, so the
// variables alone are not enough and the program's own path is tested too.
Installation detect(const char* appimage, const char* appdir,
                    const std::filesystem::path& program) {
  if (appimage == nullptr || appdir == nullptr || *appimage == '\0' || *appdir == '\0') return {};
  std::error_code ec;
  // Links are resolved here because the rename in replace_file would otherwise replace a link and
  // leave the file behind it as it was.
  const std::filesystem::path file = std::filesystem::canonical(appimage, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return {};
  const std::filesystem::path dir = std::filesystem::canonical(appdir, ec);
  if (ec) return {};
  const std::filesystem::path running = std::filesystem::weakly_canonical(program, ec);
  if (ec) return {};
  // Compared by path components, not as text: from `/t/mount` to `/t/mount2/x` the relative path
  // is `../mount2/x`, which starts with `..` and is refused, though the text prefix matches.
  const std::filesystem::path inside = running.lexically_relative(dir);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return {};
  return Installation{PackageKind::AppImage, file};
}

Installation detect_running() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return detect(std::getenv("APPIMAGE"), std::getenv("APPDIR"), program);
}

Result<Updater> Updater::build(Config config) {
  for (const std::string& endpoint : config.endpoints) {
    const std::string_view scheme = scheme_of(endpoint);
    const bool secure = equal_lower(scheme, "https");
    const bool plain = equal_lower(scheme, "http") && config.insecure_transport;
    if (!secure && !plain) return fail(std::string(kInsecure));
  }
  if (config.endpoints.empty()) return fail("the updater has no endpoint");
  for (const auto& [name, value] : config.headers) {
    if (!header_ok(name, value)) return fail("invalid HTTP header `" + name + "`");
  }
  // check calls is_update without testing it, so it must be set from here on. The default compares
  // major, minor and patch in that order and leaves out the rest: 0.2.4 is no update of
  // 0.2.4+build.1.
  if (!config.is_update) {
    config.is_update = [](const SemVer& running, const SemVer& release) {
      return std::tie(release.major, release.minor, release.patch) >
             std::tie(running.major, running.minor, running.patch);
    };
  }
  return Updater(std::move(config));
}

// Other names in braces, or an encoded form in lower case such as `%7b%7b`, stay in the URL.
// target and arch go in as they are, so they must already fit a URL. A running version
// 0.2.4+build.1 goes in as `0.2.4%2Bbuild.1`.
std::string Updater::fill(std::string_view endpoint) const {
  std::string url(endpoint);
  const std::pair<std::string_view, std::string> parts[] = {
      {"target", config_.target},
      {"arch", config_.arch},
      // A version's text holds letters, digits, ".", "-" and "+"; "+" goes percent-encoded.
      {"current_version", noreth::url::percent_encode(config_.running.text(), "-.")},
      {"bundle_type", std::string(kind_name(config_.installation.kind))},
  };
  for (const auto& [name, value] : parts) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

// Asks the endpoints in order. One that cannot be reached, answers outside 2xx or sends no
// manifest is passed over; a 204 or a readable manifest settles the matter, so later endpoints are
// not asked. An empty optional is a success without an update, distinct from an error.
Result<std::optional<Release>> Updater::check(std::stop_token stop) const {
  std::optional<std::string> failure;
  for (const std::string& endpoint : config_.endpoints) {
    http::Request request;
    request.url = fill(endpoint);
    request.headers = config_.headers;
    request.headers.emplace_back("Accept", "application/json");
    request.timeout = config_.timeout;
    auto answer = http::fetch(request, stop);
    if (!answer) {
      // If no endpoint settles the check, the last transfer error is reported in place of the
      // general text, even when another endpoint did answer.
      failure = answer.error().message;
      continue;
    }
    if (answer->status == 204) return std::optional<Release>();
    if (answer->status < 200 || answer->status > 299) continue;
    const nlohmann::json json = nlohmann::json::parse(answer->body, nullptr, false);
    const auto manifest = read_manifest(json);
    if (!manifest) continue;
    // Asked before url and platform are looked at, so a manifest for the running version needs
    // neither.
    if (!config_.is_update(config_.running, manifest->version)) return std::optional<Release>();
    Release release;
    release.version = manifest->version;
    release.raw = json;
    if (manifest->platforms) {
      const std::string base = config_.target + "-" + config_.arch;
      const std::string with_kind = base + "-" + std::string(kind_name(config_.installation.kind));
      const nlohmann::json* entry = nullptr;
      // A const json must not be indexed with a key it lacks, so each lookup is guarded by
      // contains. entry points into manifest.
      if (manifest->platforms->contains(with_kind)) {
        entry = &(*manifest->platforms)[with_kind];
      } else if (manifest->platforms->contains(base)) {
        entry = &(*manifest->platforms)[base];
      } else {
        return fail("the platform `" + with_kind +
                    "` was not found in the response `platforms` object");
      }
      release.url = (*entry)["url"].get<std::string>();
      release.signature = (*entry)["signature"].get<std::string>();
    } else {
      if (!manifest->url) return fail("the `url` field was not set on the updater response");
      if (!manifest->signature) {
        return fail("the `signature` field was not set on the updater response");
      }
      release.url = *manifest->url;
      release.signature = *manifest->signature;
    }
    if (!valid_download_url(release.url)) {
      return fail("the release's url " + release.url + " is not an http or https URL");
    }
    return std::optional<Release>(std::move(release));
  }
  if (failure) return fail(*failure);
  return fail(std::string(kNoRelease));
}

Result<std::vector<std::uint8_t>> Updater::download(const Release& release,
                                                    std::stop_token stop) const {
  http::Request request;
  request.url = release.url;
  request.headers = config_.headers;
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.timeout = config_.timeout;
  auto answer = http::fetch(request, std::move(stop));
  if (!answer) return fail(answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    return fail("Download request failed with status: " + http::status_text(answer->status));
  }
  return std::vector<std::uint8_t>(answer->body.begin(), answer->body.end());
}

Result<void> Updater::verify(const Release& release, std::span<const std::uint8_t> package) const {
  const auto text = noreth::base64::decode(release.signature);
  if (!text) return fail("signature: the release's signature is not base64");
  auto comment = verify_minisign(
      config_.pubkey, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
      package);
  if (!comment) return std::unexpected(comment.error());
  std::string_view fields = *comment;
  const std::string expected = release.version.text();
  // Takes one tab-separated field per round. From `version:v0.3.0` the 8 characters of the label
  // and then the v are dropped, leaving `0.3.0`. The loop goes on after a match, so a version
  // named twice must agree both times.
  while (true) {
    const auto tab = fields.find('\t');
    const std::string_view field = fields.substr(0, tab);
    if (field.starts_with("version:")) {
      const std::string_view named = strip_v(field.substr(8));
      if (named != expected) {
        return fail("signature: the signed version " + std::string(named) +
                    " is not the release's " + expected);
      }
    }
    if (tab == std::string_view::npos) break;
    fields.remove_prefix(tab + 1);
  }
  return {};
}

Result<void> Updater::install(std::span<const std::uint8_t> package) const {
  if (config_.installation.kind != PackageKind::AppImage) {
    return fail(
        "this copy of the program does not run from an AppImage, so it cannot replace itself");
  }
  if (package.size() >= 2 && package[0] == 0x1f && package[1] == 0x8b) {
    auto appimage = appimage_from_tar_gz(package);
    if (!appimage) return std::unexpected(appimage.error());
    return replace_file(config_.installation.appimage, *appimage);
  }
  return replace_file(config_.installation.appimage, package);
}

// The signature covers the package as downloaded, so verify runs on an archive before it is
// unpacked, and the target is not touched until it has passed.
Result<void> Updater::download_and_install(const Release& release, std::stop_token stop) const {
  auto package = download(release, std::move(stop));
  if (!package) return std::unexpected(package.error());
  if (auto verified = verify(release, *package); !verified) return verified;
  return install(*package);
}

// ---- packages ----

namespace {

Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("package: gzip could not start");
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(1 << 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail("package: the gzip data is damaged");
    }
    out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    // All input is used and the output buffer still has room, yet the stream has not ended: the
    // data was cut off. With a full buffer the loop goes round again, as inflate may hold more
    // output.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return fail("package: the gzip data ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

// Reads both ways tar writes numbers. Octal text such as `00000000017` gives 15; a size too large
// for the octal digits is stored in binary, marked by the top bit of the first byte. A field of
// blanks or NULs alone reads as 0.
std::optional<std::uint64_t> tar_number(std::span<const std::uint8_t> field) {
  if (!field.empty() && (field[0] & 0x80) != 0) {
    // Base-256: the remaining bits, big-endian.
    std::uint64_t n = field[0] & 0x7f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (n >> 56) return std::nullopt;
      n = (n << 8) | field[i];
    }
    return n;
  }
  std::uint64_t n = 0;
  bool digits = false;
  for (std::uint8_t c : field) {
    if (c == 0 || c == ' ') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    if (n >> 60) return std::nullopt;
    n = n * 8 + (c - '0');
    digits = true;
  }
  return n;
}

std::string tar_text(std::span<const std::uint8_t> field) {
  std::string out;
  for (std::uint8_t c : field) {
    if (c == 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
  // A record is its length in decimal, a space, `key=value` and a newline, and the length counts
  // all of it. `19 path=a.AppImage` with its newline has space at 2 and length 19, so 16
  // characters follow the space.
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // Keeps length - space - 1 from wrapping below zero and the record inside the data, and makes
    // each round move forward.
    if (length <= space + 1 || length > records.size()) return std::nullopt;
    std::string_view record = records.substr(space + 1, length - space - 1);
    if (record.ends_with('\n')) record.remove_suffix(1);
    if (record.starts_with("path=")) return std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

}  // namespace

// Walks the tar from header to header and notes where the fitting member's data lies. The copy is
// made only after the walk, so a second AppImage or a damaged header further on still refuses the
// archive.
Result<std::vector<std::uint8_t>> appimage_from_tar_gz(std::span<const std::uint8_t> archive) {
  auto tar = gunzip(archive);
  if (!tar) return std::unexpected(tar.error());
  const std::vector<std::uint8_t>& t = *tar;
  std::optional<std::string> long_name;
  std::optional<std::pair<std::size_t, std::size_t>> found;  // offset, size
  std::size_t at = 0;
  while (at + 512 <= t.size()) {
    const std::span<const std::uint8_t> header(t.data() + at, 512);
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) break;
    // The checksum counts its own field as blanks.
    const auto stored = tar_number(header.subspan(148, 8));
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    if (!stored || *stored != sum) return fail("package: a tar header is damaged");
    const auto size = tar_number(header.subspan(124, 12));
    // Written as a subtraction, since adding a huge size to the offset could wrap; the loop
    // condition keeps the right side from going below zero. The reads of member data below depend
    // on this bound.
    if (!size || *size > t.size() - at - 512)
      return fail("package: a tar member runs past the end");
    const std::size_t data = at + 512;
    const char type = static_cast<char>(header[156]);
    std::string name = tar_text(header.subspan(0, 100));
    // The five letters are common to the POSIX and the GNU header. The prefix goes before a slash,
    // so it does not change the base name tested below.
    if (std::memcmp(header.data() + 257, "ustar", 5) == 0) {
      const std::string prefix = tar_text(header.subspan(345, 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (type == 'L') {
      long_name = tar_text(std::span(t.data() + data, *size));
    } else if (type == 'x') {
      long_name = pax_path(std::string_view(reinterpret_cast<const char*>(t.data() + data), *size));
    } else {
      if (long_name) name = *long_name;
      long_name.reset();
      // The three marks of a regular file. Links (`2`) and folders (`5`) are passed over whatever
      // their name.
      if (type == '0' || type == '\0' || type == '7') {
        const auto slash = name.rfind('/');
        const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        if (base.size() > 9 && base.ends_with(".AppImage")) {
          if (found) return fail("package: the archive holds more than one AppImage");
          found = std::pair{data, static_cast<std::size_t>(*size)};
        }
      }
    }
    // Data is padded to full blocks: 3015 bytes take (3015 + 511) / 512 * 512 = 3072, and an empty
    // member takes none.
    at = data + (static_cast<std::size_t>(*size) + 511) / 512 * 512;
  }
  if (!found) return fail("package: the archive holds no AppImage");
  return std::vector<std::uint8_t>(
      t.begin() + static_cast<std::ptrdiff_t>(found->first),
      t.begin() + static_cast<std::ptrdiff_t>(found->first + found->second));
}

Result<void> replace_file(const std::filesystem::path& target,
                          std::span<const std::uint8_t> bytes) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(target.string() + ": " + errno_text(errno));
  // In the target's own folder, because rename works only within one file system.
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(target.parent_path().string() + ": " + errno_text(errno));
  // For failures while fd is open. The error code comes in as an argument, since close and unlink
  // may change errno.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(target.string() + ": " + errno_text(err));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp lets only the owner read and write the file, so without this the new program could not
  // be started.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return give_up(errno);
  // Flushed before the rename, so that after a crash the name does not lead to a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(target.string() + ": " + errno_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(target.string() + ": " + errno_text(err));
  }
  // Makes the rename itself last through a crash. The new file is already in place, so a failure
  // here is not reported.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace frame::updater
