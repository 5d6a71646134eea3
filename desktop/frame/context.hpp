#pragma once
// The application context: everything fixed when the program is built, handed whole to the
// application builder at start. Nothing in it changes after that hand-over.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/frame/assets.hpp"
#include "desktop/frame/authority.hpp"
#include "desktop/frame/config.hpp"
#include "desktop/frame/semver.hpp"

namespace frame {

// RGBA pixels, four bytes a pixel (alpha not premultiplied), row after row; either borrowed
// constant bytes or an owned buffer.
struct Image {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> rgba() const {
    if (const auto* b = std::get_if<std::span<const std::uint8_t>>(&pixels)) return *b;
    return std::get<std::vector<std::uint8_t>>(pixels);
  }
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view source_package;
};

struct Context {
  Config config;
  std::unique_ptr<AssetProvider> assets;
  std::optional<Image> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> tray_icon;
  PackageInfo package;
  ContentPattern pattern = ContentPattern::Plain;
  CommandAuthority authority;
  std::optional<std::vector<std::string_view>> page_scripts;
};

}  // namespace frame
