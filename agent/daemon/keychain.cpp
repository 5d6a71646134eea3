/*
 * Keeps the agent's session as one secret-store entry, written in its stored form on save and
 * parsed back on load; a failure of the store reaches the caller as its own text.
 */
#include "agent/daemon/keychain.hpp"

#include <chrono>

namespace noreth {

namespace keychain {

Result<std::string> check(std::string_view service) {
  // The suffix gives the probe its own entry, so the real session under `service` is not
  // overwritten.
  KeychainVault vault(std::string(service) + ".probe");
  auto report = session::probe(vault, service, std::chrono::system_clock::now());
  if (!report) return fail(Error::invalid(std::move(report.error())));
  return std::move(*report);
}

}  // namespace keychain

std::expected<std::optional<Session>, std::string> KeychainVault::load() {
  auto secret = keychain::read(service_, keychain::kSessionUser);
  if (!secret) return std::unexpected(std::move(secret.error()));
  // No entry is a success with an empty optional, so callers can tell it from a failed read.
  if (!*secret) return std::optional<Session>();
  auto session = session::read_stored(**secret);
  if (!session) return std::unexpected("Credential is not a session");
  return std::optional<Session>(std::move(*session));
}

std::expected<void, std::string> KeychainVault::save(const Session& session) {
  return keychain::write(service_, keychain::kSessionUser, session::stored_form(session));
}

std::expected<void, std::string> KeychainVault::clear() {
  return keychain::erase(service_, keychain::kSessionUser);
}

}  // namespace noreth
