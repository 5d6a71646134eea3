/*
 * Runs an HTTP service on the loopback address that answers from in-memory state and can be
 * scripted to misbehave. Each request goes through dispatch, which takes a due fault, finds the
 * route, reads and logs the body, and then lets the fault or the route's handler answer; with a
 * data folder open, the state is saved after a handler has run for a method other than GET or
 * HEAD. State, log, faults and streams share mutex_, and changed_ wakes those waiting for them to
 * change, while the route table has a lock of its own. The port is bound and the stored state
 * loaded before the listening thread starts, and stopping sets a flag that ends stalls and streams
 * before that thread is joined.
 */
#include "devserver/server.hpp"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "base/hash.hpp"
#include "devserver/drive_routes.hpp"
#include "devserver/drive_store.hpp"
#include "devserver/http_server.hpp"
#include "devserver/received_body.hpp"
#include "devserver/routes_uploads.hpp"

namespace noreth::devserver {

namespace {

// The most that one write of a scripted answer sends, and the amount of body received between two
// read pauses.
constexpr std::size_t kPiece = 64 * 1024;
// Request bodies from this size on are received into a memory file of their own.
constexpr std::size_t kLargeBody = std::size_t{2} << 20;
// How often waits look at the client and the server's state.
constexpr Millis kTick{10};

// Changes ASCII letters only. dispatch stores header names in this form, which
// LoggedRequest::header relies on.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The HTTP library listens with a backlog of 5, so that a burst of new connections would
// wait for SYN retransmits; find our listening socket and give it the system's backlog.
void widen_backlog(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // "." and ".." are not numbers, so strtol stops before their end; the descriptor that reads
    // this directory is skipped too.
    if (*end != '\0' || fd == ::dirfd(fds)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // The call fails for descriptors that are not sockets, and the flag is 0 for connected
    // sockets, so only listening ones get past here.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
        !listening)
      continue;
    sockaddr_in addr{};
    len = sizeof addr;
    // Other listeners of the process are left alone by the port check. Calling listen again on a
    // listening socket just changes its backlog.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port)
      ::listen(static_cast<int>(fd), SOMAXCONN);
  }
  ::closedir(fds);
}

}  // namespace

// Malformed or empty text gives a discarded JSON value instead of an exception, so a caller has to
// check the value's type before reading from it.
nlohmann::json body_of(const Call& call) {
  return nlohmann::json::parse(call.body.view(), nullptr, /*allow_exceptions=*/false);
}

