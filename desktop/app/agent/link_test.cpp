// The agent link against a scripted agent on a real socket: connecting and its failures, hello
// first on every connection, matching replies, events, broken frames, time limits, an agent that
// stops reading and one that restarts.
#include "desktop/app/agent/link.hpp"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/testing/files.hpp"
#include "desktop/app/runtime.hpp"
#include "desktop/app/testing/fake_agent.hpp"

namespace noreth::app::agent {
namespace {

using json = nlohmann::json;
using testing::FakeAgent;
using namespace std::chrono_literals;

// Long enough that a call which waited for it would hang the test rather than pass.
constexpr auto kForever = std::chrono::hours(1);

// Gives each test its own directory, and so its own socket path, next to a runtime on which the
// link's coroutines run while the test's thread blocks on futures.
class LinkTest : public ::testing::Test {
 protected:
  // Another `place` gives another socket, so links within one test can be kept apart.
  std::filesystem::path socket(const std::string& place = "group") const {
    return dir_ / place / "drive" / "agent.sock";
  }

  // The version given here is the one the hello test expects among the params.
  Agent link(LinkOptions options = {}, const std::string& place = "group") {
    return Agent(runtime_.executor(), socket(place), "0.2.4", options);
  }

  // Blocks the test's thread until the outcome is there, so it must not be used from a coroutine
  // on the runtime.
  Reply call(const Agent& agent, const std::string& method, json params = json::object(),
             std::chrono::milliseconds limit = kForever) {
    return asio::co_spawn(runtime_.executor(), agent.call(method, std::move(params), limit),
                          asio::use_future)
        .get();
  }
  // Returns at once, which lets a test script the agent's frames between the request and its
  // reply.
  std::future<Reply> start_call(const Agent& agent, const std::string& method,
                                std::chrono::milliseconds limit = kForever) {
    return asio::co_spawn(runtime_.executor(), agent.call(method, json::object(), limit),
                          asio::use_future);
  }

  // The id of the `nth` request of `method` (from 1), once the agent has read it.
  static json id_of(const FakeAgent& fake, const std::string& method, std::size_t nth = 1) {
    // Stays null until the request shows up; call() numbers its requests, so a real id is never
    // null. The count starts over in each round because the list is read afresh.
    json id;
    EXPECT_TRUE(FakeAgent::wait_for([&] {
      std::size_t seen = 0;
      for (const auto& r : fake.requests()) {
        if (r.method == method && ++seen == nth) id = r.id;
      }
      return !id.is_null();
    }));
    return id;
  }

  // A frame as it goes over the wire: the length of the JSON text, then the text itself.
  static std::string frame(const json& value) {
    const std::string body = value.dump();
    return header(static_cast<std::uint32_t>(body.size())) + body;
  }
  // Four bytes, highest first: 258 becomes 00 00 01 02, and 4'194'305 becomes 00 40 00 01. Apart
  // from frame(), so that a test can announce a length that doesn't fit the body.
  static std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  }

  // Declared before the runtime and therefore destroyed after it.
  noreth::testing::TempDir dir_;
  Runtime runtime_{2};
};

TEST_F(LinkTest, WithoutAnAgentACallFailsAtOnceAndTheErrorHasItsForms) {
  const Agent agent = link();
  const Reply reply = call(agent, "status");  // the limit is never reached
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "agent_unavailable");
  // Only the two ends are compared, because the part in parentheses is the system's own error
  // text.
  EXPECT_TRUE(reply.error().message.starts_with("The Noreth Drive agent isn't running ("))
      << reply.error().message;
  EXPECT_TRUE(reply.error().message.ends_with(")."));
  EXPECT_EQ(reply.error().text(), "agent_unavailable: " + reply.error().message);
  EXPECT_EQ(reply.error().to_json().dump(),
            json({{"code", "agent_unavailable"}, {"message", reply.error().message}}).dump());
  // connect() gives up before it announces anything, so both values are still the initial ones.
  EXPECT_EQ(agent.generation().get(), 0u);
  EXPECT_FALSE(agent.connected().get());
}

