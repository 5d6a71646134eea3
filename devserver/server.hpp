#pragma once
// The local drive service: a stand-in for the drive service and its transfer host on
// http://127.0.0.1:<port>, for tests (in-process, port 0) and for trying the agent by hand
// (the noreth-drive-devserver program).
//
// Every request goes through one dispatcher:
//   1. it is logged (method, path, query, headers; the body too when the options ask for it)
//      for tests to read;
//   2. a scripted fault for its method and path, if any, is taken: it may pace or stall the
//      reading of the request body, and when it has a status it answers in place of the
//      route (stalls, dropped connections, wrong lengths, bodies of N bytes); without one it
//      may hold the route's answer back, before or after the route ran;
//   3. the route is found (404 {"code":"not_found"} otherwise) and, when the route needs it,
//      the bearer token is checked against the configured tokens (401 {"code":"auth_needed"});
//   4. the route's handler answers, with the shared State locked only while it changes or
//      reads it (bodies are parsed and hashed before the lock is taken).
//
// Routes of the drive API live under /v1; the transfer host's under /transfer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "devserver/accounts.hpp"
#include "devserver/device_folders.hpp"
#include "devserver/drive.hpp"
#include "devserver/shared_bytes.hpp"
#include "devserver/sign_in.hpp"
#include "devserver/update_offers.hpp"
#include "devserver/uploads.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

namespace noreth::devserver {

class DriveStore;

using Millis = std::chrono::milliseconds;

struct LoggedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;     // kept only when the server keeps bodies; never changed once logged
  int remote_port = 0;  // tells connections apart
  // When the request's headers had arrived, and when its answer was decided (the route or a
  // fault returned; a streamed body may still be on its way). None while it is being served.
  std::chrono::steady_clock::time_point received;
  std::optional<std::chrono::steady_clock::time_point> answered;
  // The status of the answer, once decided (a cut or streamed body may still fail after it).
  std::optional<int> status;

  // The first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted misbehaviour for the next `times` requests of one method and path.
struct Fault {
  // Reading the request body: pause this long after every 64 KiB read.
  Millis read_pause{0};
  // Reading the request body: stop reading after this many bytes, until the client leaves or
  // the server stops.
  std::optional<std::size_t> read_stall_at;

  // The answer. Without a status the route answers as usual (and acts): then `drop_at`, when
  // set, cuts the route's own answer after that many body bytes, so the service has done the
  // work and the client never learns its outcome.
  std::optional<int> status;
  std::string body;
  std::optional<std::size_t> body_size;  // instead of `body`: filler(body_size)
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> retry_after;
  Millis stall_before{0};  // before the status line (without a status: before the usual answer)
  // Without a status: the route answers as usual, and its answer, once made (and the drive
  // saved), is held back this long, as a reply lost on its way would be.
  Millis hold_after{0};
  std::optional<std::size_t> stall_at;          // after this many body bytes...
  std::optional<Millis> stall_for;              // ...this long; none: until the client leaves
  std::optional<std::size_t> drop_at;           // close the connection after this many body bytes
  std::optional<std::uint64_t> content_length;  // declared instead of the body's length
  bool chunked = false;                         // declare no length at all

