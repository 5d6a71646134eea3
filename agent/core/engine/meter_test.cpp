/*
 * Drives the transfer meter through its public calls on a clock set by hand and checks what it
 * reports: items, rates, bytes and files left, time estimates, the pulse and the list of moving
 * files. Most tests follow one path: list items with `expect` or `queue_uploads`, move the clock,
 * credit bytes, then compare `items`, `report` or `moving` with figures worked out in advance. The
 * later tests recompute the sums and the order from a copy of the items and demand that the
 * meter's running figures agree after each change. The JSON forms and the merging of two records
 * are tested without a meter.
 */
#include "agent/core/engine/meter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <tuple>

namespace noreth {
namespace {

using namespace std::chrono_literals;

// A meter on a clock the test moves by hand.
struct MeterFixture : ::testing::Test {
  // Must stay declared before `meter`: members are built in this order, and the meter's clock
  // reads this field. The hour added keeps the time point well away from the clock's zero.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  Meter meter{[this] { return now; }};
  // Sets the time, not a step forward: `at(3000)` means 3000 ms after the fixture's meter was
  // built, whatever was set before. Tests may therefore also move the clock backwards.
  void at(std::uint64_t ms) { now = std::chrono::steady_clock::time_point{} + 1h + 1ms * ms; }
  void up(const std::vector<std::string>& keys, std::uint64_t bytes, Place place = Place::drive()) {
    meter.credit(keys, place, Dir::Up, bytes);
  }
};

using TapTest = MeterFixture;

// The only test here on the meter's default clock, so it checks amounts and ownership but no
// rates.
TEST(MeterTapTest, TapCreditsItsKeysAndKeepsTheMeterAlive) {
  auto meter = std::make_shared<Meter>();
  meter->expect("op1", Place::of("f"), Dir::Up, 10, "a");
  Tap tap = Meter::tap(meter, Dir::Up, Place::of("f"), {"op1"});
  Tap copy = tap;
  std::weak_ptr<Meter> weak = meter;
  // From here only the two taps own the meter. If a tap held a plain pointer, the weak pointer
  // would have expired and the adds below would reach freed memory.
  meter.reset();
  ASSERT_FALSE(weak.expired());
  tap.add(4);
  copy.add(3);
  copy.add(0);
  // Both copies credit the same item: 4 + 3 + 0 = 7 of the 10 expected bytes.
  EXPECT_EQ(weak.lock()->items()["op1"].done, 7u);
  // A default tap has no meter behind it, so adding to it must do nothing instead of calling
  // through an empty target.
  Tap empty;
  empty.add(5);
  EXPECT_TRUE(empty.empty());
}

// A credit of zero must not mark the item as started, or a file of which nothing was sent would
// leave the waiting list. It must not set off the pulse either.
TEST_F(TapTest, ZeroBytesChangeNothing) {
  meter.expect("k", Place::drive(), Dir::Up, 10, "a");
  up({"k"}, 0);
  EXPECT_FALSE(meter.items().at("k").started);
  EXPECT_FALSE(meter.pulse());
  EXPECT_EQ(meter.report().total.up_bps, 0u);
}

TEST_F(TapTest, BytesFillItemsInOrderAndLeftoversGoToTheTapsPlace) {
  meter.expect("a", Place::drive(), Dir::Up, 10, "a");
  meter.expect("b", Place::drive(), Dir::Up, 20, "b");
  meter.expect("c", Place::drive(), Dir::Up, 30, "c");
  Place folder = Place::of("f1");
  // The 45 bytes fill the keys in the order given: 10 to a, 20 to b and the last 15 to c, with
  // nothing left for the folder.
  up({"a", "b", "c"}, 45, folder);
  auto items = meter.items();
  EXPECT_EQ(items["a"].done, 10u);
  EXPECT_EQ(items["b"].done, 20u);
  EXPECT_EQ(items["c"].done, 15u);
  // Only c still has room, for 15 bytes. The other 85 fit no item and go to the place passed with
  // the credit, f1.
  up({"a", "b", "c"}, 100, folder);
  EXPECT_EQ(meter.items()["c"].done, 30u);
  // Removing the items before the report shows that the rates are kept apart from them: the bytes
  // already credited still count.
  meter.done("a");
  meter.done("b");
  meter.done("c");
  MeterReport r = meter.report();
  // A run younger than 1 s counts as 1 s: bytes per second equal the bytes credited.
  EXPECT_EQ(r.total.up_bps, 145u);
  // Bytes that an item took count for the item's own place, here the drive: 10 + 20 + 30 = 60.
  // Only the 85 left over count for f1, and the total holds both, 60 + 85 = 145.
  EXPECT_EQ(r.drive.up_bps, 60u);
  ASSERT_TRUE(r.folders.contains("f1"));
  EXPECT_EQ(r.folders["f1"].up_bps, 85u);
}

// An item with an expected size of 0 has no room, so it takes no bytes and does not start. An
// unlisted key is skipped, and all 7 bytes fall to the tap's place.
TEST_F(TapTest, UnknownKeysAndEmptyItemsCountForTheTapsPlace) {
  meter.expect("empty", Place::drive(), Dir::Up, 0, "e");
  up({"empty", "unknown"}, 7, Place::of("f"));
  EXPECT_FALSE(meter.items()["empty"].started);
  MeterReport r = meter.report();
  EXPECT_EQ(r.folders["f"].up_bps, 7u);
  EXPECT_EQ(r.total.up_bps, 7u);
  EXPECT_EQ(r.drive.up_bps, 0u);
}

// A second `expect` of a key replaces the item outright. Progress and start time both go, so a
// transfer begun again counts from zero and waits like a new one.
TEST_F(TapTest, ExpectResetsAnExistingItem) {
  meter.expect("k", Place::drive(), Dir::Down, 10, "a");
  meter.credit({"k"}, Place::drive(), Dir::Down, 4);
  meter.expect("k", Place::drive(), Dir::Down, 10, "a");
  EXPECT_EQ(meter.items()["k"].done, 0u);
  EXPECT_FALSE(meter.items()["k"].started);
}

TEST_F(TapTest, FailedReturnsToZeroButStaysStarted) {
  meter.expect("k", Place::drive(), Dir::Up, 10, "a");
  up({"k"}, 4);
  // Taking the bytes back leaves the start time, so the file stays among the moving ones and does
  // not fall back to the waiting list. The call for an unlisted key below must change nothing.
  meter.failed("k");
  meter.failed("nothing");
  EXPECT_EQ(meter.items()["k"].done, 0u);
  EXPECT_TRUE(meter.items()["k"].started);
}

TEST_F(TapTest, QueueUploadsRebuildsUploadsOnly) {
  meter.expect("down", Place::drive(), Dir::Down, 5, "d");
  meter.expect("op1", Place::drive(), Dir::Up, 100, "one");
  meter.expect("gone", Place::drive(), Dir::Up, 100, "gone");
  up({"op1"}, 80);
  // op1 has 80 bytes sent but is now listed with a size of 50, so its progress is cut to 50;
  // otherwise the bytes left would be 50 - 80, which wraps to a huge unsigned number. Its start
  // time survives the rebuild, while gone is dropped because the new list lacks it.
  meter.queue_uploads({{"op1", "one-renamed", "f1", 50}, {"op2", "two", std::nullopt, 9}});
  auto items = meter.items();
  EXPECT_EQ(items.size(), 3u);
  EXPECT_TRUE(items.contains("down"));
  EXPECT_FALSE(items.contains("gone"));
  EXPECT_EQ(items["op1"].done, 50u);
  EXPECT_EQ(items["op1"].expected, 50u);
  EXPECT_EQ(items["op1"].name, "one-renamed");
  EXPECT_EQ(items["op1"].place, Place::of("f1"));
  EXPECT_TRUE(items["op1"].started);
  EXPECT_EQ(items["op2"].expected, 9u);
  EXPECT_FALSE(items["op2"].started);
}

// The rebuild does not depend on the order of the list: uploads given out of key order among
// downloads whose keys fall between them are all listed, each upload that was listed keeps its
// progress, and a download whose key an upload now takes gives way to the upload.
TEST_F(TapTest, QueueUploadsTakesTheListInAnyOrder) {
  meter.expect("b-down", Place::drive(), Dir::Down, 5, "b");
  meter.expect("d-down", Place::drive(), Dir::Down, 6, "d");
  meter.expect("op-e", Place::drive(), Dir::Down, 7, "taken over");
  meter.expect("op-c", Place::drive(), Dir::Up, 100, "c");
  meter.expect("op-z", Place::drive(), Dir::Up, 100, "no longer queued");
  up({"op-c"}, 30);
  // The list runs f, c, a, e, so a rebuild that walked the items and the uploads side by side
  // without sorting first would lose or repeat entries. op-e is listed as a download at this point
  // and must come out as an upload with no progress.
  meter.queue_uploads({{"op-f", "f", std::nullopt, 1},
                       {"op-c", "c", "f1", 100},
                       {"op-a", "a", std::nullopt, 2},
                       {"op-e", "e", "f2", 3}});
  std::vector<std::tuple<std::string, std::string, Dir, std::uint64_t, std::uint64_t>> listed;
  for (const auto& [key, item] : meter.items())
    listed.emplace_back(key, item.name, item.dir, item.expected, item.done);
  EXPECT_EQ(listed, (decltype(listed){{"b-down", "b", Dir::Down, 5, 0},
                                      {"d-down", "d", Dir::Down, 6, 0},
                                      {"op-a", "a", Dir::Up, 2, 0},
                                      {"op-c", "c", Dir::Up, 100, 30},
                                      {"op-e", "e", Dir::Up, 3, 0},
                                      {"op-f", "f", Dir::Up, 1, 0}}));
}

// An upload listed more than once is listed as its last entry says, wherever the entries
// stand in the list; among many keys that share their first bytes, downloads between them stay,
// a download whose key an upload takes gives way, a listed upload keeps its progress and one no
// longer listed goes.
TEST_F(TapTest, QueueUploadsTakesTheLastEntryOfAKey) {
  // upload-150 is a prefix of upload-1500, so a comparison of only the first bytes of the keys
  // would mistake one for the other. The first is taken over by an upload, the second must remain
  // a download.
  meter.expect("upload-150", Place::drive(), Dir::Down, 5, "taken over");
  meter.expect("upload-1500", Place::drive(), Dir::Down, 6, "stays");
  meter.expect("upload-42", Place::drive(), Dir::Up, 100, "old name");
  meter.expect("upload-999", Place::drive(), Dir::Up, 100, "no longer queued");
  up({"upload-42"}, 30);
  std::vector<UploadEntry> uploads;
  for (int i = 0; i < 300; ++i) uploads.push_back({"upload-" + std::to_string(i), "a", "f1", 100});
  uploads.push_back({"upload-7", "b", std::nullopt, 2});
  // Placed at the front so that the entry from the loop comes later and wins: upload-299 ends as
  // "a" with size 100. upload-7 tests the opposite case, where the entry appended after the loop
  // wins.
  uploads.insert(uploads.begin(), {"upload-299", "c", "f2", 3});
  uploads.push_back({"upload-150", "d", std::nullopt, 4});
  uploads.push_back({"upload-150", "e", "f3", 5});
  meter.queue_uploads(uploads);
  auto items = meter.items();
  // The 300 distinct upload keys plus the download upload-1500. The four extra entries repeat keys
  // and add nothing, and upload-999 is gone.
  EXPECT_EQ(items.size(), 301u);
  struct Want {
    const char* key;
    const char* name;
    Place place;
    Dir dir;
    std::uint64_t expected, done;
  };
  for (const Want& w : {Want{"upload-0", "a", Place::of("f1"), Dir::Up, 100, 0},
                        Want{"upload-7", "b", Place::drive(), Dir::Up, 2, 0},
                        Want{"upload-299", "a", Place::of("f1"), Dir::Up, 100, 0},
                        Want{"upload-150", "e", Place::of("f3"), Dir::Up, 5, 0},
                        Want{"upload-1500", "stays", Place::drive(), Dir::Down, 6, 0},
                        Want{"upload-42", "a", Place::of("f1"), Dir::Up, 100, 30}}) {
    ASSERT_TRUE(items.contains(w.key)) << w.key;
    const TransferItem& item = items[w.key];
    EXPECT_EQ(item.name, w.name) << w.key;
    EXPECT_EQ(item.place, w.place) << w.key;
    EXPECT_EQ(item.dir, w.dir) << w.key;
    EXPECT_EQ(item.expected, w.expected) << w.key;
    EXPECT_EQ(item.done, w.done) << w.key;
  }
  EXPECT_FALSE(items.contains("upload-999"));
}

// Uploads borrowed from the caller are listed with copies of their texts (the caller's records
// may change right after), the last entry of a key winning as with copied entries.
TEST_F(TapTest, BorrowedUploadsAreCopiedIntoTheList) {
  meter.expect("upload-1", Place::drive(), Dir::Down, 5, "taken over");
  meter.expect("upload-10", Place::drive(), Dir::Down, 6, "stays");
  // The first name is too long for a string's inline buffer, so its text lies on the heap. A meter
  // that kept a view of it instead of a copy would show the overwritten text below.
  std::vector<UploadEntry> records{{"upload-2", "a long name that no short text holds", "f1", 7},
                                   {"upload-1", "first", std::nullopt, 1},
                                   {"upload-1", "second", "f2", 2}};
  std::vector<UploadView> views;
  // Each view points into `records`, so that vector must not grow or move its elements until the
  // call below has returned.
  for (const UploadEntry& u : records) views.push_back({u.op_id, u.name, &u.origin, u.size});
  meter.queue_uploads(std::span<const UploadView>(views));
  for (UploadEntry& u : records) {
    // Overwriting in place keeps each string's buffer and length, so a text the meter had only
    // borrowed would now read as a row of x.
    std::fill(u.op_id.begin(), u.op_id.end(), 'x');
    std::fill(u.name.begin(), u.name.end(), 'x');
    u.origin = "changed";
  }
  std::vector<std::tuple<std::string, std::string, Place, Dir, std::uint64_t>> listed;
  for (const auto& [key, item] : meter.items())
    listed.emplace_back(key, item.name, item.place, item.dir, item.expected);
  EXPECT_EQ(listed,
            (decltype(listed){{"upload-1", "second", Place::of("f2"), Dir::Up, 2},
                              {"upload-10", "stays", Place::drive(), Dir::Down, 6},
                              {"upload-2", "a long name that no short text holds",
                               Place::of("f1"), Dir::Up, 7}}));
}

// Telling the meter what changed in the list of uploads leaves it as a rebuild from the whole
// new list would: new entries listed, changed ones brought up to date (bytes sent clamped),
// removed ones gone, downloads untouched.
TEST_F(TapTest, UpdateUploadsMatchesARebuild) {
  // Runs on the same clock as the fixture's meter and gets the same starting list and credit. The
  // two then differ only in how they are told of the change.
  Meter rebuilt{[this] { return now; }};
  for (Meter* m : {&meter, &rebuilt}) {
    m->expect("down", Place::drive(), Dir::Down, 5, "d");
    m->queue_uploads({{"op1", "one", "f1", 100}, {"op2", "two", std::nullopt, 9},
                      {"op3", "three", "f1", 7}});
    m->credit({"op1"}, Place::of("f1"), Dir::Up, 80);
  }
  rebuilt.queue_uploads({{"op1", "one-renamed", "f2", 50}, {"op3", "three", "f1", 7},
                         {"op4", "four", std::nullopt, 3}});
  // op3 appears in neither list and must stay as it is, unlike in a rebuild, where leaving it out
  // would remove it. "down" names a download among the removed keys and must survive, since only
  // uploads are taken off this way. op1 had 80 bytes sent and is cut to its new size of 50.
  meter.update_uploads({{"op1", "one-renamed", "f2", 50}, {"op4", "four", std::nullopt, 3}},
                       {"op2", "down"});
  // Everything but the start times, which come from each meter's own clock.
  auto listed = [](const Meter& m) {
    std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t, std::uint64_t,
                           bool, bool>>
        out;
    for (const auto& [key, item] : m.items())
      out.emplace_back(key, item.name, item.place.folder.value_or("-"), item.expected, item.done,
                       item.dir == Dir::Up, item.started.has_value());
    return out;
  };
  EXPECT_EQ(listed(meter), listed(rebuilt));
  EXPECT_EQ(meter.items()["op1"].done, 50u);
  EXPECT_TRUE(meter.items().contains("down"));
}

// Lists of every length, from one item to many blocks of the items' pool, read the same as
// a new meter's, also after the meter emptied and gave its memory back; a download listed
// throughout keeps its progress.
TEST_F(TapTest, LongListsReadTheSameAfterTheMeterEmpties) {
  // Builds n uploads whose sizes are their indexes, so op-0 has size 0. Each third one belongs to
  // the drive and the others each have a folder of their own, which also gives the sums per place
  // many entries.
  auto uploads = [](std::size_t n, const char* name) {
    std::vector<UploadEntry> out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = "op-" + std::to_string(i);
      out.push_back({id, std::string(name) + " with a name too long to be kept inline " + id,
                     i % 3 == 0 ? std::nullopt : std::optional<std::string>("folder-" + id), i});
    }
    return out;
  };
  auto listed = [](const Meter& m) {
    std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t, std::uint64_t,
                           bool>>
        out;
    for (const auto& [key, item] : m.items())
      out.emplace_back(key, item.name, item.place.folder.value_or("-"), item.expected, item.done,
                       item.dir == Dir::Up);
    return out;
  };
  for (const std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{30'000}}) {
    SCOPED_TRACE(n);
    Meter m{[this] { return now; }};
    // The second round reuses the meter emptied by the first, so its items are listed after the
    // memory was given back. Anything still pointing at the old nodes would show up here.
    for (const char* round : {"first", "second"}) {
      SCOPED_TRACE(round);
      m.expect("down", Place::drive(), Dir::Down, 50, "d");
      m.credit({"down"}, Place::drive(), Dir::Down, 20);
      m.queue_uploads(uploads(n, round));
      m.update_uploads({{"op-extra", "extra", "f", 7}}, {"op-0"});
      Meter fresh{[this] { return now; }};
      fresh.expect("down", Place::drive(), Dir::Down, 50, "d");
      fresh.credit({"down"}, Place::drive(), Dir::Down, 20);
      std::vector<UploadEntry> expected = uploads(n, round);
      // Entry 0 is op-0, which the other meter was told to remove. With n = 1 this leaves op-extra
      // as the only upload.
      expected.erase(expected.begin());
      expected.push_back({"op-extra", "extra", "f", 7});
      fresh.queue_uploads(expected);
      EXPECT_EQ(listed(m), listed(fresh));
      // The n uploads less op-0 plus op-extra make n again. Items with no bytes to send would
      // count too, since files are counted and not bytes.
      EXPECT_EQ(m.report().total.up_files_left, n);
      for (std::size_t i = 1; i < n; ++i) m.done("op-" + std::to_string(i));
      m.done("op-extra");
      // With the uploads done, the download must still hold its 20 of 50 bytes. It keeps the meter
      // from being empty until the next call removes it, which is when the memory can be given
      // back.
      EXPECT_EQ(listed(m), (decltype(listed(m)){{"down", "d", "-", 50, 20, false}}));
      m.done("down");
      EXPECT_TRUE(m.items().empty());
    }
  }
}

// A pause of up to 10,000 ms continues a run; one of 10,001 ms starts a new run and drops the old
// buckets. The start of the run matters because the rate and the time estimate depend on its age.
TEST(RateTest, RunGapAndWindow) {
  Rate r;
  r.add(1000, 5);
  r.add(11000, 5);  // exactly 10 s later: same run
  EXPECT_EQ(r.since, 1000u);
  r.add(21001, 5);  // 10001 ms later: a new run
  EXPECT_EQ(r.since, 21001u);
  EXPECT_EQ(r.buckets.size(), 1u);

  Rate w;
  // The 49 adds fall into buckets 0 to 48. The 10 s window holds 40 buckets of 250 ms, so 0 to 8
  // are dropped and 9 is the oldest left.
  for (std::uint64_t t = 0; t <= 12'000; t += 250) w.add(t, 1);
  ASSERT_EQ(w.buckets.size(), 40u);
  EXPECT_EQ(w.buckets.front().first, 48u - 39u);
  EXPECT_EQ(w.buckets.back().first, 48u);
  // 12,100 / 250 rounds down to 48, the bucket that already holds 1 byte, so it now reads 1 + 3 =
  // 4 and no new bucket is made.
  w.add(12'100, 3);  // same 250 ms bucket
  EXPECT_EQ(w.buckets.back().second, 4u);
}

using PulseTest = MeterFixture;

// The extra true after the 2 s have passed lets a caller that redraws on true show the final
// state. A meter that has seen no bytes has no such last answer to give, so the first call is
// false.
TEST_F(PulseTest, TrueWhileFreshThenOnceMore) {
  EXPECT_FALSE(meter.pulse());
  at(1000);
  up({}, 10);
  at(3000);
  EXPECT_TRUE(meter.pulse());  // exactly 2000 ms ago
  at(3001);
  EXPECT_TRUE(meter.pulse());  // the final one
  EXPECT_FALSE(meter.pulse());
  EXPECT_FALSE(meter.pulse());
}

// Bytes that move after pulse() answered false give the moving wake-up one permit; bytes that
// move while the pulse goes on give none.
TEST_F(PulseTest, BytesMovingAfterRestWakeThePulse) {
  EXPECT_FALSE(meter.moving().pending());
  at(1000);
  // A new meter does not count as resting until `pulse` has answered false once, so this credit
  // gives no permit.
  up({}, 10);  // before any pulse: not resting
  EXPECT_FALSE(meter.moving().pending());
  at(3000);
  EXPECT_TRUE(meter.pulse());
  at(3001);
  EXPECT_TRUE(meter.pulse());  // the final one
  // The last true answer is not yet rest. Only the false that follows marks the meter as resting,
  // and a loop should wait on `moving()` after that answer.
  EXPECT_FALSE(meter.resting());
  EXPECT_FALSE(meter.pulse());
  EXPECT_TRUE(meter.resting());
  EXPECT_FALSE(meter.moving().pending());
  up({}, 10);
  EXPECT_FALSE(meter.resting());
  EXPECT_TRUE(meter.moving().try_take());
  // The credit before this one ended the rest, so this one gives no second permit. Were one given
  // for each credit, a waiting loop would be woken again and again while it already runs.
  up({}, 10);
  EXPECT_FALSE(meter.moving().pending());
  EXPECT_TRUE(meter.pulse());
}

using ReportTest = MeterFixture;

// With nothing left to move there is no estimate either, and JSON shows that as null, not as 0
// seconds.
TEST_F(ReportTest, EmptyMeter) {
  MeterReport r = meter.report();
  EXPECT_EQ(r.total, Transfer{});
  EXPECT_EQ(r.drive, Transfer{});
  EXPECT_TRUE(r.folders.empty());
  EXPECT_TRUE(r.total.to_value()["etaSeconds"].is_null());
}

TEST_F(ReportTest, SteadyUploadGivesRateBytesLeftAndEta) {
  constexpr std::uint64_t MiB = 1 << 20;
  meter.expect("op", Place::drive(), Dir::Up, 10 * MiB, "big");
  // Sixteen credits of a quarter MiB, the last at 3750 ms, send 4 MiB in all. Read at 4000 ms,
  // that is 4 MiB over 4 s, or 1 MiB per second, and the 6 MiB left need 6 s.
  for (std::uint64_t t = 0; t < 4000; t += 250) {
    at(t);
    up({"op"}, MiB / 4);
    if (t == 2750) {
      EXPECT_FALSE(meter.report().total.eta_seconds) << "no estimate in the first 3 s";
    }
  }
  at(4000);
  MeterReport r = meter.report();
  EXPECT_EQ(r.total.up_bps, MiB);
  EXPECT_EQ(r.total.up_bytes_left, 6 * MiB);
  EXPECT_EQ(r.total.up_files_left, 1u);
  EXPECT_EQ(r.total.eta_seconds, 6u);
  EXPECT_EQ(r.drive, r.total);

  // The last bytes moved at 3750 ms, so the silence is 10,251 ms and the whole window has run out.
  // Without a rate there is nothing to divide the 6 MiB left by.
  at(4000 + 10'001);  // silence: no estimate, but the file is still left
  r = meter.report();
  EXPECT_FALSE(r.total.eta_seconds);
  EXPECT_EQ(r.total.up_files_left, 1u);
}

TEST_F(ReportTest, YoungRunCountsAsOneSecond) {
  meter.expect("op", Place::drive(), Dir::Up, 1'000'000, "a");
  // All bytes come at 0 ms and the report is read at 500 ms. Dividing by the true age would give
  // 200,000 per second; the floor of 1 s gives 100,000 and keeps a first burst from showing as a
  // spike.
  up({"op"}, 100'000);
  at(500);
  MeterReport r = meter.report();
  EXPECT_EQ(r.total.up_bps, 100'000u);
  EXPECT_FALSE(r.total.eta_seconds);
}

TEST_F(ReportTest, FullySentItemStillCountsAsAFile) {
  meter.expect("op", Place::drive(), Dir::Up, 100, "a");
  up({"op"}, 50);
  // The run began at 0 ms, so it is exactly 3 s old here, which is already enough for an estimate.
  // With no bytes left that estimate is 0 seconds, not none, and the file counts until `done` is
  // called.
  at(3000);
  up({"op"}, 50);
  MeterReport r = meter.report();
  EXPECT_EQ(r.total.up_files_left, 1u);
  EXPECT_EQ(r.total.up_bytes_left, 0u);
  EXPECT_EQ(r.total.eta_seconds, 0u);
}

// Once its item is gone, a folder is listed only for its recent bytes. These moved at 0 ms, so
// 10,000 ms is the last moment the folder shows.
TEST_F(ReportTest, FolderListedWhileItHasItemsOrRecentBytes) {
  meter.expect("down:f1:n", Place::of("f1"), Dir::Down, 10, "a");
  meter.credit({"down:f1:n"}, Place::of("f1"), Dir::Down, 10);
  EXPECT_TRUE(meter.report().folders.contains("f1"));
  meter.done("down:f1:n");
  at(10'000);
  EXPECT_TRUE(meter.report().folders.contains("f1"));  // bytes within 10 s
  at(10'001);
  EXPECT_FALSE(meter.report().folders.contains("f1"));
}

TEST_F(ReportTest, UpAndDownEstimatesJoin) {
  // Uploads: 3000 bytes over 3 s, 3000 left -> 3 s. Downloads: no traffic -> open.
  meter.expect("u", Place::drive(), Dir::Up, 6000, "u");
  for (std::uint64_t t = 0; t < 3000; t += 250) {
    at(t);
    up({"u"}, 250);
  }
  at(3000);
  EXPECT_EQ(meter.report().total.eta_seconds, 3u);
  // One direction with bytes left and no rate makes the joint estimate unknown. Keeping the 3 s of
  // the uploads would promise an end that the download may miss.
  meter.expect("d", Place::drive(), Dir::Down, 10, "d");
  EXPECT_FALSE(meter.report().total.eta_seconds);
}

// A side with nothing left has no say, so its missing estimate does not hide the other's. When
// both sides have work, the longer estimate stands, 40 of 30 and 40, because the whole ends with
// the slower one. If a side with work has no estimate, neither has the sum.
TEST(TransferTest, MergeEstimates) {
  Transfer idle;
  Transfer busy_none{0, 0, 5, 0, 1, 0, std::nullopt};
  Transfer busy_40{0, 0, 5, 0, 1, 0, 40};
  Transfer busy_30{0, 0, 5, 0, 1, 0, 30};
  EXPECT_FALSE(Transfer::merge(busy_none, idle).eta_seconds);
  EXPECT_EQ(Transfer::merge(idle, busy_40).eta_seconds, 40u);
  EXPECT_EQ(Transfer::merge(busy_30, idle).eta_seconds, 30u);
  EXPECT_EQ(Transfer::merge(busy_30, busy_40).eta_seconds, 40u);
  EXPECT_FALSE(Transfer::merge(busy_30, busy_none).eta_seconds);
  EXPECT_FALSE(Transfer::merge(idle, idle).eta_seconds);
  EXPECT_EQ(Transfer::merge(busy_30, busy_40).up_bytes_left, 10u);
}

TEST(TransferTest, JsonForms) {
  Transfer t{1, 2, 3, 4, 5, 6, std::nullopt};
  // The text form keeps the order of the struct's fields, whereas the Json value sorts its keys by
  // name. The two strings therefore differ though they hold the same figures.
  EXPECT_EQ(t.to_text(),
            R"({"upBps":1,"downBps":2,"upBytesLeft":3,"downBytesLeft":4,"upFilesLeft":5,)"
            R"("downFilesLeft":6,"etaSeconds":null})");
  EXPECT_EQ(t.to_value().dump(),
            R"({"downBps":2,"downBytesLeft":4,"downFilesLeft":6,"etaSeconds":null,"upBps":1,)"
            R"("upBytesLeft":3,"upFilesLeft":5})");
  EXPECT_EQ(Transfer::from_text(t.to_text()).value(), t);
  // A text without etaSeconds reads as one with null. The other fields are required, and a key
  // given twice is an error even when both values agree.
  EXPECT_EQ(Transfer::from_text(
                R"({"upBps":1,"downBps":2,"upBytesLeft":3,"downBytesLeft":4,"upFilesLeft":5,)"
                R"("downFilesLeft":6})")
                .value(),
            t);
  EXPECT_FALSE(Transfer::from_text(R"({"upBps":1})").has_value());
  EXPECT_FALSE(
      Transfer::from_text(R"({"upBps":1,"upBps":1,"downBps":2,"upBytesLeft":3,"downBytesLeft":4,)"
                          R"("upFilesLeft":5,"downFilesLeft":6})")
          .has_value());
  // The text null is a successful read that holds no transfer, which callers must tell apart from
  // a failed read.
  EXPECT_FALSE(Transfer::optional_from_text("null").value().has_value());
}

using MovingTest = MeterFixture;

TEST_F(MovingTest, StartedFirstAndSmallestWaiting) {
  for (int i = 0; i < 12; ++i) {
    std::string key = "s" + std::to_string(100 + i);
    meter.expect(key, i % 2 ? Place::of("f") : Place::drive(), Dir::Up, 10, key);
    // The start times run against the key order, from 1000 ms for s100 down to 890 ms for s111. A
    // list ordered by key alone would fail, and the first eight by start are s111 to s104.
    at(1000 - static_cast<std::uint64_t>(i) * 10);  // later keys start earlier
    up({key}, 3);
  }
  for (int i = 0; i < 9; ++i) {
    // The sizes fall from 90 for w0 to 10 for w8, so the smallest waiting file is the one listed
    // last.
    meter.expect("w" + std::to_string(i), Place::drive(), Dir::Down,
                 static_cast<std::uint64_t>(90 - i * 10), "w" + std::to_string(i));
  }
  Moving m = meter.moving(8, 5);
  ASSERT_EQ(m.files.size(), 8u);
  EXPECT_EQ(m.files[0].name, "s111");
  EXPECT_EQ(m.files[7].name, "s104");
  EXPECT_EQ(m.files[0].folder, "f");
  EXPECT_EQ(m.files[0].done, 3u);
  EXPECT_EQ(m.waiting, (std::vector<std::string>{"w8", "w7", "w6", "w5", "w4"}));
  EXPECT_EQ(m.waiting_count, 9u);
  Moving none = meter.moving(8, 0);
  EXPECT_TRUE(none.waiting.empty());
  // The count covers the waiting items before the cut, so it is still 9 when no names are asked
  // for.
  EXPECT_EQ(none.waiting_count, 9u);
  EXPECT_EQ(m.files[0].to_value().dump(),
            R"({"bytes":10,"dir":"up","done":3,"folder":"f","name":"s111","space":""})");
}

using Items = std::map<std::string, TransferItem>;

// The moving list by a whole sort of the items: the started ones by start, then key; the
// waiting ones by size, then name.
Moving walked_moving(const Items& items, std::size_t most_files, std::size_t most_waiting) {
  std::vector<std::pair<std::string, TransferItem>> started, waiting;
  for (const auto& [key, item] : items) (item.started ? started : waiting).emplace_back(key, item);
  std::sort(started.begin(), started.end(), [](const auto& a, const auto& b) {
    return std::tie(*a.second.started, a.first) < std::tie(*b.second.started, b.first);
  });
  // Items that tie in both size and name may come out in either order. That does no harm, since
  // only the names are passed on and those are equal.
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.expected, a.second.name) < std::tie(b.second.expected, b.second.name);
  });
  Moving out;
  out.waiting_count = waiting.size();
  for (std::size_t i = 0; i < std::min(most_waiting, waiting.size()); ++i) {
    out.waiting.push_back(waiting[i].second.name);
  }
  for (std::size_t i = 0; i < std::min(most_files, started.size()); ++i) {
    const TransferItem& item = started[i].second;
    // The space stays empty because the meter does not know it. Progress is capped at the expected
    // size, as in the meter's own list.
    out.files.push_back(MovingFile{item.name, item.place.folder, "", item.dir, item.expected,
                                   std::min(item.done, item.expected)});
  }
  return out;
}

// Bytes and files left, up then down.
using LeftFigures = std::array<std::uint64_t, 4>;

// Reorders the figures to bytes then files for each direction, unlike the field order of
// `Transfer`, so that `walked_left` can fill them by index.
LeftFigures left_of(const Transfer& t) {
  return {t.up_bytes_left, t.up_files_left, t.down_bytes_left, t.down_files_left};
}

// The bytes and files left by a count of the items of `place` (of all places when none).
LeftFigures walked_left(const Items& items, const std::optional<Place>& place) {
  LeftFigures sum{};
  for (const auto& [key, item] : items) {
    if (place && item.place != *place) continue;
    const std::size_t at = item.dir == Dir::Up ? 0 : 2;
    // An item with more bytes done than expected adds 0 instead of wrapping below zero, yet it
    // still counts as a file on the next line. The sum itself can wrap at 64 bits: two items of
    // 2^63 bytes left give 0, and the meter's running sums must come to the same value.
    sum[at] += item.expected > item.done ? item.expected - item.done : 0;
    ++sum[at + 1];
  }
  return sum;
}

// The meter's report and moving list against a walk over its items: the figures left of all
// places, the drive and every folder reported (each folder with items among them, and only
// those when no bytes moved for over 10 s), and the moving list cut at several lengths.
void expect_as_walked(Meter& meter, bool quiet = false) {
  // The meter's own items are the reference here. This finds sums and lists that have drifted from
  // the items, but not an item that itself holds wrong values; the tests with fixed figures look
  // for those.
  const Items items = meter.items();
  const MeterReport report = meter.report();
  EXPECT_EQ(left_of(report.total), walked_left(items, std::nullopt));
  EXPECT_EQ(left_of(report.drive), walked_left(items, Place::drive()));
  for (const auto& [key, item] : items) {
    if (item.place.folder) {
      EXPECT_TRUE(report.folders.contains(*item.place.folder)) << key;
    }
  }
  for (const auto& [folder, transfer] : report.folders) {
    EXPECT_EQ(left_of(transfer), walked_left(items, Place::of(folder))) << folder;
    // Without recent bytes a folder may be listed only for its items, so at least its file count
    // must not be zero. A folder entry left behind with all figures at zero fails here.
    if (quiet) {
      EXPECT_NE(left_of(transfer), LeftFigures{}) << folder;
    }
  }
  for (const auto& [files, waiting] : {std::pair<std::size_t, std::size_t>{8, 5},
                                       {0, 0},
                                       {1, 3},
                                       {4, 0},
                                       {items.size() + 1, items.size() + 1}}) {
    EXPECT_EQ(meter.moving(files, waiting), walked_moving(items, files, waiting))
        << files << " files, " << waiting << " waiting";
  }
}

TEST_F(MovingTest, ListsAndSumsAsAWholeSortAndCountOfTheItems) {
  // Items of three places and both directions, interleaved by key, some started, with sizes
  // and names that tie: what the meter lists and sums is checked against its items sorted
  // and counted whole.
  std::mt19937 random(7);
  const Place places[] = {Place::drive(), Place::of("f"), Place::of("g")};
  for (int i = 0; i < 300; ++i) {
    const std::string key = "k" + std::to_string(random() % 1000);
    const Place& place = places[random() % 3];
    const Dir dir = random() % 4 == 0 ? Dir::Down : Dir::Up;
    // Four sizes and twenty names over up to 300 items make ties in size and name certain to
    // matter. A key drawn twice replaces its earlier item.
    meter.expect(key, place, dir, 10 * (random() % 4), "n" + std::to_string(random() % 20));
    if (random() % 3 == 0) {
      // The time jumps back and forth within 50 ms, so several items share a start time and fall
      // back to the order of their keys.
      at(static_cast<std::uint64_t>(random() % 50));
      meter.credit({key}, place, dir, random() % 30);
    }
  }
  const auto items = meter.items();
  const auto started = std::count_if(items.begin(), items.end(),
                                     [](const auto& entry) { return entry.second.started; });
  // Makes sure that the cuts at 1, 5 and 8 below really leave started items out; with fewer of
  // them those checks would prove little.
  ASSERT_GT(started, 8);
  for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{8},
                                 static_cast<std::size_t>(started), items.size() + 1}) {
    EXPECT_EQ(meter.moving(most, most), walked_moving(items, most, most)) << most;
  }
  const MeterReport report = meter.report();
  EXPECT_EQ(left_of(report.total), walked_left(items, std::nullopt));
  EXPECT_EQ(left_of(report.drive), walked_left(items, Place::drive()));
  ASSERT_EQ(report.folders.size(), 2u);
  EXPECT_EQ(left_of(report.folders.at("f")), walked_left(items, Place::of("f")));
  EXPECT_EQ(left_of(report.folders.at("g")), walked_left(items, Place::of("g")));
}

// Seeded runs of every operation that changes the items, in random order and with random
// arguments: after each step the report and the moving list are those of a walk over the
// items. Keys and names share their first eight bytes or tie whole, sizes tie, reach the
// ends of the range and are exceeded by credits; lists repeat keys, take over downloads' keys,
// and name keys that are not listed.
TEST_F(MovingTest, EveryStepReadsAsAWalkOverTheItems) {
  // `keys` sets how many different keys a run draws from. Few keys make operations hit the same
  // item again and again, many give long lists with keys that are often not listed.
  struct Run {
    unsigned seed;
    int steps;
    std::size_t keys;
  };
  const Place places[] = {Place::drive(), Place::of("f"), Place::of("g")};
  const std::optional<std::string> origins[] = {std::nullopt, "f", "g"};
  // The photo names agree in their first eight bytes, and the last two names need an explicit
  // length, since a plain literal would end at its first zero byte. "b" with and without trailing
  // zero bytes tests that names which look alike as an eight-byte number padded with zeros are
  // still told apart.
  const std::string names[] = {"",
                               "a",
                               "b",
                               "photo-2026-0001.jpg",
                               "photo-2026-0002.jpg",
                               "photo-20",
                               std::string("b\0", 2),
                               std::string("b\0\0", 3)};
  const std::uint64_t sizes[] = {
      0, 1, 10, 4096, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t credits[] = {0, 1, 7, 50, 5000, std::uint64_t{1} << 63};
  const std::uint64_t pauses[] = {0, 250, 3000, 10'001};
  for (const Run& run : {Run{1, 500, 4}, Run{2, 500, 12}, Run{3, 500, 40}, Run{4, 300, 120}}) {
    SCOPED_TRACE(run.seed);
    // Resets the time before the meter is built, so that the meter's start and the `clock` counter
    // below both begin at 0.
    at(0);
    Meter m{[this] { return now; }};
    std::mt19937 random(run.seed);
    auto pick = [&](const auto& table) -> const auto& {
      return table[random() % std::size(table)];
    };
    auto key = [&] {
      // The prefix depends only on the index, so one index gives the same key each time and a run
      // has exactly `run.keys` different ones.
      const std::size_t i = random() % run.keys;
      return (i % 2 ? "upload-" : "up-") + std::to_string(i);
    };
    auto uploads = [&](std::size_t most) {
      std::vector<UploadEntry> out(random() % (most + 1));
      for (UploadEntry& u : out) u = {key(), pick(names), pick(origins), pick(sizes)};
      return out;
    };
    std::uint64_t clock = 0;
    std::optional<std::uint64_t> credited;  // when bytes were last credited
    for (int step = 0; step < run.steps; ++step) {
      const unsigned op = random() % 8;
      SCOPED_TRACE(testing::Message() << "step " << step << ", op " << op);
      switch (op) {
        case 0:
          m.expect(key(), pick(places), random() % 3 ? Dir::Up : Dir::Down, pick(sizes),
                   pick(names));
          break;
        case 1: {
          std::vector<std::string> keys(1 + random() % 3);
          for (std::string& k : keys) k = key();
          // The keys may repeat or be unlisted, and the place and direction need not match those
          // of the items, so bytes often end up as leftovers of another place.
          m.credit(keys, pick(places), random() % 2 ? Dir::Up : Dir::Down, pick(credits));
          // Set even when the credit is zero bytes. That only makes the check below less strict
          // for a while, never wrongly strict.
          credited = clock;
          break;
        }
        case 2:
          m.done(key());
          break;
        case 3:
          m.failed(key());
          break;
        case 4:
          m.queue_uploads(uploads(run.keys));
          break;
        case 5: {
          std::vector<std::string> removed(random() % 3);
          for (std::string& k : removed) k = key();
          // A key can be in both lists at once. The check does not settle which of the two wins,
          // only that sums and lists agree with whatever items result.
          m.update_uploads(uploads(3), removed);
          break;
        }
        // Two of the eight operations move the clock, by up to 10,001 ms, which alone is enough to
        // let all rates run out.
        default:
          clock += pick(pauses);
          at(clock);
          break;
      }
      expect_as_walked(m, !credited || clock - *credited > 10'000);
      // Stops at the first step that fails, because later steps would build on the same bad state
      // and bury the first report.
      if (HasFailure()) return;
    }
  }
}

// The cases where an item's part of the sums or its place in the list changes, each checked
// against the walk after every step and by the figures it must end with.
TEST_F(MovingTest, ItemsThatChangeMoveInTheSumsAndTheList) {
  struct Case {
    const char* name;
    std::function<void(Meter&)> steps;
    std::function<void(const MeterReport&, const Moving&)> check;
  };
  const Place f = Place::of("f");
  const std::vector<Case> cases = {
      {"bytes beyond the expected size",
       [&](Meter& m) {
         m.expect("k", f, Dir::Up, 10, "a");
         // The item takes 10 of the 25 bytes and the other 15 count only for the rate of f, so the
         // bytes left stop at 0.
         m.credit({"k"}, f, Dir::Up, 25);
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.folders.at("f")), (LeftFigures{0, 1, 0, 0}));
         ASSERT_EQ(mv.files.size(), 1u);
         EXPECT_EQ(mv.files[0].done, 10u);
         EXPECT_EQ(mv.waiting_count, 0u);
       }},
      {"done and failed of keys not listed",
       [&](Meter& m) {
         m.expect("k", f, Dir::Up, 10, "a");
         m.credit({"k"}, f, Dir::Up, 4);
         m.done("other");
         m.failed("other");
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.total), (LeftFigures{6, 1, 0, 0}));
         EXPECT_EQ(mv.files.size(), 1u);
       }},
      {"failed gives the bytes back",
       [&](Meter& m) {
         m.expect("k", f, Dir::Up, 10, "a");
         m.credit({"k"}, f, Dir::Up, 4);
         m.failed("k");
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.total), (LeftFigures{10, 1, 0, 0}));
         ASSERT_EQ(mv.files.size(), 1u);
         EXPECT_EQ(mv.files[0].done, 0u);
       }},
      {"a started upload listed again with another size and place",
       [&](Meter& m) {
         m.queue_uploads({{"k", "a", "f", 100}});
         m.credit({"k"}, f, Dir::Up, 30);
         // The 30 bytes sent are cut to the new size of 20, so g has a file but no bytes left. The
         // item's share must leave f as the size and place it had before; subtracting the new
         // values would leave a remainder in f.
         m.queue_uploads({{"k", "b", "g", 20}});
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.folders.at("f")), (LeftFigures{0, 0, 0, 0}));  // its rate only
         EXPECT_EQ(left_of(r.folders.at("g")), (LeftFigures{0, 1, 0, 0}));
         ASSERT_EQ(mv.files.size(), 1u);
         EXPECT_EQ(mv.files[0], (MovingFile{"b", "g", "", Dir::Up, 20, 20}));
       }},
      {"a waiting upload listed again with another size and name",
       [&](Meter& m) {
         m.queue_uploads({{"k1", "a", "f", 100}, {"k2", "b", "f", 50}, {"k3", "c", "f", 70}});
         // The changes move k1 to the drive with 10 bytes, then grow k2 from 50 to 90. f keeps 90
         // + 70 = 160 bytes in two files, and the order by size becomes z, c, b.
         m.update_uploads({{"k1", "z", std::nullopt, 10}}, {});
         m.queue_uploads(
             {{"k1", "z", std::nullopt, 10}, {"k2", "b", "f", 90}, {"k3", "c", "f", 70}});
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.folders.at("f")), (LeftFigures{160, 2, 0, 0}));
         EXPECT_EQ(left_of(r.drive), (LeftFigures{10, 1, 0, 0}));
         EXPECT_EQ(mv.waiting, (std::vector<std::string>{"z", "c", "b"}));
       }},
      {"a waiting upload renamed",
       [&](Meter& m) {
         m.queue_uploads({{"k1", "a", "f", 10}, {"k2", "b", "f", 10}});
         // The sizes tie, so the new name alone moves k1 behind k2. Listing k2 again with nothing
         // changed must not enter it twice.
         m.update_uploads({{"k1", "c", "f", 10}}, {});
         m.update_uploads({{"k2", "b", "f", 10}}, {});
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.folders.at("f")), (LeftFigures{20, 2, 0, 0}));
         EXPECT_EQ(mv.waiting, (std::vector<std::string>{"b", "c"}));
       }},
      {"downloads stay across a rebuild of the uploads",
       [&](Meter& m) {
         m.expect("d1", f, Dir::Down, 40, "d1");
         m.expect("d2", Place::drive(), Dir::Down, 5, "d2");
         m.credit({"d1"}, f, Dir::Down, 15);
         // The upload takes the key d2 from the download. When the next list drops that upload,
         // the download does not come back, so the drive ends with nothing left, while d1 keeps
         // its 40 - 15 = 25 bytes.
         m.queue_uploads({{"u1", "u1", "f", 7}, {"d2", "u2", std::nullopt, 3}});
         m.queue_uploads({{"u1", "u1", "f", 7}});
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.folders.at("f")), (LeftFigures{7, 1, 25, 1}));
         EXPECT_EQ(left_of(r.drive), (LeftFigures{0, 0, 0, 0}));
         ASSERT_EQ(mv.files.size(), 1u);
         EXPECT_EQ(mv.files[0].name, "d1");
         EXPECT_EQ(mv.waiting, (std::vector<std::string>{"u1"}));
       }},
      {"a download expected again over an upload",
       [&](Meter& m) {
         m.queue_uploads({{"k", "a", "f", 100}});
         m.credit({"k"}, f, Dir::Up, 30);
         // The new download inherits neither the 30 bytes nor the start time of the upload. The 70
         // bytes the upload still had left must leave the sums, and its entry must leave the
         // started list.
         m.expect("k", Place::drive(), Dir::Down, 8, "d");
       },
       [](const MeterReport& r, const Moving& mv) {
         EXPECT_EQ(left_of(r.total), (LeftFigures{0, 0, 8, 1}));
         EXPECT_TRUE(mv.files.empty());
         EXPECT_EQ(mv.waiting, (std::vector<std::string>{"d"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m{[this] { return now; }};
    c.steps(m);
    expect_as_walked(m);
    c.check(m.report(), m.moving(8, 5));
  }
}

TEST(MovingMergeTest, FirstRecordFirstThenCut) {
  Moving a, b;
  for (int i = 0; i < 6; ++i) {
    a.files.push_back({"a" + std::to_string(i), {}, "s1", Dir::Up, 1, 0});
    b.files.push_back({"b" + std::to_string(i), {}, "s2", Dir::Up, 1, 0});
  }
  // The second record's count of 7 is larger than its three names, as when its own list was
  // already cut. The merge therefore has to add the counts, 3 + 7 = 10, and must not count the
  // names.
  a.waiting = {"x", "y", "z"};
  a.waiting_count = 3;
  b.waiting = {"p", "q", "r"};
  b.waiting_count = 7;
  Moving m = Moving::merge(a, b, 8, 5);
  ASSERT_EQ(m.files.size(), 8u);
  EXPECT_EQ(m.files[5].name, "a5");
  EXPECT_EQ(m.files[6].name, "b0");
  EXPECT_EQ(m.waiting, (std::vector<std::string>{"x", "y", "z", "p", "q"}));
  EXPECT_EQ(m.waiting_count, 10u);
  // Empty lists are written as [] and not as null, so a reader can go through them without a
  // special case.
  EXPECT_EQ(Moving{}.to_value().dump(), R"({"files":[],"waiting":[],"waitingCount":0})");
}

}  // namespace
}  // namespace noreth
