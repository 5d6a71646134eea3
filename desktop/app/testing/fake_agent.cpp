/*
 * Runs a scripted agent on one io thread: `accept` takes connections and starts a `serve` task for
 * each, which reads a request, records it and writes the scripted reply. Test threads change the
 * script and read the records under a mutex. Whatever touches the open sockets is posted to the io
 * thread instead, so that list needs no lock.
 */
#include "desktop/app/testing/fake_agent.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/socket_frames.hpp"

namespace noreth::app::testing {

using json = nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

struct FakeAgent::Impl {
  asio::io_context io;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::filesystem::path path;

  // Touched on the io thread only.
  std::vector<std::shared_ptr<Socket>> open;

  mutable std::mutex mutex;  // guards what follows
  std::map<std::string, json> answers;
  // No number means silent until `answer` or `silence` changes it; a stored number is above zero.
  std::map<std::string, std::optional<int>> silent;  // how many more requests go unanswered
  bool deaf = false;
  std::vector<Request> requests;
};

namespace {

// Socket and bytes are taken by value so that the coroutine keeps both alive while the write is
// suspended. A write error is dropped, as a client may have gone.
asio::awaitable<void> write(std::shared_ptr<Socket> socket, std::string bytes) {
  std::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve(FakeAgent::Impl* impl, std::shared_ptr<Socket> socket, int connection) {
  {
    std::lock_guard lock(impl->mutex);
    // Looked at once, before the first read, so a later `set_deaf` does not change a connection
    // already being served. A deaf connection still counts in `connections()`.
    if (impl->deaf) co_return;  // the socket stays open, unread, in `open`
  }
  for (;;) {
    auto frame = co_await frames::read(*socket);
    if (!frame || !*frame) break;
    const json request = std::move(**frame);
    const std::string method = request.value("method", "");
    json reply;
    {
      // The lock ends with this block, before the write is awaited: held across a suspension, it
      // could block the io thread that has to resume the task.
      std::lock_guard lock(impl->mutex);
      impl->requests.push_back(FakeAgent::Request{connection, request.value("id", json()), method,
                                                  request.value("params", json())});
      if (const auto quiet = impl->silent.find(method); quiet != impl->silent.end()) {
        std::optional<int>& left = quiet->second;
        // Counts this request as one of the silent ones. With `times` 2, the first leaves 1, the
        // second leaves 0 and erases the entry, and the third is answered.
        if (left && --*left == 0) impl->silent.erase(quiet);
        continue;
      }
      const auto found = impl->answers.find(method);
      reply =
          found != impl->answers.end()
              ? found->second
              : json{{"error", {{"code", "method_not_found"}, {"message", "method_not_found"}}}};
    }
    // Replies are scripted without an id; the request's own is copied in, or null if it had none.
    reply["id"] = request.value("id", json());
    auto bytes = frames::encode(reply);
    if (bytes) co_await write(socket, std::move(*bytes));
  }
}

asio::awaitable<void> accept(FakeAgent::Impl* impl, std::atomic<int>* accepted) {
  for (;;) {
    auto socket = std::make_shared<Socket>(impl->io);
    std::error_code ec;
    co_await impl->acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor in the destructor ends the loop here.
    if (ec) co_return;
    impl->open.push_back(socket);
    // `fetch_add` gives the count before this connection, so the first one gets 0 + 1 = 1.
    const int number = accepted->fetch_add(1) + 1;
    asio::co_spawn(impl->io, serve(impl, socket, number), asio::detached);
  }
}

}  // namespace

FakeAgent::FakeAgent(std::filesystem::path socket, std::map<std::string, json> answers)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = socket;
  impl_->answers = std::move(answers);
  std::filesystem::create_directories(socket.parent_path());
  std::error_code ignored;
  // Binding a Unix socket fails while a file exists at its path, so one left by an earlier run
  // goes first.
  std::filesystem::remove(socket, ignored);
  // Opens, binds and listens at once, so a client can connect as soon as the constructor returns,
  // even before the thread accepts.
  impl_->acceptor.emplace(impl_->io, asio::local::stream_protocol::endpoint(socket.string()));
  asio::co_spawn(impl_->io, accept(impl_.get(), &accepted_), asio::detached);
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeAgent::~FakeAgent() {
  // Posted because the acceptor and `open` are in use on the io thread; the join then waits until
  // the loop has stopped.
  asio::post(impl_->io, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor->close(ignored);
    for (auto& s : impl->open) s->close(ignored);
    impl->open.clear();
    impl->io.stop();
  });
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove(impl_->path, ignored);
  // The tasks still waiting go with the io_context, before the sockets they hold.
  impl_->io.restart();
  impl_.reset();
}

void FakeAgent::answer(const std::string& method, json reply) {
  std::lock_guard lock(impl_->mutex);
  // A new answer also ends any silence, which `serve` would otherwise check first.
  impl_->silent.erase(method);
  impl_->answers[method] = std::move(reply);
}

void FakeAgent::silence(const std::string& method, std::optional<int> times) {
  std::lock_guard lock(impl_->mutex);
  // Zero or fewer requests to ignore means the method is answered again.
  if (times && *times <= 0) {
    impl_->silent.erase(method);
  } else {
    impl_->silent[method] = times;
  }
}

void FakeAgent::set_deaf(bool deaf) {
  std::lock_guard lock(impl_->mutex);
  impl_->deaf = deaf;
}

std::vector<FakeAgent::Request> FakeAgent::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeAgent::methods() const {
  std::vector<std::string> out;
  // Walks a copy taken under the lock, so the lock is not held here.
  for (const Request& r : requests()) out.push_back(r.method);
  return out;
}

void FakeAgent::push(const json& value) {
  auto bytes = frames::encode(value);
  if (!bytes) return;
  // Encoded on the caller's thread, then each socket's write gets its own copy of the frame. A
  // value that cannot be encoded is not sent.
  asio::post(impl_->io, [impl = impl_.get(), frame = std::move(*bytes)] {
    for (auto& s : impl->open) asio::co_spawn(impl->io, write(s, frame), asio::detached);
  });
}

void FakeAgent::send_raw(std::string bytes) {
  asio::post(impl_->io, [impl = impl_.get(), bytes = std::move(bytes)] {
    // With no open connection the bytes are dropped.
    if (!impl->open.empty())
      asio::co_spawn(impl->io, write(impl->open.back(), bytes), asio::detached);
  });
}

void FakeAgent::drop_connections() {
  std::atomic<bool> done{false};
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    std::error_code ignored;
    for (auto& s : impl->open) s->close(ignored);
    impl->open.clear();
    done = true;
  });
  // Blocks until the io thread has closed the sockets, so the caller can rely on the drop having
  // happened.
  wait_for([&] { return done.load(); });
}

bool FakeAgent::wait_for(const std::function<bool()>& holds, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Checked before the first sleep, so a condition that already holds returns at once. `holds`
  // runs on the calling thread.
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace noreth::app::testing
