#pragma once
// The agent's answers and notices to local clients; written only, as JSON values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/item.hpp"

namespace noreth {

// One page of a folder listing.
struct ListPage {
  std::vector<Item> items;
  std::optional<std::string> next_page;  // left out when there is no further page
  nlohmann::json to_value() const;
};

// The change feed since an anchor.
struct LocalChanges {
  std::vector<Item> updated;
  std::vector<std::string> deleted;
  std::string anchor;
  bool more = false;
  nlohmann::json to_value() const;
};

// An item fetched into a local file.
struct FetchResult {
  std::string path;
  Item item;
  // Fails only for a path that is not valid UTF-8.
  Result<nlohmann::json> to_value() const;
};

// The status of one space. The meter's records are kept in their written JSON form; the
// engine fills them in.
struct SpaceStatus {
  std::string id;
  std::string name;
  std::string state;
  std::optional<std::string> cursor;
  std::string anchor;
  std::uint64_t pending_ops = 0;
  std::uint64_t uploading = 0;
  std::vector<std::string> error_details;  // `errors` is its size; left out when empty
  std::optional<std::string> device_id;
  nlohmann::json transfer = nlohmann::json::object();
  nlohmann::json drive_transfer = nlohmann::json::object();
  nlohmann::json moving = nlohmann::json::object();

  nlohmann::json to_value() const;
  friend bool operator==(const SpaceStatus&, const SpaceStatus&) = default;
};

// What kind of machine the agent runs on (camelCase keys, absent values left out).
struct DeviceKind {
  std::optional<std::string> model;
  std::optional<std::string> form_factor;  // "formFactor"
  std::optional<std::string> os_version;   // "osVersion"

  nlohmann::json to_value() const;
  friend bool operator==(const DeviceKind&, const DeviceKind&) = default;
};

// A notice pushed to every connected client, tagged by its "event" key.
struct Event {
  struct Changed {
    std::string space;
    std::string anchor;
  };
  struct Status {
    std::string space;
    SpaceStatus status;
  };
  struct AuthNeeded {};
  struct Folder {
    nlohmann::json folder;  // the mirrored folder's written record
  };
  struct FolderProblem {
    std::string folder;  // the folder's id
    std::string space;
    nlohmann::json problem;  // the problem's written record
  };

  std::variant<Changed, Status, AuthNeeded, Folder, FolderProblem> kind;

  // The value of the "event" key: "changed", "status", "auth_needed", "folder", ...
  std::string_view name() const;
  nlohmann::json to_value() const;
};

}  // namespace noreth
