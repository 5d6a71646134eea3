#pragma once
// What the engine asks of the mirrored folders. The folders sit above the engine (they read and
// write through it), so the engine reaches them only through this seam, which the folders layer
// provides and whoever opens the engine installs in its configuration. An engine opened without
// one has no mirrored folders: nothing to migrate, no drive folder hidden for them.
#include <string>
#include <vector>

#include "agent/core/records/error.hpp"

namespace noreth {

class Engine;
class Store;

namespace engine {

class FolderSeam {
 public:
  virtual ~FolderSeam() = default;
  // Runs once while the engine opens, after the state database is open; a failure fails the
  // opening.
  virtual Result<void> migrate(Engine& engine) const = 0;
  // The drive folders the space's mirrored folders are bound to. The caller holds the store
  // lock and hands its store.
  virtual Result<std::vector<std::string>> drive_nodes(Store& store) const = 0;
};

}  // namespace engine
}  // namespace noreth
