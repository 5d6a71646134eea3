// The queue of local changes.
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent/core/records/json_value.hpp"
#include "agent/core/store/row_runs.hpp"
#include "agent/core/store/store.hpp"
#include "agent/core/store/store_rows.hpp"
#include "base/pages.hpp"
#include "base/utf8.hpp"

namespace noreth {
namespace {

// Compact JSON text of a value given by the caller; text that is not valid UTF-8 is refused.
Result<std::string> json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::json(e.what()));
  }
}

Result<std::vector<Operation>> read_operations(sqlite::Statement& st, int payload_col) {
  std::vector<std::string> payloads;
  while (NORETH_TRY(st.step())) payloads.push_back(NORETH_TRY(st.text(payload_col)));
  std::vector<Operation> out;
  out.reserve(payloads.size());
  for (const std::string& p : payloads) out.push_back(NORETH_TRY(Operation::from_text(p)));
  return out;
}

// The text json_text(item.to_value()) gives, written directly: the members in key order, as
// nlohmann keeps an object's members. None when a text is not valid UTF-8, which only the long
// way refuses as it should.
std::optional<std::string> item_value_text(const Item& item) {
  for (const std::string* text : {&item.id, &item.parent, &item.name, &item.kind, &item.modified,
                                  &item.created, &item.state}) {
    if (!utf8::valid(*text)) return std::nullopt;
  }
  if (item.error && !utf8::valid(*item.error)) return std::nullopt;
  jsonio::LentWriter lent;
  jsonio::TextWriter& w = *lent;
  w.begin_object();
  w.key("can_write").boolean(item.can_write);
  w.key("content_version").unsigned_integer(item.content_version);
  w.key("created").string(item.created);
  if (item.error) w.key("error").string(*item.error);
  w.key("id").string(item.id);
  w.key("kind").string(item.kind);
  w.key("modified").string(item.modified);
  w.key("name").string(item.name);
  w.key("parent").string(item.parent);
  w.key("pinned").boolean(item.pinned);
  w.key("size").unsigned_integer(item.size);
  w.key("state").string(item.state);
  w.key("version").unsigned_integer(item.version);
  w.end_object();
  return lent.text();
}

}  // namespace

Result<void> Store::enqueue(const Operation& op, const nlohmann::json& result) {
  const std::string payload = NORETH_TRY(op.to_text());
  return insert_operation(op, payload, NORETH_TRY(json_text(result)));
}

Result<void> Store::enqueue_item(const Operation& op, const Item& result) {
  const std::string payload = NORETH_TRY(op.to_text());
  return insert_operation(op, payload, NORETH_TRY(item_result_text(result)));
}

Result<std::string> Store::item_result_text(const Item& result) {
  if (auto text = item_value_text(result)) return std::move(*text);
  return json_text(result.to_value());
}

Result<void> Store::enqueue_texts(const Operation& op, std::string_view payload,
                                  std::string_view result_text) {
  return insert_operation(op, payload, result_text);
}

Result<void> Store::enqueue_texts_many(std::span<const OperationTexts> ops) {
  // Wide: the index on the payload's parent makes SQLite journal each statement.
  NORETH_TRY(sqlite::run_rows(
      conn,
      {.head = "INSERT INTO operations(op_id,node_id,payload,result) VALUES ",
       .row = "(?,?,?,?)",
       .wide = true},
      ops.size(), {}, [&](sqlite::RowBinder& st, int first, std::size_t i) -> Result<void> {
        const OperationTexts& o = ops[i];
        NORETH_TRY(st.bind(first, o.op_id));
        NORETH_TRY(st.bind(first + 1, o.node_id));
        NORETH_TRY(st.bind(first + 2, o.payload));
        return st.bind(first + 3, o.result_text);
      }));
  return {};
}

Result<void> Store::insert_operation(const Operation& op, std::string_view payload,
                                     std::string_view result_text) {
  return conn.execute_cached(
      "INSERT INTO operations(op_id,node_id,payload,result) VALUES (?1,?2,?3,?4)", op.op_id,
      op.node_id, payload, result_text);
}

namespace {

constexpr std::string_view kQueuedRow =
    "SELECT payload,pending,error,seq FROM operations WHERE op_id=?1";

// The queued operation on the row the statement stands on (kQueuedRow), read into `q`. The
// operation is parsed in place and moved, never copied: a batch reads hundreds.
Result<void> read_queued(const sqlite::Statement& st, QueuedOperation& q) {
  const std::string_view payload = NORETH_TRY(st.text_view(0));
  q.pending = NORETH_TRY(st.boolean(1));
  q.error = NORETH_TRY(st.optional_text(2));
  auto op = Operation::from_text(payload);
  if (!op) return fail(std::move(op).error());
  q.operation = std::move(*op);
  return {};
}

}  // namespace

Result<std::optional<QueuedOperation>> Store::operation(std::string_view op_id) {
  auto st = NORETH_TRY(conn.cached(kQueuedRow));
  NORETH_TRY(st.bind(1, op_id));
  if (!NORETH_TRY(st.step())) return std::optional<QueuedOperation>();
  std::optional<QueuedOperation> q(std::in_place);
  NORETH_TRY(read_queued(st, *q));
  return q;
}

Result<std::optional<nlohmann::json>> Store::operation_result(std::string_view op_id) {
  auto st = NORETH_TRY(conn.prepare("SELECT result FROM operations WHERE op_id=?1"));
  NORETH_TRY(st.bind(1, op_id));
  if (!NORETH_TRY(st.step())) return std::optional<nlohmann::json>();
  const std::string text = NORETH_TRY(st.text(0));
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(Error::json("Stored operation result is not JSON"));
  return value;
}