  int times = 1;  // 0: every request
  int skip = 0;   // let this many matching requests through first
  // For faults given to script_every: the paths this fault leaves alone (such a request, when
  // its turn comes, is answered as usual). None: every path.
  std::function<bool(std::string_view path)> spares;
};

// Looks at a request body as it arrives, for a route that can use work done meanwhile (the
// digests of a bundle's files); the route finds it in its Call.
class BodyWatch {
 public:
  virtual ~BodyWatch() = default;
  virtual void feed(std::string_view bytes) = 0;
};

// A request as a route sees it.
struct Call {
  const httplib::Request& http;
  const LoggedRequest& request;
  std::vector<std::string> params;  // the route pattern's captures
  // The request body; what a route keeps of it shares its buffer rather than copying it.
  SharedBytes body;
  // What watched the body arrive, when the route asked for a watch; else null.
  BodyWatch* watched = nullptr;
};

// The call's body as JSON; discarded when it does not parse.
nlohmann::json body_of(const Call& call);
// The token of the call's "Authorization: Bearer" header; none without one.
std::optional<std::string> bearer(const Call& call);

// The state shared by all routes.
struct State {
  std::set<std::string> tokens;              // accepted bearer tokens
  std::map<std::string, std::string> blobs;  // transfer-host content by id
  std::uint64_t hint_seq = 0;                // last sequence announced on the event stream
  Drive drive;                               // every change of its tree announces a hint
  Uploads uploads;                           // upload sessions and what the transfer host holds
  Accounts accounts;                         // session tokens, spaces and their switches
  UploadSettings upload_settings;
  DeviceFolders device_folders;                       // mirrored folders of the devices
  std::uint64_t space_limit = 15ull * 1024 * 1024 * 1024;  // the space's quota in bytes
  SignIn sign_in;                                          // one-time codes of the browser sign-in
  UpdateOffers updates;                                    // what the update stand-in offers
};

class Server {
 public:
  struct Options {
    int port = 0;  // 0: any free port
    std::vector<std::string> tokens;
    // The event stream sends a comment line this often while it has nothing else to send.
    Millis keepalive{15'000};
    Drive::Options drive;
    // Keep a copy of each request's body in the log (tests that read bodies ask for it);
    // otherwise the log keeps everything else and no body.
    bool log_bodies = false;
    // When set, the drive is kept on disk there (drive_store.hpp): loaded at start and saved
    // after every request that may change it, before the answer goes out.
    std::filesystem::path data_dir;
    // How long reading a request waits for more of it before the request fails (as a real
    // service lets a client pause within a body; a loaded machine holds clients up for seconds).
    Millis read_limit{60'000};
  };

  enum class Access { Public, Bearer };
  using Handler = std::function<void(const Call&, httplib::Response&)>;
  using WatchMaker = std::function<std::unique_ptr<BodyWatch>()>;

  // Binds 127.0.0.1 (Network "127.0.0.1:N is in use by another program" when another program
  // listens on the port), opens the data directory when there is one (Invalid "the data folder
  // DIR is in use by another drive service" while another service keeps its drive there) and
  // starts serving on a thread of its own. A refused start changes nothing in the folder.
  static Result<std::unique_ptr<Server>> start(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  // Stops accepting, ends stalls and streams, and waits for the serving thread.
  void stop();

  // Routes: `pattern` is a regular expression matched against the whole path.
  // `watch`, when given, makes a watch for each request's body as it arrives.
  void route(std::string method, std::string pattern, Handler handler,
             Access access = Access::Bearer, WatchMaker watch = {});

  // Runs f(State&) under the state lock.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  // Runs f(Drive&) under the state lock; changes of the tree announce hints.
  template <class F>
  decltype(auto) with_drive(F&& f) {
    return with_state([&](State& s) -> decltype(auto) { return std::forward<F>(f)(s.drive); });
  }
  void allow_token(std::string token);
  void revoke_token(const std::string& token);

  // Faults.
  void script(std::string method, std::string path, Fault fault);
  // From now on every `every`-th request of any method and path (the every-th, the 2·every-th,
  // ...) gets the next fault of `faults`, in turn; `times` and `skip` of these are not used. A
  // fault scripted for the request's own method and path goes first and is not counted. An
  // empty list (or 0) ends it.
  void script_every(std::size_t every, std::vector<Fault> faults);
  void clear_faults();  // both kinds

  // The request log.
  std::vector<LoggedRequest> requests() const;
  std::size_t request_count() const;
  void clear_log();
  // Waits until at least `count` requests have been logged (false after `max`).
  bool wait_for_requests(std::size_t count, Millis max = Millis(10'000)) const;
  // Answers or streams that ended because their client went away while they stalled or
  // waited; waits until at least `count` (false after `max`).
  std::size_t disconnects() const;
  bool wait_for_disconnects(std::size_t count, Millis max = Millis(10'000)) const;

  // The change-hint event stream.
  std::uint64_t notify_hint();              // announces hint_seq + 1; returns it
  void push_stream_text(std::string text);  // raw text to every open stream
  void close_streams();                     // ends every open stream cleanly
  std::size_t open_streams() const;
  // Waits until exactly `count` streams are open (false after `max`).
  bool wait_for_streams(std::size_t count, Millis max = Millis(10'000)) const;

  // Helpers for routes.
  static void answer_json(httplib::Response& res, int status, const nlohmann::json& value);
  static void answer_error(httplib::Response& res, int status, std::string_view code);
  // 200 and the value, or the Api error's status and {"code"} (any other error: 500).
  static void answer_result(httplib::Response& res, const Result<nlohmann::json>& result);
  // 200 and the content, or 206 and the one byte range the request's Range header asks for
  // (416 when it cannot be served).
  static void answer_content(const LoggedRequest& request, httplib::Response& res,
                             const std::string& content);
  // The filler bytes of a fault's `body_size`.
  static std::string filler(std::size_t size);

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
    Access access;
    WatchMaker watch;
  };
  struct Stream;
  enum class Stall { Elapsed, ClientGone, Stopping };

  explicit Server(Options options);
  void add_builtin_routes();
  void dispatch(const httplib::Request& req, httplib::Response& res, const void* content_reader);
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);
  void answer_fault(const Fault& fault, httplib::Response& res);
  // Cuts the route's answer in `res` after `drop_at` bytes of its body.
  void cut_answer(httplib::Response& res, std::size_t drop_at);
  // Waits `max` (none: for ever) unless the server stops or the sink's client leaves.
  Stall stall(std::optional<Millis> max, httplib::DataSink* sink);
  void note_disconnect();
  // notify_hint with the state lock already held.
  std::uint64_t announce_locked();
  // Writes to the client; a failed write counts as a disconnect.
  bool write_or_note(httplib::DataSink& sink, const char* data, std::size_t size);
  void serve_stream(httplib::Response& res);
  void serve_blob_get(const Call& call, httplib::Response& res);
  void serve_blob_put(const Call& call, httplib::Response& res);

  // Saves the drive after a request that may have changed it; a failure answers 500
  // "store_failed" in place of the route's answer.
  void keep(httplib::Response& res);

  Options options_;
  std::unique_ptr<DriveStore> store_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;  // the state, the log, faults and streams
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  State state_;
  mutable std::shared_mutex routes_mu_;  // routes are looked up without the state lock
  std::vector<Route> routes_;
  std::vector<std::pair<std::pair<std::string, std::string>, Fault>> faults_;
  std::size_t every_ = 0;
  std::vector<Fault> every_faults_;
  std::size_t every_seen_ = 0;  // requests counted since script_every
  std::vector<std::shared_ptr<LoggedRequest>> log_;
  std::size_t disconnects_ = 0;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace noreth::devserver
