// The application's self-update against the local drive service's update stand-in: what each
// outcome of a check tells the user, the page and standard error, and the installed release.
#include "desktop/shell/app_update.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/testing/files.hpp"
#include "base/testing/stderr_capture.hpp"
#include "desktop/frame/testing/signing.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/testing/local_service.hpp"
#include "desktop/shell/updates.hpp"
#include "devserver/server.hpp"

namespace noreth::shell::app_update {
namespace {

namespace fs = std::filesystem;
using frame::testing::MinisignTestKey;
using nlohmann::json;

// Keeps what a check reports. check_once calls its host on the calling thread, so the vectors need
// no lock.
class RecordingHost final : public CheckHost {
 public:
  void say(const std::string& text) override { said.push_back(text); }
  void installed(const Ready& ready) override { ready_events.push_back(ready); }
  std::vector<std::string> said;
  std::vector<Ready> ready_events;
};

// Sets up a running 0.2.4 whose program is a small text file, a local service to update from and a
// slot of its own, so the process-wide installed() is left alone.
class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = shell::testing::start_local_service();
    ASSERT_TRUE(server_);
    appimage_ = dir_.path() / "Noreth_Drive-x86_64.AppImage";
    std::ofstream(appimage_) << "running program";
    // The first test expects this mode on the replaced file too.
    fs::permissions(appimage_, fs::perms(0754));
    setup_.endpoint = updates::app_endpoint_for(server_->origin(), "drive", "stable", kId);
    // The endpoints listed here are not the ones asked: check_once puts setup_.endpoint, the local
    // service, in the updater's configuration. What it takes from this entry is the public key.
    setup_.updater_settings = {
        {"endpoints",
         {"https://updates.noreth.com/v1/drive/app/{{target}}/{{arch}}/{{current_version}}"}},
        {"pubkey", key_.public_file_base64()}};
    setup_.running = frame::SemVer::parse("0.2.4").value();
    setup_.installation = {frame::updater::PackageKind::AppImage, appimage_};
    // The local service speaks plain http, which the updater refuses otherwise.
    setup_.insecure_transport = true;
  }
  // Offers a release of the package, signed with `signer` and `comment`.
  void offer(const std::string& version, const std::string& package, const MinisignTestKey& signer,
             const std::string& comment, json extra = json::object()) {
    // The signature covers the package bytes and the trusted comment, and travels base64-encoded
    // in the manifest.
    json manifest = {{"version", version},
                     {"url", server_->origin() + "/updates/package"},
                     {"signature", base64::encode(signer.sign(package, comment))}};
    // Members of extra are added last and replace those of the same name.
    manifest.update(extra);
    server_->with_state([&](devserver::State& s) {
      s.updates.app = devserver::UpdateAnswer{200, manifest.dump()};
      s.updates.files["package"] = package;
    });
  }
  std::string run(bool loud) {
    noreth::testing::StderrCapture err;
    check_once(host_, slot_, setup_, loud);
    return err.text();
  }
  std::optional<Ready> installed_ready() {
    std::lock_guard lock(slot_.mutex);
    return slot_.ready;
  }

  static constexpr const char* kId = "0123456789abcdef-id";
  noreth::testing::TempDir dir_;
  std::unique_ptr<devserver::Server> server_;
  fs::path appimage_;
  CheckSetup setup_;
  RecordingHost host_;
  Installed slot_;
  // key_ is the one whose public half the updater is configured with; other_key_ is unknown to it.
  MinisignTestKey key_, other_key_;
};