Result<void> Store::save_operation(const Operation& op) {
  const std::string payload = NORETH_TRY(op.to_text());
  return save_operation_text(op.op_id, op.node_id, payload);
}

Result<void> Store::save_operation_text(const std::string& op_id, const std::string& node_id,
                                        const std::string& payload, std::int64_t seq) {
  // Mostly the node id is the stored one: the row's node index is then left alone. A row
  // reached by its position skips the look-up in the op_id index, whose random keys mostly sit
  // on pages out of the cache; the op_id in the condition makes it the same row.
  if (seq != 0) {
    NORETH_TRY(conn.execute_cached(
        "UPDATE operations SET payload=?2 WHERE seq=?4 AND op_id=?1 AND node_id=?3", op_id,
        payload, node_id, seq));
    if (conn.changes() != 0) return {};
  }
  NORETH_TRY(conn.execute_cached("UPDATE operations SET payload=?2 WHERE op_id=?1 AND node_id=?3",
                                 op_id, payload, node_id));
  if (conn.changes() != 0) return {};
  return conn.execute_cached("UPDATE operations SET payload=?2,node_id=?3 WHERE op_id=?1", op_id,
                             payload, node_id);
}

Result<void> Store::save_operations(const std::vector<Operation>& ops) {
  if (ops.empty()) return {};
  auto tx = NORETH_TRY(conn.begin());
  for (const auto& op : ops) NORETH_TRY(save_operation(op));
  return tx.commit();
}

Result<std::vector<Operation>> Store::pending_operations(const std::vector<std::string>& op_ids,
                                                         std::vector<std::int64_t>* seqs) {
  auto read = [&]() -> Result<std::vector<Operation>> {
    std::vector<Operation> out;
    out.reserve(op_ids.size());
    if (seqs) seqs->clear();
    auto st = NORETH_TRY(conn.cached(kQueuedRow));
    QueuedOperation queued;
    for (const auto& id : op_ids) {
      NORETH_TRY(st.bind(1, id));
      const bool found = NORETH_TRY(st.step());
      auto got = found ? read_queued(st, queued) : Result<void>();
      auto seq = found && seqs ? st.int64(3) : Result<std::int64_t>(0);
      st.reset();
      if (!got) return fail(std::move(got).error());
      if (!seq) return fail(std::move(seq).error());
      if (!found || !queued.pending) continue;
      if (seqs) seqs->push_back(*seq);
      Operation& op = out.emplace_back(std::move(queued.operation));
      op.node_id = NORETH_TRY(resolve(op.node_id));
      op.item.parent = NORETH_TRY(resolve(op.item.parent));
    }
    return out;
  };
  if (!sqlite3_get_autocommit(conn.handle())) return read();
  // One read transaction for the batch: statements outside one would each begin and end their
  // own, which costs more than the look-ups themselves. It ends by a commit even after a
  // failed read, as it wrote nothing: a rollback would make the queue's readers start over.
  auto tx = NORETH_TRY(conn.begin());
  auto out = read();
  NORETH_TRY(tx.commit());
  return out;
}

// The thirteen summary columns of an operations row, in OpMeta's order.
#define NORETH_OP_META_COLUMNS                                                                  \
  "seq,op_id,node_id,"                                                                          \
  "COALESCE(json_extract(payload,'$.item.parent'),''),"                                         \
  "COALESCE(json_extract(payload,'$.action'),''),"                                              \
  "COALESCE(json_extract(payload,'$.item.kind'),''),"                                           \
  "COALESCE(json_extract(payload,'$.item.name'),''),"                                           \
  "CAST(COALESCE(json_extract(payload,'$.item.size'),0) AS INTEGER),"                           \
  "json_extract(payload,'$.origin'),"                                                           \
  "CAST(COALESCE(json_extract(payload,'$.priority'),0) AS INTEGER),"                            \
  "json_extract(payload,'$.upload_id') IS NULL AND json_extract(payload,'$.receipt') IS NULL "  \
  "AND json_extract(payload,'$.committed_node') IS NULL "                                       \
  "AND COALESCE(json_extract(payload,'$.join_started'),0)=0 "                                   \
  "AND COALESCE(json_extract(payload,'$.conflict_copy'),0)=0 "                                  \
  "AND COALESCE(json_extract(payload,'$.attempt'),0)=0,"                                        \
  "json_extract(payload,'$.spool') IS NOT NULL,"                                                \
  "json_extract(payload,'$.receipt') IS NOT NULL "                                              \
  "OR json_extract(payload,'$.committed_node') IS NOT NULL "                                    \
  "OR COALESCE(json_extract(payload,'$.join_started'),0)=1 "