std::optional<std::string> bearer(const Call& call) {
  auto auth = call.request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// Compares exactly, so the name must be given in lower case. Of a repeated header the first value
// is returned.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The queue between the methods that announce and the connection that serve_stream keeps open.
// Both fields are guarded by mutex_; closed still lets the pending text go out first.
struct Server::Stream {
  std::string pending;
  bool closed = false;
};

// The drive's callback captures this, so the object has to stay at one address; start creates it
// on the heap for that. The callback is registered after the drive is assigned, on the drive that
// stays.
Server::Server(Options options) : options_(std::move(options)) {
  for (auto& t : options_.tokens) state_.tokens.insert(t);
  state_.drive = Drive(options_.drive);
  state_.accounts = Accounts(options_.drive.account);
  // The drive calls it from inside with_state, so with the state lock held.
  state_.drive.on_change([this] { announce_locked(); });
}

// A failure returns before http_ is set and the thread started, so the destructor's stop finds
// nothing to end.
Result<std::unique_ptr<Server>> Server::start(Options options) {
  std::unique_ptr<Server> server(new Server(std::move(options)));
  auto http = std::make_unique<BufferedHttpServer>();
  // The port first: a service refused for want of it has touched no data folder.
  server->port_ = NORETH_TRY(http->bind_loopback(server->options_.port));
  if (!server->options_.data_dir.empty()) {
    auto opened = DriveStore::open(server->options_.data_dir);
    if (!opened) {
      http->close_unserved();
      return fail(std::move(opened).error());
    }
    server->store_ = std::move(*opened);
    std::lock_guard lock(server->mutex_);
    State& state = server->state_;
    // The result has two layers: an error ends the start, while a false value goes on with
    // hint_seq left as it is.
    const auto kept = server->store_->load(state.drive, &state.device_folders, &state.accounts);
    if (!kept) {
      http->close_unserved();
      return fail(kept.error());
    }
    // The space tokens handed out before the restart serve the drive requests again.
    for (const auto& [token, to] : state.accounts.space_tokens()) state.tokens.insert(token);
    // Clients ignore a hint whose sequence they have seen, so a service started again (over a
    // drive put back to an older copy too) goes on above anything an earlier run announced:
    // from the wall clock in microseconds. A stream opened now hears it at once, and its
    // client reads the drive again.
    if (*kept) {
      // A service started again one second later begins 1,000,000 higher, far more than the
      // announcements a run makes in that time.
      state.hint_seq = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count());
    }
  }
  // Streams and stalls hold a thread each.
  http->new_task_queue = [] { return new httplib::ThreadPool(64); };
  http->set_keep_alive_max_count(1000);
  // An idle kept-alive connection holds up stop() for this long.
  http->set_keep_alive_timeout(1);
  // Instead of the library's 5 s, which cut short uploads whose client a loaded machine held up;
  // a stopping service does not wait for a quiet client (BufferedHttpServer).
  http->set_read_timeout(server->options_.read_limit);
  // The handlers and the thread keep this bare pointer. It holds because the destructor stops the
  // service and joins the thread before the members go away.
  Server* self = server.get();
  auto plain = [self](const httplib::Request& req, httplib::Response& res) {
    self->dispatch(req, res, nullptr);
  };
  // With a content reader the library leaves the body unread until dispatch asks for it, so that
  // faults can slow the reading and a route can watch it.
  auto reading = [self](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    self->dispatch(req, res, &reader);
  };
  // The library sees one catch-all pattern per method; dispatch picks the real route, so routes
  // can still be added while the service runs.
  const std::string any = ".*";
  http->Get(any, plain);
  http->Delete(any, reading);
  http->Post(any, reading);
  http->Put(any, reading);
  http->Patch(any, reading);

  widen_backlog(server->port_);
  server->add_builtin_routes();
  // Set before the thread starts, since the thread reads http_ without a lock.
  server->http_ = std::move(http);
  server->thread_ = std::thread([self] { self->http_->listen_after_bind(); });
  while (!self->http_->is_running()) std::this_thread::sleep_for(Millis(1));
  return server;
}

// Handlers still running use the members, so they must have ended before those are destroyed.
Server::~Server() {
  stop();
}

std::string Server::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The flag is set under the lock so that a waiter between its check and its sleep cannot miss the
// wake-up. A second call, as from the destructor after an explicit stop, finds the thread already
// joined.
void Server::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

// The pattern must match the whole path, and its groups become the call's params. The first match
// in order of registration wins, so a route added after start cannot replace a built-in one for
// the same method and path.
void Server::route(std::string method, std::string pattern, Handler handler, Access access,
                   WatchMaker watch) {
  std::unique_lock lock(routes_mu_);
  routes_.push_back(
      Route{std::move(method), std::regex(pattern), std::move(handler), access, std::move(watch)});
}

// Adds to state_.tokens alone. start refills that set from its options and the accounts' space
// tokens, so a token found in neither has to be allowed again after a restart.
void Server::allow_token(std::string token) {
  std::lock_guard lock(mutex_);
  state_.tokens.insert(std::move(token));
}

void Server::revoke_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  state_.tokens.erase(token);
  // start puts the accounts' space tokens back into state_.tokens, so erasing the token from the
  // set alone would revive it.
  state_.accounts.forget_space_token(token);
  // A revoked token stays refused after a restart too.
  if (store_) (void)store_->save(state_.drive, &state_.device_folders, &state_.accounts);
}

// Matches the exact method and the path without its query. Several faults for the same path queue
// up, and take_fault uses the oldest first.
void Server::script(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({{std::move(method), std::move(path)}, std::move(fault)});
}

// An empty list switches the periodic faults off; take_fault relies on that, as it divides by the
// size of the list. Counting starts afresh with each call.
void Server::script_every(std::size_t every, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  every_ = faults.empty() ? 0 : every;
  every_faults_ = std::move(faults);
  every_seen_ = 0;
}

// A request that has already taken its fault works on a copy and still carries it out.
void Server::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  every_ = 0;
  every_faults_.clear();
}

