/*
 * Tests the length-prefixed JSON framing from its smallest part up: the four-byte length, the
 * parsing of a body, the building of a frame, then reading and writing over a connected pair of
 * local sockets. The socket tests start coroutines on an io_context of their own, let ctx.run()
 * drive them until no work is left, and then inspect the handle that async::testing::start
 * returned. Bytes to send or to expect are put together with SocketClient's helpers, not with the
 * function being tested.
 */
#include "agent/daemon/ipc_frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>

#include "agent/daemon/ipc_test_client.hpp"
#include "base/async/testing.hpp"

namespace noreth::ipc {
namespace {

using json = nlohmann::json;
using testing::SocketClient;

// Splits n into four bytes, most significant first. 4'194'305 is 0x00400001 and gives {0x00, 0x40,
// 0x00, 0x01}.
std::array<unsigned char, 4> header_of(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

TEST(FrameLength, AcceptsOneTo4MiB) {
  const Error limit = Error::io("IPC frame exceeds limit");
  // Zero gets the same error as a length that is too large, so a frame has at least one body byte.
  EXPECT_EQ(frame_length(header_of(0)).error(), limit);
  EXPECT_EQ(frame_length(header_of(1)).value(), 1u);
  EXPECT_EQ(frame_length(header_of(4'194'304)).value(), 4'194'304u);
  EXPECT_EQ(frame_length(header_of(4'194'305)).error(), limit);
  EXPECT_EQ(frame_length(header_of(0xffffffff)).error(), limit);
  // Four different bytes pin the order: read from the other end they would make 0x03020100, which
  // is over the limit.
  EXPECT_EQ(frame_length({0x00, 0x01, 0x02, 0x03}).value(), 0x010203u);
}

// Arrays nested depth levels deep with the innermost empty: nested(2) is "[[]]". The text is
// already compact, so dump() gives it back unchanged.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseBody, TakesOneJsonValueAndNothingElse) {
  struct Case {
    std::string body;
    const char* value;  // compact text of the value read; null: "Invalid JSON frame"
  };
  // The expected texts are what dump() writes. nlohmann::json keeps object members sorted by key,
  // so "b" before "a" comes back as "a" before "b", and a repeated key keeps its last value.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"(  "lone string"  )", R"("lone string")"},
      {"[1,2]\n", "[1,2]"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {nested(128), nullptr},  // filled below
      {R"({"a":1} x)", nullptr},
      {R"({"a":1}{"b":2})", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"{\"a\":\"\xff\"}", nullptr},           // not UTF-8
      {R"("\ud800")", nullptr},                // a lone surrogate
      {"nul", nullptr},
      {"1e999", nullptr},                      // beyond a double
      {nested(129), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Result<json> v = parse_body(c.body);
    // This row is valid although its value is null: a const char* into the temporary string that
    // nested() returns would dangle by now. It is recognised by its body instead and compared with
    // a fresh string.
    if (c.body == nested(128)) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->dump(), nested(128));
    } else if (c.value) {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(v->dump(), c.value);
    } else {
      EXPECT_EQ(v.error(), Error::io("Invalid JSON frame"));
    }
  }
  // A deep value inside an object counts its object levels too.
  EXPECT_FALSE(parse_body("{\"a\":" + nested(128) + "}"));
}

TEST(EncodeFrame, WritesCompactSortedJsonUpTo4MiB) {
  // Members are listed here out of order; the sorted object writes "error" before "id" and "code"
  // before "message".
  Result<std::string> f = encode_frame(json{{"id", 3}, {"error", {{"message", "m"}, {"code", "c"}}}});
  ASSERT_TRUE(f);
  std::string body = R"({"error":{"code":"c","message":"m"},"id":3})";
  EXPECT_EQ(*f, SocketClient::frame(body));

  // A string value of n characters takes n + 2 bytes.
  Result<std::string> largest = encode_frame(json(std::string(4'194'302, 'x')));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 4u + 4'194'304u);
  EXPECT_EQ(largest->substr(0, 4), SocketClient::header(4'194'304));
  // One character more makes a body of 4'194'305 bytes with its quotes, the first size refused.
  EXPECT_EQ(encode_frame(json(std::string(4'194'303, 'x'))).error(),
            Error::io("IPC frame exceeds limit"));