namespace {

Result<OpMeta> read_op_meta(const sqlite::Statement& st) {
  OpMeta m;
  m.seq = NORETH_TRY(st.int64(0));
  m.op_id = NORETH_TRY(st.text(1));
  m.node_id = NORETH_TRY(st.text(2));
  m.parent = NORETH_TRY(st.text(3));
  m.action = NORETH_TRY(st.text(4));
  m.kind = NORETH_TRY(st.text(5));
  m.name = NORETH_TRY(st.text(6));
  m.size = static_cast<std::uint64_t>(std::max<std::int64_t>(NORETH_TRY(st.int64(7)), 0));
  m.origin = NORETH_TRY(st.optional_text(8));
  m.priority = static_cast<std::uint8_t>(std::clamp<std::int64_t>(NORETH_TRY(st.int64(9)), 0, 255));
  m.fresh = NORETH_TRY(st.boolean(10));
  m.spooled = NORETH_TRY(st.boolean(11));
  m.committed = NORETH_TRY(st.boolean(12));
  return m;
}

// A row of the queue as the summaries are read from it: seq, op_id, node_id, payload.
#define NORETH_OP_ROW_COLUMNS "seq,op_id,node_id,payload "

// The summary of one payload by a plain scan of its text into `op`, equal to what the summary
// columns give; false when the text holds anything the scan does not take (escapes, repeated
// members, values of unusual kinds), and the columns are read instead.
bool plain_op_meta(std::string_view payload, OpMeta& op) {
  struct Member {
    std::string_view raw;
    int seen = 0;
    bool null() const { return seen == 0 || raw == "null"; }
  };
  struct Members {
    Member action, origin, priority, upload_id, receipt, committed, join_started, conflict_copy,
        attempt, spool, item, parent, kind, name, size;

    // The member a key of the payload stands for, or of its item: told by the key's first
    // character, then compared with the one name (at most two) it can be. None for keys of
    // no interest.
    Member* top(std::string_view key) {
      switch (key.empty() ? '\0' : key[0]) {
        case 'a':
          return key == "action" ? &action : key == "attempt" ? &attempt : nullptr;
        case 'c':
          return key == "committed_node"  ? &committed
                 : key == "conflict_copy" ? &conflict_copy
                                          : nullptr;
        case 'i':
          return key == "item" ? &item : nullptr;
        case 'j':
          return key == "join_started" ? &join_started : nullptr;
        case 'o':
          return key == "origin" ? &origin : nullptr;
        case 'p':
          return key == "priority" ? &priority : nullptr;
        case 'r':
          return key == "receipt" ? &receipt : nullptr;
        case 's':
          return key == "spool" ? &spool : nullptr;
        case 'u':
          return key == "upload_id" ? &upload_id : nullptr;
        default:
          return nullptr;
      }
    }
    Member* of_item(std::string_view key) {
      switch (key.empty() ? '\0' : key[0]) {
        case 'k':
          return key == "kind" ? &kind : nullptr;
        case 'n':
          return key == "name" ? &name : nullptr;
        case 'p':
          return key == "parent" ? &parent : nullptr;
        case 's':
          return key == "size" ? &size : nullptr;
        default:
          return nullptr;
      }
    }
    static void take(Member* m, std::string_view raw) {
      if (!m) return;
      m->raw = raw;
      ++m->seen;
    }
  } f;
  // The item is read on the way through the payload. The callbacks hold one reference, so
  // passing them on allocates nothing.
  if (!jsonio::scan_members(
          payload, "item",
          [&f](std::string_view key, std::string_view raw) { f.take(f.top(key), raw); },
          [&f](std::string_view key, std::string_view raw) { f.take(f.of_item(key), raw); }))
    return false;
  if (!f.item.null() && !f.item.raw.starts_with('{')) return false;
  auto& [action, origin, priority, upload_id, receipt, committed, join_started, conflict_copy,
         attempt, spool, item, parent, kind, name, size] = f;
  for (const Member* m : {&action, &origin, &priority, &upload_id, &receipt, &committed,
                          &join_started, &conflict_copy, &attempt, &spool, &item, &parent, &kind,
                          &name, &size}) {
    if (m->seen > 1) return false;
  }
  bool plain = true;
  auto text = [&](const Member& m) -> std::optional<std::string_view> {
    if (m.null()) return std::nullopt;
    auto contents = jsonio::plain_string(m.raw);
    if (!contents) plain = false;
    return contents;
  };
  // What CAST(COALESCE(value, 0) AS INTEGER) gives for null, booleans and whole numbers.
  auto integer = [&](const Member& m) -> std::int64_t {
    if (m.null() || m.raw == "false") return 0;
    if (m.raw == "true") return 1;
    auto n = jsonio::plain_integer(m.raw);
    if (!n) plain = false;
    return n.value_or(0);
  };
  op.parent = text(parent).value_or("");
  op.action = text(action).value_or("");
  op.kind = text(kind).value_or("");
  op.name = text(name).value_or("");
  op.size = static_cast<std::uint64_t>(std::max<std::int64_t>(integer(size), 0));
  if (auto in = text(origin)) {
    op.origin.emplace(*in);
  } else {
    op.origin.reset();
  }
  op.priority = static_cast<std::uint8_t>(std::clamp<std::int64_t>(integer(priority), 0, 255));
  const std::int64_t joined = integer(join_started);
  op.fresh = upload_id.null() && receipt.null() && committed.null() && joined == 0 &&
             integer(conflict_copy) == 0 && integer(attempt) == 0;
  op.spooled = !spool.null();
  op.committed = !receipt.null() || !committed.null() || joined == 1;
  return plain;
}

// The summary of the row at `seq` as the summary columns give it, read into `op`.
Result<void> column_op_meta(sqlite::Connection& conn, std::int64_t seq, OpMeta& op) {
  auto columns =
      NORETH_TRY(conn.cached("SELECT " NORETH_OP_META_COLUMNS "FROM operations WHERE seq=?1"));
  NORETH_TRY(columns.bind(1, seq));
  if (!NORETH_TRY(columns.step()))
    return fail(Error::database(SQLITE_ERROR, "Operation row vanished"));
  op = NORETH_TRY(read_op_meta(columns));
  return {};
}

// The summary of the row the statement stands on (NORETH_OP_ROW_COLUMNS), read into `op`.
Result<void> row_op_meta(sqlite::Connection& conn, const sqlite::Statement& st, OpMeta& op) {
  const std::int64_t seq = NORETH_TRY(st.int64(0));
  // Read in place: the row stays put until the statement steps again.
  const std::string_view payload = NORETH_TRY(st.text_view(3));
  if (plain_op_meta(payload, op)) {
    op.seq = seq;
    op.op_id = NORETH_TRY(st.text_view(1));
    op.node_id = NORETH_TRY(st.text_view(2));
    return {};
  }
  return column_op_meta(conn, seq, op);
}

}  // namespace