// Copies the entries, so the caller reads them without the lock. A request still being handled
// appears without its final status.
std::vector<LoggedRequest> Server::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  out.reserve(log_.size());
  for (const auto& r : log_) out.push_back(*r);
  return out;
}

std::size_t Server::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

// Running requests share ownership of their entries, so they can still note their answer in one
// dropped here.
void Server::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// A request counts once its body has been read or given up, not once it is answered. Returns false
// when the time runs out first.
bool Server::wait_for_requests(std::size_t count, Millis max) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, max, [&] { return log_.size() >= count; });
}

std::size_t Server::disconnects() const {
  std::lock_guard lock(mutex_);
  return disconnects_;
}

// The total is not reset by clear_log, so a test that expects a new disconnect has to add to the
// earlier count.
bool Server::wait_for_disconnects(std::size_t count, Millis max) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, max, [&] { return disconnects_ >= count; });
}

std::uint64_t Server::notify_hint() {
  std::lock_guard lock(mutex_);
  return announce_locked();
}

// The caller holds mutex_; taking it here would deadlock when the drive reports a change. With
// hint_seq at 4, each open stream gets {"seq":5}, and the blank line ends the event.
std::uint64_t Server::announce_locked() {
  const std::uint64_t seq = ++state_.hint_seq;
  for (auto& s : streams_) s->pending += "data: {\"seq\":" + std::to_string(seq) + "}\n\n";
  changed_.notify_all();
  return seq;
}

// The text goes out as given, so the caller supplies the event framing. It leaves hint_seq alone,
// and a stream opened later does not get it.
void Server::push_stream_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : streams_) s->pending += text;
  }
  changed_.notify_all();
}

// Only marks the streams: each sends what is pending, ends, and then removes itself, so
// open_streams may count it a little longer.
void Server::close_streams() {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : streams_) s->closed = true;
  }
  changed_.notify_all();
}

std::size_t Server::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

// Waits for exactly this number, so that 0 can be used to wait until every stream has gone.
bool Server::wait_for_streams(std::size_t count, Millis max) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, max, [&] { return streams_.size() == count; });
}

void Server::answer_json(httplib::Response& res, int status, const nlohmann::json& value) {
  res.status = status;
  res.set_content(value.dump(), "application/json");
}

void Server::answer_error(httplib::Response& res, int status, std::string_view code) {
  answer_json(res, status, nlohmann::json{{"code", code}});
}

// API errors pass their own status and code on; other kinds become a plain 500, which keeps their
// details from the client.
void Server::answer_result(httplib::Response& res, const Result<nlohmann::json>& result) {
  if (result) {
    answer_json(res, 200, *result);
  } else if (result.error().is(Error::Kind::Api)) {
    answer_error(res, result.error().status(), result.error().code());
  } else {
    answer_error(res, 500, "internal");
  }
}

// The alphabet over and over: size 28 gives a to z and then "ab". A test can compute the expected
// bytes itself.
std::string Server::filler(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Scripted faults come before the periodic ones, and a request that meets a scripted entry, even
// one still skipping, does not advance the periodic count.
std::optional<Fault> Server::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->first.first != method || it->first.second != path) continue;
    // With skip 2 and times 1, two matching requests pass, the third gets the fault and the entry
    // is removed.
    if (it->second.skip > 0) {
      --it->second.skip;
      return std::nullopt;
    }
    Fault fault = it->second;
    // A times of 0 matches neither branch, so the fault stays until clear_faults.
    if (it->second.times == 1) {
      faults_.erase(it);
    } else if (it->second.times > 1) {
      --it->second.times;
    }
    return fault;
  }
  if (every_ > 0 && ++every_seen_ % every_ == 0) {
    // With every_ at 3 and two faults, requests 3, 6 and 9 get faults 0, 1 and 0. A path the fault
    // spares still uses up its turn.
    const Fault& due = every_faults_[(every_seen_ / every_ - 1) % every_faults_.size()];
    if (!due.spares || !due.spares(path)) return due;
  }
  return std::nullopt;
}

