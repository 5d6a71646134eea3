/*
 * Drives Sessions against an in-memory vault and a real blocking pool, with block_on running each
 * coroutine to its end. The vault can be told to refuse an operation or to throw, which are the
 * two ways a store can fail, and each test then looks at what is left: session, generation,
 * failure text and log lines. The form tests check the stored text without any vault, and the
 * probe tests call the check directly, last with a vault that ignores what it is told.
 */
#include "agent/daemon/session.hpp"

#include <gtest/gtest.h>

#include "agent/daemon/config.hpp"
#include "agent/daemon/daemon_testing.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using async::testing::block_on;
using testing::LogTail;
using testing::MemoryVault;

const Session kSession{"tok-1", "https://drive.example", std::nullopt};

TEST(SessionFormTest, StoredForm) {
  // The third case needs escapes for quote, backslash and newline, while the é is written as it is
  // and not as an escape.
  const std::pair<Session, std::string> cases[] = {
      {kSession, R"({"token":"tok-1","api":"https://drive.example","account":null})"},
      {{"t", "http://127.0.0.1:8080", "u1"}, R"({"token":"t","api":"http://127.0.0.1:8080","account":"u1"})"},
      {{"a\"b\\c\n", "https://h", "é"}, "{\"token\":\"a\\\"b\\\\c\\n\",\"api\":\"https://h\",\"account\":\"é\"}"},
  };
  for (const auto& [session, text] : cases) {
    EXPECT_EQ(session::stored_form(session), text);
    // Reading the same text back has to give the session it was written from, so the two
    // directions cannot drift apart.
    EXPECT_EQ(session::read_stored(text), session);
  }
}

TEST(SessionFormTest, ReadingStoredSecrets) {
  // An expected value of none means the text must be refused. For arrays the bounds are two and
  // three values: ["t"] lacks the api, and a fourth value has no field to go to. The bare token
  // and the empty text are not JSON at all.
  const std::pair<std::string, std::optional<Session>> cases[] = {
      // Accepted forms.
      {R"({"api":"https://h","token":"t"})", Session{"t", "https://h", std::nullopt}},
      {R"({"token":"t","api":"https://h","account":null,"extra":[1]})",
       Session{"t", "https://h", std::nullopt}},
      {R"({"token":"t","api":"https://h","account":"u"})", Session{"t", "https://h", "u"}},
      {R"(["t","https://h"])", Session{"t", "https://h", std::nullopt}},
      {R"(["t","https://h","u"])", Session{"t", "https://h", "u"}},
      {" {\"token\":\"t\",\"api\":\"https://h\"} \n", Session{"t", "https://h", std::nullopt}},
      // No session.
      {R"({"token":"t"})", std::nullopt},
      {R"({"token":"t","api":"https://h","token":"u"})", std::nullopt},
      {R"({"token":"t","api":7})", std::nullopt},
      {R"({"token":"t","api":"https://h","account":5})", std::nullopt},
      {R"({"token":"t","api":"https://h"} x)", std::nullopt},
      {R"(["t"])", std::nullopt},
      {R"(["t","https://h","u","v"])", std::nullopt},
      {"tok-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto read = session::read_stored(text);
    if (expected) {
      EXPECT_EQ(read, *expected) << text;
    } else {
      ASSERT_FALSE(read.has_value()) << text;
      EXPECT_TRUE(read.error().is(Error::Kind::Json)) << text;
    }
  }
  // The detail names the field that is missing, not just that reading failed.
  EXPECT_EQ(session::read_stored(R"({"token":"t"})").error().detail(), "missing field `api`");
}

class SessionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  // Declared before sessions, which refers to it, so that it is destroyed after it.
  async::BlockingPool pool;
  Sessions sessions{vault, &pool};
  LogTail log;
};

TEST_F(SessionsTest, LoadAdoptsWhatIsStored) {
  struct Case {
    std::optional<Session> stored;
    std::optional<std::string> failure;
    bool throws;
    std::optional<Session> current;
    std::uint64_t generation;
    std::optional<std::string> error;
    // The one log line expected; it also labels the case when a check fails.
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt, 1, std::nullopt,
       "session: none yet (the app hands it over after sign-in)"},
      {kSession, std::nullopt, false, kSession, 1, std::nullopt,
       "session: loaded from the Keychain"},
      {kSession, "Credential store read failed", false, std::nullopt, 0,
       "Credential store read failed", "session: couldn't read the Keychain: Credential store read failed"},
      // A job that ends without an answer leaves the earlier failure text.
      {kSession, std::nullopt, true, std::nullopt, 0, "earlier",
       "session: couldn't read the Keychain: Keychain worker stopped"},
  };
  for (const auto& c : cases) {
    // A new vault and holder for each case, so the generation starts at 0 and a value of 1 means
    // exactly one replace.
    auto v = std::make_shared<MemoryVault>();
    v->stored = c.stored;
    v->load_failure = c.failure;
    v->throw_next = c.throws;
    Sessions s(v, &pool);
    // Seeded so that three outcomes can be told apart: a successful load clears the text, a
    // refusal overwrites it, and a job that throws leaves it alone.
    s.set_error("earlier");
    LogTail tail;
    block_on(s.load());
    EXPECT_EQ(s.current(), c.current) << c.line;
    EXPECT_EQ(s.generation(), c.generation) << c.line;
    EXPECT_EQ(s.error(), c.throws ? std::optional<std::string>("earlier") : c.error) << c.line;
    EXPECT_EQ(tail.lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(SessionsTest, SetStoresADifferentSessionOnceAndRaisesTheGeneration) {
  ASSERT_TRUE(block_on(sessions.set(kSession)).has_value());
  EXPECT_EQ(vault->saves, 1);
  // From 0 to 1: one replace for one adopted session.
  EXPECT_EQ(sessions.generation(), 1u);
  EXPECT_EQ(sessions.current(), kSession);

  // The same session again: nothing stored, no new generation.
  ASSERT_TRUE(block_on(sessions.set(kSession)).has_value());
  // Both counters stand still, which shows that set returned before it reached the vault or
  // replace.
  EXPECT_EQ(vault->saves, 1);
  EXPECT_EQ(sessions.generation(), 1u);

  // Only the account differs: stored and adopted again.
  Session with_account = kSession;
  with_account.account = "u1";
  ASSERT_TRUE(block_on(sessions.set(with_account)).has_value());
  EXPECT_EQ(vault->saves, 2);
  EXPECT_EQ(sessions.generation(), 2u);
  EXPECT_EQ(vault->stored, with_account);
  // Neither a successful set nor one that changes nothing writes to the log.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionsTest, AFailedSetKeepsThePreviousSession) {
  ASSERT_TRUE(block_on(sessions.set(kSession)).has_value());
  vault->save_failure = "Credential store write failed";
  // The token must differ from the current one; an equal session would return early and never meet
  // the refusal.
  auto refused = block_on(sessions.set(Session{"tok-2", kSession.api, std::nullopt}));
  ASSERT_FALSE(refused.has_value());
  // The caller gets the fixed api error, while the store's own text goes to error() and the log.
  EXPECT_EQ(refused.error(), Error::api("keychain_unavailable", 500));
  EXPECT_EQ(sessions.current(), kSession);
  EXPECT_EQ(sessions.generation(), 1u);
  EXPECT_EQ(sessions.error(), "Credential store write failed");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"session: not saved: Credential store write failed"});

  vault->save_failure.reset();
  // Now the job throws instead of the store refusing. The answer is another error, and the failure
  // text is still the one from the refusal before, because this path sets none.
  vault->throw_next = true;
  auto stopped = block_on(sessions.set(Session{"tok-3", kSession.api, std::nullopt}));
  EXPECT_EQ(stopped.error(), Error::invalid("Keychain worker stopped"));
  EXPECT_EQ(sessions.current(), kSession);
  EXPECT_EQ(sessions.error(), "Credential store write failed");

  // A successful set clears the failure text.
  vault->throw_next = false;
  // Again a token other than the current tok-1: with an equal one set would return early and the
  // old text would stay.
  ASSERT_TRUE(block_on(sessions.set(Session{"tok-4", kSession.api, std::nullopt})).has_value());
  EXPECT_EQ(sessions.error(), std::nullopt);
}

// Sign-out replaces the session once: one generation step, whatever the store answers.
TEST_F(SessionsTest, ClearForgetsTheSessionInOneStep) {
  struct Case {
    std::optional<std::string> failure;
    bool throws;
    // None means that clear has to succeed.
    std::optional<Error> answer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, {}},
      {"Credential store delete failed", false, Error::api("keychain_unavailable", 500),
       {"session: Keychain item not deleted: Credential store delete failed"}},
      {std::nullopt, true, Error::invalid("Keychain worker stopped"), {}},
  };
  for (const auto& c : cases) {
    auto v = std::make_shared<MemoryVault>();
    Sessions s(v, &pool);
    // Brings the generation to 1, so the 2 expected below stands for a single step by clear.
    ASSERT_TRUE(block_on(s.set(kSession)).has_value());
    // Subscribed after the set, whose step therefore counts as seen; has_changed() can only report
    // the clear.
    auto generation = s.subscribe();
    // The failures are armed only now, since the set above has to go through.
    v->clear_failure = c.failure;
    v->throw_next = c.throws;
    LogTail tail;
    auto cleared = block_on(s.clear());
    if (c.answer) {
      EXPECT_EQ(cleared.error(), *c.answer);
    } else {
      EXPECT_TRUE(cleared.has_value());
      // Checked on success alone; when the store fails, what it still holds is left open.
      EXPECT_EQ(v->stored, std::nullopt);
    }
    EXPECT_EQ(s.current(), std::nullopt);
    EXPECT_EQ(s.generation(), 2u);
    EXPECT_TRUE(generation.has_changed());
    // In the throwing case both sides are none: set had cleared the text and a stopped job adds
    // none.
    EXPECT_EQ(s.error(), c.failure);
    EXPECT_EQ(tail.lines(), c.lines);
  }
}

TEST_F(SessionsTest, ReplaceRaisesTheGenerationEvenForTheSameValue) {
  auto generation = sessions.subscribe();
  EXPECT_FALSE(generation.has_changed());
  // None in place of none, twice: replace does not compare, so both calls count and the generation
  // reaches 2.
  sessions.replace(std::nullopt);
  sessions.replace(std::nullopt);
  EXPECT_EQ(sessions.generation(), 2u);
  EXPECT_TRUE(generation.has_changed());
  // Without this the receiver would still report the two replaces, and the check after set_error
  // would prove nothing.
  generation.mark_seen();
  sessions.set_error("x");  // no generation step
  EXPECT_FALSE(generation.has_changed());
}

TEST_F(SessionsTest, IsTheTokenSourceOfAccountRequests) {
  // Having no session is a successful answer without a token, not an error.
  EXPECT_EQ(block_on(sessions.token()).value(), std::nullopt);
  sessions.replace(kSession);
  block_on(sessions.invalidate());  // a refused session token stays in use
  EXPECT_EQ(block_on(sessions.token()).value(), "tok-1");
  // Every session token the agent holds is hidden in the log.
  sessions.replace(Session{"tok-secret-9", kSession.api, std::nullopt});
  // replace is what registered this token for hiding, so a line written by unrelated code is
  // covered as well.
  log::line("session: using tok-secret-9 now");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"session: using [hidden] now"});
}

TEST(SessionProbeTest, ReportsEachStepsFailure) {
  // A fixed time makes the probe token predictable: 1700000000 seconds are 1700000000000000000
  // nanoseconds, the suffix expected further down.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  {
    MemoryVault v;
    auto report = session::probe(v, "svc", now);
    EXPECT_EQ(report.value(),
              "The Keychain works for this build without a prompt (service svc.probe: written, "
              "read, deleted).");
    EXPECT_EQ(v.stored, std::nullopt);
    EXPECT_EQ(v.saves, 1);
    // One load reads the entry back, the other makes sure it is gone after the delete.
    EXPECT_EQ(v.loads, 2);
  }
  {
    MemoryVault v;
    v.save_failure = "Credential store unavailable";
    EXPECT_EQ(session::probe(v, "svc", now).error(), "Credential store unavailable");
    // A refused save ends the probe before anything is read.
    EXPECT_EQ(v.loads, 0);
  }
  {
    MemoryVault v;
    v.load_failure = "Credential is not a session";
    // The save succeeds here, so the text comes from the first load and reaches the caller
    // unchanged.
    EXPECT_EQ(session::probe(v, "svc", now).error(), "Credential is not a session");
  }
  // A store that keeps its entries and hands back something else.
  class Stubborn final : public SessionVault {
   public:
    // Returns the preset answer whatever has been saved or cleared, so a test can choose what the
    // probe believes it reads.
    std::expected<std::optional<Session>, std::string> load() override { return answer; }
    std::expected<void, std::string> save(const Session& s) override {
      written = s;
      return {};
    }
    std::expected<void, std::string> clear() override { return {}; }
    std::optional<Session> answer;
    std::optional<Session> written;
  };
  {
    Stubborn v;
    // Differs from what the probe writes only in the token, probe-1 instead of the one with the
    // nanoseconds, which is enough for a mismatch.
    v.answer = Session{"probe-1", std::string(config::default_api_origin()), std::nullopt};
    EXPECT_EQ(session::probe(v, "svc", now).error(), "The probe item read back differently");
    EXPECT_EQ(v.written->token, "probe-1700000000000000000");
    EXPECT_EQ(v.written->api, "https://drive.noreth.com");
  }
  {
    Stubborn v;
    // Exactly what the probe writes at this time, so the comparison passes. clear reports success
    // but the second load still finds the entry, which leads to the last failure.
    v.answer = Session{"probe-1700000000000000000", "https://drive.noreth.com", std::nullopt};
    EXPECT_EQ(session::probe(v, "svc", now).error(),
              "The probe item is still there after deleting it");
  }
}

}  // namespace
}  // namespace noreth
