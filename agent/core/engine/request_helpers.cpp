/*
 * Turns request parts into escaped text and turns service answers into checked results, keeping no
 * state between calls. Query pairs and path segments share one form encoding. Answers are tested
 * for shape before a value is read, and a mismatch comes back as a failed Result.
 */
#include "agent/core/engine/request_helpers.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "agent/core/service/drive_api.hpp"
#include "agent/core/store/files.hpp"
#include "base/url.hpp"

namespace noreth::engine {

namespace {

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, whatever the locale: 'A' (65) becomes 97, and bytes above 127 stay
    // as they are.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string query(std::string_view path,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string q;
  for (const auto& [key, value] : pairs) {
    if (!value) continue;
    if (!q.empty()) q += '&';
    q += url::form_encode(key);
    q += '=';
    q += url::form_encode(*value);
  }
  std::string out(path);
  if (!q.empty()) out += "?" + q;
  return out;
}

std::string segment(std::string_view text) {
  return url::form_encode(text);
}

Result<Node> parse_node(const nlohmann::json& answer) {
  if (answer.is_object()) {
    // A "node" member decides even when it is null: {"node": null} fails instead of falling back
    // to the outer object.
    if (auto it = answer.find("node"); it != answer.end()) {
      return api::from_answer(Node::from_value(*it));
    }
  }
  return api::from_answer(Node::from_value(answer));
}

std::string derived_op(std::string_view op_id, std::string_view suffix) {
  std::string k = files::key({op_id, suffix});
  // Characters 12 and 16 of the key give way to the fixed digits 4 and a, so a full 36-character
  // id needs a key of at least 32.
  return k.substr(0, 8) + "-" + k.substr(8, 4) + "-4" + k.substr(13, 3) + "-a" + k.substr(17, 3) +
         "-" + k.substr(20, 12);
}

Result<void> verify_receipt(const nlohmann::json& answer, const Operation& op) {
  const nlohmann::json* receipt =
      answer.is_object() && answer.contains("receipt") ? &answer["receipt"] : nullptr;
  const nlohmann::json* size =
      answer.is_object() && answer.contains("size") ? &answer["size"] : nullptr;
  // Both 10.0, a float, and -10 are refused here, before get<std::uint64_t>() could convert them.
  bool size_ok = size && (size->is_number_unsigned() ||
                          (size->is_number_integer() && size->get<std::int64_t>() >= 0));
  if (!receipt || !receipt->is_string() || receipt->get_ref<const std::string&>().empty() ||
      !size_ok || size->get<std::uint64_t>() != op.item.size) {
    return fail(Error::verification("Upload receipt size"));
  }
  // Only an object gets past the check above, so the lookup by key is valid here.
  if (auto it = answer.find("sha256"); it != answer.end() && it->is_string() && op.sha256) {
    if (!iequal_ascii(it->get_ref<const std::string&>(), *op.sha256)) {
      return fail(Error::verification("Upload receipt SHA-256"));
    }
  }
  return {};
}

}  // namespace noreth::engine
