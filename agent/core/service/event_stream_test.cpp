/*
 * Runs scripted stream pieces through HintReader and raw bytes through append_utf8_lossy, and
 * compares the results with expected values. The stream table goes through first_hint, which feeds
 * one reader piece by piece and reports which piece completed; the sequence counter belongs to the
 * test, so its final value is checked as well. Separate tests cover what that table does not: a
 * counter that outlives its reader, the text limit, threads sharing one counter, and a character
 * cut in two by a piece boundary.
 */
#include "agent/core/service/event_stream.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace noreth::api {
namespace {

// An event whose "x" member holds arrays nested `levels` deep (the event itself is one more).
std::string nested_event(std::uint64_t seq, std::size_t levels) {
  // The enclosing object counts as a level too: 127 arrays make 128 levels, which are still read,
  // while 128 arrays make 129 and the event is ignored.
  return "data: {\"seq\":" + std::to_string(seq) + ",\"x\":" + std::string(levels, '[') +
         std::string(levels, ']') + "}\n\n";
}

// Feeds the pieces in order; the index of the piece that completed, or -1.
int first_hint(std::atomic<std::uint64_t>& seq, const std::vector<std::string>& pieces) {
  // One reader takes all the pieces, since text without its closing empty line has to carry over
  // to the next piece.
  HintReader reader(seq);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto r = reader.feed(pieces[i]);
    EXPECT_TRUE(r.has_value()) << pieces[i];
    if (r && *r) return static_cast<int>(i);
  }
  return -1;
}