TEST_F(AppUpdateTest, ALoudCheckInstallsASignedReleaseAndThenOnlyRemindsOfIt) {
  // The leading v is dropped on parsing: everything said, stored and printed has 0.3.0.
  offer("v0.3.0", "the new program", key_, "timestamp:1\tfile:x.AppImage\tversion:0.3.0");
  const std::string err = run(true);
  EXPECT_EQ(err, "Noreth Drive: 0.3.0 installed; used from the next start\n");
  EXPECT_EQ(host_.said, (std::vector<std::string>{
                            "Downloading Noreth Drive 0.3.0\u2026",
                            "Noreth Drive 0.3.0 is ready. Choose Restart to Update in the Noreth "
                            "Drive menu.",
                        }));
  EXPECT_EQ(host_.ready_events, (std::vector<Ready>{{"0.3.0", false}}));
  EXPECT_EQ(installed_ready(), (Ready{"0.3.0", false}));
  // nlohmann::json keeps its keys sorted, hence required before version.
  EXPECT_EQ(to_json(Ready{"0.3.0", false}).dump(), R"({"required":false,"version":"0.3.0"})");
  EXPECT_EQ(noreth::testing::read_file(appimage_), "the new program");
  EXPECT_EQ(fs::status(appimage_).permissions(), fs::perms(0754));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Target, architecture and running version are part of the address, so the expected path fits a
  // build for Linux on x86_64.
  EXPECT_EQ(requests[0].path, "/v1/drive/app/linux/x86_64/0.2.4");
  EXPECT_EQ(requests[0].query, std::string("channel=stable&id=") + kId + "&bundle=appimage");
  // This version is the SHELL_VERSION of the build, independent of the 0.2.4 that setup_ gives as
  // running.
  EXPECT_EQ(requests[0].header("user-agent"), "NorethDriveDesktop/0.2.1");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[1].header("accept"), "application/octet-stream");

  // From now on no request is made; a loud check reminds, a quiet one is silent.
  host_.said.clear();
  // slot_.ready is set, so check_once returns before it parses the endpoint.
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(host_.said,
            (std::vector<std::string>{"Noreth Drive 0.3.0 is installed. Restart to use it."}));
  EXPECT_EQ(server_->requests().size(), 2u);
}

// Runs each row from the same starting state and compares notifications, standard error, the slot
// and the file on disk. A row's prepare is a closure because it may run only after the loop has
// reset the service.
TEST_F(AppUpdateTest, OutcomesOfQuietAndLoudChecks) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool loud;
    std::vector<std::string> said;
    std::string err;
    std::optional<Ready> installed;
    std::string file;  // the AppImage afterwards
  };
  const std::string ready_required =
      "Noreth Drive 0.3.0 is ready. Choose Restart to Update in the Noreth Drive menu soon: this "
      "update is required.";
  const std::string no_release = "Could not fetch a valid release JSON from the remote";
  // Signed over 0.2.9 and then edited to 0.3.0. Both texts are 13 characters long, so only the
  // comment changes and its signature no longer fits.
  std::string forged = key_.sign("new", "version:0.2.9");
  forged.replace(forged.find("version:0.2.9"), 13, "version:0.3.0");
  // The first two rows prepare nothing and so meet a service with no offer.
  const std::vector<Case> cases = {
      {"nothing new, loud",
       [] {},
       true,
       {"You have the latest Noreth Drive."},
       "",
       std::nullopt,
       "running program"},
      {"nothing new, quiet", [] {}, false, {}, "", std::nullopt, "running program"},
      {"the same version",
       [&] { offer("0.2.4", "new", key_, "version:0.2.4"); },
       true,
       {"You have the latest Noreth Drive."},
       "",
       std::nullopt,
       "running program"},
      {"a required update, quiet",
       [&] {
         offer("0.3.0", "new", key_, "version:0.3.0", {{"required", true}});
       },
       false,
       {ready_required},
       "Noreth Drive: 0.3.0 installed; used from the next start\n",
       Ready{"0.3.0", true},
       "new"},
      {"an optional update, quiet",
       [&] {
         // The text "true" is no JSON boolean, so the update counts as optional: it is installed
         // without a notification and stored with required false.
         offer("0.3.0", "new", key_, "version:0.3.0", {{"required", "true"}});
       },
       false,
       {},
       "Noreth Drive: 0.3.0 installed; used from the next start\n",
       Ready{"0.3.0", false},
       "new"},
      {"a downgrade",
       [&] { offer("0.1.0", "old", key_, "version:0.1.0"); },
       false,
       {},
       "Noreth Drive: 0.1.0 installed; used from the next start\n",
       Ready{"0.1.0", false},
       "old"},
      {"forged trusted comment",
       [&] { offer("0.3.0", "new", key_, ""); },
       true,
       {"Downloading Noreth Drive 0.3.0\u2026",
        "The update didn't install (signature: the trusted comment does not match its "
        "signature)."},
       "Noreth Drive: update 0.3.0 didn't install: signature: the trusted comment does not match "
       "its signature\n",
       std::nullopt,
       "running program"},
      {"a foreign key claiming the key's id",
       [&] {
         // A valid offer first; then only its signature is swapped for one by other_key_ that
         // carries key_'s id. The id matches, so the refusal has to come from verifying the file
         // itself.
         offer("0.3.0", "new", key_, "version:0.3.0");
         server_->with_state([&](devserver::State& s) {
           json m = json::parse(s.updates.app->body);
           m["signature"] = base64::encode(other_key_.sign_claiming(key_, "new", "version:0.3.0"));
           s.updates.app->body = m.dump();
         });
       },
       true,
       {"Downloading Noreth Drive 0.3.0\u2026",
        "The update didn't install (signature: the signature does not match the file)."},
       "Noreth Drive: update 0.3.0 didn't install: signature: the signature does not match the "
       "file\n",
       std::nullopt,
       "running program"},
      {"the service fails",
       [&] {
         server_->with_state([](devserver::State& s) {
           s.updates.app = devserver::UpdateAnswer{500, "{}"};
         });
       },
       true,
       {"Couldn't check for updates (" + no_release + ")."},
       "Noreth Drive: update check: " + no_release + "\n",
       std::nullopt,
       "running program"},
  };
  for (const Case& c : cases) {
    // The previous row may have installed another program here.
    std::ofstream(appimage_) << "running program";
    server_->with_state([](devserver::State& s) { s.updates = {}; });
    {
      std::lock_guard lock(slot_.mutex);
      // Left set, the release of an earlier row would make every later check return early.
      slot_.ready.reset();
    }
    host_.said.clear();
    // Runs after the resets, which would otherwise wipe out the offer.
    c.prepare();
    // The forged comment is built here: the offer's signature is replaced.
    if (std::string(c.what) == "forged trusted comment") {
      // The package still matches its own signature, so the trusted comment is the one thing left
      // to fail.
      server_->with_state([&](devserver::State& s) {
        json m = json::parse(s.updates.app->body);
        m["signature"] = base64::encode(forged);
        s.updates.app->body = m.dump();
      });
    }
    const std::string err = run(c.loud);
    EXPECT_EQ(host_.said, c.said) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(installed_ready(), c.installed) << c.what;
    EXPECT_EQ(noreth::testing::read_file(appimage_), c.file) << c.what;
  }
}

