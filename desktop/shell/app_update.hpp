#pragma once
// The application's self-update: a check 20 seconds after start and then every 6 hours (or when
// the menu asks), through the updater add-on with the release check's address of the update
// preferences. A release that differs from the running version is downloaded, verified with the
// release-signing key and installed in place of the running program; it runs from the next
// start. The user hears of it in desktop notifications (a loud check, or a required update), the
// menu's "Restart to Update" item is enabled and the page hears "noreth://app-update-ready".
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/frame/semver.hpp"
#include "desktop/frame/updater.hpp"

namespace frame {
class App;
}

namespace noreth::shell {

struct Bundles;

namespace app_update {

inline constexpr std::string_view kReadyEvent = "noreth://app-update-ready";

// One installed update.
struct Ready {
  std::string version;
  bool required = false;
  friend bool operator==(const Ready&, const Ready&) = default;
};
nlohmann::json to_json(const Ready& ready);

// The installed update of a process, set once; and the lock that keeps two checks apart (a
// check asked for while another runs waits for it).
struct Installed {
  std::mutex mutex;
  std::optional<Ready> ready;
  std::mutex running;
};
Installed& installed();

// What a check tells the user, the page and the menu.
class CheckHost {
 public:
  virtual ~CheckHost() = default;
  virtual void say(const std::string& text) = 0;
  virtual void installed(const Ready& ready) = 0;
};

// What a check needs to configure the updater.
struct CheckSetup {
  std::string endpoint;             // the release check's address template
  nlohmann::json updater_settings;  // the built-in configuration's updater entry (its key)
  frame::SemVer running;            // the program's own version
  frame::updater::Installation installation;
  bool insecure_transport = false;  // in-process tests only
};

// One complete check (it never fails; outcomes are notifications and lines on standard error).
void check_once(CheckHost& host, Installed& slot, const CheckSetup& setup, bool loud,
                std::stop_token stop = {});

// Replacements that in-process tests register as the application's state: where the program
// is installed and plain http for the update service. Nothing in the environment sets them.
struct Seams {
  frame::updater::Installation installation;
  bool insecure_transport = false;
};

// The application's check: from its context, the update preferences and the running
// installation; `check` runs it on the worker pool.
void check_once(frame::App& app, bool loud, std::stop_token stop = {});
void check(frame::App& app, bool loud);
// The periodic checks, unless NORETH_NO_APP_UPDATE is set.
void start_checks(frame::App& app, std::chrono::milliseconds first = std::chrono::seconds(20),
                  std::chrono::milliseconds interval = std::chrono::hours(6));
// A desktop notification with the descriptor's title.
void say(frame::App& app, const std::string& text);
// {"web": the staged web bundle or null, "app": the installed update or null}.
nlohmann::json update_state(const Bundles& bundles);

}  // namespace app_update
}  // namespace noreth::shell
