/*
 * Turns credited bytes into speeds, amounts left and time estimates, per place and for the whole.
 * A tap hands its bytes to credit, which moves the listed items forward and feeds the rates that
 * report reads. The item list is the source; the sums of what is left, the started order and the
 * waiting order are indexes over it, the last two by pointers to its nodes. A change must
 * therefore take an item out of an index before altering a field that index relies on. One mutex
 * guards this state. The last part merges reports and carries them to JSON and back.
 */
#include "agent/core/engine/meter.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "agent/core/records/json_record.hpp"
#include "base/pages.hpp"

namespace noreth {

namespace {

constexpr std::uint64_t kBucketMs = 250;
constexpr std::uint64_t kBuckets = 40;       // 10 s window
constexpr std::uint64_t kRunGapMs = 10'000;  // silence that begins a new run
// How recent the last credit of a rate must be for pulse to count it as moving.
constexpr std::uint64_t kPulseMs = 2'000;
// How long a run must have lasted before its speed is used for a time estimate.
constexpr std::uint64_t kFreshMs = 3'000;
// The shortest time a sum is divided by, so the first bytes of a run don't read as a huge speed:
// 500,000 bytes after 100 ms give 500,000 a second, not 5,000,000.
constexpr std::uint64_t kMinSpanMs = 1'000;

// A `then` later than `now` counts as no time instead of wrapping to a huge number. That can
// happen because callers read the clock before they take the lock.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

// A text's first eight bytes, big-endian, zero-padded: ordered as the texts are, where they
// differ in those bytes.
std::uint64_t head_of(std::string_view text) {
  std::uint64_t head = 0;
  for (std::size_t b = 0; b < 8; ++b) {
    // The cast keeps bytes above 0x7F from being sign-extended over the rest of the number. "ab"
    // gives 0x6162000000000000. Texts that differ only after eight bytes, or only by trailing
    // NULs, get the same head, so callers settle ties by the full text.
    head = (head << 8) | (b < text.size() ? static_cast<unsigned char>(text[b]) : 0U);
  }
  return head;
}

// Returns the largest value on overflow, so a huge sum gives a huge speed rather than a small
// wrapped one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The allocator's memory, each block faulted in when it is handed out: a whole queue's uploads
// fill the pool's first chunks as fast as its last ones.
class FaultedIn final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    memory::fault_in(p, bytes, memory::kFilledAtOnce);
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

// These two words are also the JSON form of a direction, and Moving::from_value accepts no others.
std::string_view dir_text(Dir d) {
  return d == Dir::Up ? "up" : "down";
}

// Bytes are summed in buckets of 250 ms, so credits at 1,000 and 1,249 ms share bucket 4. A
// silence of more than 10 s starts a new run with its own `since`, which keeps the pause out of
// the time the speed is taken over.
void Rate::add(std::uint64_t now, std::uint64_t bytes) {
  if (!last || elapsed(now, *last) > kRunGapMs) {
    buckets.clear();
    this->since = now;
  }
  std::uint64_t b = now / kBucketMs;
  if (!buckets.empty() && buckets.back().first == b) {
    buckets.back().second += bytes;
  } else {
    buckets.emplace_back(b, bytes);
  }
  // The loop below keeps the last 40 bucket numbers: with a credit in bucket 100, bucket 60 goes
  // and 61 stays.
  last = now;
  while (!buckets.empty() && buckets.front().first + kBuckets <= b) buckets.pop_front();
}

// An empty clock means the steady clock. The time read here is the zero of all later times in
// milliseconds.
Meter::Meter(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      start_(clock_()),
      upstream_(std::make_unique<FaultedIn>()),
      // Blocks of at most some 1.5 MB: large enough to be faulted in at once, small enough
      // that the last one, partly used, wastes little.
      pool_(std::pmr::pool_options{.max_blocks_per_chunk = 8192, .largest_required_pool_block = 0},
            upstream_.get()) {}

// Releasing the pool frees all its blocks at once, whoever still uses them, so no node of this
// pool may be alive in any list. Callers hold the lock.
void Meter::release_if_empty() {
  if (items_.empty()) pool_.release();
}

namespace {

// The position of a direction in each pair of sums; count relies on there being just 0 and 1.
std::size_t dir_index(Dir d) {
  return d == Dir::Up ? 0 : 1;
}

std::uint64_t bytes_left(const TransferItem& item) {
  return item.expected > item.done ? item.expected - item.done : 0;
}

}  // namespace

// Reads the start time without a check, so an item must have one before it enters the started
// order and keep it until it leaves. The key separates items that started in the same millisecond.
bool Meter::StartOrder::operator()(const Node* a, const Node* b) const {
  return std::tie(*a->second.started, a->first) < std::tie(*b->second.started, b->first);
}

// Size and name head are copied so that most comparisons need not follow the pointer. They do not
// follow later changes of the node.
Meter::Waiting::Waiting(const Node& n)
    : expected(n.second.expected), head(head_of(n.second.name)), node(&n) {}

// Smaller uploads come first, then names in order: 10 bytes named "b" goes before 20 bytes named
// "a". The full names are read only when size and head are equal, and the node's address keeps two
// uploads of the same size and name apart.
bool Meter::Waiting::operator<(const Waiting& other) const {
  if (expected != other.expected || head != other.head) {
    return std::tie(expected, head) < std::tie(other.expected, other.head);
  }
  const int order = node->second.name.compare(other.node->second.name);
  return order != 0 ? order < 0 : std::less<>{}(node, other.node);
}

// Adds an item to the sums of its place and of the whole, or takes it out. Taking out must see the
// same place, direction, size and progress as putting in did. An item with 30 of 100 bytes done
// counts as 70 bytes and one file; one with all bytes done still counts as a file until it is
// removed.
void Meter::count(const TransferItem& item, bool in) {
  auto place = place_left_.find(item.place);
  if (place == place_left_.end()) place = place_left_.emplace(item.place, Lefts{}).first;
  const std::size_t d = dir_index(item.dir);
  const std::uint64_t bytes = bytes_left(item);
  for (Left* l : {&place->second[d], &total_left_[d]}) {
    // Wrapping like the sum it stands for: an item's bytes come out as they went in.
    l->bytes = in ? l->bytes + bytes : l->bytes - bytes;
    l->files = in ? l->files + 1 : l->files - 1;
  }
  // A place with no files in either direction is dropped, since report lists a folder for every
  // place found here.
  if (place->second[0].files == 0 && place->second[1].files == 0) place_left_.erase(place);
}

// Must run before the item's fields change: the sums and both orders find their entry by the
// current values. Afterwards the node may be overwritten or erased.
void Meter::unlist(const Node& node) {
  count(node.second, false);
  if (node.second.started) {
    started_.erase(started_.find(&node));
  } else {
    stop_waiting(node);
  }
}

// The counterpart of unlist, run once the fields are final. A start time decides which of the two
// orders the node joins, so it is never in both.
void Meter::list(const Node& node) {
  count(node.second, true);
  if (node.second.started) {
    started_.insert(&node);
  } else {
    waiting_.emplace(node);
  }
}

// Rebuilds the entry from the node's present size and name to find it. The node must be waiting
// and unchanged since it was placed, or the search finds nothing to erase.
void Meter::stop_waiting(const Node& node) {
  waiting_.erase(waiting_.find(Waiting(node)));
}

// Builds all indexes anew from the item list, for when its nodes were moved or dropped in bulk.
// The caller holds the lock.
void Meter::reindex() {
  place_left_.clear();
  total_left_ = {};
  started_.clear();
  waiting_.clear();
  // A whole queue's uploads: the waiting ones are sorted as one list and placed each at the
  // end of the order, rather than searched for one by one.
  std::vector<Waiting> waiting;
  waiting.reserve(items_.size());
  for (const Node& node : items_) {
    count(node.second, true);
    if (node.second.started) {
      started_.insert(&node);
    } else {
      waiting.emplace_back(node);
    }
  }
  // Sorting first makes the end of the set the right hint for each insert below, which then needs
  // no search.
  std::sort(waiting.begin(), waiting.end());
  for (const Waiting& w : waiting) waiting_.insert(waiting_.end(), w);
}

// Whole milliseconds since construction, rounded down: 2.7505 s is 2,000 + 750 = 2,750. A clock
// that reads earlier than the start gives 0.
std::uint64_t Meter::now_ms() const {
  auto d = clock_() - start_;
  if (d.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

namespace {

class MeterTap final : public TapSink {
 public:
  MeterTap(std::shared_ptr<Meter> meter, Dir dir, Place place, std::vector<std::string> keys)
      : meter_(std::move(meter)), dir_(dir), place_(std::move(place)), keys_(std::move(keys)) {}
  void credit(std::uint64_t bytes) noexcept override { meter_->credit(keys_, place_, dir_, bytes); }

 private:
  // Shared ownership keeps the meter alive as long as a tap can still credit it.
  std::shared_ptr<Meter> meter_;
  Dir dir_;
  Place place_;
  std::vector<std::string> keys_;
};

}  // namespace

Tap Meter::tap(std::shared_ptr<Meter> meter, Dir dir, Place place, std::vector<std::string> keys) {
  return Tap(std::make_shared<MeterTap>(std::move(meter), dir, std::move(place), std::move(keys)));
}

// Fills the items in the order of the keys, each up to its expected size, and counts what is over
// for the tap's place only. With A at 80 of 100 and B at 0 of 50, 90 bytes give A 20 and B 50, and
// 20 go to the place. Unknown keys are passed over.
void Meter::credit(const std::vector<std::string>& keys, const Place& place, Dir dir,
                   std::uint64_t bytes) {
  if (bytes == 0) return;
  std::uint64_t now = now_ms();
  std::lock_guard lock(mu_);
  std::uint64_t remaining = bytes;
  std::vector<std::pair<Place, std::uint64_t>> credits;
  for (const auto& key : keys) {
    if (remaining == 0) break;
    auto it = items_.find(key);
    if (it == items_.end()) continue;
    TransferItem& item = it->second;
    // Full items take nothing, and an item of size 0 is full from the outset, so a credit never
    // marks it started.
    if (item.expected <= item.done) continue;
    std::uint64_t give = std::min(remaining, item.expected - item.done);
    // The old amount leaves the sums before progress changes; the new one is put back below.
    count(item, false);
    if (!item.started) {
      stop_waiting(*it);
      // Set between leaving the waiting order and entering the started one, because the latter
      // sorts by this time.
      item.started = now;
      started_.insert(&*it);
    }
    item.done += give;
    count(item, true);
    // The item's own place gets the speed, even where it differs from the tap's.
    credits.emplace_back(item.place, give);
    remaining -= give;
  }
  if (remaining > 0) credits.emplace_back(place, remaining);
  for (const auto& [p, amount] : credits) rates_[{p, dir}].add(now, amount);
  // The rate without a place stands for the whole and gets every byte once, however the bytes were
  // split above.
  rates_[{std::nullopt, dir}].add(now, bytes);
  // Only the first credit after a rest notifies; later ones find the flag already cleared.
  if (std::exchange(resting_, false)) moving_.notify();
}

// A key listed before, in either direction, is replaced: its progress and start time are lost and
// it waits again.
void Meter::expect(const std::string& key, Place place, Dir dir, std::uint64_t expected,
                   std::string name) {
  std::lock_guard lock(mu_);
  auto [it, added] = items_.try_emplace(key);
  // Only an old item is in the indexes; a node just added is not, and must not be taken out of
  // them.
  if (!added) unlist(*it);
  it->second = TransferItem{std::nullopt, std::move(name), std::move(place), expected, 0, dir};
  list(*it);
}

// An unknown key changes nothing, so finishing an item twice is harmless.
void Meter::done(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = items_.find(key); it != items_.end()) {
    unlist(*it);
    items_.erase(it);
  }
  release_if_empty();
}

// The bytes count as left again: an item at 60 of 100 goes from 40 left to 100. It keeps its start
// time and so its place among the started, and the rates keep what was really moved.
void Meter::failed(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = items_.find(key); it != items_.end()) {
    count(it->second, false);
    it->second.done = 0;
    count(it->second, true);
  }
}

bool Meter::resting() const {
  std::lock_guard lock(mu_);
  return resting_;
}

// True while any rate had bytes within the last 2 s, then true once more for the first quiet call.
// The next quiet call returns false and puts the meter to rest, until a credit ends that.
bool Meter::pulse() {
  std::uint64_t now = now_ms();
  std::lock_guard lock(mu_);
  for (const auto& [key, rate] : rates_) {
    if (rate.last && elapsed(now, *rate.last) <= kPulseMs) {
      pulse_ = true;
      return true;
    }
  }
  const bool once_more = std::exchange(pulse_, false);
  resting_ = !once_more;
  return once_more;
}

namespace {

// The view borrows from the entry, which has to outlive it.
UploadView view_of(const UploadEntry& u) {
  return UploadView{u.op_id, u.name, &u.origin, u.size};
}

TransferItem upload_item(const UploadView& u) {
  // A new upload has no start time and no progress; without an origin it belongs to the drive.
  return TransferItem{std::nullopt,
                      std::string(u.name),
                      u.origin ? Place::of(*u.origin) : Place::drive(),
                      u.size,
                      0,
                      Dir::Up};
}

}  // namespace

void Meter::queue_uploads(const std::vector<UploadEntry>& uploads) {
  std::vector<UploadView> views;
  views.reserve(uploads.size());
  for (const UploadEntry& u : uploads) views.push_back(view_of(u));
  queue_uploads(std::span<const UploadView>(views));
}

// Makes the queued uploads exactly those given, while downloads stay, except one whose key an
// upload now takes. Uploads already listed keep their progress and start time.
void Meter::queue_uploads(std::span<const UploadView> uploads) {
  // The list can hold a whole queue (100,000 uploads): it is rebuilt in one ordered walk over the
  // uploads sorted by key and the old list, with each item placed at the end of the new one,
  // rather than one search per upload. An upload listed twice is listed as its last entry says.
  // The sort orders the keys by their first eight bytes read as one number, only keys that
  // share those by their text, and equal keys by their place in the list.
  struct Key {
    std::uint64_t head = 0;  // head_of(key)
    std::size_t at = 0;      // the entry's place in the list
  };
  std::vector<Key> sorted;
  sorted.reserve(uploads.size());
  memory::fault_in(sorted.data(), sorted.capacity() * sizeof(Key), memory::kFilledAtOnce);
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    sorted.push_back(Key{head_of(uploads[i].op_id), i});
  }
  std::sort(sorted.begin(), sorted.end(), [&uploads](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    const int order = uploads[a.at].op_id.compare(uploads[b.at].op_id);
    return order != 0 ? order < 0 : a.at < b.at;
  });

  // The sort above touches only local data, so credits and reports wait just for the walk.
  std::lock_guard lock(mu_);
  // Of the same pool: nodes move between the two lists.
  Items old(&pool_);
  // From here until reindex the indexes still describe the old list, so nothing in between may use
  // them.
  old.swap(items_);
  auto at = old.begin();
  // Keeps the downloads of the old list up to `key` (all of them when none); its uploads that
  // are no longer queued go.
  const auto keep_downloads_before = [&](const std::string_view* key) {
    while (at != old.end() && (!key || at->first < *key)) {
      // The iterator steps on before its node is taken out, as extracting would otherwise leave it
      // pointing into no list.
      auto node = old.extract(at++);
      if (node.mapped().dir == Dir::Down) items_.insert(items_.end(), std::move(node));
    }
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const UploadView& u = uploads[sorted[i].at];
    // Of equal keys only the last is used: the keys b, a, a sort to a, a, b, and the first a is
    // skipped here.
    if (i + 1 < sorted.size() && uploads[sorted[i + 1].at].op_id == u.op_id) continue;
    // Afterwards the walk stands at the first old key that is not less than this one, so a match
    // can only be right there.
    keep_downloads_before(&u.op_id);
    if (at != old.end() && at->first == u.op_id && at->second.dir == Dir::Up) {
      // A listed upload keeps its progress.
      auto node = old.extract(at++);
      list_upload(node.mapped(), u);
      items_.insert(items_.end(), std::move(node));
      continue;
    }
    if (at != old.end() && at->first == u.op_id) ++at;  // a download of that key gives way
    items_.emplace_hint(items_.end(), std::string(u.op_id), upload_item(u));
  }
  keep_downloads_before(nullptr);
  // The old nodes lie in the same pool and must be gone before it may be released below.
  old.clear();
  reindex();
  release_if_empty();
}

// Removals come first, so a key in both lists ends up as a new upload without its former progress.
// A removal leaves a download of the same key alone, whereas a changed upload replaces it.
void Meter::update_uploads(const std::vector<UploadEntry>& changed,
                           const std::vector<std::string>& removed) {
  std::lock_guard lock(mu_);
  for (const auto& key : removed) {
    if (auto it = items_.find(key); it != items_.end() && it->second.dir == Dir::Up) {
      unlist(*it);
      items_.erase(it);
    }
  }
  for (const auto& u : changed) {
    auto it = items_.find(u.op_id);
    if (it != items_.end() && it->second.dir == Dir::Up) {
      relist(*it, view_of(u));
    } else {
      list_new(u.op_id, view_of(u));
    }
  }
  release_if_empty();
}

// The key may belong to a download, which leaves the indexes before it is overwritten.
void Meter::list_new(const std::string& key, const UploadView& u) {
  auto [it, added] = items_.try_emplace(key);
  if (!added) unlist(*it);
  it->second = upload_item(u);
  list(*it);
}

// Updates a listed upload without losing its progress. A started one needs no move, as its order
// depends on start time and key, which stay.
void Meter::relist(Node& node, const UploadView& u) {
  TransferItem& item = node.second;
  // A waiting upload moves in the order only when its size or name changes (a job's uploads,
  // listed again as it starts, mostly stay as they were).
  const bool moves = !item.started && (item.expected != u.size || item.name != u.name);
  count(item, false);
  // The entry is found by the old size and name, so it goes before they change and returns after.
  if (moves) stop_waiting(node);
  list_upload(item, u);
  count(item, true);
  if (moves) waiting_.emplace(node);
}

// Touches only the item; callers bring the indexes in line. Progress is cut to the new size: 80
// bytes done of an upload that is now 50 become 50.
void Meter::list_upload(TransferItem& item, const UploadView& u) {
  item.done = std::min(item.done, u.size);
  item.expected = u.size;
  item.place = u.origin ? Place::of(*u.origin) : Place::drive();
  if (item.name != u.name) item.name = u.name;
}

// A copy made under the lock, which later changes don't reach.
std::map<std::string, TransferItem> Meter::items() const {
  std::lock_guard lock(mu_);
  return {items_.begin(), items_.end()};
}

namespace {

// Time left in one direction: idle (nothing left), an estimate in seconds, or open.
struct Eta {
  enum class Kind { Idle, Seconds, Open } kind = Kind::Idle;
  std::uint64_t seconds = 0;
};

struct DirReport {
  std::uint64_t bps = 0;
  std::uint64_t bytes_left = 0;
  std::uint64_t files_left = 0;
  Eta eta;
};

// Works out speed and time left for one direction. A null rate means that nothing was credited,
// which leaves the speed at 0.
DirReport dir_report(const Rate* rate, std::uint64_t bytes_left, std::uint64_t files_left,
                     std::uint64_t now) {
  DirReport r{0, bytes_left, files_left, {}};
  if (rate && rate->since) {
    std::uint64_t b = now / kBucketMs;
    std::uint64_t sum = 0;
    for (const auto& [index, bytes] : rate->buckets) {
      // Old buckets are dropped only when new bytes arrive, so after a pause the stale ones must
      // be passed over here.
      if (index + kBuckets > b) sum += bytes;
    }
    if (sum > 0) {
      // The current bucket is only partly over, so the window starts 39 buckets before it. At
      // 20,100 ms the bucket is 80 and the window starts at 41 * 250 = 10,250, a span of 9,850 ms;
      // 4,925,000 bytes in it make 500,000 a second. A run that began later shortens the span.
      std::uint64_t window_start = (b >= kBuckets - 1 ? b - (kBuckets - 1) : 0) * kBucketMs;
      std::uint64_t span = std::max(elapsed(now, std::max(*rate->since, window_start)), kMinSpanMs);
      r.bps = saturating_mul(sum, 1000) / span;
    }
  }
  bool fresh = rate && rate->since && elapsed(now, *rate->since) >= kFreshMs && rate->last &&
               elapsed(now, *rate->last) <= kRunGapMs;
  // Files without bytes left still count as work, so they are not idle.
  if (bytes_left == 0 && files_left == 0) {
    r.eta = {Eta::Kind::Idle, 0};
  } else if (r.bps != 0 && fresh) {
    // Rounded up: 1,001 bytes at 500 a second take 3 s, not 2.
    r.eta = {Eta::Kind::Seconds, bytes_left / r.bps + (bytes_left % r.bps != 0)};
  } else {
    r.eta = {Eta::Kind::Open, 0};
  }
  return r;
}

// The estimate for two sides that are each idle, estimated or open: idle sides don't count;
// with two busy sides, the larger estimate when both have one.
std::optional<std::uint64_t> join_eta(bool a_idle, std::optional<std::uint64_t> a, bool b_idle,
                                      std::optional<std::uint64_t> b) {
  if (a_idle && b_idle) return std::nullopt;
  if (a_idle) return b;
  if (b_idle) return a;
  if (a && b) return std::max(*a, *b);
  // A busy side without an estimate leaves the whole without one, rather than showing the other
  // side's time as if it covered both.
  return std::nullopt;
}

// Idle and open both come out empty here, which is why join_eta is told separately whether a side
// is idle.
std::optional<std::uint64_t> eta_value(const Eta& e) {
  if (e.kind == Eta::Kind::Seconds) return e.seconds;
  return std::nullopt;
}

}  // namespace

// Without a place these are the sums of the whole; a place that has no entry has nothing left.
Meter::Left Meter::left_of(const RateKey& key) const {
  const std::size_t d = dir_index(key.second);
  if (!key.first) return total_left_[d];
  auto place = place_left_.find(*key.first);
  return place == place_left_.end() ? Left{} : place->second[d];
}

// Both directions are measured at the same `now`. The caller holds the lock.
Transfer Meter::report_at(const std::optional<Place>& place, std::uint64_t now) const {
  auto side = [&](Dir dir) {
    RateKey key{place, dir};
    auto rit = rates_.find(key);
    Left l = left_of(key);
    return dir_report(rit == rates_.end() ? nullptr : &rit->second, l.bytes, l.files, now);
  };
  DirReport up = side(Dir::Up);
  DirReport down = side(Dir::Down);
  Transfer t{up.bps,        down.bps,        up.bytes_left, down.bytes_left,
             up.files_left, down.files_left, std::nullopt};
  t.eta_seconds = join_eta(up.eta.kind == Eta::Kind::Idle, eta_value(up.eta),
                           down.eta.kind == Eta::Kind::Idle, eta_value(down.eta));
  return t;
}

MeterReport Meter::report() {
  std::uint64_t now = now_ms();
  std::lock_guard lock(mu_);
  // A rate goes once it is quiet and nothing of its place and direction is left.
  std::erase_if(rates_, [&](const auto& entry) {
    const auto& [key, rate] = entry;
    return (!rate.last || elapsed(now, *rate.last) > kRunGapMs) && left_of(key).files == 0;
  });
  MeterReport out;
  auto add_folder = [&](const Place& place) {
    if (place.folder && !out.folders.contains(*place.folder)) {
      out.folders.emplace(*place.folder, report_at(place, now));
    }
  };
  // Folders come from two sources: rates, for bytes moving where nothing is listed, and the sums
  // below, for items that have not moved yet. A folder found in both is reported once.
  for (const auto& [key, rate] : rates_) {
    if (key.first) add_folder(*key.first);
  }
  for (const auto& [place, left] : place_left_) add_folder(place);
  out.total = report_at(std::nullopt, now);
  out.drive = report_at(Place::drive(), now);
  return out;
}

// Waiting names come smallest upload first and started items earliest first. The count covers all
// that wait: with three waiting and room for one, it gives one name and a count of 3.
Moving Meter::moving(std::size_t most_files, std::size_t most_waiting) {
  Moving out;
  std::lock_guard lock(mu_);
  out.waiting_count = waiting_.size();
  for (auto it = waiting_.begin(); it != waiting_.end() && out.waiting.size() < most_waiting;
       ++it) {
    out.waiting.push_back(it->node->second.name);
  }
  for (auto it = started_.begin(); it != started_.end() && out.files.size() < most_files; ++it) {
    const TransferItem& item = (*it)->second;
    out.files.push_back(MovingFile{item.name, item.place.folder, "", item.dir, item.expected,
                                   std::min(item.done, item.expected)});
  }
  return out;
}

// Adds two reports. Their times are joined like two directions: one with nothing left doesn't
// count, and otherwise the longer time holds if both have one.
Transfer Transfer::merge(const Transfer& a, const Transfer& b) {
  Transfer t{a.up_bps + b.up_bps,
             a.down_bps + b.down_bps,
             a.up_bytes_left + b.up_bytes_left,
             a.down_bytes_left + b.down_bytes_left,
             a.up_files_left + b.up_files_left,
             a.down_files_left + b.down_files_left,
             std::nullopt};
  auto busy = [](const Transfer& x) {
    return x.up_bytes_left + x.down_bytes_left + x.up_files_left + x.down_files_left != 0;
  };
  t.eta_seconds = join_eta(!busy(a), a.eta_seconds, !busy(b), b.eta_seconds);
  return t;
}

// The entries of `a` come first and are not sorted together with those of `b`, so `b` loses
// entries first when a list is cut. The count is added in full regardless.
Moving Moving::merge(const Moving& a, const Moving& b, std::size_t most_files,
                     std::size_t most_waiting) {
  Moving out = a;
  out.files.insert(out.files.end(), b.files.begin(), b.files.end());
  if (out.files.size() > most_files) out.files.resize(most_files);
  out.waiting.insert(out.waiting.end(), b.waiting.begin(), b.waiting.end());
  if (out.waiting.size() > most_waiting) out.waiting.resize(most_waiting);
  out.waiting_count += b.waiting_count;
  return out;
}

}  // namespace noreth

namespace noreth::jsonio {

// clang-format off
template <>
struct RecordInfo<Transfer> {
  static constexpr std::string_view name = "Transfer";
  // The six fields before the optional etaSeconds; the two have to be kept in step.
  static constexpr std::size_t min_positional = 6;
  static constexpr auto fields = std::make_tuple(
      field("upBps", &Transfer::up_bps),
      field("downBps", &Transfer::down_bps),
      field("upBytesLeft", &Transfer::up_bytes_left),
      field("downBytesLeft", &Transfer::down_bytes_left),
      field("upFilesLeft", &Transfer::up_files_left),
      field("downFilesLeft", &Transfer::down_files_left),
      field("etaSeconds", &Transfer::eta_seconds, kOptional));
};
// clang-format on

}  // namespace noreth::jsonio

namespace noreth {

nlohmann::json Transfer::to_value() const {
  return jsonio::to_json(*this);
}
std::string Transfer::to_text() const {
  return jsonio::write_text(*this);
}

Result<Transfer> Transfer::from_text(std::string_view text) {
  return jsonio::read_text<Transfer>(text);
}

Result<std::optional<Transfer>> Transfer::optional_from_text(std::string_view text) {
  return jsonio::read_text<std::optional<Transfer>>(text);
}

// Goes through text so that a parsed value is read by the same rules as from_text.
Result<Transfer> Transfer::from_value(const nlohmann::json& value) {
  return from_text(value.dump());
}

nlohmann::json MovingFile::to_value() const {
  return {{"name", name},   {"folder", folder ? nlohmann::json(*folder) : nlohmann::json(nullptr)},
          {"space", space}, {"dir", dir_text(dir)},
          {"bytes", bytes}, {"done", done}};
}

nlohmann::json Moving::to_value() const {
  auto list = nlohmann::json::array();
  for (const auto& f : files) list.push_back(f.to_value());
  return {{"files", std::move(list)}, {"waiting", waiting}, {"waitingCount", waiting_count}};
}

namespace {

// Negative numbers and fractions are refused, and so is a value set in code from a signed integer,
// which the JSON library stores as another type.
Result<std::uint64_t> count_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    return fail(Error::json(std::string("Moving: bad ") + key));
  }
  return it->get<std::uint64_t>();
}

Result<std::string> text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return fail(Error::json(std::string("Moving: bad ") + key));
  }
  return it->get<std::string>();
}

}  // namespace

