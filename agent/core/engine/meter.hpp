#pragma once
// The per-engine transfer meter: the files moving or about to move, with their expected and
// transferred bytes, and a rolling 10 s throughput per place and direction.
//
// All times are milliseconds since the meter's start, read from an injectable monotonic clock
// before the lock is taken. One plain mutex guards the state; it is held only for one meter
// operation and never across a wait.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/service/tap.hpp"
#include "base/async/wake.hpp"

namespace noreth {

enum class Dir : std::uint8_t { Up, Down };
std::string_view dir_text(Dir d);  // "up" or "down"

// Where a transfer belongs: a mirrored folder, or the space's own drive (no folder).
struct Place {
  std::optional<std::string> folder;  // none: the drive

  static Place of(const std::optional<std::string>& folder_id) { return Place{folder_id}; }
  static Place drive() { return Place{}; }
  bool is_drive() const { return !folder.has_value(); }
  friend auto operator<=>(const Place&, const Place&) = default;
};

struct TransferItem {
  std::optional<std::uint64_t> started;
  std::string name;
  Place place;
  std::uint64_t expected = 0;
  std::uint64_t done = 0;
  Dir dir = Dir::Up;
};

// Throughput of one (place or total, direction): 250 ms buckets over a 10 s window.
struct Rate {
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> last;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> buckets;  // (bucket index, bytes)

  void add(std::uint64_t now, std::uint64_t bytes);
};

// The figures of one place (or all places), both directions.
struct Transfer {
  std::uint64_t up_bps = 0;
  std::uint64_t down_bps = 0;
  std::uint64_t up_bytes_left = 0;
  std::uint64_t down_bytes_left = 0;
  std::uint64_t up_files_left = 0;
  std::uint64_t down_files_left = 0;
  std::optional<std::uint64_t> eta_seconds;

  static Transfer merge(const Transfer& a, const Transfer& b);
  nlohmann::json to_value() const;
  std::string to_text() const;
  static Result<Transfer> from_text(std::string_view text);
  static Result<std::optional<Transfer>> optional_from_text(std::string_view text);
  // Reads back the value `to_value` wrote (the Json kind when it is not one).
  static Result<Transfer> from_value(const nlohmann::json& value);
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct MovingFile {
  std::string name;
  std::optional<std::string> folder;
  std::string space;
  Dir dir = Dir::Up;
  std::uint64_t bytes = 0;
  std::uint64_t done = 0;

  nlohmann::json to_value() const;
  friend bool operator==(const MovingFile&, const MovingFile&) = default;
};

struct Moving {
  std::vector<MovingFile> files;
  std::vector<std::string> waiting;
  std::uint64_t waiting_count = 0;

  static Moving merge(const Moving& a, const Moving& b, std::size_t most_files,
                      std::size_t most_waiting);
  nlohmann::json to_value() const;
  // Reads back the value `to_value` wrote (the Json kind when it is not one).
  static Result<Moving> from_value(const nlohmann::json& value);
  friend bool operator==(const Moving&, const Moving&) = default;
};

struct MeterReport {
  Transfer total;
  Transfer drive;
  std::map<std::string, Transfer> folders;
};

// What the meter needs to know of a queued upload to list it.
struct UploadEntry {
  std::string op_id;
  std::string name;
  std::optional<std::string> origin;
  std::uint64_t size = 0;
};

// The same, borrowed from the caller's records for the length of one call.
struct UploadView {
  std::string_view op_id;
  std::string_view name;
  const std::optional<std::string>* origin = nullptr;  // none: the drive
  std::uint64_t size = 0;
};

class Meter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The clock defaults to std::chrono::steady_clock; tests inject their own.
  explicit Meter(Clock clock = {});

  // A tap that credits the transfer keys' items, the place and the direction's total; it keeps
  // the meter alive.
  static Tap tap(std::shared_ptr<Meter> meter, Dir dir, Place place, std::vector<std::string> keys);