// Waits until max has passed, the service stops or the client leaves. Without max only the last
// two end it, and without a sink the client is not watched. The wait is cut into ticks because a
// leaving client does not signal changed_.
Server::Stall Server::stall(std::optional<Millis> max, httplib::DataSink* sink) {
  // No optional time point here: g++ -O3 takes it for uninitialized.
  const bool bounded = max.has_value();
  const auto until = std::chrono::steady_clock::now() + max.value_or(Millis(0));
  for (;;) {
    {
      auto tick = kTick;
      if (bounded) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on waits of 0; the clamp
        // also takes care of a time already past.
        auto left = std::chrono::ceil<Millis>(until - std::chrono::steady_clock::now());
        tick = std::clamp(left, Millis(0), kTick);
      }
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, tick, [&] { return stopping_; });
      if (stopping_) return Stall::Stopping;
    }
    // Checked with the lock released, since note_disconnect takes mutex_ itself.
    if (sink != nullptr && !sink->is_writable()) {
      note_disconnect();
      return Stall::ClientGone;
    }
    if (bounded && std::chrono::steady_clock::now() >= until) return Stall::Elapsed;
  }
}

void Server::note_disconnect() {
  {
    std::lock_guard lock(mutex_);
    ++disconnects_;
  }
  changed_.notify_all();
}

bool Server::write_or_note(httplib::DataSink& sink, const char* data, std::size_t size) {
  if (sink.write(data, size)) return true;
  note_disconnect();
  return false;
}

// content_reader is null for requests that come through the GET handler, and otherwise points to
// an httplib::ContentReader. The fault is taken before the body is read because it may act on the
// reading.
void Server::dispatch(const httplib::Request& req, httplib::Response& res,
                      const void* content_reader) {
  // Ranges are answered by the routes themselves, never by the HTTP library.
  const_cast<httplib::Request&>(req).ranges.clear();

  LoggedRequest entry;
  entry.received = std::chrono::steady_clock::now();
  entry.method = req.method;
  entry.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
  for (const auto& [key, value] : req.headers) entry.headers.emplace_back(lower(key), value);
  entry.remote_port = req.remote_port;

  std::optional<Fault> fault = take_fault(req.method, req.path);

  // The route is found first, so that it may watch the body arrive.
  Handler handler;
  Access access = Access::Public;
  std::vector<std::string> params;
  std::unique_ptr<BodyWatch> watch;
  {
    std::shared_lock lock(routes_mu_);
    for (const auto& r : routes_) {
      std::smatch m;
      if (r.method != req.method || !std::regex_match(req.path, m, r.pattern)) continue;
      // Copied out of the table, so that the handler runs without the route lock and route() need
      // not wait for it.
      handler = r.handler;
      access = r.access;
      if (r.watch && content_reader != nullptr) watch = r.watch();
      // Group 0 is the whole path and is left out: "/transfer/blobs/abc" gives the single param
      // "abc".
      for (std::size_t i = 1; i < m.size(); ++i) params.push_back(m[i].str());
      break;
    }
  }

  bool body_ok = true;
  std::string body;
  // A large body that the log does not keep is received into a memory file of its own (see
  // ReceivedBody); the bytes stay there for as long as the files made of them.
  std::shared_ptr<ReceivedBody> large;
  if (content_reader != nullptr) {
    // Growing a large body piece by piece would copy it over and over.
    if (auto length = parse_u64(req.get_header_value("Content-Length"))) {
      // The declared length is only the client's claim, so no more than 1 GiB is set aside for it;
      // a longer body still grows as text.
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1ull << 30));
      // A logged body has to be a string in the entry, so a 3 MiB body gets a memory file only
      // when bodies are not logged.
      if (room >= kLargeBody && !options_.log_bodies) large = ReceivedBody::create(room);
      if (!large) body.reserve(room);
    }
    const auto& reader = *static_cast<const httplib::ContentReader*>(content_reader);
    std::size_t since_pause = 0;
    body_ok = reader([&](const char* data, std::size_t len) {
      if (large && !large->append(data, len)) {
        body = large->text();  // longer than declared: on as text
        large.reset();
      }
      if (!large) body.append(data, len);
      if (watch) watch->feed({data, len});
      const std::size_t received = large ? large->size() : body.size();
      // Holds the request without a time limit until the service stops. Returning false then ends
      // the reading, and the request leaves with body_ok false.
      if (fault && fault->read_stall_at && received >= *fault->read_stall_at) {
        stall(std::nullopt, nullptr);
        return false;
      }
      since_pause += len;
      // Counts bytes, not calls: 1 MiB arriving in pieces of 16 KiB pauses 16 times, after every
      // fourth piece.
      if (fault && fault->read_pause.count() > 0 && since_pause >= kPiece) {
        since_pause = 0;
        if (stall(fault->read_pause, nullptr) == Stall::Stopping) return false;
      }
      return true;
    });
  }
  if (options_.log_bodies) entry.body = std::move(body);
  auto logged = std::make_shared<LoggedRequest>(std::move(entry));
  // A body the log keeps is shared with the route from there (the log never changes it).
  SharedBytes shared_body = large                 ? SharedBytes(large, large->finish())
                            : options_.log_bodies ? SharedBytes(logged, logged->body)
                                                  : SharedBytes(std::move(body));
  {
    std::lock_guard lock(mutex_);
    log_.push_back(logged);
  }
  changed_.notify_all();
  // Notes in the log when the answer was decided, on every way out.
  struct Answered {
    Server& server;
    LoggedRequest& entry;
    const httplib::Response& res;
    ~Answered() {
      // Takes mutex_, so no return from dispatch may happen with it held. For an answer written by
      // a content provider, the time noted is before its body goes out.
      std::lock_guard lock(server.mutex_);
      entry.answered = std::chrono::steady_clock::now();
      entry.status = res.status;
    }
  } answered{*this, *logged, res};
  const LoggedRequest& request = *logged;
  // Handlers see whole bodies only; a watch, however, may have been fed part of one by now.
  if (!body_ok) {
    res.status = 400;
    return;
  }

  // Such a fault takes the place of the route: neither the token check nor the handler runs, so
  // the state does not change.
  if (fault && fault->status) {
    answer_fault(*fault, res);
    return;
  }
  // A fault without an answer of its own only holds the usual answer back.
  if (fault && fault->stall_before.count() > 0 &&
      stall(fault->stall_before, nullptr) == Stall::Stopping) {
    res.status = 503;
    return;
  }

  if (!handler) {
    answer_error(res, 404, "not_found");
    return;
  }
  // The lock covers just the lookup, because handlers take mutex_ themselves.
  if (access == Access::Bearer) {
    auto auth = request.header("authorization");
    bool ok = false;
    if (auth && auth->starts_with("Bearer ")) {
      std::lock_guard lock(mutex_);
      ok = state_.tokens.contains(auth->substr(7));
    }
    if (!ok) {
      answer_error(res, 401, "auth_needed");
      return;
    }
  }
  // The call borrows req, the log entry and the watch, which last until dispatch returns. A
  // content provider runs later and must own what it uses.
  const Call call{req, request, std::move(params), std::move(shared_body), watch.get()};
  handler(call, res);
  // Saved before the answer is held back or cut, so the change stands even though the client may
  // not learn of it.
  if (store_ && req.method != "GET" && req.method != "HEAD") keep(res);
  if (fault && fault->hold_after.count() > 0) stall(fault->hold_after, nullptr);
  if (fault && fault->drop_at) cut_answer(res, *fault->drop_at);
}

