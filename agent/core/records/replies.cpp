/*
 * Builds the JSON value of each reply and notice from its members, with nested records converted
 * through their own to_value. Absent values follow two rules: some keys are left out, while others
 * stay and hold null. Only FetchResult can answer with an error, since it checks its path before
 * building anything.
 */
#include "agent/core/records/replies.hpp"
#include "base/utf8.hpp"

#include "agent/core/records/json_value.hpp"

namespace noreth {

using nlohmann::json;

namespace {

json items_value(const std::vector<Item>& items) {
  // Starts as an array, so that an empty list is written as [] and not as null.
  json out = json::array();
  for (const auto& item : items) out.push_back(item.to_value());
  return out;
}

json optional_text(const std::optional<std::string>& s) {
  return s ? json(*s) : json(nullptr);
}

}  // namespace

json ListPage::to_value() const {
  json out = {{"items", items_value(items)}};
  if (next_page) out["next_page"] = *next_page;
  return out;
}

json LocalChanges::to_value() const {
  return {
      {"updated", items_value(updated)}, {"deleted", deleted}, {"anchor", anchor}, {"more", more}};
}

Result<json> FetchResult::to_value() const {
  // By default nlohmann's dump() throws on a string that is not valid UTF-8, so a bad path becomes
  // an error here, before it enters a value.
  if (!utf8::valid(path)) return fail(Error::json("fetched path is not valid UTF-8"));
  return json{{"path", path}, {"item", item.to_value()}};
}

json SpaceStatus::to_value() const {
  // cursor and device_id keep their keys with null when absent; error_details appears only when
  // errors is above 0.
  json out = {{"id", id},
              {"name", name},
              {"state", state},
              {"cursor", optional_text(cursor)},
              {"anchor", anchor},
              {"pending_ops", pending_ops},
              {"uploading", uploading},
              {"errors", static_cast<std::uint64_t>(error_details.size())},
              {"device_id", optional_text(device_id)},
              {"transfer", transfer},
              {"drive_transfer", drive_transfer},
              {"moving", moving}};
  if (!error_details.empty()) out["error_details"] = error_details;
  return out;
}

json DeviceKind::to_value() const {
  json out = json::object();
  if (model) out["model"] = *model;
  if (form_factor) out["formFactor"] = *form_factor;
  if (os_version) out["osVersion"] = *os_version;
  return out;
}

std::string_view Event::name() const {
  // Indexed by the variant's position, so the order must match the alternatives of kind: Folder is
  // index 3 and gives "folder". A new alternative needs its name at the same place.
  static constexpr std::string_view names[] = {"changed", "status", "auth_needed", "folder",
                                               "folder_problem"};
  return names[kind.index()];
}

json Event::to_value() const {
  struct Visitor {
    json operator()(const Changed& e) const { return {{"space", e.space}, {"anchor", e.anchor}}; }
    json operator()(const Status& e) const {
      return {{"space", e.space}, {"status", e.status.to_value()}};
    }
    json operator()(const AuthNeeded&) const { return json::object(); }
    json operator()(const Folder& e) const { return {{"folder", e.folder}}; }
    json operator()(const FolderProblem& e) const {
      return {{"folder", e.folder}, {"space", e.space}, {"problem", e.problem}};
    }
  };
  json out = std::visit(Visitor{}, kind);
  out["event"] = std::string(name());
  return out;
}

}  // namespace noreth
