/*
 * Keeps sessions, spaces and issued space tokens in maps and builds the JSON answers from them.
 * Each answer first looks the bearer token up as a session, and the session's account then leads
 * to its spaces; an unknown token fails before anything is changed. Of the three answers only
 * switch_space changes state, updating the counter, the count per space, the last token and the
 * token table together. Gate stands apart with its own mutex and blocks the thread that passes it.
 */
#include "devserver/accounts.hpp"

#include "devserver/server.hpp"

namespace noreth::devserver {

using nlohmann::json;

json AccountSpace::to_json() const {
  return {{"id", id}, {"name", name}, {"kind", kind}};
}

// Raising held_ and notifying wakes wait_for_held, which sleeps on the same condition variable;
// the wait then releases the mutex so that open() can take it. The count drops again on leaving,
// also after a timeout.
void Gate::pass(std::chrono::milliseconds max) {
  std::unique_lock lock(mu_);
  ++held_;
  changed_.notify_all();
  changed_.wait_for(lock, max, [&] { return open_; });
  --held_;
}

// The gate never closes again, so later requests pass without waiting.
void Gate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  changed_.notify_all();
}

// Counts the requests waiting now, not those that ever passed. Call it before open(): a request
// passing an open gate raises and lowers held_ under one lock and is never seen here.
bool Gate::wait_for_held(std::size_t count, std::chrono::milliseconds max) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, max, [&] { return held_ >= count; });
}

Accounts::Accounts(std::string account) {
  spaces_[std::move(account)] = {AccountSpace{"main", "My Drive", "drive"}};
}

void Accounts::add_session(std::string token, std::string account,
                           std::optional<std::string> workspace) {
  sessions_.insert_or_assign(std::move(token), Session{std::move(account), std::move(workspace)});
}

void Accounts::remove_session(const std::string& token) {
  sessions_.erase(token);
}

std::optional<Accounts::Session> Accounts::session(std::string_view token) const {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole list. Space tokens already issued for a space that drops out stay in
// space_tokens_.
void Accounts::set_spaces(const std::string& account, std::vector<AccountSpace> spaces) {
  spaces_.insert_or_assign(account, std::move(spaces));
}

std::vector<AccountSpace> Accounts::spaces(const std::string& account) const {
  auto it = spaces_.find(account);
  return it == spaces_.end() ? std::vector<AccountSpace>{} : it->second;
}

Result<json> Accounts::me(std::string_view token) const {
  auto s = session(token);
  if (!s) return fail(Error::api("auth_needed", 401));
  return json{{"user", {{"id", s->account}}},
              {"workspace", s->workspace ? json{{"id", *s->workspace}} : json(nullptr)}};
}

Result<json> Accounts::list_spaces(std::string_view token) const {
  auto s = session(token);
  if (!s) return fail(Error::api("auth_needed", 401));
  // Starts as an array so that an account without spaces answers [] and not null.
  json list = json::array();
  for (const auto& space : spaces(s->account)) list.push_back(space.to_json());
  return json{{"spaces", std::move(list)}};
}

Result<json> Accounts::switch_space(std::string_view token, std::string_view space) {
  auto s = session(token);
  if (!s) return fail(Error::api("auth_needed", 401));
  const auto held = spaces(s->account);
  if (std::none_of(held.begin(), held.end(), [&](const AccountSpace& a) { return a.id == space; }))
    return fail(Error::api("space_not_found", 404));
  // One counter serves all spaces: switching to "main" and then "b1" gives space-token-1 and
  // space-token-2. Failed switches return above and use no number. The session itself is not
  // altered, so me() reports the same workspace as before.
  const std::string issued = "space-token-" + std::to_string(++issued_);
  ++exchanges_[std::string(space)];
  last_token_.insert_or_assign(std::string(space), issued);
  space_tokens_.insert_or_assign(issued, SpaceToken{s->account, std::string(space)});
  return json{{"token", issued}, {"user", {{"id", s->account}}}, {"workspace", {{"id", space}}}};
}

std::size_t Accounts::exchanges(std::string_view space) const {
  auto it = exchanges_.find(space);
  return it == exchanges_.end() ? 0 : it->second;
}

std::optional<std::string> Accounts::last_space_token(std::string_view space) const {
  auto it = last_token_.find(space);
  if (it == last_token_.end()) return std::nullopt;
  return it->second;
}

void Accounts::forget_space_token(std::string_view token) {
  if (auto it = space_tokens_.find(token); it != space_tokens_.end()) space_tokens_.erase(it);
}

void allow_session(State& state, std::string token, std::string account,
                   std::optional<std::string> workspace) {
  // The token is copied here before the next line moves it away; the order cannot be swapped.
  if (workspace) state.tokens.insert(token);
  state.accounts.add_session(std::move(token), std::move(account), std::move(workspace));
}

}  // namespace noreth::devserver
