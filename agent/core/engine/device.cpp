// Device registration.
#include "agent/core/engine/device.hpp"

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/service/drive_api.hpp"
#include "base/hash.hpp"
#include "base/uuid.hpp"

namespace noreth {

namespace engine {

namespace {
// Keeps neighbouring parts apart: without it "machine" + "acct" and "machin" + "eacct" would give
// the same text.
constexpr char kSeparator = '\x1f';
}

std::string device_uuid(std::string_view machine_id, std::string_view account,
                        std::string_view space) {
  // This prefix, the separator and the order of the parts all feed the hash, so changing one of
  // them changes every derived UUID.
  std::string text = "noreth-drive-device";
  for (std::string_view part : {machine_id, account, space}) {
    text += kSeparator;
    text += part;
  }
  hash::Sha256 sha;
  sha.update(text);
  hash::Digest d = sha.finish();
  // Overwrites the version and variant bits: 0xA7 becomes 0x57 and 0xFB becomes 0xBB.
  d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
  // 16 bytes give 32 digits; the four hyphens below bring the text to 36 characters in groups of
  // 8-4-4-4-12.
  const std::string digits = hash::hex(std::span(d).first(16));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += digits[i];
  }
  return out;
}

std::string device_fingerprint(std::string_view device_name, const DeviceKind& kind) {
  std::string out(device_name);
  for (const std::optional<std::string>& part :
       {std::optional<std::string>(kAppVersion), kind.model, kind.form_factor, kind.os_version}) {
    // Written for a missing part too, so a form factor alone cannot look like a model alone.
    // Missing and empty parts give the same text.
    out += kSeparator;
    if (part) out += *part;
  }
  return out;
}

}  // namespace engine

asio::awaitable<Result<void>> Engine::register_device() {
  const DeviceKind kind = device_kind();
  const std::string fingerprint = engine::device_fingerprint(config_.device_name, kind);
  {
    auto store = db();
    auto device_id = NORETH_CO_TRY(store->meta("device_id"));
    auto registered = NORETH_CO_TRY(store->meta("device_registered"));
    // An empty stored id counts as not registered, even when the fingerprint matches.
    if (device_id && !device_id->empty() && registered == fingerprint) co_return Result<void>{};
  }
  std::string uuid;
  {
    auto store = db();
    auto stored = NORETH_CO_TRY(store->meta("device_uuid"));
    // A stored UUID wins over a derived one. It is saved before the request, so a retry after a
    // failure sends the same identity.
    if (stored) {
      uuid = std::move(*stored);
    } else {
      uuid = config_.machine_id
                 ? engine::device_uuid(*config_.machine_id, config_.account, config_.space)
                 : random_uuid();
      NORETH_CO_TRY(store->set_meta("device_uuid", uuid));
    }
  }

  nlohmann::json body = kind.to_value();
  body["appVersion"] = kAppVersion;
  body["id"] = uuid;
  body["name"] = config_.device_name;
  body["platform"] = "linux";
  auto request = api_->json(Method::Post, "/drive/devices", std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) co_return fail(std::move(answer).error());

  std::optional<std::string> device_id;
  // A "device_id" that is not a string is passed over in favour of "device.id".
  if (auto it = answer->find("device_id"); it != answer->end() && it->is_string()) {
    device_id = it->get<std::string>();
  } else if (auto dev = answer->find("device"); dev != answer->end() && dev->is_object()) {
    if (auto id = dev->find("id"); id != dev->end() && id->is_string())
      device_id = id->get<std::string>();
  }
  if (!device_id) co_return fail(Error::invalid("Device id"));
  // The id goes first: if this write fails, the old fingerprint stays and a changed description is
  // registered again next time.
  NORETH_CO_TRY(db()->set_meta("device_id", *device_id));
  NORETH_CO_TRY(db()->set_meta("device_registered", fingerprint));
  co_return refresh_provider_hidden();
}

}  // namespace noreth