  // The byte 0xff cannot occur in UTF-8. The failure has to arrive as an Io error in the result,
  // not as an exception, and its text must still mention UTF-8.
  Result<std::string> broken = encode_frame(json("\xff"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(Error::Kind::Io));
  EXPECT_NE(broken.error().display().find("UTF-8"), std::string::npos) << broken.error().display();
}

// What the reader makes of the bytes a peer sends before closing its end: every outcome in turn.
std::vector<std::string> read_all(const std::string& sent) {
  asio::io_context ctx;
  Socket ours(ctx), theirs(ctx);
  asio::local::connect_pair(ours, theirs);
  // This write blocks and nobody reads yet, so the bytes must fit in the socket's buffer. The rows
  // below stay under 30 bytes.
  asio::write(theirs, asio::buffer(sent));
  // Bytes already sent stay readable after the close and are followed by end of file. Without it
  // the reader would wait for more and ctx.run() would not return.
  theirs.close();
  std::vector<std::string> outcomes;
  // The coroutine uses the lambda's captures after it suspends, so the lambda must be a named
  // local that outlives ctx.run().
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      Result<std::optional<json>> r = co_await read_frame(ours);
      if (!r) {
        outcomes.push_back("error: " + r.error().display());
        co_return;
      }
      // A good result without a value is the peer's end at a frame boundary, as opposed to the
      // error above for an end inside a frame.
      if (!*r) {
        outcomes.push_back("end");
        co_return;
      }
      outcomes.push_back((*r)->dump());
    }
  };
  auto done = async::testing::start(ctx, reader());
  ctx.run();
  EXPECT_TRUE(done->done && !done->error);
  return outcomes;
}

TEST(ReadFrame, TellsTheOrderlyEndFromATruncatedOrBadFrame) {
  const std::string one = SocketClient::frame(R"({"id":1})");
  struct Case {
    std::string sent;
    std::vector<std::string> outcomes;
  };
  // Here `one` is a four-byte header and the eight bytes of {"id":1}. Cuts at 1, 2 and 3 bytes
  // stop inside the header, at 4 just after it, and at 6 two bytes into the body.
  const std::vector<Case> cases = {
      {"", {"end"}},
      {one, {R"({"id":1})", "end"}},
      {one + SocketClient::frame("[2]"), {R"({"id":1})", "[2]", "end"}},
      {one + one.substr(0, 1), {R"({"id":1})", "error: Unexpected end of data"}},
      {one.substr(0, 2), {"error: Unexpected end of data"}},
      {one.substr(0, 3), {"error: Unexpected end of data"}},
      {one.substr(0, 4), {"error: Unexpected end of data"}},
      {one.substr(0, 6), {"error: Unexpected end of data"}},
      {SocketClient::header(0) + "{}", {"error: IPC frame exceeds limit"}},
      {SocketClient::header(4'194'305), {"error: IPC frame exceeds limit"}},
      {SocketClient::frame(R"({"a":1} x)"), {"error: Invalid JSON frame"}},
      {SocketClient::frame("\"lone\"") + one, {R"("lone")", R"({"id":1})", "end"}},
  };
  // The oversized header is sent without a body, so getting the limit error and not a truncation
  // shows that the length is judged before the body is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sent.size() << " bytes");
    EXPECT_EQ(read_all(c.sent), c.outcomes);
  }
}

