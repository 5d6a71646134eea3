// Content links (the cache of one space's download links) and share links.
#include <nlohmann/json.hpp>

#include "agent/core/engine/content_links.hpp"
#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/request_helpers.hpp"
#include "agent/core/service/drive_api.hpp"
#include "agent/core/service/http_api.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// The requested node counts towards this limit, so one request of `content_link` brings at most
// 199 other links along.
constexpr std::size_t kBatch = 200;
// A cached link is served while its age in whole seconds is at most this.
constexpr std::int64_t kFreshSeconds = 17'999;

// The cast drops fractions: an age of 17,999.9 seconds still counts as 17,999 and is fresh, and
// the entry goes stale at 18,000 seconds. The steady clock keeps changes of the wall clock out of
// this.
bool fresh(SteadyClock::time_point fetched, SteadyClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - fetched).count() <= kFreshSeconds;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The node an answer element names, under either spelling of the key.
std::optional<std::string> element_node(const json& element) {
  if (auto id = text_member(element, "nodeId")) return id;
  return text_member(element, "node_id");
}

// Only a boolean false marks a failure. An element without `ok`, or with `ok` of another type,
// goes on to be parsed as a link.
bool failure_element(const json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("ok");
  return it != element.end() && it->is_boolean() && !it->get<bool>();
}

// The service's error carried by a failure element: its status when that is 100 to 999,
// else 500.
Error element_error(const json& element) {
  std::uint16_t status = 500;
  auto it = element.find("status");
  if (it != element.end() && (it->is_number_unsigned() || it->is_number_integer())) {
    // Unsigned values are tested first because `is_number_integer` holds for them too. They are
    // capped at 1000 so that a huge one cannot turn negative in the cast: 70000 becomes 1000,
    // fails the range check below and leaves 500.
    const std::int64_t v =
        it->is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000))
            : it->get<std::int64_t>();
    // The range is checked before narrowing, since 65736 cut to 16 bits would pass for 200.
    if (v >= 100 && v <= 999) status = static_cast<std::uint16_t>(v);
  }
  return api::api_error(status, element);
}

}  // namespace

namespace engine {

json links_request(const std::vector<Node>& batch) {
  json items = json::array();
  for (const Node& node : batch) {
    items.push_back(
        {{"nodeId", node.id},
         {"revisionId", node.head_revision_id ? json(*node.head_revision_id) : json()}});
  }
  return json{{"items", std::move(items)}};
}

// The result points into `answer`, which must outlive it. `items` is read only when `links` is
// absent: a `links` that is no array gives null even beside a good `items`.
const json* links_answer(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("links");
  if (it == answer.end()) it = answer.find("items");
  if (it == answer.end() || !it->is_array()) return nullptr;
  return &*it;
}

// A node without a head revision accepts no link. The size is compared only when the node has one,
// and a link without a hash takes the node's.
Result<ContentLink> checked_link(const Node& node, ContentLink link) {
  if (link.node_id != node.id || !node.head_revision_id ||
      link.revision_id != *node.head_revision_id)
    return fail(Error::verification("Content link"));
  if (node.size && *node.size != link.size) return fail(Error::verification("Content link size"));
  if (!link.sha256) link.sha256 = node.sha256;
  return link;
}

}  // namespace engine

