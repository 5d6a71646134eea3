#pragma once
// Entries of the desktop secret store (the freedesktop Secret Service, reached through
// libsecret), as both programs of the product keep them. The agent keeps its session here
// (agent/daemon/keychain.hpp); the desktop application keeps its sign-in token and deletes the
// agent's session at uninstall. Both go through exactly this mapping:
//
//   schema      "app.noreth.drive.Credential" (stored as the item attribute "xdg:schema")
//   attributes  "service": the service name (the agent's: its configured session_service,
//                          "app.noreth.drive.agent" by default; the desktop application's: its
//                          identifier "app.noreth.drive.desktop")
//               "user":    the user name (the agent's: "session"; the desktop application's:
//                          the host of its API base)
//   collection  the default collection (alias "default"), unlocked when locked
//   label       "Noreth Drive (<service>)"
//   secret      the text, content type "text/plain"
//
// One pair (service, user) names one entry: saving replaces the item with those attributes,
// reading takes the most recently changed one, deleting removes every one. An entry that is
// there but locked is not taken for a missing one: reading or deleting it fails.
//
// Every call blocks while the store answers (run it off the event loops). Failure texts:
//   "Credential store unavailable"   no secret service to talk to (or a name it cannot carry)
//   "Credential store read failed"   the store failed to search or to hand out the secret
//   "Credential store write failed"  the store refused the new secret
//   "Credential store delete failed" the store refused to delete an item
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace noreth::keychain {

inline constexpr std::string_view kSchema = "app.noreth.drive.Credential";

// Registers the store's GLib types on the calling thread. A program that uses the store from
// another thread while this one may be starting GLib itself (the first use of the session bus,
// the toolkit) calls it first: GLib can deadlock when two threads register these types at once.
void prepare();

// The secret of the entry (service, user) as stored; none when there is no such entry.
std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                            std::string_view user);
// Stores `secret` as the entry's secret, replacing any earlier one.
std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                       std::string_view secret);
// Deletes the entry; none stored counts as success.
std::expected<void, std::string> erase(std::string_view service, std::string_view user);
// The same, telling whether there was an item to delete.
std::expected<bool, std::string> remove(std::string_view service, std::string_view user);

}  // namespace noreth::keychain