// Turns the handler's finished answer into a fault with the same status, type and body, to reuse
// the writing there. A 1000-byte body with drop_at 300 declares 1000, sends 300 and ends the
// connection.
void Server::cut_answer(httplib::Response& res, std::size_t drop_at) {
  Fault cut;
  cut.status = res.status;
  cut.content_type = res.get_header_value("Content-Type");
  cut.body = std::move(res.body);
  cut.drop_at = drop_at;
  res.body.clear();
  res.headers.erase("Content-Type");
  answer_fault(cut, res);
}

// Runs whatever status the handler gave. When the save fails, the error replaces the handler's
// answer, while the state in memory keeps the change.
void Server::keep(httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (!store_->save(state_.drive, &state_.device_folders, &state_.accounts))
    answer_error(res, 500, "store_failed");
}

// Needs fault.status to be set. Both callers see to that: dispatch tests it, and cut_answer fills
// it in.
void Server::answer_fault(const Fault& fault, httplib::Response& res) {
  if (fault.stall_before.count() > 0 && stall(fault.stall_before, nullptr) == Stall::Stopping) {
    res.status = 503;
    return;
  }
  res.status = *fault.status;
  for (const auto& [key, value] : fault.headers) res.set_header(key, value);
  if (fault.retry_after) res.set_header("retry-after", *fault.retry_after);
  // body_size wins over body. The text is shared because the content providers use it after this
  // method has returned.
  auto body =
      std::make_shared<const std::string>(fault.body_size ? filler(*fault.body_size) : fault.body);
  const bool plain = !fault.stall_at && !fault.drop_at && !fault.content_length && !fault.chunked;
  if (plain) {
    res.set_content(*body, fault.content_type);
    return;
  }
  // Writes the body from `offset` on, with the fault's stall and drop; false ends the
  // connection.
  auto write = [this, fault, body](std::size_t offset, httplib::DataSink& sink) {
    if (fault.drop_at && offset >= *fault.drop_at) return false;
    if (fault.stall_at && offset == *fault.stall_at &&
        stall(fault.stall_for, &sink) != Stall::Elapsed)
      return false;
    // Pieces are cut to end exactly at the stall point, since the stall is tested by equality. For
    // 200,000 bytes with stall_at 100,000, the writes are 65,536 and 34,464, then comes the stall,
    // then 65,536 and 34,464 again.
    std::size_t end = body->size();
    if (fault.stall_at && offset < *fault.stall_at) end = std::min(end, *fault.stall_at);
    if (fault.drop_at) end = std::min(end, *fault.drop_at);
    if (offset < end)
      return write_or_note(sink, body->data() + offset, std::min(kPiece, end - offset));
    if (fault.chunked) {
      sink.done();
      return true;
    }
    return false;  // the body is shorter than declared
  };
  if (fault.chunked) {
    res.set_chunked_content_provider(
        fault.content_type,
        [write](std::size_t offset, httplib::DataSink& sink) { return write(offset, sink); });
    return;
  }
  // A declared length above the real one leaves the client short: with 100 declared and 40 in the
  // body, 40 are sent, and then write returns false and the connection ends.
  const std::uint64_t declared = fault.content_length.value_or(body->size());
  // The bytes past the declared length would be read as the start of the next answer on this
  // connection: it is not used again.
  if (body->size() > declared) res.set_header("Connection", "close");
  res.set_content_provider(
      static_cast<std::size_t>(declared), fault.content_type,
      [write, body, declared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // A body longer than declared is written whole all the same.
        if (offset >= declared && offset >= body->size()) return false;
        return write(offset, sink);
      });
}

