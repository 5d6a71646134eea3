// Content links and shares of the in-memory drive.
#include "devserver/drive.hpp"

namespace noreth::devserver {

namespace {

using nlohmann::json;

// The limit is inclusive: a request with 200 items is answered item by item, one with 201 is
// refused whole with 400.
constexpr std::size_t kMaxLinkItems = 200;

// Stands in the links array at the place of the item it answers, so one unavailable node doesn't
// cost the caller the other links. Successful entries carry no "ok" key.
json failure(const std::string& node_id, std::uint16_t status, std::string_view code) {
  return json{{"ok", false}, {"nodeId", node_id}, {"status", status}, {"code", code}};
}

}  // namespace

// Entries come back in item order. A malformed item ends the whole request with 400, while a
// well-formed item that can't be served gets a failure entry.
Result<json> Drive::content_links(const json& body, std::string_view content_base) {
  if (space_lost_) return fail(Error::api("space_access_lost", 403));
  if (!body.is_object() || !body.contains("items") || !body["items"].is_array() ||
      body["items"].size() > kMaxLinkItems)
    return fail(Error::api("invalid_request", 400));
  json links = json::array();
  for (const json& item : body["items"]) {
    if (!item.is_object() || !item.contains("nodeId") || !item["nodeId"].is_string())
      return fail(Error::api("invalid_request", 400));
    const std::string id = item["nodeId"];
    // A missing revisionId and an explicit null mean the same: the head revision.
    const json revision = item.value("revisionId", json());
    if (!revision.is_null() && !revision.is_string())
      return fail(Error::api("invalid_request", 400));

    auto it = nodes_.find(id);
    // A node outside the account's view gets the same answer as an unknown id.
    if (it == nodes_.end() || !visible(id)) {
      links.push_back(failure(id, 404, "not_found"));
      continue;
    }
    const DriveNode& node = it->second;
    if (node.kind != "file") {
      links.push_back(failure(id, 400, "not_a_file"));
      continue;
    }
    // A named revision is sought among this node's own revisions, so the id of another node's
    // revision ends as revision_not_found. So does a null head when no revision was named.
    const Revision* rev = node.head();
    if (revision.is_string()) {
      rev = nullptr;
      for (const Revision& r : node.revisions) {
        if (r.id == revision.get_ref<const std::string&>()) rev = &r;
      }
    }
    if (rev == nullptr) {
      links.push_back(failure(id, 404, "revision_not_found"));
      continue;
    }
    const std::string token = "c" + std::to_string(++next_link_);
    // The link pins a revision id, so a later edit doesn't change what the token serves.
    links_[token] = Link{id, rev->id, options_.clock() + options_.link_ttl};
    links.push_back({{"nodeId", id},
                     {"revisionId", rev->id},
                     {"url", std::string(content_base) + "/" + token},
                     {"size", rev->bytes.size()},
                     {"sha256", rev->sha256}});
  }
  return json{{"links", std::move(links)}};
}

// Access is judged anew at each download. Expiry is tested before visibility, so an expired link
// to a hidden node answers link_expired, not forbidden.
Result<std::string> Drive::link_content(std::string_view token) const {
  auto it = links_.find(std::string(token));
  if (it == links_.end()) return fail(Error::api("not_found", 404));
  const Link& link = it->second;
  // The expiry instant itself is already too late: with a 60 s lifetime a link works at 59 s and
  // fails at 60 s.
  if (options_.clock() >= link.expires) return fail(Error::api("link_expired", 403));
  if (space_lost_ || !visible(link.node_id)) return fail(Error::api("forbidden", 403));
  // at() throws for an unknown id, so this relies on visible() having turned such ids away.
  const DriveNode& node = nodes_.at(link.node_id);
  for (const Revision& r : node.revisions) {
    if (r.id == link.revision_id) return r.bytes.str();
  }
  return fail(Error::api("not_found", 404));
}

// The links are kept with a past expiry rather than erased, so their tokens answer link_expired
// instead of not_found.
void Drive::expire_links() {
  for (auto& [token, link] : links_) link.expires = std::chrono::system_clock::time_point::min();
}

Result<json> Drive::share(std::string_view id, const json& body, std::string_view share_base) {
  if (space_lost_) return fail(Error::api("space_access_lost", 403));
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  };
  const auto principal = text("principalType");
  const auto role = text("role");
  const auto op_id = text("op_id");
  if (!principal || !role || *principal != "link" || (*role != "viewer" && *role != "editor"))
    return fail(Error::api("invalid_request", 400));
  // Looked up before the visibility check, so a retry gets the first answer even if the node has
  // since left the view.
  if (op_id) {
    if (auto seen = shares_.find(*op_id); seen != shares_.end()) return seen->second;
  }
  if (!visible(id)) return fail(Error::api("not_found", 404));
  const std::string share_id = "s" + std::to_string(++next_share_);
  json answer = {
      {"id", share_id}, {"role", *role}, {"url", std::string(share_base) + "/" + share_id}};
  // Refusals return earlier and aren't stored, so the same op_id can be tried again after one.
  if (op_id) shares_[*op_id] = answer;
  return answer;
}

Result<json> Drive::node_answer(std::string_view id, std::string_view thumb_base) const {
  if (space_lost_) return fail(Error::api("space_access_lost", 403));
  if (!visible(id)) return fail(Error::api("not_found", 404));
  const DriveNode& node = nodes_.at(std::string(id));
  json out = node.to_json();
  // Folders and empty files get no "thumb" key at all, matching thumbnail(), which refuses empty
  // revisions.
  if (const Revision* head = node.head(); head && !head->bytes.empty())
    out["thumb"] = std::string(thumb_base) + "/" + node.id + "/" + head->id;
  return json{{"node", std::move(out)}};
}

// A lost space answers 404 here, not the 403 of node_answer.
Result<std::string> Drive::thumbnail(std::string_view id, std::string_view revision_id) const {
  if (space_lost_ || !visible(id)) return fail(Error::api("not_found", 404));
  for (const Revision& r : nodes_.at(std::string(id)).revisions) {
    if (r.id == revision_id && !r.bytes.empty()) return "WEBP thumbnail of " + r.id;
  }
  return fail(Error::api("not_found", 404));
}

}  // namespace noreth::devserver