// A body that arrives in pieces of any size, up to the largest frame, is read whole; a peer
// that stops inside it ends the reading as a truncated frame.
TEST(ReadFrame, ReadsABodyThatArrivesInPieces) {
  const std::string largest = "\"" + std::string(4'194'302, 'x') + "\"";
  struct Case {
    std::string body;
    std::vector<std::size_t> pieces;  // sizes sent one after another; the rest goes last
    bool close_early;                 // the peer closes after its pieces, before the rest
  };
  // Piece sizes count the frame's bytes, header included: 1, 1, 7 spread the header over three
  // writes, the third reaching five bytes into the body. The pieces of a row must add up to less
  // than its frame.
  const std::vector<Case> cases = {
      {largest, {1, 1, 7, 4096, 65536, 1 << 20}, false},
      {largest, {}, false},
      {R"({"id":"abc"})", {1, 2, 3}, false},
      {largest, {3, 100'000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body.size() << " bytes in " << c.pieces.size() + 1
                                      << " pieces" << (c.close_early ? ", cut short" : ""));
    asio::io_context ctx;
    Socket ours(ctx), theirs(ctx);
    asio::local::connect_pair(ours, theirs);
    // Writer and reader take turns on one thread. A blocking write of 4 MiB would fill the socket
    // and stop there, since the reader could not run to empty it.
    auto writer = [&]() -> asio::awaitable<void> {
      const std::string frame = SocketClient::frame(c.body);
      std::size_t at = 0;
      for (std::size_t piece : c.pieces) {
        co_await asio::async_write(theirs, asio::buffer(frame.data() + at, piece),
                                   asio::use_awaitable);
        at += piece;
      }
      if (!c.close_early) {
        co_await asio::async_write(theirs, asio::buffer(frame.data() + at, frame.size() - at),
                                   asio::use_awaitable);
      }
      theirs.close();
    };
    std::string outcome;
    auto reader = [&]() -> asio::awaitable<void> {
      Result<std::optional<json>> r = co_await read_frame(ours);
      if (!r) {
        outcome = "error: " + r.error().display();
      } else if (!*r) {
        outcome = "end";
      } else {
        // A string is taken without its quotes, so the largest body yields just its 4'194'302
        // characters.
        outcome = (*r)->is_string() ? (*r)->get<std::string>() : (*r)->dump();
      }
    };
    auto wrote = async::testing::start(ctx, writer());
    auto read = async::testing::start(ctx, reader());
    ctx.run();
    ASSERT_TRUE(wrote->done && read->done);
    if (c.close_early) {
      EXPECT_EQ(outcome, "error: Unexpected end of data");
    } else if (c.body == largest) {
      EXPECT_EQ(outcome, std::string(4'194'302, 'x'));
    } else {
      EXPECT_EQ(outcome, c.body);
    }
  }
}

TEST(WriteFrame, WritesWholeFramesAndNothingForAValueThatCannotBeEncoded) {
  asio::io_context ctx;
  Socket ours(ctx), theirs(ctx);
  asio::local::connect_pair(ours, theirs);
  auto writer = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> outcomes;
    // The second value is not UTF-8 and the third needs 4'194'305 bytes. The good values around
    // them show that a refused one leaves the connection usable.
    std::vector<json> values = {json{{"id", 1}}, json("\xff"), json(std::string(4'194'303, 'y')),
                                json(2)};
    for (const json& v : values) {
      Result<void> r = co_await write_frame(ours, v);
      // "IPC frame exceeds limit" is 23 characters long, so the cut leaves it whole.
      outcomes.push_back(r ? "ok" : r.error().display().substr(0, 23));
    }
    co_return outcomes;
  };
  auto done = async::testing::start(ctx, writer());
  ctx.run();
  ASSERT_TRUE(done->value);
  std::vector<std::string> outcomes = *done->value;
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_EQ(outcomes[2], "IPC frame exceeds limit");
  EXPECT_EQ(outcomes[3], "ok");
  // Closing our end gives the loop below its end of file; the two small frames wait in the socket
  // until they are read.
  ours.close();
  std::string received;
  std::error_code ec;
  char buf[256];
  for (;;) {
    // One read may return any part of the stream, so pieces are appended until ec is set.
    std::size_t n = theirs.read_some(asio::buffer(buf), ec);
    if (ec) break;
    received.append(buf, n);
  }
  EXPECT_EQ(received, SocketClient::frame(R"({"id":1})") + SocketClient::frame("2"));
}

}  // namespace
}  // namespace noreth::ipc