// Covers checks that end before any request is made, which is why no release is offered.
TEST_F(AppUpdateTest, ConfigurationFailures) {
  // The update base over plain http: refused when the updater is configured.
  setup_.insecure_transport = false;
  std::string err = run(true);
  EXPECT_EQ(err,
            "Noreth Drive: updater: The configured updater endpoint must use a secure protocol "
            "like `https`.\n");
  EXPECT_EQ(host_.said, (std::vector<std::string>{
                            "Couldn't check for updates (The configured updater endpoint must use "
                            "a secure protocol like `https`.)."}));
  host_.said.clear();
  // The line on standard error does not depend on loud; only the notification does.
  EXPECT_EQ(run(false), err);
  EXPECT_TRUE(host_.said.empty());
  // An endpoint that is no URL: a line only, even when loud.
  setup_.endpoint = "no url at all";
  EXPECT_EQ(run(true), "Noreth Drive: app update endpoint: relative URL without a base\n");
  EXPECT_TRUE(host_.said.empty());
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(AppUpdateTest, APackageOfAnyOtherInstallationIsNotInstalled) {
  // The default installation names no AppImage. The check still asks the service, with
  // bundle=unknown, and fails only when it comes to installing.
  setup_.installation = {};
  offer("0.3.0", "new", key_, "version:0.3.0");
  EXPECT_EQ(run(true),
            "Noreth Drive: update 0.3.0 didn't install: this copy of the program does not run "
            "from an AppImage, so it cannot replace itself\n");
  EXPECT_EQ(server_->requests()[0].query,
            std::string("channel=stable&id=") + kId + "&bundle=unknown");
  // The slot stays empty after a failed installation, so a later check would try again.
  EXPECT_EQ(installed_ready(), std::nullopt);
}

}  // namespace
}  // namespace noreth::shell::app_update
