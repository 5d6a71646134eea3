#pragma once
// The session's entry in the desktop secret store (the freedesktop Secret Service, reached
// through libsecret), and the --check-keychain probe.
//
// The entry, shared by both programs of the product: the desktop application reads and writes
// its own entries, and deletes the agent's at uninstall, through exactly this mapping, so any
// change here must be made there as well.
//
//   schema      "app.noreth.drive.Credential" (stored as the item attribute "xdg:schema")
//   attributes  "service": the service name (the agent's: its configured session_service,
//                          "app.noreth.drive.agent" by default)
//               "user":    the user name (the agent's: "session")
//   collection  the default collection (alias "default"), unlocked when locked
//   label       "Noreth Drive (<service>)"
//   secret      the text, content type "text/plain" (the agent's: the session's stored form,
//               session.hpp)
//
// One pair (service, user) names one entry: saving replaces the item with those attributes,
// reading takes the most recently changed one, deleting removes every one. An entry that is
// there but locked is not taken for a missing one: reading or deleting it fails.
//
// Every call blocks while the store answers (run it on the blocking pool). Failure texts:
//   "Credential store unavailable"   no secret service to talk to (or a name it cannot carry)
//   "Credential store read failed"   the store failed to search or to hand out the secret
//   "Credential store write failed"  the store refused the new secret
//   "Credential store delete failed" the store refused to delete an item
//   "Credential is not a session"    (the vault) the secret is not a session's stored form
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/records/error.hpp"
#include "agent/daemon/session.hpp"

namespace noreth {

namespace keychain {

inline constexpr std::string_view kSchema = "app.noreth.drive.Credential";
inline constexpr std::string_view kSessionUser = "session";

// The secret of the entry (service, user) as stored; none when there is no such entry.
std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                             std::string_view user);
// Stores `secret` as the entry's secret, replacing any earlier one.
std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                       std::string_view secret);
// Deletes the entry; none stored counts as success.
std::expected<void, std::string> erase(std::string_view service, std::string_view user);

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
