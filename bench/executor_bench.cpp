// Spooling and uploading many small files through the executor to the local drive service:
// 10,000 files of 4 KiB and 1,000 files of 256 KiB, queued as new files of a mirrored folder.
// Reports files per second for spooling (against a plain copy of the same files in the same
// run), for uploading and for both, the requests per file, and the largest number of
// requests of each kind that the service had in flight at once.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/engine/engine.hpp"
#include "agent/core/engine/spool.hpp"
#include "agent/core/service/http_api.hpp"
#include "base/async/testing.hpp"
#include "devserver/server.hpp"

namespace {

using namespace noreth;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "executor_bench: %s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class FixedToken : public TokenSource {
 public:
  asio::awaitable<Result<std::optional<std::string>>> token() override {
    co_return std::optional<std::string>("bench");
  }
  asio::awaitable<void> invalidate() override { co_return; }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kind of a logged request: its method and its path with ids left out.
std::string kind_of(const devserver::LoggedRequest& r) {
  static const std::regex session("/u/[^/]+");
  static const std::regex upload("/uploads/u[0-9]+");
  static const std::regex node("/nodes/[^/]+");
  static const std::regex part("/\\{id\\}/[0-9]+$");
  std::string path = std::regex_replace(r.path, session, "/u/{id}");
  path = std::regex_replace(path, upload, "/uploads/{id}");
  path = std::regex_replace(path, node, "/nodes/{id}");
  path = std::regex_replace(path, part, "/{id}/{n}");
  return r.method + " " + path;
}

struct Kind {
  std::size_t count = 0;
  std::size_t most_in_flight = 0;
};

// Requests by kind, with the most of each that were in flight at the same time.
std::map<std::string, Kind> kinds(const std::vector<devserver::LoggedRequest>& log) {
  std::map<std::string, std::vector<std::pair<Clock::time_point, int>>> edges;
  std::map<std::string, Kind> out;
  for (const auto& r : log) {
    const std::string k = kind_of(r);
    ++out[k].count;
    edges[k].emplace_back(r.received, +1);
    edges[k].emplace_back(r.answered.value_or(r.received), -1);
  }
  for (auto& [k, list] : edges) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second < b.second;  // ends first
    });
    int now = 0;
    for (const auto& [at, step] : list) {
      now += step;
      out[k].most_in_flight = std::max(out[k].most_in_flight, static_cast<std::size_t>(now));
    }
  }
  return out;
}

void scenario(const fs::path& dir, std::size_t files, std::size_t size) {
  devserver::Server::Options options;
  options.tokens = {"bench"};
  auto server = must(devserver::Server::start(std::move(options)), "server");
  auto api = must(HttpApi::create(server->origin(), std::make_shared<FixedToken>()), "api");
  const fs::path root = dir / (std::to_string(files) + "x" + std::to_string(size));
  EngineConfig config(root / "agent", "acct", "space");
  // Time spent in the executor's named steps, summed over their runs (they overlap).
  auto steps = std::make_shared<std::map<std::string, std::pair<std::size_t, double>>>();
  auto steps_mu = std::make_shared<std::mutex>();
  config.timing = [steps, steps_mu](std::string_view label, std::chrono::nanoseconds spent) {
    std::lock_guard lock(*steps_mu);
    auto& [count, total] = (*steps)[std::string(label)];
    ++count;
    total += std::chrono::duration<double>(spent).count();
  };
  auto engine = must(Engine::open(std::move(config), api), "engine");

  // The sources, each with content of its own.
  const fs::path sources = root / "sources";
  fs::create_directories(sources);
  std::vector<fs::path> paths;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<char>((i * 31 + b * 7) % 251);
    paths.push_back(sources / ("f" + std::to_string(i)));
    std::ofstream(paths.back(), std::ios::binary) << bytes;
  }

  // Baseline: a plain copy of every file.
  const fs::path copies = root / "copies";
  fs::create_directories(copies);
  auto start = Clock::now();
  for (std::size_t i = 0; i < files; ++i) fs::copy_file(paths[i], copies / paths[i].filename());
  const double copy_s = seconds_since(start);

  // Spooling in groups of 256, the way a folder pass does.
  std::vector<Operation> ops;
  start = Clock::now();
  for (std::size_t first = 0; first < files; first += 256) {
    engine::SpoolRequest request;
    for (std::size_t i = first; i < std::min(first + 256, files); ++i)
      request.emplace_back(paths[i], "op-" + std::to_string(i));
    auto spooled = engine->spool_many(request);
    for (std::size_t k = 0; k < spooled.size(); ++k) {
      const Spooled s = must(std::move(spooled[k]), "spool");
      Operation op;
      op.op_id = request[k].second;
      op.action = "create";
      op.node_id = "local:" + op.op_id;
      op.item.id = op.node_id;
      op.item.parent = "root";
      op.item.name = "f" + std::to_string(first + k);
      op.item.kind = "file";
      op.item.size = s.size;
      op.item.state = "uploading";
      op.spool = s.path.string();
      op.sha256 = s.sha256;
      op.origin = "folder-1";
      ops.push_back(std::move(op));
    }
  }
  const double spool_s = seconds_since(start);
  {
    auto store = engine->db();
    auto tx = must(store->conn.begin(), "begin");
    for (const auto& op : ops) must(store->enqueue(op, nlohmann::json::object()), "enqueue");
    must(tx.commit(), "commit");
  }

  // Uploading: one flush of the whole queue on a runtime of four threads.
  server->clear_log();
  start = Clock::now();
  const std::uint64_t done = must(async::testing::block_on(engine->flush(), 4), "flush");
  const double upload_s = seconds_since(start);
  const auto log = server->requests();
  const std::size_t stored =
      server->with_drive([](devserver::Drive& d) { return d.children("root").size(); });
  if (done != files || stored != files) {
    std::fprintf(stderr, "executor_bench: %zu completed, %zu stored of %zu\n",
                 static_cast<std::size_t>(done), stored, files);
    std::exit(1);
  }

  std::printf("-- %zu files of %zu KiB\n", files, size / 1024);
  std::printf("%-28s %10.0f files/s  (%.2f s)\n", "plain copy (baseline)", files / copy_s, copy_s);
  std::printf("%-28s %10.0f files/s  (%.2f s, %.2fx the copy's time)\n", "spool", files / spool_s,
              spool_s, spool_s / copy_s);
  std::printf("%-28s %10.0f files/s  (%.2f s)\n", "upload (executor)", files / upload_s, upload_s);
  std::printf("%-28s %10.0f files/s\n", "spool + upload", files / (spool_s + upload_s));
  std::printf("%-28s %10.3f\n", "requests per file", static_cast<double>(log.size()) / files);
  std::printf("%-28s %8s %12s\n", "step (overlapping)", "runs", "total s");
  {
    std::lock_guard lock(*steps_mu);
    for (const auto& [label, v] : *steps)
      std::printf("%-28s %8zu %12.2f\n", label.c_str(), v.first, v.second);
  }
  std::printf("%-40s %8s %12s\n", "request kind", "count", "most at once");
  for (const auto& [k, v] : kinds(log))
    std::printf("%-40s %8zu %12zu\n", k.c_str(), v.count, v.most_in_flight);

  engine.reset();
  api.reset();
  server.reset();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/noreth-executor-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  scenario(dir, 10'000, 4 * 1024);
  scenario(dir, 1'000, 256 * 1024);
  fs::remove_all(dir);
}