// ---- built-in routes ----

void Server::add_builtin_routes() {
  route(
      "GET", "/v1/drive/stream", [this](const Call&, httplib::Response& res) { serve_stream(res); },
      Access::Bearer);
  // Public routes skip the token check in dispatch, so the id in the path is all a transfer has to
  // give.
  route(
      "GET", "/transfer/blobs/([^/]+)",
      [this](const Call& call, httplib::Response& res) { serve_blob_get(call, res); },
      Access::Public);
  for (const char* method : {"PUT", "POST"}) {
    route(
        method, "/transfer/blobs/([^/]+)",
        [this](const Call& call, httplib::Response& res) { serve_blob_put(call, res); },
        Access::Public);
  }
  add_sync_routes(*this);
  add_dev_routes(*this);
  add_upload_routes(*this);
  add_content_routes(*this);
  add_account_routes(*this);
  add_device_routes(*this);
  add_sign_in_routes(*this);
  add_update_routes(*this);
}

// The provider below is called again and again for as long as the stream is open, and each call
// waits for one tick at most.
void Server::serve_stream(httplib::Response& res) {
  auto stream = std::make_shared<Stream>();
  {
    // The last announcement is read and the stream registered under one lock, so an announcement
    // made meanwhile is neither missed nor queued twice.
    std::lock_guard lock(mutex_);
    // A new stream repeats the last announcement; clients ignore what they have seen.
    if (state_.hint_seq > 0)
      stream->pending = "data: {\"seq\":" + std::to_string(state_.hint_seq) + "}\n\n";
    streams_.push_back(stream);
  }
  changed_.notify_all();
  res.status = 200;
  res.set_header("cache-control", "no-cache");
  auto last_sent =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream, last_sent](std::size_t, httplib::DataSink& sink) {
        std::string text;
        bool closed = false;
        {
          std::unique_lock lock(mutex_);
          // The short wait lets the keep-alive and the check for a vanished client have their turn
          // even when nothing is announced.
          changed_.wait_for(
              lock, kTick, [&] { return stopping_ || stream->closed || !stream->pending.empty(); });
          if (stopping_) return false;
          text = std::move(stream->pending);
          // A moved-from string may hold anything, and text left in it would be sent again.
          stream->pending.clear();
          closed = stream->closed;
        }
        const auto now = std::chrono::steady_clock::now();
        // Event stream clients ignore a line that starts with a colon. It goes out only when
        // nothing else was sent for the keepalive time.
        if (text.empty() && now - *last_sent >= options_.keepalive) text = ": keep-alive\n\n";
        if (!text.empty()) {
          *last_sent = now;
          // Written without the lock, so that a slow client does not hold up the other requests.
          if (!write_or_note(sink, text.data(), text.size())) return false;
        }
        if (closed) {
          sink.done();
          return true;
        }
        if (!sink.is_writable()) {
          note_disconnect();
          return false;
        }
        return true;
      },
      [this, stream](bool) {
        {
          // Runs however the stream ended; the wake-up afterwards serves wait_for_streams.
          std::lock_guard lock(mutex_);
          std::erase(streams_, stream);
        }
        changed_.notify_all();
      });
}