TEST_F(LinkTest, EachConnectionBeginsWithHelloAndTakesTheNextGeneration) {
  FakeAgent fake(socket());
  fake.answer("status", {{"result", {{"signed_in", true}}}});
  fake.answer("hello", {{"result", {{"agent_version", "0.2.1"}}}});
  const Agent agent = link();
  const Reply first = call(agent, "status");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, json({{"signed_in", true}}));
  // The hello is first in the list although the call was started first: connecting queues it
  // before the call's own frame.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "hello");
  EXPECT_EQ(requests[0].params, json({{"client", "app"}, {"version", "0.2.4"}}));
  // The call took id 1 before it connected; hello took the next one.
  EXPECT_EQ(requests[1].id, 1);
  EXPECT_EQ(requests[0].id, 2);
  EXPECT_EQ(agent.generation().get(), 1u);
  EXPECT_TRUE(agent.connected().get());

  // The agent restarts: the next call connects anew, hello first again.
  fake.drop_connections();
  // Without this wait the next call could still find the old connection in the slot and fail with
  // it.
  ASSERT_TRUE(FakeAgent::wait_for([&] { return !agent.connected().get(); }));
  ASSERT_TRUE(call(agent, "status"));
  requests = fake.requests();
  // Two connections with a hello and a status each.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "hello");
  EXPECT_EQ(requests[2].connection, 2);
  EXPECT_EQ(requests[3].method, "status");
  EXPECT_EQ(agent.generation().get(), 2u);
}

TEST_F(LinkTest, RepliesAreMatchedByIdAndOddFramesAreDropped) {
  FakeAgent fake(socket());
  fake.silence("probe");
  const Agent agent = link();
  struct Case {
    std::string name;
    json reply;  // without its id
    Reply expected;
  };
  // Each row is a reply body and what the caller must get from it; the id is added once the
  // request is known.
  const std::vector<Case> cases = {
      {"result", {{"result", {1, 2}}}, json{1, 2}},
      {"no result", json::object(), json(nullptr)},
      {"null error", {{"error", nullptr}, {"result", 7}}, json(7)},
      {"error without code",
       {{"error", {{"message", "x"}}}},
       std::unexpected(AgentError{"error", "x"})},
      {"error with code",
       {{"error", {{"code", "folder_not_found"}, {"message", "gone"}}}},
       std::unexpected(AgentError{"folder_not_found", "gone"})},
      {"error not an object", {{"error", "broken"}}, std::unexpected(AgentError{"error", ""})},
      {"event member not a text", {{"event", 5}, {"result", "reply"}}, json("reply")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto pending = start_call(agent, "probe");
    // All rows share one connection and the agent's list keeps growing, so row 0 waits for the
    // first probe and row 6 for the seventh.
    const json id = id_of(fake, "probe", i + 1);
    // Frames that belong to no call come first and change nothing.
    for (const json& stray : {json(-1), json(1.5), json("1"), json(999999), json(nullptr)}) {
      // Of these ids, 999999 is well formed but belongs to no waiting call; the others are not
      // non-negative integers. If one were matched, the caller would get "stray".
      fake.send_raw(frame({{"id", stray}, {"result", "stray"}}));
    }
    // Valid JSON but not an object, so dispatch() drops it.
    fake.send_raw(frame(json::array({1, 2})));
    json reply = c.reply;
    reply["id"] = id;
    fake.send_raw(frame(reply));
    EXPECT_EQ(pending.get(), c.expected) << c.name;
  }
  // None of the odd frames cost the connection: a frame that parses is at worst ignored.
  EXPECT_EQ(fake.connections(), 1);
}

TEST_F(LinkTest, EventsReachEverySubscriberUnchanged) {
  FakeAgent fake(socket());
  fake.answer("status", {{"result", json::object()}});
  const Agent agent = link();
  // Subscribed before there is a connection: subscriptions belong to the link and not to one
  // connection.
  auto first = agent.events();
  auto second = agent.events();
  // Makes the link connect, so that the agent has someone to push to.
  ASSERT_TRUE(call(agent, "status"));
  const json event = {{"event", "changed"}, {"space", "main"}, {"anchor", "a1"}};
  fake.push(event);
  fake.push({{"event", "status"}, {"resync", true}});
  // Both receivers must see both events in the order pushed; one of them reading takes nothing
  // from the other.
  for (auto* receiver : {&first, &second}) {
    auto got = asio::co_spawn(runtime_.executor(), receiver->recv(), asio::use_future).get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, event);
    got = asio::co_spawn(runtime_.executor(), receiver->recv(), asio::use_future).get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json({{"event", "status"}, {"resync", true}}));
  }
}