  // Credits `bytes` to the items of `keys` in order (each up to its expected size), leftovers
  // to `place`, and the whole amount to the direction's total.
  void credit(const std::vector<std::string>& keys, const Place& place, Dir dir,
              std::uint64_t bytes);

  void expect(const std::string& key, Place place, Dir dir, std::uint64_t expected,
              std::string name);
  void done(const std::string& key);
  void failed(const std::string& key);
  // True while bytes moved in the last 2 s, and once more on the first call after that.
  bool pulse();
  // Given a permit when bytes move after pulse() answered false: the loop that asks pulse()
  // waits on it instead of asking on and on while nothing moves.
  async::Wake& moving() { return moving_; }
  // Whether pulse() answered false and no byte moved since.
  bool resting() const;
  // Rebuilds the upload items from the uploads that still need bytes sent; downloads stay.
  void queue_uploads(const std::vector<UploadEntry>& uploads);
  // The same over uploads borrowed from the caller (their texts are copied into the items): a
  // caller that holds them already builds no list of copies.
  void queue_uploads(std::span<const UploadView> uploads);
  // The same rebuild told as a change of the list: `changed` are listed (new, or with their
  // name, place and size brought up to date), `removed` keys are no longer listed.
  void update_uploads(const std::vector<UploadEntry>& changed,
                      const std::vector<std::string>& removed);

  MeterReport report();
  Moving moving(std::size_t most_files, std::size_t most_waiting);

  // A copy of the state, for tests.
  std::map<std::string, TransferItem> items() const;

 private:
  using RateKey = std::pair<std::optional<Place>, Dir>;  // no place: the total
  using Items = std::pmr::map<std::string, TransferItem>;
  using Node = Items::value_type;
  struct Left {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
  };
  using Lefts = std::array<Left, 2>;  // up, down
  // The order `moving` lists started items in: by start, then key.
  struct StartOrder {
    bool operator()(const Node* a, const Node* b) const;
  };
  // A waiting item where it stands: by size, then name (then the node, so that each is found
  // again). The name's first eight bytes, read as one number, order most names without
  // reading the item.
  struct Waiting {
    std::uint64_t expected = 0;
    std::uint64_t head = 0;
    const Node* node = nullptr;

    explicit Waiting(const Node& n);
    bool operator<(const Waiting& other) const;
  };

  std::uint64_t now_ms() const;
  static void list_upload(TransferItem& item, const UploadView& upload);
  Transfer report_at(const std::optional<Place>& place, std::uint64_t now) const;
  Left left_of(const RateKey& key) const;

  // An item's part of the sums and of the order it stands in: taken out before the item
  // changes (or goes), put back after.
  void count(const TransferItem& item, bool in);
  void unlist(const Node& node);
  void list(const Node& node);
  void stop_waiting(const Node& node);
  // Lists an upload anew (new, or a download of that key giving way) or brings it up to date.
  void list_new(const std::string& key, const UploadView& upload);
  void relist(Node& node, const UploadView& upload);
  // Builds the sums and orders from the items (after the whole list was rebuilt).
  void reindex();
  // Gives the pool's memory back once no item is left.
  void release_if_empty();

  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  // The items' nodes come from a pool (a whole queue's uploads, 100,000 of them, are listed at
  // once): from a few large blocks, each faulted in at once, rather than one allocation each.
  std::unique_ptr<std::pmr::memory_resource> upstream_;
  std::pmr::unsynchronized_pool_resource pool_;
  Items items_{&pool_};
  // Kept up to date by every change of an item, so that a report and the moving list cost in
  // proportion to what they give, not to the number of items: the bytes and files left per
  // place (places with items only) and for all places, and the started and waiting items in
  // the order `moving` lists them.
  std::map<Place, Lefts> place_left_;
  Lefts total_left_{};
  std::pmr::set<const Node*, StartOrder> started_{&pool_};
  std::pmr::set<Waiting> waiting_{&pool_};
  std::map<RateKey, Rate> rates_;
  bool pulse_ = false;
  bool resting_ = false;  // pulse() answered false and no byte moved since
  async::Wake moving_;
};

}  // namespace noreth
