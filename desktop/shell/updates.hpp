#pragma once
// The update preferences of the installation, kept in `updates.json` in the shell's data
// folder, and the addresses of the two update checks built from them.
//
// The file: one JSON object with exactly the members "channel" and "install_id", both strings,
// written with a two-space indent and no newline after the closing brace:
//   {
//     "channel": "stable",
//     "install_id": "<uuid>"
//   }
// Read leniently: both members as strings in any order (others ignored), or the two values as
// a two-element array; a member given twice, a missing one or a value of another type makes
// the whole file unreadable, and the defaults are used and written back.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace noreth::shell::updates {

struct Prefs {
  std::string channel;     // "stable", "beta" or "internal" once loaded
  std::string install_id;  // a random UUID v4, made once; any stored text of 16 bytes or more
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

bool is_channel(std::string_view name);

// The preferences as the file gives them; none when it is unreadable.
std::optional<Prefs> read_prefs(std::string_view text);
// The file's text as written.
std::string prefs_text(const Prefs& prefs);
// Writes the file through "updates.json.part" beside it and a rename; failures are dropped.
void save_to(const std::filesystem::path& file, const Prefs& prefs);

// The preferences of one file, loaded when made: an unreadable file, a short installation id
// or an unknown channel are replaced by the defaults and written back at once.
class PrefsStore {
 public:
  explicit PrefsStore(std::filesystem::path file);
  Prefs prefs() const;
  // Stores and saves one of the three channels; any other text changes nothing.
  void set_channel(std::string_view name);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Prefs prefs_;
};

// The process-wide store of `path()`, made on first use.
PrefsStore& store();
Prefs prefs();
// NORETH_CHANNEL when it names a channel exactly, else the stored channel; read at every call.
std::string channel();
void set_channel(std::string_view name);
void save(const Prefs& prefs);
// "updates.json" beside the web bundle folder (in the shell's data folder).
std::filesystem::path path();

// The release check's template (its "{{...}}" parts are filled by the updater) and the web
// bundle check's address, from the update base, the descriptor's app key, the effective
// channel and the installation id; values go in as they are.
std::string app_endpoint();
std::string web_endpoint(std::string_view current);
std::string app_endpoint_for(std::string_view base, std::string_view app, std::string_view channel,
                             std::string_view id);
std::string web_endpoint_for(std::string_view base, std::string_view app, std::string_view channel,
                             std::string_view id, std::string_view current);
// The update base's host in lower case; empty when it does not parse.
std::string host();

}  // namespace noreth::shell::updates
