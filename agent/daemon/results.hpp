#pragma once
// The shapes of what local clients read about the agent as a whole, built from readings the
// caller has already taken (settings, engine figures, statuses, pinned items). Every object lists
// its keys in byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/item.hpp"
#include "agent/core/records/replies.hpp"
#include "agent/core/records/error.hpp"
#include "agent/daemon/settings.hpp"

namespace noreth::results {

// {"cache_budget", "cache_used", "paused", "paused_until"}: the settings' budget, else the
// configured one; the cache bytes of every running engine added up; the pause as of `now` (Unix
// seconds): a timed pause whose end has come reads as not paused, with no end.
nlohmann::json settings(const Settings& settings, std::uint64_t configured_budget,
                        std::uint64_t cache_used, std::int64_t now);

// The status's "device" object: the device id of the first space that has one (null when none
// has), the configured device name, the platform "linux", and the device kind's model, form
// factor and system version (each null while the kind is not known yet or has no such value).
nlohmann::json device(const std::vector<SpaceStatus>& spaces, const std::string& device_name,
                      const std::optional<DeviceKind>& kind);

// {"items": [...]}: every pinned item in its JSON form with one more member, "space", naming the
// space it was pinned in; spaces and items in the order given.
nlohmann::json pins(const std::vector<std::pair<std::string, std::vector<Item>>>& pinned);

// The readings the status result is built from, each taken by the caller under its owner's lock.
struct StatusReading {
  bool signed_in = false;
  std::optional<std::string> account;  // the account discovery settled on
  std::string api;                     // the session's origin, else the configured one
  Settings settings;
  std::int64_t now = 0;  // Unix seconds, for the pause
  std::optional<std::string> session_error;
  std::vector<SpaceStatus> spaces;  // in the order of the engine table
  std::string device_name;
  std::optional<DeviceKind> kind;  // none while not computed yet
};

// The status object: signed_in, account, api, paused, paused_until, session_error, device, the
// spaces in order, and every space's transfer figures and moving files combined (transfers
// added up; at most 8 moving files and 5 waiting names, earlier spaces first). The Json kind
// when a space's figures do not read back.
Result<nlohmann::json> status(const StatusReading& reading);

}  // namespace noreth::results
