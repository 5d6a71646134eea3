#pragma once
// The agent's session in the desktop secret store (base/secret_store.hpp holds the entry's
// mapping, shared with the desktop application), and the --check-keychain probe.
//
// The session is the entry (service, "session"), service being the configured session_service
// ("app.noreth.drive.agent" by default), its secret the session's stored form (session.hpp).
// Beside the store's own failure texts, the vault fails with
//   "Credential is not a session"    the secret is not a session's stored form
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/records/error.hpp"
#include "agent/daemon/session.hpp"
#include "base/secret_store.hpp"

namespace noreth {

namespace keychain {

inline constexpr std::string_view kSessionUser = "session";

// --check-keychain: probes the store with a session entry of the service name followed by
// ".probe". The report text, or Invalid with the probe's failure text.
Result<std::string> check(std::string_view service);

}  // namespace keychain

// The session vault on the secret store: the entry (service, "session").
class KeychainVault final : public SessionVault {
 public:
  explicit KeychainVault(std::string service) : service_(std::move(service)) {}

  std::expected<std::optional<Session>, std::string> load() override;
  std::expected<void, std::string> save(const Session& session) override;
  std::expected<void, std::string> clear() override;

 private:
  std::string service_;
};

}  // namespace noreth
