/*
 * Keeps the sign-in token in memory, mirrors it to the desktop's secret store, and turns a browser
 * sign-in into a session token. Every token change takes the same path: publish updates the watch
 * at once, then a queued job carries the change to the vault on the one writer thread. The stored
 * token comes in by a detached thread started by load and gives way to anything published earlier.
 * A sign-in spans two calls that share only the pending pair: auth_begin makes it and
 * handle_return takes it.
 */
#include "desktop/shell/auth.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/secret_store.hpp"
#include "desktop/frame/app.hpp"
#include "desktop/shell/api_client.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::shell {

namespace {

// Identifier and host are looked up on each call, so the configuration has to be set before the
// first one.
class KeychainVault final : public TokenVault {
 public:
  // The reading runs beside the toolkit's start on the main thread.
  void prepare() override { keychain::prepare(); }
  std::expected<std::optional<std::string>, std::string> read() override {
    return keychain::read(config::spec().identifier, config::api_host());
  }
  std::expected<void, std::string> write(const std::string& token) override {
    return keychain::write(config::spec().identifier, config::api_host(), token);
  }
  std::expected<bool, std::string> erase() override {
    return keychain::remove(config::spec().identifier, config::api_host());
  }
};

}  // namespace

std::shared_ptr<TokenVault> keychain_vault() {
  return std::make_shared<KeychainVault>();
}

// ---- the token ----

std::shared_ptr<Auth> Auth::create(std::shared_ptr<TokenVault> vault) {
  // The object has to be owned by a shared_ptr, because load gets its weak reference from
  // weak_from_this.
  return std::shared_ptr<Auth>(new Auth(std::move(vault)));
}

Auth::Auth(std::shared_ptr<TokenVault> vault)
    : vault_(std::move(vault)), writer_([this] { writer(); }) {}

