#pragma once
// The content-links request and the checks a link must pass before its bytes are trusted.
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/records/transfer_records.hpp"

namespace noreth::engine {

// The body of POST /drive/content/links: {"items": [{"nodeId", "revisionId"}...]} in batch
// order, the revision null for a node without one.
nlohmann::json links_request(const std::vector<Node>& batch);

// The answer's "links" array, or its "items" array when it has no "links"; none otherwise.
const nlohmann::json* links_answer(const nlohmann::json& answer);

// The link, when it names the node's id and head revision and (when the node has one) its
// size, with the node's SHA-256 filled in when the link has none. Verification otherwise.
Result<ContentLink> checked_link(const Node& node, ContentLink link);

}  // namespace noreth::engine
