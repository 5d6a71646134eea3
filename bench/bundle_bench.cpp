// One bundle of 32 spooled files of 256 KiB (8 MiB) sent to the local drive service, the way
// the executor sends it: the body read from the spool files as it goes out, the service
// hashing each file as it arrives. Measured one at a time (a bundle's latency) and 8 at once
// (the executor's bundles in flight), against a plain copy of the same files over a loopback
// socket to a receiver that hashes each file, in the same run.
//
// Prints milliseconds per bundle (and the service's part of a bundle sent alone: from its
// headers in to its answer decided) and the ratio of ours to the plain copy; then the batch
// open that comes before a group's first bundle.
// NORETH_BENCH_ROUNDS sets the bundles sent per measurement (16 by default).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/engine/upload_support.hpp"
#include "agent/core/service/http_api.hpp"
#include "base/async/testing.hpp"
#include "base/hash.hpp"
#include "bench/bench_support.hpp"
#include "devserver/server.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::must;

constexpr std::size_t kFiles = 32;
constexpr std::size_t kFileSize = 262'144;
constexpr std::size_t kAtOnce = 8;

class FixedToken : public TokenSource {
 public:
  asio::awaitable<Result<std::optional<std::string>>> token() override {
    co_return std::optional<std::string>("bench");
  }
  asio::awaitable<void> invalidate() override { co_return; }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<fs::path> write_files(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> paths;
  std::string bytes(kFileSize, '\0');
  for (std::size_t i = 0; i < kFiles; ++i) {
    for (std::size_t b = 0; b < bytes.size(); ++b)
      bytes[b] = static_cast<char>((i * 7919 + b * 31) % 251);
    paths.push_back(dir / ("f" + std::to_string(i)));
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }
  return paths;
}

// ---- the plain copy ----

// Reads each file and writes it to a loopback socket; the receiver hashes each file.
double plain_copy_ms(const std::vector<fs::path>& paths) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bundle_bench: socket");
    std::exit(1);
  }
  std::thread receiver([listener] {
    const int s = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(256 * 1024);
    std::size_t left = kFileSize;
    hash::Sha256 sha;
    for (;;) {
      const ssize_t n = ::recv(s, buffer.data(), std::min(buffer.size(), left), 0);
      if (n <= 0) break;
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      left -= static_cast<std::size_t>(n);
      if (left == 0) {
        (void)sha.finish_hex();
        sha = hash::Sha256();
        left = kFileSize;
      }
    }
    char done = 1;
    (void)::send(s, &done, 1, MSG_NOSIGNAL);
    ::close(s);
  });
  const auto start = Clock::now();
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bundle_bench: connect");
    std::exit(1);
  }
  std::vector<char> buffer(kFileSize);
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    for (std::size_t sent = 0; sent < buffer.size();) {
      const ssize_t n = ::send(s, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      sent += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(s, SHUT_WR);
  char done = 0;
  (void)::recv(s, &done, 1, 0);
  const double ms = ms_since(start);
  ::close(s);
  receiver.join();
  ::close(listener);
  return ms;
}

// ---- ours ----

struct Ours {
  std::unique_ptr<devserver::Server> server;
  std::shared_ptr<HttpApi> api;
};

// A bundle of every file, each for a session of its own opened just now.
std::shared_ptr<BodySource> bundle(Ours& ours, const std::vector<fs::path>& paths) {
  std::vector<engine::upload::BundleFile> files;
  std::vector<engine::upload::SpoolPiece> pieces;
  ours.server->with_state([&](devserver::State& s) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const nlohmann::json request{
          {"name", "f" + std::to_string(i)}, {"parent", nullptr}, {"size", kFileSize}};
      devserver::UploadSession* session = s.uploads.open(request, s.upload_settings).value();
      files.push_back({kFileSize, session->token});
      pieces.push_back({paths[i].string(), kFileSize});
    }
  });
  auto head = must(engine::upload::bundle_head(files), "head");
  return std::make_shared<engine::upload::BundleSource>(std::move(head), std::move(pieces));
}

