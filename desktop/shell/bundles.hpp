#pragma once
// The web bundle versions and the asset provider that serves the page. This copy serves the
// built-in web assets; their version is read from their "/desktop-bundle.json".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/frame/assets.hpp"
#include "desktop/frame/context.hpp"

namespace noreth::shell {

struct Bundles {
  std::string embedded;  // the built-in assets' version, "0" when unknown
  std::string active;    // the version served in this run
  mutable std::mutex staged_mutex;
  std::optional<std::string> staged;  // what the next start will serve, when it changes
};

// The provider of the page's files for the whole run.
class WebAssets final : public frame::AssetProvider {
 public:
  explicit WebAssets(std::unique_ptr<frame::AssetProvider> embedded)
      : embedded_(std::move(embedded)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  void iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override;
  std::vector<std::string> csp_hashes(std::string_view page) const override;

 private:
  std::unique_ptr<frame::AssetProvider> embedded_;
};

// A provider without files.
class EmptyAssets final : public frame::AssetProvider {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) const override {
    return std::nullopt;
  }
  void iter(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

namespace bundle {
// The provider and the versions for this run, from the built-in assets.
std::pair<std::unique_ptr<WebAssets>, std::shared_ptr<Bundles>> assets(
    std::unique_ptr<frame::AssetProvider> builtin);
// {"embedded", "active", "staged" (or null)}.
nlohmann::json bundle_info(const Bundles& bundles);
}  // namespace bundle

// Puts the shell's provider in the context in place of the built-in one; the versions.
std::shared_ptr<Bundles> take_assets(frame::Context& context);

}  // namespace noreth::shell
