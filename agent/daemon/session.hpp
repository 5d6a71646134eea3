#pragma once
// The signed-in session that the desktop application hands to the agent, where the agent keeps
// it (`SessionVault`, one entry in the desktop secret store: keychain.hpp) and the shared holder
// every part of the agent reads it from (`Sessions`).
//
// Stored form of a session: compact JSON with the keys in the order token, api, account, an
// absent account written as null: {"token":"…","api":"https://…","account":null}. Reading
// accepts the object in any key order with unknown keys skipped, or an array of the values in
// that order (the account may be left out); account may be a text, null or missing. A key given
// twice, a missing token or api, a wrong type or text after the value make it no session.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/core/records/json_record.hpp"
#include "agent/core/service/drive_api.hpp"
#include "base/async/watch.hpp"

namespace noreth {

namespace async {
class BlockingPool;
}

struct Session {
  std::string token;                   // the session token the service issued
  std::string api;                     // the service origin the token belongs to
  std::optional<std::string> account;  // the account id the desktop application named

  friend bool operator==(const Session&, const Session&) = default;
};

namespace jsonio {
template <>
struct RecordInfo<Session> {
  static constexpr std::string_view name = "struct Session";
  static constexpr std::size_t min_positional = 2;
  static constexpr auto fields =
      std::make_tuple(field("token", &Session::token), field("api", &Session::api),
                      field("account", &Session::account, kOptional, kWriteNull));
};
}  // namespace jsonio

// Where the session is kept. Every operation blocks while the store answers: run it on the
// blocking pool. Failures are human-readable texts.
class SessionVault {
 public:
  virtual ~SessionVault() = default;
  // The stored session; none when nothing is stored.
  virtual std::expected<std::optional<Session>, std::string> load() = 0;
  // Stores the session in place of any earlier one.
  virtual std::expected<void, std::string> save(const Session& session) = 0;
  // Deletes the stored session; nothing stored counts as success.
  virtual std::expected<void, std::string> clear() = 0;
};

// The shared holder of the current session, the last secret-store failure and the session
// generation, a counter raised whenever the session is replaced (also by an equal value).
// Discovery waits on the generation; the account-level service clients take their bearer token
// from here. Every token it holds is concealed from the log.
//
// Thread safety: every member may be called from any thread. The current session and the last
// failure have a lock each, never held together; the generation is raised only after the
// current session has been replaced, so whoever wakes on it reads the new session.
class Sessions final : public TokenSource {
 public:
  // `pool` runs the vault's operations (the process-wide pool when none).
  explicit Sessions(std::shared_ptr<SessionVault> vault, async::BlockingPool* pool = nullptr);

  std::optional<Session> current() const;
  // Puts `session` (none: no session) in place of the current one, then raises the generation
  // and wakes every subscriber.
  void replace(std::optional<Session> session);
  std::optional<std::string> error() const;
  void set_error(std::optional<std::string> text);
  std::uint64_t generation() const;
  // A receiver of the generation that counts the current value as seen.
  async::WatchReceiver<std::uint64_t> subscribe() const;

  // Reads the stored session at start-up and adopts what is found (the generation becomes at
  // least 1 even when nothing is stored); a failure of the store is kept as the last failure.
  // Logs the outcome.
  asio::awaitable<void> load();
  // Stores and adopts a session handed over by the desktop application. An equal session
  // changes nothing. Api "keychain_unavailable" (500) when the store refuses (the current
  // session stays); Invalid "Keychain worker stopped" when the job ended without an answer.
  asio::awaitable<Result<void>> set(Session session);
  // Sign-out: forgets the session at once (one replace, so one generation step), then deletes
  // the stored entry. The same failures as `set`; the session is gone whatever they are.
  asio::awaitable<Result<void>> clear();

  // TokenSource: the current session's token, none without a session. A refused session token
  // stays in use until another session is handed over or the user signs out.
  asio::awaitable<Result<std::optional<std::string>>> token() override;
  asio::awaitable<void> invalidate() override;

 private:
  // Runs one vault operation on the pool; none when the job ended without an answer.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F&, SessionVault&>>> in_pool(F operation);

  std::shared_ptr<SessionVault> vault_;
  async::BlockingPool& pool_;
  mutable std::shared_mutex current_mu_;
  std::optional<Session> current_;
  mutable std::mutex error_mu_;
  std::optional<std::string> error_;
  std::mutex generation_mu_;  // one raise at a time
  async::WatchSender<std::uint64_t> generation_{0};
};

namespace session {

inline constexpr std::string_view kWorkerStopped = "Keychain worker stopped";

// The stored form of a session, and reading it back (the Json kind when it is no session).
std::string stored_form(const Session& session);
Result<Session> read_stored(std::string_view text);

// Api "keychain_unavailable" with status 500: the store refused to save or delete.
Error keychain_unavailable();

// The probe behind --check-keychain on a vault of its own (the service name followed by
// ".probe", so the real entry is never touched): saves a probe session made at `now`, reads it
// back, deletes it and reads again. The report text naming `service`, or the failure text.
std::expected<std::string, std::string> probe(SessionVault& probe_vault, std::string_view service,
                                              std::chrono::system_clock::time_point now);

}  // namespace session
}  // namespace noreth