asio::awaitable<Result<ContentLink>> Engine::content_link(Node node) {
  if (!node.head_revision_id) co_return fail(Error::invalid("File has no revision"));
  const auto key = std::make_pair(node.id, *node.head_revision_id);
  {
    // The lock ends with this block, before the request is awaited. Two callers that miss together
    // therefore both ask, and the later answer replaces the earlier entry.
    std::lock_guard lock(link_cache.mu);
    auto it = link_cache.links.find(key);
    if (it != link_cache.links.end() && fresh(it->second.first, SteadyClock::now()))
      co_return it->second.second;
  }

  // The requested node first, then up to 199 other files of the space.
  std::vector<Node> batch{node};
  {
    auto files = NORETH_CO_TRY(db()->some_files(static_cast<std::int64_t>(kBatch)));
    for (Node& other : files) {
      // The store's files may or may not include the requested node. If they do, it is skipped
      // below; if not, the 200th file is dropped here.
      if (batch.size() == kBatch) break;
      if (other.id != node.id) batch.push_back(std::move(other));
    }
  }
  auto asking = api_->json(Method::Post, "/drive/content/links", engine::links_request(batch));
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  const json* elements = engine::links_answer(*answer);
  if (!elements) co_return fail(Error::invalid("Content links"));

  // Nothing is awaited from here on, so the lock is never held across a suspension. Ages count
  // from this moment, after the answer came.
  std::lock_guard lock(link_cache.mu);
  const auto now = SteadyClock::now();
  for (const json& element : *elements) {
    // Only the requested node's element can fail the call; a bad element of another node
    // is skipped, so that one bad row never blocks the reads of every other file.
    const bool requested = element_node(element) == node.id;
    if (failure_element(element)) {
      if (requested) co_return fail(element_error(element));
      continue;
    }
    auto link = api::from_answer(ContentLink::from_value(element));
    if (!link) {
      if (requested) co_return fail(std::move(link).error());
      continue;
    }
    // The revision must match as well. When the answer names another revision of the requested
    // node, the element is skipped and the lookup after the loop decides.
    auto match = std::find_if(batch.begin(), batch.end(), [&](const Node& n) {
      return n.id == link->node_id && n.head_revision_id == link->revision_id;
    });
    if (match == batch.end()) continue;
    if (match->size && *match->size != link->size) {
      if (link->node_id == node.id) co_return fail(Error::verification("Content link size"));
      continue;
    }
    auto cache_key = std::make_pair(link->node_id, link->revision_id);
    link_cache.links.insert_or_assign(std::move(cache_key), std::make_pair(now, *link));
  }
  // This also covers an answer that left the requested node out. An entry another call stored
  // meanwhile is served; a stale one, which stays in the map, is refused.
  auto it = link_cache.links.find(key);
  if (it == link_cache.links.end() || !fresh(it->second.first, now))
    co_return fail(Error::api("content_unavailable", 404));
  co_return it->second.second;
}

void Engine::forget_link(const std::string& node_id, const std::string& revision_id) {
  std::lock_guard lock(link_cache.mu);
  link_cache.links.erase(std::make_pair(node_id, revision_id));
}

// Best effort: a node whose link failed or did not pass `checked_link` is just absent from the
// map. The link cache is neither read nor filled.
asio::awaitable<std::map<std::string, ContentLink>> Engine::links_for(std::vector<Node> group) {
  std::map<std::string, ContentLink> out;
  auto asking = api_->json(Method::Post, "/drive/content/links", engine::links_request(group));
  auto answer = co_await std::move(asking);
  if (!answer) co_return out;  // the downloads fetch their own links
  const json* elements = engine::links_answer(*answer);
  if (!elements) co_return out;
  for (const json& element : *elements) {
    if (failure_element(element)) continue;
    auto link = ContentLink::from_value(element);
    if (!link) continue;
    // There is no break on a match: a node listed twice with different revisions has each entry
    // checked against the link.
    for (const Node& node : group) {
      if (node.id != link->node_id) continue;
      if (auto accepted = engine::checked_link(node, *link))
        out.insert_or_assign(node.id, *accepted);
    }
  }
  co_return out;
}

asio::awaitable<Result<std::string>> Engine::share_link(std::string id) {
  const Item item = NORETH_CO_TRY(db()->provider_item(id));
  // Each call draws a new `op_id`, so calling again for the same item sends a distinct operation.
  json body = {{"principalType", "link"}, {"role", "viewer"}, {"op_id", random_uuid()}};
  auto asking =
      api_->json(Method::Post, "/drive/nodes/" + engine::segment(item.id) + "/shares", body);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto url = text_member(*answer, "url")) co_return *url;
  co_return fail(Error::invalid("Share URL"));
}

}  // namespace noreth