void Server::serve_blob_get(const Call& call, httplib::Response& res) {
  std::shared_ptr<const std::string> blob;
  {
    std::lock_guard lock(mutex_);
    auto it = state_.blobs.find(call.params.at(0));
    // A copy, so that a later upload to the same id cannot change the bytes while they are being
    // answered.
    if (it != state_.blobs.end()) blob = std::make_shared<const std::string>(it->second);
  }
  if (!blob) {
    answer_error(res, 404, "not_found");
    return;
  }
  answer_content(call.request, res, *blob);
}

// Answers the whole content without a range, 206 for one that starts inside the content, and 416
// for one that is malformed or starts past the end.
void Server::answer_content(const LoggedRequest& request, httplib::Response& res,
                            const std::string& content) {
  auto range = request.header("range");
  if (!range) {
    res.status = 200;
    res.set_content(content, "application/octet-stream");
    return;
  }
  // One range, "bytes=first-last" or "bytes=first-".
  std::string_view spec(*range);
  std::optional<std::uint64_t> first, last;
  if (spec.starts_with("bytes=")) {
    spec.remove_prefix(6);
    auto dash = spec.find('-');
    if (dash != std::string_view::npos) {
      first = parse_u64(spec.substr(0, dash));
      // An open end means the last byte: for 100 bytes, "bytes=90-" gives 90 to 99. For empty
      // content 0 avoids wrapping below zero, and the check below still refuses the range.
      last = dash + 1 == spec.size()
                 ? std::optional<std::uint64_t>(content.empty() ? 0 : content.size() - 1)
                 : parse_u64(spec.substr(dash + 1));
    }
  }
  if (!first || !last || *first > *last || *first >= content.size()) {
    res.set_header("content-range", "bytes */" + std::to_string(content.size()));
    answer_error(res, 416, "range_not_satisfiable");
    return;
  }
  // An end past the content is cut back, so "bytes=90-500" of 100 bytes also answers 90-99/100.
  // Content is not empty here, as first lies inside it.
  const std::uint64_t end = std::min<std::uint64_t>(*last, content.size() - 1);
  res.status = 206;
  res.set_header("content-range", "bytes " + std::to_string(*first) + "-" + std::to_string(end) +
                                      "/" + std::to_string(content.size()));
  // Both ends are inclusive, hence the added 1: 90 to 99 is 10 bytes.
  res.set_content(content.substr(*first, end - *first + 1), "application/octet-stream");
}

// Creates the blob or replaces the one with this id. The answer's size and hash come from the
// bytes received, so a client can compare them with what it sent.
void Server::serve_blob_put(const Call& call, httplib::Response& res) {
  const auto& id = call.params.at(0);
  const std::string_view body = call.body;
  {
    std::lock_guard lock(mutex_);
    state_.blobs[id] = std::string(body);
  }
  answer_json(
      res, 200,
      nlohmann::json{{"id", id}, {"size", body.size()}, {"sha256", hash::sha256_hex(body)}});
}

}  // namespace noreth::devserver