TEST_F(LinkTest, ABadFrameEndsOnlyItsConnectionAndTheLinkComesBackAtOnce) {
  // Two lengths that must end the connection: zero, and one byte more than 4 MiB (4'194'304).
  for (const std::uint32_t length : {0u, 4'194'305u}) {
    SCOPED_TRACE(length);
    // A place of its own: the link of the round before keeps trying its agent.
    const std::string place = std::to_string(length);
    FakeAgent fake(socket(place));
    fake.silence("folders");
    fake.answer("status", {{"result", "ok"}});
    // Reconnecting at once: the delay after a failed attempt is never waited for.
    const Agent agent = link(LinkOptions{.first_delay = kForever, .max_delay = kForever}, place);
    // Generations are watched rather than `connected`, because a quick reconnect could make the
    // down in between easy to miss.
    auto generations = agent.generation();
    runtime_.spawn(agent.keep_connected());
    ASSERT_TRUE(FakeAgent::wait_for([&] { return generations.get() == 1; }));
    auto waiting = start_call(agent, "folders");
    // Makes sure the request has gone out on the first connection before the bad frame ends it;
    // the id itself isn't needed.
    id_of(fake, "folders");
    fake.send_raw(header(length) + "{}");
    const Reply failed = waiting.get();
    ASSERT_FALSE(failed);
    // The call has an hour's limit, so this error can only come from the closing connection and
    // not from a timeout.
    EXPECT_EQ(failed.error(), AgentError::unavailable(std::string(kClosedText)));
    // The new number shows that the link reconnected by itself, before the status call below could
    // have made it do so.
    ASSERT_TRUE(FakeAgent::wait_for([&] { return generations.get() == 2; }));
    EXPECT_TRUE(FakeAgent::wait_for([&] { return fake.connections() == 2; }));
    EXPECT_EQ(call(agent, "status"), Reply(json("ok")));
  }
}

TEST_F(LinkTest, ARequestTooLargeOrUnwritableFailsWithoutConnecting) {
  FakeAgent fake(socket());
  const Agent agent = link();
  // The label alone is a byte longer than 4 MiB, before the rest of the request is added.
  const Reply large = call(agent, "folder_add", {{"label", std::string(4'194'305, 'x')}});
  EXPECT_EQ(large, Reply(std::unexpected(AgentError{"bad_request", "frame too large"})));
  // A lone 0xff byte is not valid UTF-8, so the JSON library refuses to write it out.
  const Reply unwritable = call(agent, "folder_add", {{"label", std::string("\xff")}});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code, "bad_request");
  EXPECT_FALSE(unwritable.error().message.empty());
  // Both requests failed while being encoded, which comes before the slot is even looked at.
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(LinkTest, ASilentAgentGivesTheTimeoutAndItsLateReplyIsDropped) {
  FakeAgent fake(socket());
  fake.silence("folders");
  fake.answer("status", {{"result", "fine"}});
  const Agent agent = link();
  // The agent reads the request but stays silent, so it is the wait for the reply that runs out.
  const Reply late = call(agent, "folders", json::object(), 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "timeout: The agent didn't answer folders in time.");
  // Answers with the id of the call that gave up, whose entry has been removed by then.
  fake.send_raw(frame({{"id", id_of(fake, "folders")}, {"result", "too late"}}));
  // Uses the same connection, so the late reply is read before this answer and must neither end
  // the link nor be taken for it.
  EXPECT_EQ(call(agent, "status"), Reply(json("fine")));
}

