#pragma once
// What the local drive service holds, as a tree of paths, and file contents made up for tests.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "devserver/server.hpp"

namespace noreth::testing {

// Content of a given size, different for each seed.
inline std::string content(std::uint64_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

// Every file and folder of the drive that is not in the trash, by path: folders end in "/"
// and have no bytes, files have the bytes of their head revision.
using DriveTree = std::map<std::string, std::optional<std::string>>;

inline DriveTree drive_tree(devserver::Server& server) {
  return server.with_drive([](devserver::Drive& d) {
    DriveTree out;
    std::function<void(const std::string&, const std::string&)> walk =
        [&](const std::string& id, const std::string& prefix) {
          for (const devserver::DriveNode& n : d.children(id)) {
            const std::string path = prefix + n.name;
            if (n.kind == "folder") {
              out[path + "/"] = std::nullopt;
              walk(n.id, path + "/");
            } else {
              out[path] = n.head() ? n.head()->bytes.str() : std::string();
            }
          }
        };
    walk("root", "");
    return out;
  });
}

}  // namespace noreth::testing
