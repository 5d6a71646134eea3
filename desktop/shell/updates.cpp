/*
 * Keeps the update channel and the install id in updates.json and builds the addresses asked for
 * updates from them. One store for the whole process loads the file on first use, repairs what is
 * unusable and then answers from memory under a lock. The environment can override the channel for
 * a run without changing the stored one. Both endpoints use this effective channel together with
 * the stored id.
 */
#include "desktop/shell/updates.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "desktop/shell/bundles.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/json_text.hpp"

namespace noreth::shell::updates {

namespace {

// A stored id with fewer characters is replaced by a new one.
constexpr std::size_t kShortestId = 16;

}  // namespace

bool is_channel(std::string_view name) {
  return name == "stable" || name == "beta" || name == "internal";
}

// Accepts an object with both members or an array of exactly two strings, channel first, such as
// ["beta", "some-id"]. Only the shape is checked here; PrefsStore judges the values.
std::optional<Prefs> read_prefs(std::string_view text) {
  const nlohmann::json json = parse_watched(text, {"channel", "install_id"});
  Prefs prefs;
  if (json.is_object()) {
    const std::string* channel = string_member(json, "channel");
    const std::string* id = string_member(json, "install_id");
    if (channel == nullptr || id == nullptr) return std::nullopt;
    prefs.channel = *channel;
    prefs.install_id = *id;
  } else if (json.is_array() && json.size() == 2 && json[0].is_string() && json[1].is_string()) {
    prefs.channel = json[0].get<std::string>();
    prefs.install_id = json[1].get<std::string>();
  } else {
    return std::nullopt;
  }
  return prefs;
}

std::string prefs_text(const Prefs& prefs) {
  nlohmann::ordered_json json;
  json["channel"] = prefs.channel;
  json["install_id"] = prefs.install_id;
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes a neighbouring file, "updates.json.part" for "updates.json", and renames it over the old
// one, so a failed write leaves the old file as it was. Errors are not reported to the caller.
void save_to(const std::filesystem::path& file, const Prefs& prefs) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path part = file;
  part.replace_extension("json.part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << prefs_text(prefs);
    out.flush();
    if (!out) return;
  }
  std::filesystem::rename(part, file, ec);
}

// A missing or unreadable file starts as "stable" with an empty id, which is too short and so gets
// a new UUID. An unknown channel is reset while a good id is kept. The file is written only when
// something was changed.
PrefsStore::PrefsStore(std::filesystem::path file) : file_(std::move(file)) {
  std::optional<Prefs> loaded;
  {
    std::ifstream in(file_, std::ios::binary);
    if (in) loaded = read_prefs(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  Prefs prefs = loaded.value_or(Prefs{"stable", ""});
  bool write = false;
  if (prefs.install_id.size() < kShortestId) {
    prefs.install_id = random_uuid();
    write = true;
  }
  if (!is_channel(prefs.channel)) {
    prefs.channel = "stable";
    write = true;
  }
  if (write) save_to(file_, prefs);
  prefs_ = std::move(prefs);
}

Prefs PrefsStore::prefs() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}

// An unknown name changes nothing. The lock is held during the write as well, so two calls cannot
// write the part file at the same time. If the write fails, the new channel still holds in memory.
void PrefsStore::set_channel(std::string_view name) {
  if (!is_channel(name)) return;
  std::lock_guard lock(mutex_);
  prefs_.channel = std::string(name);
  save_to(file_, prefs_);
}

PrefsStore& store() {
  // Created on the first call, which also reads the file; later changes to the file by others are
  // not noticed.
  static PrefsStore store(path());
  return store;
}

Prefs prefs() {
  return store().prefs();
}

std::string channel() {
  // A value that is not a known channel name is ignored, and the stored channel applies.
  if (const char* env = std::getenv("NORETH_CHANNEL")) {
    const std::string_view value(env);
    if (utf8::valid(value) && is_channel(value)) return std::string(value);
  }
  return prefs().channel;
}

void set_channel(std::string_view name) {
  store().set_channel(name);
}

// Writes the file only; a store that is already loaded keeps its own values.
void save(const Prefs& prefs) {
  save_to(path(), prefs);
}

std::filesystem::path path() {
  const std::filesystem::path web = bundle::dir();
  // Without a parent directory the file name is relative to the working directory.
  if (!web.has_parent_path()) return "updates.json";
  return web.parent_path() / "updates.json";
}

// The parts in double braces stay in the result as placeholders. The arguments are joined in as
// they are, without escaping.
std::string app_endpoint_for(std::string_view base, std::string_view app, std::string_view channel,
                             std::string_view id) {
  return std::string(base) + "/v1/" + std::string(app) +
         "/app/{{target}}/{{arch}}/{{current_version}}?channel=" + std::string(channel) +
         "&id=" + std::string(id) + "&bundle={{bundle_type}}";
}

std::string web_endpoint_for(std::string_view base, std::string_view app, std::string_view channel,
                             std::string_view id, std::string_view current) {
  return std::string(base) + "/v1/" + std::string(app) + "/web?current=" + std::string(current) +
         "&shell=" + std::to_string(SHELL_LEVEL) + "&channel=" + std::string(channel) +
         "&id=" + std::string(id) + "&app_version=" + std::string(SHELL_VERSION);
}

std::string app_endpoint() {
  const std::string current = channel();
  return app_endpoint_for(base(), config::spec().app, current, prefs().install_id);
}

std::string web_endpoint(std::string_view current) {
  const std::string effective = channel();
  return web_endpoint_for(base(), config::spec().app, effective, prefs().install_id, current);
}

std::string host() {
  return config::host_of(base());
}

}  // namespace noreth::shell::updates