namespace {

// A long queue is summarised on more threads than the one that reads it: the reading thread
// steps through the rows and copies them out in chunks, helper threads scan the payloads (most
// of the work) into the summaries' places, and the rows the plain scan does not take are read
// the long way by the reading thread at the end, as only it may use the connection.
constexpr std::size_t kApartFrom = 4096;  // rows at least for helpers to pay
constexpr std::size_t kChunkRows = 256;
constexpr std::size_t kMostWaiting = 8;  // chunks queued at most: the copies stay small
constexpr std::size_t kMostHelpers = 2;

// Rows copied out of the statement: their positions, and their op_id, node_id and payload
// texts back to back.
struct RawRows {
  std::size_t first = 0;  // the index of the first row's summary
  std::vector<std::int64_t> seqs;
  std::vector<std::size_t> ends;  // where each row's three texts end in `text`
  std::string text;

  void add(std::int64_t seq, std::string_view op_id, std::string_view node_id,
           std::string_view payload) {
    if (seqs.capacity() == 0) {
      // Sized once by the first row (rows of one queue are much alike), rather than grown
      // and copied again as it fills.
      seqs.reserve(kChunkRows);
      ends.reserve(3 * kChunkRows);
      text.reserve(kChunkRows * (op_id.size() + node_id.size() + payload.size()) * 5 / 4);
      memory::fault_in(text.data(), text.capacity(), memory::kFilledAtOnce);
    }
    seqs.push_back(seq);
    for (const std::string_view part : {op_id, node_id, payload}) {
      text.append(part);
      ends.push_back(text.size());
    }
  }
  // Summarises the rows into their places in `out`; the indexes of those whose payload the
  // plain scan does not take (their places hold only their positions) go to `unplain`.
  void summarise(std::vector<OpMeta>& out, std::vector<std::size_t>& unplain) const {
    std::size_t from = 0;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      const std::string_view op_id(text.data() + from, ends[3 * i] - from);
      const std::string_view node_id(text.data() + ends[3 * i], ends[3 * i + 1] - ends[3 * i]);
      const std::string_view payload(text.data() + ends[3 * i + 1],
                                     ends[3 * i + 2] - ends[3 * i + 1]);
      from = ends[3 * i + 2];
      OpMeta& op = out[first + i];
      op.seq = seqs[i];
      if (plain_op_meta(payload, op)) {
        op.op_id = op_id;
        op.node_id = node_id;
      } else {
        unplain.push_back(first + i);
      }
    }
  }
};

// Threads kept for the summarising of long reads, shared by every store of the process: made
// on the first long read and never ended, so that a read neither starts threads nor waits for
// them to be scheduled and leave. They run the jobs posted to them in order.
class SummaryHelpers {
 public:
  static SummaryHelpers& shared() {
    static SummaryHelpers* helpers = new SummaryHelpers(
        std::min<std::size_t>(kMostHelpers, std::max(1U, std::thread::hardware_concurrency()) - 1));
    return *helpers;
  }
  std::size_t threads() const { return threads_; }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  explicit SummaryHelpers(std::size_t threads) : threads_(threads) {
    for (std::size_t i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes here, off the lock
      lock.lock();
    }
  }

  const std::size_t threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// The chunks of one read and their summarising, by the shared helpers and by the reading
// thread. Its state outlives the read while a helper's job still holds it; once `finish` has
// returned, those jobs find nothing left and touch the summaries no more.
class Summarisers {
 public:
  // The summaries' places, `rows` of them, are made on a helper while the reading thread
  // steps through the first rows; chunks are summarised once they are made.
  Summarisers(std::vector<OpMeta>& out, std::size_t rows)
      : state_(std::make_shared<State>(out)) {
    SummaryHelpers::shared().post([state = state_, rows] { state->make_places(rows); });
  }
  Summarisers(const Summarisers&) = delete;
  Summarisers& operator=(const Summarisers&) = delete;
  // After a failed read (`finish` not reached) the chunks not taken yet are left, and the
  // helpers' work on the summaries is waited for: none of it touches them afterwards.
  ~Summarisers() {
    State& state = *state_;
    std::unique_lock lock(state.mu);
    state.queue.clear();
    state.idle.wait(lock, [&state] { return state.busy == 0 && state.placed; });
  }

