// The change-hint event stream against the local drive service.
#include <asio/experimental/awaitable_operators.hpp>

#include "tests/drive_fixture.hpp"

namespace noreth::testing {
namespace {

class StreamTest : public DriveTest {
 protected:
  // Starts wait_for_hint, runs `while_open` once the stream is open, and gives the result.
  template <class F>
  Result<void> wait_with(F while_open) {
    EXPECT_TRUE(server->wait_for_streams(0));  // earlier streams have ended
    // run() holds the calling thread until the wait is over, so a second thread has to act on the
    // stream. It first waits until the server sees the stream open, so that what it does reaches
    // this stream.
    std::thread helper([&] {
      ASSERT_TRUE(server->wait_for_streams(1));
      while_open();
    });
    auto r = run(api->wait_for_hint());
    helper.join();
    return r;
  }
};

TEST_F(StreamTest, HintCompletesTheWait) {
  EXPECT_EQ(wait_with([&] { server->notify_hint(); }), Result<void>());
  EXPECT_EQ(api->seq(), 1u);
  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/drive/stream");
  EXPECT_EQ(log[0].header("authorization"), "Bearer t1");
  // The stream is closed once the hint came.
  EXPECT_TRUE(server->wait_for_disconnects(1));
}

TEST_F(StreamTest, RepeatedSeqIsNoHint) {
  server->notify_hint();  // seq 1, repeated to every new stream
  ASSERT_EQ(run(api->wait_for_hint()), Result<void>());
  EXPECT_EQ(api->seq(), 1u);
  // A new stream repeats seq 1 first: no hint until seq 2.
  EXPECT_EQ(wait_with([&] {
              // A seq that this client already knows and a comment must both leave the wait
              // running; the CRLF line ends must be understood too.
              server->push_stream_text("data: {\"seq\":1}\r\n\r\n: comment\n\n");
              server->notify_hint();
            }),
            Result<void>());
  EXPECT_EQ(api->seq(), 2u);
}

TEST_F(StreamTest, IgnoresWhatIsNoHint) {
  EXPECT_EQ(wait_with([&] {
              // A seq given as text, a negative one, data that is not JSON and an event without
              // data are passed over without an error.
              server->push_stream_text(
                  "event: change\ndata: {\"seq\":\"9\"}\n\ndata: {\"seq\":-1}\n\n"
                  "data: nonsense\n\nid: 3\nretry: 5\n\n");
              // The hint is cut before the blank line that ends its event, so it counts only once
              // the second piece has come. Going from 0 straight to 4 is fine.
              server->push_stream_text("data: {\"seq\":4}\r\n");
              server->push_stream_text("\r\n");
            }),
            Result<void>());
  EXPECT_EQ(api->seq(), 4u);
}

TEST_F(StreamTest, StreamEndsWithoutHint) {
  EXPECT_EQ(wait_with([&] { server->close_streams(); }), fail(Error::api("stream_closed", 0)));
  EXPECT_EQ(api->seq(), 0u);
}

TEST_F(StreamTest, SilentStreamTimesOut) {
  HttpLimits limits;
  // Limits the silence on a stream that is already open; stream_answer, in the next test, limits
  // the wait for the answer to begin.
  limits.stream_piece = 100ms;
  api = make_api(limits);
  EXPECT_EQ(run(api->wait_for_hint()), fail(Error::api("timeout", 0)));
}

TEST_F(StreamTest, ServiceThatNeverAnswersTimesOut) {
  HttpLimits limits;
  limits.stream_answer = 300ms;
  api = make_api(limits);
  devserver::Fault silent;
  silent.status = 200;
  silent.stall_before = 5s;
  server->script("GET", "/v1/drive/stream", silent);
  EXPECT_EQ(run(api->wait_for_hint()), fail(Error::api("timeout", 0)));
}

TEST_F(StreamTest, OversizedFrame) {
  // One byte more than 64 KiB without a line end: the client gives up instead of gathering an
  // endless frame.
  EXPECT_EQ(wait_with([&] { server->push_stream_text(std::string(65'537, 'x')); }),
            fail(Error::invalid("SSE frame too large")));
}

TEST_F(StreamTest, RefusedTokenIsNotInvalidated) {
  tokens->set("stranger");
  EXPECT_EQ(run(api->wait_for_hint()), fail(Error::api("auth_needed", 401)));
  // This differs from json(), where a 401 does invalidate the token.
  EXPECT_EQ(tokens->invalidated(), 0);
}

TEST_F(StreamTest, AbandonedWaitClosesTheStream) {
  using namespace asio::experimental::awaitable_operators;
  auto op = [&]() -> asio::awaitable<int> {
    auto wait = api->wait_for_hint();
    // The caller gives up only once the server has seen the stream, so the disconnect checked
    // below comes from cancelling an open one.
    auto give_up = pool.run([&](std::stop_token) { server->wait_for_streams(1); });
    auto r = co_await (std::move(wait) || std::move(give_up));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(run(op()), 1);
  EXPECT_TRUE(server->wait_for_disconnects(1));
  EXPECT_EQ(api->seq(), 0u);
}

TEST_F(StreamTest, SeparateClientsKeepTheirOwnSeq) {
  auto other = make_api();
  server->notify_hint();
  ASSERT_EQ(run(api->wait_for_hint()), Result<void>());
  // Each client remembers its own seq: 1 is old to the first client but still news to this one.
  ASSERT_EQ(run(other->wait_for_hint()), Result<void>());
  EXPECT_EQ(api->seq(), 1u);
  EXPECT_EQ(other->seq(), 1u);
}

}  // namespace
}  // namespace noreth::testing
