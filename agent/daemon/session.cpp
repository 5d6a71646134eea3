/*
 * Keeps the current session in memory and in step with the vault. Vault calls block, so load, set
 * and clear send them through in_pool to the blocking pool and then record the outcome with
 * replace and set_error. The order differs on purpose: set saves first and adopts only what was
 * stored, while clear forgets first and deletes afterwards. Both current_ and the generation
 * change in replace alone, which is what subscribers wait on. The functions at the end convert a
 * session to and from its stored text and try a vault out with a throwaway entry.
 */
#include "agent/daemon/session.hpp"

#include <exception>

#include "agent/daemon/config.hpp"
#include "agent/daemon/log.hpp"
#include "base/async/blocking_pool.hpp"

namespace noreth {

// The pool is kept by reference, so one passed in must outlive this object.
Sessions::Sessions(std::shared_ptr<SessionVault> vault, async::BlockingPool* pool)
    : vault_(std::move(vault)), pool_(pool ? *pool : async::BlockingPool::shared()) {}

// Hands out a copy, so a caller can keep using it across a co_await while another thread replaces
// the session.
std::optional<Session> Sessions::current() const {
  std::shared_lock lock(current_mu_);
  return current_;
}

void Sessions::replace(std::optional<Session> session) {
  // Concealed before the session becomes readable, so no reader can log the token ahead of that.
  if (session) log::conceal(session->token);
  {
    // The write lock ends with this block, before the generation is raised; a woken subscriber
    // that calls current() does not have to wait for it.
    std::unique_lock lock(current_mu_);
    current_ = std::move(session);
  }
  // Reading and sending are two steps. Without the lock, two replaces could both read 4 and both
  // send 5, losing a step.
  std::lock_guard lock(generation_mu_);
  generation_.send(generation_.get() + 1);
}

std::optional<std::string> Sessions::error() const {
  std::lock_guard lock(error_mu_);
  return error_;
}

void Sessions::set_error(std::optional<std::string> text) {
  std::lock_guard lock(error_mu_);
  error_ = std::move(text);
}

std::uint64_t Sessions::generation() const {
  return generation_.get();
}

async::WatchReceiver<std::uint64_t> Sessions::subscribe() const {
  return generation_.subscribe();
}

// Keeps two failures apart: none means the job threw, while a result holding an error text means
// the vault answered and refused.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&, SessionVault&>>> Sessions::in_pool(
    F operation) {
  using R = std::invoke_result_t<F&, SessionVault&>;
  try {
    // The job holds its own share of the vault, so the vault lives as long as the job does. The
    // stop token is unused: a vault call that has begun runs to its end.
    auto job = [vault = vault_, operation = std::move(operation)](std::stop_token) mutable {
      return operation(*vault);
    };
    R outcome = co_await pool_.run(std::move(job));
    co_return std::optional<R>(std::move(outcome));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> Sessions::load() {
  auto read = [](SessionVault& v) { return v.load(); };
  auto outcome = co_await in_pool(read);
  // Neither failure path calls replace, so the generation does not move.
  if (!outcome) {
    log::line("session: couldn't read the Keychain: ", session::kWorkerStopped);
    co_return;
  }
  if (!*outcome) {
    set_error(outcome->error());
    log::line("session: couldn't read the Keychain: ", outcome->error());
    co_return;
  }
  const bool found = outcome->value().has_value();
  // Runs for an empty vault too: the step in the generation tells waiters that loading is over.
  replace(std::move(outcome->value()));
  set_error(std::nullopt);
  log::line(found ? "session: loaded from the Keychain"
                  : "session: none yet (the app hands it over after sign-in)");
}

asio::awaitable<Result<void>> Sessions::set(Session session) {
  // Equality covers token, api and account, so a change of account alone is still saved.
  if (current() == session) co_return Result<void>{};
  // Saves a copy, because the session itself is moved into replace after the store has accepted
  // it.
  auto save = [copy = session](SessionVault& v) { return v.save(copy); };
  auto outcome = co_await in_pool(std::move(save));
  if (!outcome) co_return fail(Error::invalid(std::string(session::kWorkerStopped)));
  if (!*outcome) {
    set_error(outcome->error());
    log::line("session: not saved: ", outcome->error());
    co_return fail(session::keychain_unavailable());
  }
  set_error(std::nullopt);
  replace(std::move(session));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Sessions::clear() {
  // The only replace of a sign-out: readers and discovery see it at once, whatever the store
  // does next.
  replace(std::nullopt);
  auto erase = [](SessionVault& v) { return v.clear(); };
  auto outcome = co_await in_pool(erase);
  if (!outcome) co_return fail(Error::invalid(std::string(session::kWorkerStopped)));
  if (!*outcome) {
    set_error(outcome->error());
    log::line("session: Keychain item not deleted: ", outcome->error());
    co_return fail(session::keychain_unavailable());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<std::string>>> Sessions::token() {
  auto session = current();
  if (!session) co_return std::optional<std::string>();
  // Moves out of the local copy; the held session keeps its token.
  co_return std::optional<std::string>(std::move(session->token));
}

asio::awaitable<void> Sessions::invalidate() {
  // Makes the empty body a coroutine, so callers get something to await.
  co_return;
}

namespace session {

std::string stored_form(const Session& session) {
  return jsonio::write_text(session);
}

Result<Session> read_stored(std::string_view text) {
  return jsonio::read_text<Session>(text);
}

Error keychain_unavailable() {
  return Error::api("keychain_unavailable", 500);
}

std::expected<std::string, std::string> probe(SessionVault& probe_vault, std::string_view service,
                                              std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A clock before 1970 counts as 0, which keeps a minus sign out of the token.
  const auto nanos = since.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const Session written{"probe-" + std::to_string(nanos), std::string(config::default_api_origin()),
                        std::nullopt};
  if (auto saved = probe_vault.save(written); !saved) return std::unexpected(saved.error());
  auto read = probe_vault.load();
  if (!read) return std::unexpected(read.error());
  // Deleted before the comparison, so a mismatch does not leave the probe entry behind.
  if (auto cleared = probe_vault.clear(); !cleared) return std::unexpected(cleared.error());
  // Finding nothing also counts as different, since an empty optional never equals a session.
  if (*read != written) return std::unexpected("The probe item read back differently");
  // Catches a store whose clear reports success without deleting.
  auto again = probe_vault.load();
  if (!again) return std::unexpected(again.error());
  if (*again) return std::unexpected("The probe item is still there after deleting it");
  return "The Keychain works for this build without a prompt (service " + std::string(service) +
         ".probe: written, read, deleted).";
}

}  // namespace session
}  // namespace noreth