  // An empty chunk for the rows from index `first` on. Chunks are used again once
  // summarised: their buffers are not allocated and faulted in anew for every chunk.
  std::unique_ptr<RawRows> fresh(std::size_t first) {
    std::unique_ptr<RawRows> rows;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->spare.empty()) {
        rows = std::move(state_->spare.back());
        state_->spare.pop_back();
      }
    }
    if (!rows) rows = std::make_unique<RawRows>();
    rows->first = first;
    return rows;
  }

  void push(std::unique_ptr<RawRows> rows) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->queue.size() < kMostWaiting) {
        state_->queue.push_back(std::move(rows));
        SummaryHelpers::shared().post([state = state_] { state->help(); });
        return;
      }
    }
    state_->summarise(std::move(rows));  // the helpers are behind: this thread does its share
  }

  // Summarises what is still queued on this thread too, then waits for the helpers' chunks;
  // the indexes of the rows left to read the long way, in queue order.
  std::vector<std::size_t> finish() {
    State& state = *state_;
    std::unique_lock lock(state.mu);
    while (!state.queue.empty()) {
      std::unique_ptr<RawRows> rows = std::move(state.queue.front());
      state.queue.pop_front();
      lock.unlock();
      state.summarise(std::move(rows));
      lock.lock();
    }
    state.idle.wait(lock, [&state] { return state.busy == 0 && state.placed; });
    std::sort(state.unplain.begin(), state.unplain.end());
    return std::move(state.unplain);
  }

 private:
  struct State {
    explicit State(std::vector<OpMeta>& out) : out(out) {}

    void make_places(std::size_t rows) {
      out.reserve(rows);
      memory::fault_in(out.data(), out.capacity() * sizeof(OpMeta));
      out.resize(rows);
      std::lock_guard lock(mu);
      placed = true;
      idle.notify_all();
    }
    void wait_places() {
      std::unique_lock lock(mu);
      idle.wait(lock, [this] { return placed; });
    }
    // A helper's share: one queued chunk, when one is left.
    void help() {
      std::unique_lock lock(mu);
      if (queue.empty()) return;
      std::unique_ptr<RawRows> rows = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();
      summarise(std::move(rows));
      lock.lock();
      if (--busy == 0) idle.notify_all();
    }
    void summarise(std::unique_ptr<RawRows> rows) {
      wait_places();
      std::vector<std::size_t> unplain_here;
      rows->summarise(out, unplain_here);
      rows->seqs.clear();
      rows->ends.clear();
      rows->text.clear();
      std::lock_guard lock(mu);
      unplain.insert(unplain.end(), unplain_here.begin(), unplain_here.end());
      spare.push_back(std::move(rows));
    }

    std::vector<OpMeta>& out;
    std::mutex mu;
    std::condition_variable idle;
    bool placed = false;  // `out` holds the places
    std::deque<std::unique_ptr<RawRows>> queue;
    std::size_t busy = 0;  // chunks a helper is summarising
    std::vector<std::size_t> unplain;
    std::vector<std::unique_ptr<RawRows>> spare;  // summarised chunks, to be filled again
  };

  std::shared_ptr<State> state_;
};

}  // namespace

Result<std::vector<OpMeta>> Store::pending_meta() {
  std::vector<OpMeta> out;
  std::size_t expected = 0;
  {
    // Counted on the pending rows' index first, so the list is not moved as it grows; a long
    // list is faulted in at once rather than page by page as the rows fill it (on a helper
    // when helpers summarise it, as Summarisers makes the places).
    auto count = NORETH_TRY(conn.cached("SELECT count(*) FROM operations WHERE pending=1"));
    if (NORETH_TRY(count.step())) expected = static_cast<std::size_t>(NORETH_TRY(count.int64(0)));
  }
  const bool apart = expected >= kApartFrom && SummaryHelpers::shared().threads() > 0;
  if (!apart) {
    out.reserve(expected);
    memory::fault_in(out.data(), out.capacity() * sizeof(OpMeta));
  }
  auto st = NORETH_TRY(conn.cached(
      "SELECT " NORETH_OP_ROW_COLUMNS "FROM operations WHERE pending=1 ORDER BY seq"));
  if (apart) {
    std::size_t read = 0;
    std::vector<std::size_t> unplain;
    {
      Summarisers summarisers(out, expected);
      std::unique_ptr<RawRows> rows = summarisers.fresh(0);
      while (read < expected && NORETH_TRY(st.step())) {
        rows->add(NORETH_TRY(st.int64(0)), NORETH_TRY(st.text_view(1)), NORETH_TRY(st.text_view(2)),
                  NORETH_TRY(st.text_view(3)));
        if (++read % kChunkRows == 0) {
          summarisers.push(std::move(rows));
          rows = summarisers.fresh(read);
        }
      }
      if (!rows->seqs.empty()) summarisers.push(std::move(rows));
      unplain = summarisers.finish();
    }
    for (const std::size_t i : unplain) NORETH_TRY(column_op_meta(conn, out[i].seq, out[i]));
    // Fewer rows than counted, or more (another connection wrote in between): the rest is
    // read here.
    if (read < expected) {
      out.resize(read);
      return out;
    }
  }
  while (NORETH_TRY(st.step())) NORETH_TRY(row_op_meta(conn, st, out.emplace_back()));
  return out;
}

// ---- the feed of queue changes ----

void QueueSummary::erase(std::int64_t seq) {
  auto it = rows.find(seq);
  if (it == rows.end()) return;
  if (it->second.first) --uploading;
  if (it->second.second) {
    auto e = errors.find(*it->second.second);
    if (e != errors.end() && --e->second == 0) errors.erase(e);
  }
  rows.erase(it);
}

void QueueSummary::put(std::int64_t seq, bool up, std::optional<std::string> error) {
  erase(seq);
  if (up) ++uploading;
  if (error) ++errors[*error];
  rows.emplace(seq, std::pair(up, std::move(error)));
}

namespace detail {

// The queue positions (seq) written on the connection, in the order the writes happened, with
// repeats. Positions are counted from the start of the log; the oldest half is dropped when
// the log grows long, and a reader that had not got that far reads everything again. The log
// is published up to its end whenever what it names is committed (after each commit, or when
// the connection is seen without a transaction): a reader of the committed state reads no
// further than the published end. `mu` guards epoch, base, touched and the published point,
// which QueueFeed reads without the store lock; the rest is used under the store lock only.
struct QueueLog {
  mutable std::mutex mu;
  std::uint64_t epoch = 1;  // raised when readers must start over
  std::uint64_t base = 0;   // the position of touched[0]
  std::vector<std::int64_t> touched;
  std::optional<std::int64_t> data_version;  // of the last read; changes with other writers
  // The epoch and end of the log when it was last published.
  std::uint64_t published_epoch = 1;
  std::uint64_t published_end = 0;
  // Told after each publishing (Store::on_queue_published); set before the store is shared.
  std::function<void()> listener;

  // The counts of Store::status without a summary of its caller's.
  QueueSummary summary;

