#include "desktop/shell/bundles.hpp"

namespace noreth::shell {

std::optional<std::vector<std::uint8_t>> WebAssets::get(std::string_view path) const {
  return embedded_->get(path);
}

void WebAssets::iter(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
  embedded_->iter(visit);
}

std::vector<std::string> WebAssets::csp_hashes(std::string_view) const {
  return {};
}

namespace bundle {

std::pair<std::unique_ptr<WebAssets>, std::shared_ptr<Bundles>> assets(
    std::unique_ptr<frame::AssetProvider> builtin) {
  auto bundles = std::make_shared<Bundles>();
  bundles->embedded = "0";
  if (builtin) {
    if (auto bytes = builtin->get("/desktop-bundle.json")) {
      const auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (json.is_object()) {
        const auto version = json.find("version");
        if (version != json.end() && version->is_string())
          bundles->embedded = version->get<std::string>();
      }
    }
  } else {
    builtin = std::make_unique<EmptyAssets>();
  }
  bundles->active = bundles->embedded;
  return {std::make_unique<WebAssets>(std::move(builtin)), std::move(bundles)};
}

nlohmann::json bundle_info(const Bundles& bundles) {
  nlohmann::json staged = nullptr;
  {
    std::lock_guard lock(bundles.staged_mutex);
    if (bundles.staged) staged = *bundles.staged;
  }
  return {{"embedded", bundles.embedded}, {"active", bundles.active}, {"staged", staged}};
}

}  // namespace bundle

std::shared_ptr<Bundles> take_assets(frame::Context& context) {
  std::unique_ptr<frame::AssetProvider> builtin = std::move(context.assets);
  context.assets = std::make_unique<EmptyAssets>();
  auto [provider, bundles] = bundle::assets(std::move(builtin));
  context.assets = std::move(provider);
  return bundles;
}

}  // namespace noreth::shell