TEST(HintReaderTest, Cases) {
  struct Case {
    const char* name;
    std::uint64_t seq_before;
    std::vector<std::string> pieces;
    int completes_at;
    std::uint64_t seq_after;
  };
  // An event completes only with its empty line, so the expected index is that of the piece
  // bringing the last line end: a "\r" followed by "\n\r" and "\n" completes at 2, not 0. Where
  // nothing completes, seq_after equals seq_before.
  const Case cases[] = {
      {"one event", 0, {"data: {\"seq\":1}\n\n"}, 0, 1},
      {"seq 0 is no hint on a new client", 0, {"data: {\"seq\":0}\n\n"}, -1, 0},
      {"equal seq is no hint", 7, {"data: {\"seq\":7}\n\n"}, -1, 7},
      {"higher seq is a hint", 7, {"data: {\"seq\":8}\n\n"}, 0, 8},
      {"split over pieces", 0, {"da", "ta: {\"se", "q\":3}\n", "\n"}, 3, 3},
      {"crlf lines", 0, {"data: {\"seq\":4}\r\n\r\n"}, 0, 4},
      {"crlf split between pieces", 0, {"data: {\"seq\":4}\r", "\n\r", "\n"}, 2, 4},
      {"no empty line yet", 0, {"data: {\"seq\":4}\n"}, -1, 0},
      {"first new seq of a block wins",
       5,
       {"data: {\"seq\":3}\n\ndata: {\"seq\":6}\n\ndata: {\"seq\":9}\n\n"},
       0,
       6},
      {"string seq ignored", 0, {"data: {\"seq\":\"8\"}\n\n"}, -1, 0},
      {"float seq ignored", 0, {"data: {\"seq\":8.0}\n\n"}, -1, 0},
      {"negative seq ignored", 0, {"data: {\"seq\":-1}\n\n"}, -1, 0},
      {"too large seq ignored", 0, {"data: {\"seq\":18446744073709551616}\n\n"}, -1, 0},
      {"largest seq", 0, {"data: {\"seq\":18446744073709551615}\n\n"}, 0, 18446744073709551615ull},
      {"not json ignored", 0, {"data: hello\n\ndata: {\"seq\":2}\n\n"}, 0, 2},
      {"other fields and comments ignored",
       0,
       {": keep-alive\nevent: change\nid: 9\nretry: 10\ndata:{\"seq\":2,\"x\":1}\n\n"},
       0,
       2},
      {"other fields carry no seq", 0, {"id: {\"seq\":5}\nevent: {\"seq\":5}\n\n"}, -1, 0},
      {"json over two data lines not joined", 0, {"data: {\"seq\":\ndata: 3}\n\n"}, -1, 0},
      {"whitespace trimmed", 0, {"data:   {\"seq\":2} \t\n\n"}, 0, 2},
      {"unicode whitespace trimmed", 0, {"data:\xC2\xA0{\"seq\":2}\xE3\x80\x80\n\n"}, 0, 2},
      {"comment only stream", 0, {": ping\n\n", ": ping\n\n"}, -1, 0},
      {"invalid utf8 elsewhere harmless", 0, {"data: \xFF\n\ndata: {\"seq\":1}\n\n"}, 0, 1},
      {"nested 128 levels read", 0, {nested_event(3, 127)}, 0, 3},
      {"nested 129 levels ignored", 0, {nested_event(3, 128)}, -1, 0},
      {"nested 30000 levels ignored", 0, {nested_event(3, 30'000) + nested_event(4, 1)}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> seq{c.seq_before};
    EXPECT_EQ(first_hint(seq, c.pieces), c.completes_at);
    EXPECT_EQ(seq.load(), c.seq_after);
  }
}

TEST(HintReaderTest, SeqRaisedByIgnoredLowerEventsStays) {
  // A later call on the same client does not take an announced seq again.
  std::atomic<std::uint64_t> seq{0};
  EXPECT_EQ(first_hint(seq, {"data: {\"seq\":3}\n\n"}), 0);
  // A new reader on the old counter: 3 is not above 3 and 2 is below it, so neither piece
  // completes.
  EXPECT_EQ(first_hint(seq, {"data: {\"seq\":3}\n\n", "data: {\"seq\":2}\n\n"}), -1);
  EXPECT_EQ(seq.load(), 3u);
}

TEST(HintReaderTest, FrameLimit) {
  std::atomic<std::uint64_t> seq{0};
  {
    HintReader reader(seq);
    // Without a line end no event closes and all 65,536 bytes stay waiting; exactly the limit
    // passes, one byte more does not.
    auto r = reader.feed(std::string(kMaxEventText, 'a'));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    // The stream is read on; one more byte fails.
    auto more = reader.feed("b");
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error(), Error::invalid("SSE frame too large"));
  }
  {
    // Completed events do not count towards the limit.
    HintReader reader(seq);
    // This piece has 65,540 bytes, more than the limit, yet it ends its own event and leaves
    // nothing waiting. The next feed can therefore use the full 65,536 bytes.
    ASSERT_TRUE(reader.feed(": " + std::string(kMaxEventText, 'a') + "\n\n").has_value());
    EXPECT_TRUE(reader.feed(std::string(kMaxEventText, 'b')).has_value());
  }
}

TEST(HintReaderTest, OneSeqCompletesOneCallAcrossThreads) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<int> hints{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread has its own reader and buffer; only the counter is shared. Of the four
      // attempts to raise it from 0 to 5, exactly one may report true.
      threads.emplace_back([&] {
        HintReader reader(seq);
        auto r = reader.feed("data: {\"seq\":5}\n\n");
        if (r && *r) ++hints;
      });
    }
    // The lambdas hold seq and hints by reference, so the threads must end before the round does
    // and before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(hints.load(), 1);
  }
}

TEST(Utf8LossyTest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // truncated at the end of a piece
      {"\xE2\x82", r},  // one replacement for a maximal prefix
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are invalid alone
      {"\xED\xA0\x80", r + r + r},          // surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80", r},
  };
  for (const auto& c : cases) {
    std::string out;
    append_utf8_lossy(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Utf8LossyTest, CharacterSplitBetweenPiecesIsReplaced) {
  std::atomic<std::uint64_t> seq{0};
  HintReader reader(seq);
  // "é" split over two pieces: each half becomes a replacement; the event still parses.
  ASSERT_TRUE(reader.feed("data: {\"seq\":1,\"n\":\"\xC3").has_value());
  // A lone continuation byte is invalid too, so the name becomes two U+FFFD, which is still a
  // valid JSON string.
  auto r = reader.feed("\xA9\"}\n\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace noreth::api