  std::uint64_t end() const { return base + touched.size(); }
  // The caller holds `mu`.
  bool behind(const QueueCursor& since) const {
    return since.epoch != epoch || since.position < base || since.position > end();
  }
  void start_over() {
    std::lock_guard lock(mu);
    ++epoch;
    base = end();
    touched.clear();
  }
  // Everything the log names is committed (or rolled back, which started it over). Readers
  // are told only when the published point moved.
  void publish() {
    {
      std::lock_guard lock(mu);
      if (published_epoch == epoch && published_end == end()) return;
      published_epoch = epoch;
      published_end = end();
    }
    if (listener) listener();
  }
  // The positions logged from `from` up to `to` (ascending, each once). The caller holds `mu`.
  std::vector<std::int64_t> distinct(std::uint64_t from, std::uint64_t to) const {
    std::vector<std::int64_t> seqs(touched.begin() + static_cast<std::ptrdiff_t>(from - base),
                                   touched.begin() + static_cast<std::ptrdiff_t>(to - base));
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    return seqs;
  }
  // Drops the oldest half of a long log, of its published part only. The caller holds `mu`.
  void trim();

  // The positions published since a reader's cursor (ascending, each once), or `reload`, and
  // the cursor past them. A reader whose cursor is past the published end knows what was
  // written since (its own writes, or rows it read under the store lock): nothing is new to it.
  struct Published {
    bool reload = false;
    std::vector<std::int64_t> seqs;
    QueueCursor cursor;
  };
  Published published_since(const QueueCursor& since) const;
};

inline constexpr std::size_t kKeptPositions = 1 << 18;

void QueueLog::trim() {
  if (touched.size() <= kKeptPositions) return;
  const std::size_t published =
      published_epoch == epoch ? static_cast<std::size_t>(published_end - base) : 0;
  const std::size_t dropped = std::min(touched.size() / 2, published);
  touched.erase(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(dropped));
  base += dropped;
}

QueueLog::Published QueueLog::published_since(const QueueCursor& since) const {
  std::lock_guard lock(mu);
  Published out;
  out.cursor = QueueCursor{published_epoch, published_end};
  if (since.epoch != published_epoch || since.position < base || since.position > end()) {
    out.reload = true;
  } else if (since.position >= published_end) {
    out.cursor = since;
  } else {
    out.seqs = distinct(since.position, published_end);
  }
  return out;
}

void queue_touched(QueueLog& log, std::int64_t seq) {
  std::lock_guard lock(log.mu);
  log.touched.push_back(seq);
}

namespace {

void touched(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc == 1) {
    queue_touched(*static_cast<std::shared_ptr<QueueLog>*>(sqlite3_user_data(ctx))->get(),
                  sqlite3_value_int64(argv[0]));
  }
  sqlite3_result_null(ctx);
}

void forget(void* p) {
  delete static_cast<std::shared_ptr<QueueLog>*>(p);
}

// A transaction that rolls back may have had rows read before it did: readers start over.
// Nothing of it was committed, so the log is published as it stands then.
void rolled_back(void* p) {
  auto* log = static_cast<QueueLog*>(p);
  log->start_over();
  log->publish();
}

}  // namespace

Result<std::shared_ptr<QueueLog>> watch_queue(sqlite::Connection& conn) {
  auto log = std::make_shared<QueueLog>();
  auto* holder = new std::shared_ptr<QueueLog>(log);
  // On failure SQLite calls `forget` itself.
  const int rc = sqlite3_create_function_v2(conn.handle(), "noreth_queue_touched", 1, SQLITE_UTF8,
                                            holder, touched, nullptr, nullptr, forget);
  if (rc != SQLITE_OK) return fail(Error::database(rc, sqlite3_errmsg(conn.handle())));
  // Inserts and updates are logged by the connection's update hook (watch_nodes): a trigger on
  // them would make every such statement keep a statement journal of the pages it writes and
  // run a program per row. The hook names the row after the update only, so a statement that
  // changes a position logs the old one through a trigger.
  NORETH_TRY(conn.exec(
      "CREATE TEMP TRIGGER IF NOT EXISTS noreth_queue_renumber "
      "AFTER UPDATE OF seq ON main.operations "
      "BEGIN SELECT noreth_queue_touched(OLD.seq); END;"
      "CREATE TEMP TRIGGER IF NOT EXISTS noreth_queue_delete AFTER DELETE ON main.operations "
      "BEGIN SELECT noreth_queue_touched(OLD.seq); END;"));
  sqlite3_rollback_hook(conn.handle(), rolled_back, log.get());
  conn.after_commits([log] { log->publish(); });
  return log;
}

}  // namespace detail

namespace {

// Reads the database's data version: when another connection committed since the last
// reading, the log's readers start over.
// Publishes the log when the connection has no transaction open: every write it names is
// committed then.
Result<void> look_for_other_writers(sqlite::Connection& conn, detail::QueueLog& log) {
  auto st = NORETH_TRY(conn.cached("PRAGMA data_version"));
  NORETH_TRY(st.step());
  const std::int64_t version = NORETH_TRY(st.int64(0));
  if (log.data_version && *log.data_version != version) log.start_over();
  log.data_version = version;
  if (sqlite3_get_autocommit(conn.handle())) log.publish();
  return {};
}

}  // namespace

Result<void> Store::notice_other_writers() {
  detail::QueueLog& log = *queue_log_;
  NORETH_TRY(look_for_other_writers(conn, log));
  std::lock_guard lock(log.mu);
  log.trim();  // the log stays bounded while its readers only look through the feed
  return {};
}