// The first missing or wrong field fails the whole record, and the error names what was wrong.
Result<Moving> Moving::from_value(const nlohmann::json& value) {
  Moving out;
  if (!value.is_object()) return fail(Error::json("Moving: not an object"));
  auto files = value.find("files");
  auto waiting = value.find("waiting");
  if (files == value.end() || !files->is_array() || waiting == value.end() ||
      !waiting->is_array()) {
    return fail(Error::json("Moving: bad lists"));
  }
  for (const auto& f : *files) {
    if (!f.is_object()) return fail(Error::json("Moving: bad file"));
    MovingFile file;
    file.name = NORETH_TRY(text_of(f, "name"));
    file.space = NORETH_TRY(text_of(f, "space"));
    auto folder = f.find("folder");
    // The one lenient field: null, absent or any other type means no folder.
    if (folder != f.end() && folder->is_string()) file.folder = folder->get<std::string>();
    const std::string dir = NORETH_TRY(text_of(f, "dir"));
    // Without this check any unknown word would be read as "down" on the next line.
    if (dir != "up" && dir != "down") return fail(Error::json("Moving: bad dir"));
    file.dir = dir == "up" ? Dir::Up : Dir::Down;
    file.bytes = NORETH_TRY(count_of(f, "bytes"));
    file.done = NORETH_TRY(count_of(f, "done"));
    out.files.push_back(std::move(file));
  }
  for (const auto& w : *waiting) {
    if (!w.is_string()) return fail(Error::json("Moving: bad waiting name"));
    out.waiting.push_back(w.get<std::string>());
  }
  // Taken as given and not compared with the names, whose list may have been cut short.
  out.waiting_count = NORETH_TRY(count_of(value, "waitingCount"));
  return out;
}

}  // namespace noreth
