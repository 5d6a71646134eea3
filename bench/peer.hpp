#pragma once
// The peer of the upload benchmarks: a script beside the checkout that moves many small files
// with rclone to an FTP server on loopback and prints its rate as "files_per_s=N".
#include <stdio.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

namespace noreth::bench {

// The uploads of many small files measured against the peer, with the goal of each: files per
// second at least `goal` times the peer's.
struct UploadScenario {
  std::size_t files, size;
  double goal;
};
inline constexpr std::array<UploadScenario, 2> kUploadScenarios = {
    {{10'000, 4096, 2.0}, {1'000, 262'144, 1.5}}};

// NORETH_PEER_SCRIPT, else shared/bench/peer-small-files.sh one or two levels above the
// checkout at `source_dir`; none when neither exists.
inline std::optional<std::filesystem::path> peer_script(const std::filesystem::path& source_dir) {
  if (const char* env = std::getenv("NORETH_PEER_SCRIPT"); env && *env) {
    return std::filesystem::path(env);
  }
  for (const std::filesystem::path& up : {source_dir / "..", source_dir / ".." / ".."}) {
    const std::filesystem::path script = up / "shared" / "bench" / "peer-small-files.sh";
    if (std::filesystem::exists(script)) return std::filesystem::weakly_canonical(script);
  }
  return std::nullopt;
}

// The peer's files per second for `files` files of `size` bytes, or none (the reason printed).
inline std::optional<double> peer_rate(const std::filesystem::path& script, std::size_t files,
                                       std::size_t size) {
  const std::string command =
      "'" + script.string() + "' " + std::to_string(files) + " " + std::to_string(size) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  std::smatch m;
  static const std::regex rate("files_per_s=([0-9.]+)");
  if (status != 0 || !std::regex_search(output, m, rate)) {
    std::printf("   peer skipped: %s", output.empty() ? "no output\n" : output.c_str());
    return std::nullopt;
  }
  return std::stod(m[1].str());
}

}  // namespace noreth::bench
