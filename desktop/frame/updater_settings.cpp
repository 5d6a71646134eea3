/*
 * Turns the updater's settings entry into an endpoint list and a key, stopping with an error text
 * at the first member that does not fit, and leaves placeholders in the endpoints for the updater
 * to fill.
 */
#include "desktop/frame/updater_settings.hpp"

#include "base/base64.hpp"

namespace frame {
namespace {

bool https_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return false;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t host_end = rest.find_first_of("/?#");
  if (host_end == 0) return false;
  // Blanks and control bytes are refused anywhere in the URL; bytes from 0x80 up pass.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const nlohmann::json& entry) {
  if (!entry.is_object()) return fail("updater settings: not an object");
  const auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array()) {
    return fail("updater settings: \"endpoints\" is not a list");
  }
  UpdaterSettings settings;
  // An empty list passes here; Updater::build is what refuses it.
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("updater settings: an endpoint is not a text");
    const auto& url = endpoint.get_ref<const std::string&>();
    if (!https_address(url)) {
      return fail("updater settings: the endpoint " + url + " is not an https address");
    }
    settings.endpoints.push_back(url);
  }
  const auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end() || !pubkey->is_string()) {
    return fail("updater settings: \"pubkey\" is not a text");
  }
  const auto file = noreth::base64::decode(pubkey->get_ref<const std::string&>());
  if (!file) return fail("updater settings: \"pubkey\" is not base64");
  auto key = read_minisign_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!key) return fail("updater settings: " + key.error().message);
  settings.pubkey = *key;
  return settings;
}

}  // namespace frame