// Waiters still in the list hear nullopt, then the writer drains its queue before the join
// returns, so a slow store delays destruction. Jobs capture the vault and not the Auth, so the
// writer never drops the last reference and never joins itself.
Auth::~Auth() {
  for (auto& waiter : loaded_waiters_) waiter(std::nullopt);
  {
    std::lock_guard lock(jobs_mutex_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  writer_.join();
}

void Auth::writer() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Writes queued before the end still reach the store.
      if (jobs_.empty()) return;
      // The job is moved out and run after the lock is gone, so queue can add more while the store
      // blocks.
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void Auth::queue(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void Auth::publish(TokenState state, bool only_if_not_loaded) {
  std::vector<std::function<void(const std::optional<TokenState>&)>> waiters;
  {
    // The check, the send and the taking of the waiters are one step under the lock. A when_loaded
    // call therefore either sees the loaded state or is in the list before it is swapped out; none
    // falls between.
    std::lock_guard lock(publish_mutex_);
    if (only_if_not_loaded && sender_.get().kind != TokenState::Kind::NotLoaded) return;
    sender_.send(state);
    if (state.kind != TokenState::Kind::NotLoaded) waiters.swap(loaded_waiters_);
  }
  // Run without the lock, so a waiter may call when_loaded or set without blocking on
  // publish_mutex_.
  for (auto& waiter : waiters) waiter(state);
}

void Auth::when_loaded(std::function<void(const std::optional<TokenState>&)> done) {
  TokenState now;
  {
    std::lock_guard lock(publish_mutex_);
    now = sender_.get();
    if (now.kind == TokenState::Kind::NotLoaded) {
      loaded_waiters_.push_back(std::move(done));
      return;
    }
  }
  done(now);
}

std::shared_future<void> Auth::load() {
  vault_->prepare();
  std::promise<void> done;
  std::shared_future<void> ended = done.get_future().share();
  // The thread owns the vault but holds the Auth only weakly, so a slow store doesn't keep the
  // Auth alive. A failed read counts as signed out, just like an empty store. The future is
  // completed even when the Auth has gone.
  std::thread([vault = vault_, weak = weak_from_this(), done = std::move(done)]() mutable {
    auto stored = vault->read();
    // A token published meanwhile (a sign-in or a sign-out) is newer than the stored one.
    if (auto auth = weak.lock()) {
      auth->publish(
          stored && *stored ? TokenState::of(std::move(**stored)) : TokenState::signed_out(), true);
    }
    done.set_value();
  }).detach();
  return ended;
}

void Auth::set(std::optional<std::string> token) {
  publish(token ? TokenState::of(*token) : TokenState::signed_out());
  // The job's result is dropped: if the store refuses, the watch still shows the new state for
  // this run.
  queue([vault = vault_, token = std::move(token)] {
    if (token) {
      (void)vault->write(*token);
    } else {
      (void)vault->erase();
    }
  });
}

// Blocks until the writer has finished every earlier job and this one, so calling it from a queued
// job would wait on itself. A store error gives false, the same as nothing stored.
bool Auth::forget_now() {
  publish(TokenState::signed_out());
  std::promise<bool> deleted;
  auto answer = deleted.get_future();
  // The job refers to a promise on this stack frame, which is why the wait below can't be left
  // out.
  queue([vault = vault_, &deleted] {
    const auto erased = vault->erase();
    deleted.set_value(erased && *erased);
  });
  return answer.get();
}

// ---- sign-in ----

namespace auth {

bool delete_saved() {
  // Runs on the caller's thread, so it has no order against writes queued in a living Auth.
  auto erased = keychain_vault()->erase();
  return erased && *erased;
}

std::optional<std::string> auth_begin(frame::App& app, Auth& auth, bool again) {
  std::string challenge;
  {
    std::lock_guard lock(auth.pending_mutex);
    // With `again` and a pair still pending, the challenge stays the same, so a login page opened
    // earlier can still finish. Otherwise a new pair replaces the old one, and a return from the
    // earlier page would be exchanged with a verifier that doesn't match.
    if (!again || !auth.pending) auth.pending = Pkce::create();
    challenge = auth.pending->challenge;
  }
  const Spec& spec = config::spec();
  const std::string base = config::auth_base();
  const auto url = pkce::sign_in_url(base, spec.app, challenge);
  if (!url) return "The sign-in address can't be made from " + base + ".";
  if (std::getenv("NORETH_SIGNIN_PRINT") != nullptr) {
    std::fprintf(stderr, "%s: sign in at %s\n", std::string(spec.title).c_str(), url->c_str());
    std::fflush(stderr);
    return std::nullopt;
  }
  return app.opener().launch_url(*url);
}

void auth_cancel(Auth& auth) {
  std::lock_guard lock(auth.pending_mutex);
  auth.pending.reset();
}

void auth_set_token(Auth& auth, const std::optional<std::string>& token) {
  // A token of 8191 bytes is kept; one of 8192 signs out, which also deletes the stored token
  // instead of leaving the former one.
  if (token && !token->empty() && token->size() <= kLongestToken) {
    auth.set(*token);
  } else {
    auth.set(std::nullopt);
  }
}

std::string failure_message(const api::ApiError& error) {
  if (error.kind == api::ErrorKind::Unreachable || error.kind == api::ErrorKind::Timeout) {
    return "Couldn't reach Noreth. Check your connection and try again.";
  }
  return "That sign-in didn't go through (" + error.message + "). Try again.";
}

bool handle_return(frame::App& app, const std::string& url) {
  const Spec& spec = config::spec();
  auto parsed = pkce::parse_auth_return(url, spec.scheme);
  if (!parsed) return false;
  auto shared = app.state<Auth>();
  if (!shared) return true;
  std::optional<Pkce> taken;
  {
    std::lock_guard lock(shared->pending_mutex);
    // Taking the pair makes it single-use: a second return from the same login finds nothing
    // pending and is dropped without an exchange.
    taken.swap(shared->pending);
  }
  if (!taken) return true;
  focus_main(app);
  auto [code, to] = std::move(*parsed);
  std::string verifier = std::move(taken->verifier);
  const std::string user_agent = std::string(spec.user_agent) + "/" + std::string(SHELL_VERSION);
  const std::string api_base = config::api_base();
  frame::App* target = &app;
  app.workers().submit([target, shared, code = std::move(code), to = std::move(to),
                        verifier = std::move(verifier), user_agent,
                        api_base](std::stop_token stop) {
    auto client = api::Client::with_agent(api_base, user_agent);
    auto session = client.exchange_handoff(code, verifier, stop);
    if (session) {
      // The token is published before the event goes out, so a page reacting to the event already
      // finds it on the watch.
      shared->set(session->token);
      target->emit(std::string(kSignedInEvent), nlohmann::json{{"to", to}});
    } else if (!stop.stop_requested()) {
      target->emit(std::string(kSignInFailedEvent),
                   nlohmann::json{{"message", failure_message(session.error())}});
    }
  });
  return true;
}

}  // namespace auth
}  // namespace noreth::shell
