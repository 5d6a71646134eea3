/*
 * Asks the update service about the web bundle in use and acts on the answer: do nothing, go back
 * to the built-in one, or download and stage a newer one for the next launch. start_checks
 * schedules the rounds; each builds a fresh target, runs check and hands the outcome to report. An
 * outcome is an error text, nothing to announce, or a version that is ready. handle does the
 * staging, and its order matters: each test must pass before anything is written, and the staged
 * version is recorded last. That record is shared state, guarded by staged_mutex.
 */
#include "desktop/shell/bundle_check.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "desktop/frame/app.hpp"
#include "desktop/frame/http.hpp"
#include "desktop/shell/address.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/menu.hpp"
#include "desktop/shell/periodic.hpp"
#include "desktop/shell/updates.hpp"

namespace noreth::shell::bundle {

namespace {

using Outcome = std::expected<std::optional<std::string>, std::string>;

// An offer as the service sent it; nothing here is verified until handle does so.
struct Manifest {
  std::string version;
  std::string sha256;
  std::string url;
  std::string signature;
  std::uint32_t min_shell = 0;
};

// All four texts are required. min_shell may be absent and then counts as 0, which excludes no
// shell, but a negative, fractional or too large value (4294967296, say) rejects the whole
// manifest instead of being cut to 32 bits.
std::optional<Manifest> read_manifest(const nlohmann::json& json) {
  const std::string* version = string_member(json, "version");
  const std::string* sha256 = string_member(json, "sha256");
  const std::string* url = string_member(json, "url");
  const std::string* signature = string_member(json, "signature");
  if (!version || !sha256 || !url || !signature) return std::nullopt;
  Manifest m{*version, *sha256, *url, *signature, 0};
  if (const auto min = json.find("min_shell"); min != json.end()) {
    if (!min->is_number_unsigned() || min->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    m.min_shell = static_cast<std::uint32_t>(min->get<std::uint64_t>());
  }
  return m;
}

// `ref` resolved against the absolute address `base`.
std::string resolve(std::string_view base, std::string_view ref) {
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(ref);
  // A reference with a scheme of its own stands alone.
  const auto colon = ref.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ref.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    return std::string(ref);
  }
  const std::string_view scheme = base.substr(0, scheme_end + 1);
  const auto path_start = base.find_first_of("/?#", scheme_end + 3);
  const std::string_view origin = base.substr(0, path_start);
  std::string_view rest =
      path_start == std::string_view::npos ? std::string_view() : base.substr(path_start);
  const std::string_view no_fragment = rest.substr(0, rest.find('#'));
  const std::string_view path = no_fragment.substr(0, no_fragment.find('?'));
  if (ref.starts_with("//")) return std::string(scheme) + std::string(ref);
  if (ref.starts_with('/')) return std::string(origin) + std::string(ref);
  if (ref.starts_with('?')) return std::string(origin) + std::string(path) + std::string(ref);
  if (ref.starts_with('#') || ref.empty()) {
    return std::string(origin) + std::string(no_fragment) + std::string(ref);
  }
  const auto slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "/" : path.substr(0, slash + 1);
  return std::string(origin) + std::string(folder) + std::string(ref);
}

// Used for both the manifest and the bundle, so the same time limit applies to each request
// separately.
frame::http::Request get(const CheckTarget& target, std::string url) {
  frame::http::Request request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", target.user_agent}};
  request.timeout = target.limit;
  return request;
}

std::string status_error(int status, const std::string& url) {
  return "the update service answered " + frame::http::status_text(status) + " for " + url;
}

// Decides what an offer means for this installation and, if it is wanted, fetches and stages it.
// The tests that need no network come first. A failure before the first write leaves the web
// directory and the staged version as they were.
Outcome handle(Bundles& bundles, const CheckTarget& target, const Manifest& offer,
               std::stop_token stop) {
  std::optional<std::string> staged;
  {
    // Copied so that the lock isn't held through a download.
    std::lock_guard lock(bundles.staged_mutex);
    staged = bundles.staged;
  }
  if (offer.version == bundles.active) return std::nullopt;
  // A bundle that needs a higher shell level is passed over silently; it is not an error.
  if (offer.min_shell > static_cast<std::uint32_t>(SHELL_LEVEL)) return std::nullopt;
  // When the offer isn't newer than the embedded bundle, the built-in one serves as well and
  // nothing is downloaded.
  if (!newer(offer.version, bundles.embedded)) return back_to_builtin(bundles);
  // Already on disk from an earlier round: the version is returned again without a download, so
  // report announces it again.
  if (staged == offer.version) return offer.version;
  // Checked before the download, so no bundle is fetched for a manifest that fails. The address
  // isn't among the values verify is given; it gets its own test below.
  if (!verify(bundles.signing_key, target.app, offer.version, offer.sha256, offer.signature)) {
    return std::unexpected("the manifest for " + offer.version + " isn't signed by Noreth's key");
  }
  AddressError error;
  // A relative bundle address is resolved against the check address, not against target.base.
  const std::string url = resolve(target.check_url, offer.url);
  const auto download = parse_address(url, &error);
  if (!download) return std::unexpected(error.message);
  const auto base = parse_address(target.base, &error);
  if (!base) return std::unexpected(error.message);
  std::string host = download->host.value_or("");
  // Host names ignore case, so the download's host is lowered first; target.host is compared as it
  // stands and has to be lower case already. The cast is needed because tolower is undefined for
  // negative char values.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The scheme has to match too: with an https base, an http address on the same host is refused.
  if (host != target.host || download->scheme != base->scheme) {
    return std::unexpected("bundle URL " + url + " isn't on " + target.host);
  }
  frame::http::Request request = get(target, url);
  // Only the bundle request sets this cap; going over it comes back as the TooLarge failure
  // handled below.
  request.max_body = target.largest;
  auto answer = frame::http::fetch(request, stop);
  if (!answer) {
    const auto& failure = answer.error();
    if (failure.status >= 400 && failure.status <= 599)
      return std::unexpected(status_error(failure.status, url));
    if (failure.kind == frame::http::FailureKind::TooLarge)
      return std::unexpected("bundle too large");
    return std::unexpected(failure.message);
  }
  if (answer->status >= 400 && answer->status <= 599) {
    return std::unexpected(status_error(answer->status, url));
  }
  const std::string& body = answer->body;
  const std::string digest = sha256_hex(bytes_of(body));
  // This ties the bytes to the digest that was verified above. The comparison is of text, so the
  // manifest has to spell the digest exactly as sha256_hex does, letter case included.
  if (digest != offer.sha256) {
    return std::unexpected("bundle " + offer.version + " doesn't match its manifest");
  }
  auto zip = ZipBundle::open(std::vector<std::uint8_t>(body.begin(), body.end()));
  if (!zip) return std::unexpected("bundle isn't a zip");
  const auto version_bytes = zip->read("desktop-bundle.json");
  // A missing version file is passed on as empty text, leaving read_version_file to judge both
  // cases.
  const auto version = read_version_file(
      version_bytes ? std::string_view(reinterpret_cast<const char*>(version_bytes->data()),
                                       version_bytes->size())
                    : std::string_view());
  if (!version) return std::unexpected(version.error());
  // The version inside the zip has to equal the offered one, and the start page has to be
  // readable, before the bundle may replace anything.
  if (*version != offer.version || !zip->read("index.html")) {
    return std::unexpected("bundle " + offer.version + " isn't a whole web app");
  }
  const std::string name = file_name(offer.version);
  // The zip is written before current.json, which names it. If the work stops between the two,
  // current.json still has its former content and doesn't point at a file that isn't there.
  if (auto written = write_atomic(bundles.web_dir, name, bytes_of(body)); !written) {
    return std::unexpected(written.error());
  }
  const std::string current = current_text(Current{offer.version, digest, offer.signature, name});
  if (auto written = write_atomic(bundles.web_dir, "current.json", bytes_of(current)); !written) {
    return std::unexpected(written.error());
  }
  const std::string active_name = file_name(bundles.active);
  std::error_code ec;
  // Clears out zips left by earlier rounds. The new one stays, and so does the active one, since
  // the change happens only at the next launch. Files without the .zip ending, such as
  // current.json, are untouched. Errors here only leave files behind; the update still counts as
  // staged.
  for (std::filesystem::directory_iterator it(bundles.web_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = utf8::lossy(it->path().filename().string());
    if (entry.ends_with(".zip") && entry != name && entry != active_name) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  {
    // Set only once both files are written, so the shortcut near the top of this function can rely
    // on it.
    std::lock_guard lock(bundles.staged_mutex);
    bundles.staged = offer.version;
  }
  return offer.version;
}

}  // namespace

// Built anew for each round from the active version and the configuration. The time limit and the
// largest size aren't set here and keep what CheckTarget gives them.
CheckTarget check_target(const Bundles& bundles) {
  const Spec& spec = config::spec();
  CheckTarget target;
  target.check_url = updates::web_endpoint(bundles.active);
  target.base = updates::base();
  target.host = updates::host();
  target.user_agent = std::string(spec.user_agent) + "/" + std::string(SHELL_VERSION);
  target.app = std::string(spec.app);
  return target;
}

Outcome check(Bundles& bundles, const CheckTarget& target, std::stop_token stop) {
  auto answer = frame::http::fetch(get(target, target.check_url), stop);
  if (!answer) return std::unexpected(answer.error().message);
  // 204 is the service's way of saying there is nothing to change.
  if (answer->status == 204) return std::nullopt;
  if (answer->status >= 400 && answer->status <= 599) {
    return std::unexpected(status_error(answer->status, target.check_url));
  }
  std::string error;
  const nlohmann::json json = parse_watched(
      answer->body, {"builtin", "version", "sha256", "url", "signature", "min_shell"}, &error);
  if (json.is_discarded()) return std::unexpected(error);
  if (json.is_object()) {
    // A boolean "builtin" settles the answer even if manifest members are present: true goes back
    // to the built-in bundle, false changes nothing. With any other type the answer is read as a
    // manifest.
    if (const auto builtin = json.find("builtin"); builtin != json.end() && builtin->is_boolean()) {
      if (!builtin->get<bool>()) return std::nullopt;
      return back_to_builtin(bundles);
    }
  }
  const auto manifest = read_manifest(json);
  if (!manifest)
    return std::unexpected(
        "the update service's answer is neither a manifest nor a built-in answer");
  return handle(bundles, target, *manifest, stop);
}

// Errors go to standard error only and the page isn't told. An outcome without a version is
// silent, so a round that finds nothing leaves no trace.
void report(frame::App& app, const Outcome& outcome) {
  const std::string title(config::spec().title);
  if (!outcome) {
    std::fprintf(stderr, "%s: web bundle check: %s\n", title.c_str(), outcome.error().c_str());
    return;
  }
  if (!*outcome) return;
  const std::string& version = **outcome;
  std::fprintf(stderr, "%s: web bundle %s is ready for the next launch\n", title.c_str(),
               version.c_str());
  app.emit(std::string(kReadyEvent), nlohmann::json{{"version", version}});
  menu::update_ready(app);
}

void start_checks(frame::App& app, std::shared_ptr<Bundles> bundles,
                  std::chrono::milliseconds interval) {
  // Being set is enough, even to an empty value.
  if (std::getenv("NORETH_NO_WEB_UPDATE") != nullptr) return;
  frame::App* target = &app;
  // The task shares ownership of the bundles, so they last as long as it does; the app is held by
  // plain pointer and has to outlive the task.
  run_every(app, Every{std::chrono::milliseconds(0), interval},
            [target, bundles](std::stop_token stop) {
              auto outcome = check(*bundles, check_target(*bundles), stop);
              // After a stop the outcome is dropped, so a fetch cut short by shutdown isn't logged
              // as a failed check.
              if (!stop.stop_requested()) report(*target, outcome);
            });
}

}  // namespace noreth::shell::bundle