void send_one(Ours& ours, std::shared_ptr<BodySource> body) {
  auto answer = async::testing::block_on(ours.api->send_source_counted(
      Method::Post, ours.server->origin() + "/transfer/b", std::nullopt, std::move(body), Tap()));
  auto items = must(std::move(answer), "bundle");
  for (const auto& item : items.at("items")) {
    if (!item.value("ok", false)) {
      std::fprintf(stderr, "bundle_bench: %s\n", item.dump().c_str());
      std::exit(1);
    }
  }
}

struct Timing {
  double per_request_ms = 0;  // wall time over the requests sent
  double service_ms = 0;      // the service's part of each: headers in to answer decided
};

// The service's part of each of the `rounds` requests logged, on average.
double service_ms(const devserver::Server& server, int rounds) {
  double total = 0;
  for (const auto& entry : server.requests()) {
    if (entry.answered)
      total += std::chrono::duration<double, std::milli>(*entry.answered - entry.received).count();
  }
  return total / rounds;
}

// `rounds` bundles, `at_once` of them on the way together.
Timing ours_ms(Ours& ours, const std::vector<fs::path>& paths, int rounds, std::size_t at_once) {
  std::vector<std::shared_ptr<BodySource>> bodies;
  for (int r = 0; r < rounds; ++r) bodies.push_back(bundle(ours, paths));
  ours.server->clear_log();
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < at_once; ++t) {
    senders.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < bodies.size();) send_one(ours, bodies[i]);
    });
  }
  for (auto& t : senders) t.join();
  return {ms_since(start) / rounds, service_ms(*ours.server, rounds)};
}

// One batch open of 256 new files, as the executor opens a group's uploads: milliseconds from
// the request to its answer, and the service's part of them.
Timing open_ms(Ours& ours, int rounds) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 256; ++i) {
    files.push_back({{"key", "op-" + std::to_string(i)}, {"parent", nullptr}, {"area", "mine"},
                     {"name", "file " + std::to_string(i)}, {"size", kFileSize},
                     {"mime", "application/octet-stream"}, {"nodeId", nullptr},
                     {"baseRevisionId", nullptr}, {"deviceId", "device-1"}});
  }
  const nlohmann::json body{{"files", std::move(files)}};
  ours.server->clear_log();
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    must(async::testing::block_on(ours.api->json(Method::Post, "/drive/uploads/batch", body)),
         "open");
  return {ms_since(start) / rounds, service_ms(*ours.server, rounds)};
}

int run() {
  int rounds = 16;
  if (const char* env = std::getenv("NORETH_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  char tmpl[] = "/tmp/noreth-bundle-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const auto paths = write_files(root / "spool");

  devserver::Server::Options options;
  options.tokens = {"bench"};
  Ours ours;
  ours.server = must(devserver::Server::start(std::move(options)), "server");
  ours.api = must(HttpApi::create(ours.server->origin(), std::make_shared<FixedToken>()),
                  "api");
  ours_ms(ours, paths, 2, 1);  // warm up the connection and the page cache

  std::printf("-- bundles of %zu files of %zu KiB, ms per bundle\n", kFiles, kFileSize / 1024);
  std::printf("%-6s %10s %10s %12s %10s %12s %12s\n", "round", "plain", "ours x1",
              "service x1", "ours x8", "x1 / plain", "x8 / plain");
  for (int r = 1; r <= 3; ++r) {
    double plain = 1e9;
    for (int i = 0; i < 5; ++i) plain = std::min(plain, plain_copy_ms(paths));
    const Timing one = ours_ms(ours, paths, rounds, 1);
    const Timing eight = ours_ms(ours, paths, rounds, kAtOnce);
    std::printf("%-6d %10.2f %10.2f %12.2f %10.2f %12.2f %12.2f\n", r, plain, one.per_request_ms,
                one.service_ms, eight.per_request_ms, one.per_request_ms / plain,
                eight.per_request_ms / plain);
  }
  for (int r = 1; r <= 3; ++r) {
    const Timing open = open_ms(ours, rounds);
    std::printf("batch open of 256 files: %.2f ms, the service's part %.2f ms\n",
                open.per_request_ms, open.service_ms);
  }
  ours.api.reset();
  ours.server.reset();
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace noreth

int main() {
  return noreth::run();
}
