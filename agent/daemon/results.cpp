/*
 * Builds the JSON objects that report settings, device, pinned items and the combined status. The
 * status takes one reading, adds up the transfer and moving parts of its spaces, embeds the device
 * object and lists each space as well. Absent texts become null, so the keys are present in every
 * answer.
 */
#include "agent/daemon/results.hpp"

#include "agent/core/engine/meter.hpp"

namespace noreth::results {

namespace {

using json = nlohmann::json;

// The most moving files and waiting names the combined status lists.
constexpr std::size_t kMovingFiles = 8;
constexpr std::size_t kMovingWaiting = 5;

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

// The configured budget applies only while the settings hold none of their own. Both pause values
// are worked out from the same `now`, so they describe one moment.
json settings(const Settings& settings, std::uint64_t configured_budget, std::uint64_t cache_used,
              std::int64_t now) {
  json out = json::object();
  out["cache_budget"] = settings.cache_budget.value_or(configured_budget);
  out["cache_used"] = cache_used;
  out["paused"] = settings.paused_now(now);
  out["paused_until"] = text_or_null(settings.until_text(now));
  return out;
}

json device(const std::vector<SpaceStatus>& spaces, const std::string& device_name,
            const std::optional<DeviceKind>& kind) {
  json out = json::object();
  // Stays null when no space has a device id; otherwise the first one in list order is used.
  out["id"] = nullptr;
  for (const SpaceStatus& s : spaces) {
    if (s.device_id) {
      out["id"] = *s.device_id;
      break;
    }
  }
  out["name"] = device_name;
  out["platform"] = "linux";
  out["model"] = text_or_null(kind ? kind->model : std::nullopt);
  out["formFactor"] = text_or_null(kind ? kind->form_factor : std::nullopt);
  out["osVersion"] = text_or_null(kind ? kind->os_version : std::nullopt);
  return out;
}

json pins(const std::vector<std::pair<std::string, std::vector<Item>>>& pinned) {
  json items = json::array();
  for (const auto& [space, list] : pinned) {
    for (const Item& item : list) {
      json value = item.to_value();
      // Items of all spaces end up in one flat list, so each must carry its space.
      value["space"] = space;
      items.push_back(std::move(value));
    }
  }
  json out = json::object();
  out["items"] = std::move(items);
  return out;
}

// One space whose transfer or moving value cannot be read fails the whole status; no partial
// result is returned.
Result<json> status(const StatusReading& reading) {
  Transfer transfer;
  Moving moving;
  json spaces = json::array();
  for (const SpaceStatus& space : reading.spaces) {
    const Transfer its_transfer = NORETH_TRY(Transfer::from_value(space.transfer));
    const Moving its_moving = NORETH_TRY(Moving::from_value(space.moving));
    transfer = Transfer::merge(transfer, its_transfer);
    // The limits are passed at each merge, so the combined lists are held to them after every
    // space.
    moving = Moving::merge(moving, its_moving, kMovingFiles, kMovingWaiting);
    spaces.push_back(space.to_value());
  }
  json out = json::object();
  out["signed_in"] = reading.signed_in;
  out["account"] = text_or_null(reading.account);
  out["api"] = reading.api;
  out["paused"] = reading.settings.paused_now(reading.now);
  out["paused_until"] = text_or_null(reading.settings.until_text(reading.now));
  out["session_error"] = text_or_null(reading.session_error);
  out["device"] = device(reading.spaces, reading.device_name, reading.kind);
  out["transfer"] = transfer.to_value();
  out["moving"] = moving.to_value();
  out["spaces"] = std::move(spaces);
  return out;
}

}  // namespace noreth::results
