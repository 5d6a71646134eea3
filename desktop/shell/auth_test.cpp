// The sign-in token: its watch, the order of its writes to the store, and the desktop's secret
// store itself (a private gnome-keyring, see base/testing/private_keyring_main.cpp).
#include "desktop/shell/auth.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/secret_store.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/test_descriptor.hpp"

namespace noreth::shell {
namespace {

// A store that records what reaches it, and can hold a read or a write until released.
class RecordingVault final : public TokenVault {
 public:
  std::expected<std::optional<std::string>, std::string> read() override {
    hold("read");
    std::lock_guard lock(mutex_);
    log_.push_back("read");
    return stored_;
  }
  std::expected<void, std::string> write(const std::string& token) override {
    hold("write " + token);
    std::lock_guard lock(mutex_);
    log_.push_back("write " + token);
    stored_ = token;
    changed_.notify_all();
    return {};
  }
  std::expected<bool, std::string> erase() override {
    hold("erase");
    std::lock_guard lock(mutex_);
    log_.push_back("erase");
    const bool had = stored_.has_value();
    stored_.reset();
    changed_.notify_all();
    return had;
  }

  // The next operation named `what` waits until released.
  void hold_next(std::string what) {
    std::lock_guard lock(mutex_);
    held_ = std::move(what);
    waiting_ = false;
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_.reset();
    changed_.notify_all();
  }
  std::vector<std::string> log(std::size_t at_least) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return log_.size() >= at_least; });
    return log_;
  }
  void store(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    stored_ = std::move(token);
  }
  std::optional<std::string> stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  void hold(const std::string& what) {
    std::unique_lock lock(mutex_);
    if (held_ != what) return;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_ != what; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::optional<std::string> stored_;
  std::optional<std::string> held_;
  bool waiting_ = false;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override { config::set(testing::kSpec); }
};

TEST_F(AuthTest, StoreWritesFinishInTheOrderTheTokenChanged) {
  auto vault = std::make_shared<RecordingVault>();
  auto auth = Auth::create(vault);
  // The first write is slow; a sign-out and a new sign-in follow at once.
  vault->hold_next("write first");
  auth->set("first");
  vault->wait_held();
  auth->set(std::nullopt);
  auth->set("second");
  EXPECT_EQ(auth->current(), TokenState::of("second"));
  vault->release();
  EXPECT_EQ(vault->log(3), (std::vector<std::string>{"write first", "erase", "write second"}));
  EXPECT_EQ(vault->stored(), "second");

  // Forgetting waits for the writes before it and reports what it deleted.
  EXPECT_TRUE(auth->forget_now());
  EXPECT_EQ(auth->current(), TokenState::signed_out());
  EXPECT_FALSE(auth->forget_now());
  EXPECT_EQ(vault->stored(), std::nullopt);
}

TEST_F(AuthTest, TheStoredTokenIsPublishedOnlyWhileNothingNewerIs) {
  auto vault = std::make_shared<RecordingVault>();
  vault->store("stored");
  {
    auto auth = Auth::create(vault);
    std::promise<std::optional<TokenState>> answered;
    vault->hold_next("read");
    auth->load();
    vault->wait_held();
    // Asked before the store answered: the answer waits.
    auth->when_loaded([&](const std::optional<TokenState>& state) { answered.set_value(state); });
    auto answer = answered.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(auth->current().kind, TokenState::Kind::NotLoaded);
    vault->release();
    EXPECT_EQ(answer.get(), TokenState::of("stored"));
    // Asked afterwards: answered at once.
    std::optional<TokenState> later;
    auth->when_loaded([&](const std::optional<TokenState>& state) { later = state; });
    EXPECT_EQ(later, TokenState::of("stored"));
  }
  {
    // A sign-in that lands while the store is read stays.
    auto auth = Auth::create(vault);
    auto receiver = auth->subscribe();
    vault->hold_next("read");
    auto loaded = auth->load();
    vault->wait_held();
    auth->set("newer");
    EXPECT_TRUE(receiver.has_changed());
    receiver.mark_seen();
    vault->release();
    loaded.wait();
    EXPECT_EQ(auth->current(), TokenState::of("newer"));
    EXPECT_FALSE(receiver.has_changed());
  }
  {
    // Nothing stored: signed out.
    vault->store(std::nullopt);
    auto auth = Auth::create(vault);
    std::promise<std::optional<TokenState>> answered;
    auth->when_loaded([&](const std::optional<TokenState>& state) { answered.set_value(state); });
    auth->load();
    EXPECT_EQ(answered.get_future().get(), TokenState::signed_out());
  }
  {
    // The watch ends before anything was read: the waiter hears so.
    std::optional<std::optional<TokenState>> heard;
    {
      auto auth = Auth::create(vault);
      auth->when_loaded([&](const std::optional<TokenState>& state) { heard = state; });
    }
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, std::nullopt);
  }
}

TEST_F(AuthTest, ThePageHandsOverTokensOfOneTo8191Bytes) {
  auto vault = std::make_shared<RecordingVault>();
  auto auth = Auth::create(vault);
  struct Case {
    std::optional<std::string> token;
    TokenState state;
  };
  const std::string longest(kLongestToken, 't');
  const Case cases[] = {
      {"t", TokenState::of("t")},
      {longest, TokenState::of(longest)},
      {longest + "t", TokenState::signed_out()},
      {"", TokenState::signed_out()},
      {std::nullopt, TokenState::signed_out()},
  };
  for (const Case& c : cases) {
    auth::auth_set_token(*auth, c.token);
    EXPECT_EQ(auth->current(), c.state) << (c.token ? c.token->size() : 0);
  }
  auth::auth_cancel(*auth);
  EXPECT_FALSE(auth->pending);
}

TEST_F(AuthTest, TheDesktopSecretStoreKeepsTheTokenUnderTheIdentifierAndTheApiHost) {
  const std::string service(testing::kSpec.identifier);
  const std::string account = config::api_host();
  ASSERT_EQ(account, "drive.noreth.com");
  {
    auto auth = Auth::create();
    auth->set("token-1");
    EXPECT_TRUE(auth->forget_now());  // waits for the write before it
    auth->set("token-2");
  }  // writes queued before the end reach the store
  EXPECT_EQ(keychain::read(service, account).value(), "token-2");
  {
    auto auth = Auth::create();
    std::promise<std::optional<TokenState>> loaded;
    auth->when_loaded([&](const std::optional<TokenState>& state) { loaded.set_value(state); });
    auth->load();
    EXPECT_EQ(loaded.get_future().get(), TokenState::of("token-2"));
  }
  EXPECT_TRUE(auth::delete_saved());
  EXPECT_FALSE(auth::delete_saved());
  EXPECT_EQ(keychain::read(service, account).value(), std::nullopt);
}

}  // namespace
}  // namespace noreth::shell
