/*
 * Pins the built-in configuration, both the values builtin_config assigns and the framework
 * defaults it leaves alone, so a changed default shows up here too. The add-on entries are
 * compared as serialized JSON, and the updater entry is also passed through the framework's own
 * reader. The last test ties the key constant to the key file named by NORETH_RELEASE_KEY_FILE and
 * checks its layout byte by byte.
 */
#include "desktop/app/context/config.hpp"

#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "desktop/app/context/identity.hpp"
#include "base/base64.hpp"
#include "desktop/frame/updater_settings.hpp"

namespace noreth::app {
namespace {

TEST(BuiltinConfig, IdentityAndSettings) {
  const frame::Config c = builtin_config();
  EXPECT_EQ(c.identity.product_name, "Noreth Drive");
  EXPECT_EQ(c.identity.identifier, "app.noreth.drive.desktop");
  EXPECT_FALSE(c.identity.version);  // the version is the package info's
  EXPECT_FALSE(c.identity.main_executable);
  EXPECT_FALSE(c.identity.schema);

  // builtin_config assigns none of the app fields checked here except the rewriting switch, so
  // these lines record framework defaults the application relies on.
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.folder_override);
  EXPECT_FALSE(c.app.page_global);
  EXPECT_FALSE(c.app.macos_private_api);
  EXPECT_FALSE(c.app.gtk_application_id);
  const frame::SecuritySettings& s = c.app.security;
  EXPECT_FALSE(s.csp);
  EXPECT_FALSE(s.dev_csp);
  // An unknown name and an empty one are included because leave_alone must hold for whatever
  // directive is asked about, not for a fixed list.
  for (std::string_view directive :
       {"default-src", "script-src", "style-src", "no-such-thing", ""}) {
    EXPECT_FALSE(s.rewriting.may_rewrite(directive)) << directive;
  }
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.asset_protocol.enabled);
  EXPECT_TRUE(s.asset_protocol.scope.empty());
  EXPECT_EQ(s.pattern, frame::ContentPattern::Plain);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_FALSE(s.headers);

  // get_if gives null when the frontend is held as another alternative, so the kind is checked
  // before the path is read.
  const auto* frontend = std::get_if<frame::FrontendDirectory>(&c.build.frontend);
  ASSERT_NE(frontend, nullptr);
  EXPECT_EQ(frontend->path, "../web-dist");
  EXPECT_FALSE(c.build.dev_url);
  EXPECT_FALSE(c.build.features);

  // The flags add up as integers, so a sum of 1 means exactly one is on; builtin_config turns on
  // `active`.
  EXPECT_EQ(c.bundle.active + c.bundle.updater_artifacts + c.bundle.local_tools, 1);
  EXPECT_TRUE(c.bundle.targets.empty());  // every package kind
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{
                                "../build/pc/icons/32x32.png", "../build/pc/icons/128x128.png",
                                "../build/pc/icons/128x128@2x.png", "../build/pc/icons/icon.png",
                                "../build/pc/icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_programs, std::vector<std::string>{"../build/pc/noreth-drive-agent"});
  EXPECT_FALSE(c.bundle.resources);
  EXPECT_FALSE(c.bundle.publisher);
  // The rpm values are not assigned in builtin_config; they come from the framework.
  EXPECT_EQ(c.bundle.linux_package.rpm.release, "1");
  EXPECT_EQ(c.bundle.linux_package.rpm.epoch, 0u);
  EXPECT_FALSE(c.bundle.linux_package.appimage.packaging_switch);
  EXPECT_EQ(c.bundle.macos_package.minimum_system_version, "10.13");
  EXPECT_EQ(c.bundle.macos_package.disk_image.window_width, 660u);
  EXPECT_EQ(c.bundle.macos_package.disk_image.window_height, 400u);
  EXPECT_EQ(c.bundle.macos_package.disk_image.app_position,
            (frame::MacosPackaging::Point{180, 170}));
  EXPECT_EQ(c.bundle.macos_package.disk_image.folder_link_position,
            (frame::MacosPackaging::Point{480, 170}));
  EXPECT_FALSE(c.bundle.macos_package.disk_image.window_position);
  EXPECT_EQ(c.bundle.ios_package.minimum_system_version, "15.0");
  EXPECT_EQ(c.bundle.android_package.min_sdk, 24u);
  EXPECT_FALSE(c.bundle.android_package.version_code);
}

TEST(AddonSettings, DeepLinkAndUpdaterOnly) {
  const frame::AddonSettings addons = builtin_config().addons;
  // With the size fixed at two and both entries read by name below, no other add-on can have
  // settings. The names in the loop make a failure easier to read, and "Updater" shows that keys
  // are case-sensitive.
  ASSERT_EQ(addons.size(), 2u);
  for (std::string_view other : {"single-instance", "notification", "opener", "autostart",
                                 "window-state", "dialog", "Updater", ""}) {
    EXPECT_FALSE(addons.contains(std::string(other))) << other;
  }
  // dump() without arguments writes no spaces, so the text can be compared exactly.
  EXPECT_EQ(addons.at("deep-link").dump(), R"({"desktop":{"schemes":["noreth-drive"]}})");

  const nlohmann::json& updater = addons.at("updater");
  // Members in byte order, and no others.
  EXPECT_EQ(updater.dump(), R"({"endpoints":[")" + release_endpoint() + R"("],"pubkey":")" +
                                std::string(kReleaseKey) + R"("})");
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint,
            "https://updates.noreth.com/v1/drive/app/{{target}}/{{arch}}/{{current_version}}"
            "?channel=stable");
  // The updater add-on accepts the entry.
  auto settings = frame::read_updater_settings(updater);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{endpoint});
}

TEST(AddonSettings, ReleaseKeyIsTheCommittedKeyFile) {
  // 114 bytes make 114 / 3 * 4 = 152 base64 characters, with no padding.
  ASSERT_EQ(kReleaseKey.size(), 152u);
  const std::string file = noreth::testing::read_file(NORETH_RELEASE_KEY_FILE);
  // Encoding the file must give the constant exactly, so replacing the key means changing both
  // together.
  EXPECT_EQ(noreth::base64::encode(file), kReleaseKey);

  const auto decoded = noreth::base64::decode(kReleaseKey);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 114u);
  const std::string text(decoded->begin(), decoded->end());
  // The text is two lines of 56 characters, each ended by a newline: bytes 0 to 55, newline at 56,
  // bytes 57 to 112, newline at 113. The searches from both sides show that no other newline lies
  // between, and a carriage return would shift these places.
  EXPECT_EQ(text.find('\n'), 56u);
  EXPECT_EQ(text.rfind('\n', 112), 56u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n', 57), 113u);

  auto key = frame::read_minisign_public_key(text);
  ASSERT_TRUE(key) << key.error().message;
  // The comment line ends with the key's identifier.
  EXPECT_EQ(text.substr(56 - 16, 16), key->key_id_hex());
}

}  // namespace
}  // namespace noreth::app