std::vector<Result<void>> Store::together(const std::vector<Part>& parts) {
  std::vector<std::optional<Result<void>>> outcomes(parts.size());
  // Each round is one transaction over the parts not decided yet; a round ends early only when
  // a failure ended the transaction, which decides that part, so the rounds come to an end.
  for (bool again = true; again;) {
    again = false;
    if (std::ranges::all_of(outcomes, [](const auto& o) { return o.has_value(); })) break;
    auto tx = conn.begin();
    if (!tx) {
      for (auto& outcome : outcomes) {
        if (!outcome) outcome = fail(tx.error());
      }
      break;
    }
    std::vector<std::size_t> held;  // the parts this transaction holds
    for (std::size_t i = 0; i < parts.size() && !again; ++i) {
      if (outcomes[i]) continue;
      // The first part runs without a savepoint: while nothing else is held, the transaction's
      // rollback undoes that part alone. A savepoint copies every page a part writes, whole,
      // to be able to undo it; most transactions hold one to three parts.
      const bool alone = held.empty();
      Result<void> done = alone ? Result<void>() : conn.exec("SAVEPOINT part");
      if (done) done = parts[i](*this);
      if (done && !alone) done = conn.exec("RELEASE part");
      if (done) {
        held.push_back(i);
        continue;
      }
      outcomes[i] = fail(std::move(done).error());
      if (alone || sqlite3_get_autocommit(conn.handle())) {
        // The part is undone by rolling the transaction back as it ends here; the parts not
        // decided yet, and those held if SQLite ended the transaction itself, run in a new one.
        again = true;
      } else if (!conn.exec("ROLLBACK TO part") || !conn.exec("RELEASE part")) {
        // The part's statements could not be undone alone: the transaction is rolled back
        // whole as it goes, and the held parts run again.
        again = true;
      } else {
        // As after a rollback: the rows read meanwhile may differ from the stored ones.
        queue_log_->start_over();
      }
    }
    if (again) continue;
    Result<void> committed = tx->commit();
    for (std::size_t i : held) outcomes[i] = committed;
  }
  std::vector<Result<void>> out;
  out.reserve(outcomes.size());
  for (auto& outcome : outcomes) out.push_back(std::move(*outcome));
  return out;
}

Result<Store::Touched> Store::touched_since(const QueueCursor& since) {
  detail::QueueLog& log = *queue_log_;
  NORETH_TRY(look_for_other_writers(conn, log));
  std::lock_guard lock(log.mu);
  Touched out;
  if (log.behind(since)) {
    out.reload = true;
  } else {
    out.seqs = log.distinct(since.position, log.end());
  }
  log.trim();
  out.cursor = QueueCursor{log.epoch, log.end()};
  return out;
}

std::optional<QueueCursor> QueueFeed::past_known(const QueueCursor& since,
                                                 const QueueKnown& known) const {
  const detail::QueueLog& log = *log_;
  std::lock_guard lock(log.mu);
  if (log.behind(since)) return std::nullopt;
  for (auto it = log.touched.begin() + static_cast<std::ptrdiff_t>(since.position - log.base);
       it != log.touched.end(); ++it) {
    if (!known(*it)) return std::nullopt;
  }
  return QueueCursor{log.epoch, log.end()};
}

QueueFeed Store::queue_feed() const {
  return QueueFeed(queue_log_);
}

void Store::on_queue_published(std::function<void()> f) {
  queue_log_->listener = std::move(f);
}

namespace {

// Reads the summaries of the pending operations at `seqs` (any order, with repeats) on `conn`,
// but for those `known` answers true for, and those of `also`, into `out`: a position that is
// no longer pending goes to `out.gone`.
Result<void> read_positions(sqlite::Connection& conn, std::vector<std::int64_t> seqs,
                            const QueueKnown& known, std::span<const std::int64_t> also,
                            QueueChanges& out) {
  if (known) std::erase_if(seqs, known);
  seqs.insert(seqs.end(), also.begin(), also.end());
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  // One statement for every position, taken from the cache once.
  auto st = NORETH_TRY(
      conn.cached("SELECT " NORETH_OP_ROW_COLUMNS "FROM operations WHERE seq=?1 AND pending=1"));
  for (const std::int64_t seq : seqs) {
    NORETH_TRY(st.bind(1, seq));
    if (NORETH_TRY(st.step())) {
      NORETH_TRY(row_op_meta(conn, st, out.changed.emplace_back()));
    } else {
      out.gone.push_back(seq);
    }
    st.reset();
  }
  return {};
}

}  // namespace

Result<QueueChanges> Store::pending_changes(const QueueCursor& since, const QueueKnown& known,
                                            std::span<const std::int64_t> also) {
  Touched touched = NORETH_TRY(touched_since(since));
  QueueChanges out;
  out.reload = touched.reload;
  if (touched.reload) {
    out.changed = NORETH_TRY(pending_meta());
  } else {
    NORETH_TRY(read_positions(conn, std::move(touched.seqs), known, also, out));
  }
  out.cursor = touched.cursor;
  return out;
}

Result<QueueChanges> QueueFeed::committed_changes(Store& reads, const QueueCursor& since,
                                                  const QueueKnown& known,
                                                  std::span<const std::int64_t> also) const {
  detail::QueueLog::Published published = log_->published_since(since);
  QueueChanges out;
  out.reload = published.reload;
  out.cursor = published.cursor;
  std::vector<std::int64_t>& seqs = published.seqs;
  if (!out.reload && seqs.empty() && also.empty()) return out;
  // The read begins after the published point was taken: it sees every write up to it, and
  // perhaps later ones, whose positions the next call reads.
  auto read = NORETH_TRY(reads.conn.begin());
  if (out.reload) {
    out.changed = NORETH_TRY(reads.pending_meta());
  } else {
    NORETH_TRY(read_positions(reads.conn, std::move(seqs), known, also, out));
  }
  NORETH_TRY(read.commit());
  return out;
}

