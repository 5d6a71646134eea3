#pragma once
// The web bundle check: asks the update service for the web bundle to serve, and stages a newer
// signed bundle for the next start (or arranges to go back to the built-in assets). Nothing is
// ever applied to the running page: the page hears "noreth://bundle-ready" {version} and the
// menu's "Restart to Update" item is enabled.
//
// The answer to the check is 204 (nothing to do), {"builtin": true|false} (go back to the
// built-in assets, or nothing), or a manifest {"version", "sha256", "url", "signature",
// "min_shell"?}. An offer is staged only after, in this order: its signature holds for the
// bundle signing key (before anything is downloaded), its address is on the update service
// (same host and scheme), it is no larger than 200 MiB (announced or streamed), its SHA-256 is
// the signed one, it is a ZIP archive whose "desktop-bundle.json" names its version and it holds
// "index.html".
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/shell/bundles.hpp"

namespace frame {
class App;
}

namespace noreth::shell::bundle {

inline constexpr std::string_view kReadyEvent = "noreth://bundle-ready";
inline constexpr std::uint64_t kLargestBundle = 209'715'200;

// Where one check asks and what it accepts.
struct CheckTarget {
  std::string check_url;                     // the web bundle check's address
  std::string base;                          // the update service's base
  std::string host;                          // its host in lower case
  std::string user_agent;                    // "<token>/<shell version>"
  std::string app;                           // the descriptor's app key, in the signed text
  std::chrono::milliseconds limit{120'000};  // each request, body included
  std::uint64_t largest = kLargestBundle;    // the largest archive accepted
};
// The target of this run's check (update preferences, update base, descriptor).
CheckTarget check_target(const Bundles& bundles);

// One check: an error text, nothing, or the version now staged ("built-in" included).
std::expected<std::optional<std::string>, std::string> check(Bundles& bundles,
                                                             const CheckTarget& target,
                                                             std::stop_token stop = {});

// Reports a check's outcome: a line on standard error for an error or a staged version, and for
// the latter the page's event and the menu's restart item.
void report(frame::App& app, const std::expected<std::optional<std::string>, std::string>& outcome);

// Checks now and then every `interval`, unless NORETH_NO_WEB_UPDATE is set.
void start_checks(frame::App& app, std::shared_ptr<Bundles> bundles,
                  std::chrono::milliseconds interval = std::chrono::hours(4));

}  // namespace noreth::shell::bundle
