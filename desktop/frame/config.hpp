#pragma once
// The application's configuration as the framework reads it when the application is built.
// Every value is fixed when the program is built; nothing here is read from a file.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace frame {

enum class ContentPattern : std::uint8_t { Plain, Isolation };

struct IdentitySettings {
  std::optional<std::string> product_name;
  std::string identifier;  // names the application's per-user folders
  std::optional<std::string> version;
  std::optional<std::string> main_executable;
  std::optional<std::string> schema;
};

struct WindowDescription {
  std::string label;
  std::string title;
};

struct TrayIconSettings {
  std::string icon_path;
};

struct FolderOverride {
  std::string path;
};

// A content-security policy: one policy text, or sources by directive.
using CspPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

// Whether the framework may change a directive of a page's content-security policy: either one
// switch for every directive (true: leave every directive alone), or the directives to leave
// alone.
struct PolicyRewriting {
  std::variant<bool, std::vector<std::string>> leave_alone = false;

  bool may_rewrite(std::string_view directive) const;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;  // allowed paths
};

struct SecuritySettings {
  std::optional<CspPolicy> csp;
  std::optional<CspPolicy> dev_csp;
  PolicyRewriting rewriting;
  bool freeze_prototype = false;
  AssetProtocol asset_protocol;
  ContentPattern pattern = ContentPattern::Plain;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

struct AppSettings {
  std::vector<WindowDescription> windows;
  std::optional<TrayIconSettings> tray_icon;
  std::optional<FolderOverride> folder_override;
  bool page_global = false;
  bool macos_private_api = false;
  bool gtk_application_id = false;
  SecuritySettings security;
};

struct FrontendUrl {
  std::string url;
};
struct FrontendDirectory {
  std::string path;
};
struct FrontendFiles {
  std::vector<std::string> paths;
};
using Frontend = std::variant<FrontendUrl, FrontendDirectory, FrontendFiles>;

struct BuildSettings {
  Frontend frontend = FrontendDirectory{};
  std::optional<std::string> dev_url;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev;
  std::optional<std::string> before_build;
  std::optional<std::string> before_bundle;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> watched_folders;
};

struct LinuxPackaging {
  struct Deb {
    std::map<std::string, std::string> files;
  } deb;
  struct Rpm {
    std::string release = "1";
    std::uint32_t epoch = 0;
    std::map<std::string, std::string> files;
  } rpm;
  struct AppImage {
    std::map<std::string, std::string> files;
    bool packaging_switch = false;  // read by packaging tools only
  } appimage;
};

struct MacosPackaging {
  struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  std::optional<std::string> minimum_system_version;
  struct DiskImage {
    std::uint32_t window_width = 0;
    std::uint32_t window_height = 0;
    std::optional<Point> window_position;
    Point app_position;
    Point folder_link_position;
  } disk_image;
  bool packaging_switch = false;  // read by packaging tools only
};

struct IosPackaging {
  std::optional<std::string> minimum_system_version;
};

struct AndroidPackaging {
  std::uint32_t min_sdk = 0;
  std::optional<std::uint32_t> version_code;
  bool packaging_switch = false;  // read by packaging tools only
};

// Nothing of the Windows package is set.
struct WindowsPackaging {};

struct BundleSettings {
  bool active = false;
  bool updater_artifacts = false;
  bool local_tools = false;
  // Empty: every package kind.
  std::vector<std::string> targets;
  std::vector<std::string> icons;
  std::optional<std::vector<std::string>> external_programs;
  std::optional<std::vector<std::string>> resources;
  std::optional<std::vector<std::string>> file_associations;
  std::optional<std::string> publisher, homepage, copyright, category, short_description,
      long_description, licence, licence_file;
  WindowsPackaging windows_package;
  LinuxPackaging linux_package;
  MacosPackaging macos_package;
  IosPackaging ios_package;
  AndroidPackaging android_package;
};

// Add-on settings: the JSON value under each add-on's name; members of every object are kept
// in byte order of their keys. Nothing may depend on the order of the entries.
using AddonSettings = std::unordered_map<std::string, nlohmann::json>;

struct Config {
  IdentitySettings identity;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  AddonSettings addons;
};

}  // namespace frame