TEST_F(LinkTest, CallsStartedTogetherShareOneConnection) {
  FakeAgent fake(socket());
  fake.answer("status", {{"result", 1}});
  const Agent agent = link();
  std::vector<std::future<Reply>> calls;
  // The calls compete for the slot lock: the first to get it connects, and the others find the
  // slot filled.
  for (int i = 0; i < 8; ++i) calls.push_back(start_call(agent, "status"));
  for (auto& c : calls) EXPECT_EQ(c.get(), Reply(json(1)));
  EXPECT_EQ(fake.connections(), 1);
  EXPECT_EQ(agent.generation().get(), 1u);
}

TEST_F(LinkTest, AnAgentThatStopsReadingHoldsNoCallerPastItsLimit) {
  FakeAgent fake(socket());
  fake.set_deaf(true);
  // Room for two frames only, so the queue is full after a few calls.
  const Agent agent = link(LinkOptions{.queue_frames = 2});
  // Frames large enough to fill the socket's buffers, then the queue.
  const json big = {{"blob", std::string(1 << 20, 'x')}};
  std::vector<std::future<Reply>> calls;
  // With one frame stuck in the writer and two in the queue, a fourth call waits for room while
  // holding the slot lock, and the rest wait for that lock. The calls thus run out of time at
  // different points, yet all must report the same timeout.
  for (int i = 0; i < 6; ++i) {
    calls.push_back(asio::co_spawn(runtime_.executor(), agent.call("folder_check", big, 300ms),
                                   asio::use_future));
  }
  for (auto& c : calls) {
    const Reply r = c.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timeout: The agent didn't answer folder_check in time.");
  }
}

TEST_F(LinkTest, ASocketOfAnotherUserIsNotTheAgent) {
  FakeAgent fake(socket());
  fake.answer("status", {{"result", 1}});
  // The fake agent runs as the test's own user, so expecting the next user id makes the check
  // fail.
  const Agent agent = link(LinkOptions{.uid = ::geteuid() + 1});
  const Reply r = call(agent, "status");
  EXPECT_EQ(r, Reply(std::unexpected(AgentError::unavailable(
                   "The Noreth Drive agent isn't running (the socket belongs to another user)."))));
  // Nothing was sent: no hello, no request.
  EXPECT_TRUE(FakeAgent::wait_for([&] { return fake.connections() == 1; }));
  EXPECT_TRUE(fake.requests().empty());
  // The refusal comes before the link announces a connection, although the socket itself was
  // connected.
  EXPECT_FALSE(agent.connected().get());
}

TEST_F(LinkTest, KeepConnectedRetriesUntilTheAgentAppears) {
  // Short waits of 5, 10, 20 and again 20 ms keep the test quick.
  const Agent agent = link(LinkOptions{.first_delay = 5ms, .max_delay = 20ms});
  auto generations = agent.generation();
  runtime_.spawn(agent.keep_connected());
  // Started after the task, so the first attempts may find no socket; the test holds whether or
  // not they do.
  FakeAgent fake(socket());
  fake.answer("status", {{"result", 2}});
  ASSERT_TRUE(FakeAgent::wait_for([&] { return generations.get() == 1; }));
  EXPECT_EQ(call(agent, "status"), Reply(json(2)));
  // The call used the connection the task had already made, and attempts from before the agent
  // existed are not counted by it.
  EXPECT_EQ(fake.connections(), 1);
}

}  // namespace
}  // namespace noreth::app::agent