Result<std::vector<Operation>> Store::pending_for_node(std::string_view node_id) {
  auto st = NORETH_TRY(
      conn.cached("SELECT payload FROM operations WHERE pending=1 AND node_id=?1 ORDER BY seq"));
  NORETH_TRY(st.bind(1, node_id));
  return read_operations(st, 0);
}

Result<std::vector<Operation>> Store::pending_referencing(std::string_view id) {
  auto st = NORETH_TRY(
      conn.cached("SELECT seq,payload FROM operations WHERE pending=1 AND node_id=?1 UNION "
                  "SELECT seq,payload FROM operations WHERE pending=1 AND "
                  "json_extract(payload,'$.item.parent')=?1 ORDER BY 1"));
  NORETH_TRY(st.bind(1, id));
  return read_operations(st, 1);
}

Result<std::optional<std::string>> Store::local_spool(std::string_view node_id) {
  const auto ops = NORETH_TRY(pending_for_node(node_id));
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (it->spool) return it->spool;
  }
  return std::optional<std::string>();
}

namespace {

// A status read on `from`: the pending rows at `seqs` (ascending, each once) counted again in
// `summary`, or all of them when `reload`, and the rest of the status; `state` already read.
Result<SpaceStatus> read_status(Store& from, bool reload, const std::vector<std::int64_t>& seqs,
                                QueueSummary& summary, std::optional<std::string> state,
                                std::string_view id, std::string_view name) {
  sqlite::Connection& db = from.conn;
  auto read_row = [&](sqlite::Statement& st, std::int64_t seq) -> Result<void> {
    summary.put(seq, NORETH_TRY(st.boolean(0)), NORETH_TRY(st.optional_text(1)));
    return {};
  };
  if (reload) {
    summary = {};
    auto st = NORETH_TRY(db.cached(
        "SELECT json_extract(payload,'$.upload_id') IS NOT NULL,error,seq FROM operations "
        "WHERE pending=1"));
    while (NORETH_TRY(st.step())) NORETH_TRY(read_row(st, NORETH_TRY(st.int64(2))));
  } else {
    // One statement for every position, taken from the cache once.
    auto st =
        NORETH_TRY(db.cached("SELECT json_extract(payload,'$.upload_id') IS NOT NULL,error FROM "
                             "operations WHERE seq=?1 AND pending=1"));
    for (const std::int64_t seq : seqs) {
      NORETH_TRY(st.bind(1, seq));
      if (NORETH_TRY(st.step())) {
        NORETH_TRY(read_row(st, seq));
      } else {
        summary.erase(seq);
      }
      st.reset();
    }
  }
  SpaceStatus s;
  s.pending_ops = summary.rows.size();
  s.uploading = summary.uploading;
  std::vector<std::string> errors;
  for (const auto& [code, rows] : summary.errors) errors.push_back(code);
  if (auto last = NORETH_TRY(from.meta("last_error")); last && !last->empty()) {
    errors.push_back(std::move(*last));
  }
  std::sort(errors.begin(), errors.end());
  errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
  s.error_details = std::move(errors);

  s.state = std::move(state).value_or("starting");
  s.id = std::string(id);
  s.name = std::string(name);
  s.cursor = NORETH_TRY(from.meta("cursor"));
  s.anchor = NORETH_TRY(from.anchor());
  s.device_id = NORETH_TRY(from.meta("device_id"));
  if (s.device_id && s.device_id->empty()) s.device_id.reset();
  return s;
}

}  // namespace

Result<SpaceStatus> Store::status(std::string_view id, std::string_view name) {
  return status(id, name, queue_log_->summary, nullptr, {});
}

Result<SpaceStatus> Store::status(std::string_view id, std::string_view name, QueueSummary& summary,
                                  Store* reads, const std::function<void()>& let_go) {
  // A row must never be taken from the log and then read older than the write the log named.
  // On the reader that holds because the positions are taken while this connection has no
  // transaction open (a hold of the store lock spans a writer's transaction whole, and it
  // commits before it lets the lock go, so every write the log names is committed), and the
  // reader's read begins before the lock is let go: it reads the state committed then, as this
  // connection would. A row written after is at a later position, read by the next status.
  // Inside a transaction (its writes not committed yet) the whole status is read here.
  Store* from = this;
  if (reads && !sqlite3_get_autocommit(conn.handle())) reads = nullptr;
  Touched touched = NORETH_TRY(touched_since(summary.cursor));
  std::optional<sqlite::Transaction> read;
  if (reads) {
    read.emplace(NORETH_TRY(reads->conn.begin()));
    from = reads;
  }
  // A deferred transaction reads the state committed at its first read: this one.
  std::optional<std::string> state = NORETH_TRY(from->meta("state"));
  if (read) let_go();
  SpaceStatus s = NORETH_TRY(
      read_status(*from, touched.reload, touched.seqs, summary, std::move(state), id, name));
  summary.cursor = touched.cursor;
  if (read) NORETH_TRY(read->commit());
  return s;
}

Result<SpaceStatus> QueueFeed::committed_status(Store& reads, std::string_view id,
                                                std::string_view name,
                                                QueueSummary& summary) const {
  // As committed_changes: the positions as far as published, then a read that begins after.
  const detail::QueueLog::Published published = log_->published_since(summary.cursor);
  auto read = NORETH_TRY(reads.conn.begin());
  std::optional<std::string> state = NORETH_TRY(reads.meta("state"));
  SpaceStatus s = NORETH_TRY(read_status(reads, published.reload, published.seqs, summary,
                                         std::move(state), id, name));
  summary.cursor = published.cursor;
  NORETH_TRY(read.commit());
  return s;
}

}  // namespace noreth
