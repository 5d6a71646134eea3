// The web bundle check against the local drive service's update stand-in: a signed offer is
// staged, and every offer that is not vouched for, not on the update service, too large,
// tampered with or not a whole web app is refused, the signature before any download.
#include "desktop/shell/bundle_check.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/testing/files.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/testing/bundle_maker.hpp"
#include "desktop/shell/testing/local_service.hpp"
#include "devserver/server.hpp"

namespace noreth::shell::bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BundleSigner;
using testing::make_zip;
using testing::web_app;

// Versions are compared by the text before their second "-", so here "20250701-120000" is newer
// than "20250601-000000" and the last twelve characters play no part in the order.
constexpr const char* kBuiltin = "20250601-000000-000000000000";
constexpr const char* kOffered = "20250701-120000-abcdefabcdef";

// An outcome as text: the staged version, "nothing", or "error: " and the error.
std::string told(const std::expected<std::optional<std::string>, std::string>& outcome) {
  if (!outcome) return "error: " + outcome.error();
  return outcome->value_or("nothing");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own service,
// temporary folder and signing key. check() needs only the Bundles and a CheckTarget, which is why
// no frame::App appears here.
class BundleCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = shell::testing::start_local_service();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // without testing it for null.
    ASSERT_TRUE(server_);
    bundles_ = std::make_shared<Bundles>();
    // Equal embedded and active versions mean that the built-in assets are being served;
    // back_to_builtin() then has nothing to change. A test about a downloaded bundle in use must
    // set active to another version.
    bundles_->embedded = kBuiltin;
    bundles_->active = kBuiltin;
    bundles_->web_dir = dir_.path() / "web";
    bundles_->signing_key = signer_.public_key();
    target_.base = server_->origin();
    // The depth of this path matters to relative bundle addresses: its folder is "/v1/drive/", so
    // "../../updates/offered.zip" leads to "/updates/offered.zip" on the same origin.
    target_.check_url = server_->origin() + "/v1/drive/web?current=" + std::string(kBuiltin) +
                        "&shell=1&channel=stable&id=x&app_version=0.2.1";
    target_.host = "127.0.0.1";
    target_.user_agent = "NorethDriveDesktop/0.2.1";
    // This has to equal the app key in the descriptor, because check() takes the key from here
    // while load_disk() takes it from config::spec(), and one signature must hold for both.
    target_.app = "drive";
  }
  // Offers an answer and the files it points to.
  void offer(const json& answer, const std::map<std::string, std::string>& files = {}) {
    // The answer is replaced, but files are merged by name, so archives from earlier offers stay
    // available until a later offer uses the same name.
    server_->with_state([&](devserver::State& s) {
      s.updates.web = devserver::UpdateAnswer{200, answer.dump()};
      for (const auto& [name, bytes] : files) s.updates.files.insert_or_assign(name, bytes);
    });
  }
  std::size_t downloads() const {
    std::size_t n = 0;
    // Each match adds 1 to the count. Requests that end in 404 count too, so this tells whether a
    // download was tried, not whether it succeeded.
    for (const auto& r : server_->requests()) n += r.path.starts_with("/updates/");
    return n;
  }
  std::optional<std::string> staged() {
    std::lock_guard lock(bundles_->staged_mutex);
    return bundles_->staged;
  }
  std::string url(const std::string& file) const { return server_->origin() + "/updates/" + file; }

  noreth::testing::TempDir dir_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<Bundles> bundles_;
  CheckTarget target_;
  BundleSigner signer_;
};

TEST_F(BundleCheckTest, ASignedOfferIsStagedAndOldArchivesGo) {
  const std::string archive = make_zip(web_app(kOffered, "offered"));
  fs::create_directories(bundles_->web_dir);
  // Staging clears out archives of other versions but must leave files that aren't archives; one
  // file of each kind is put in place to show both.
  std::ofstream(bundles_->web_dir / "20250501-000000-000000000000.zip") << "older";
  std::ofstream(bundles_->web_dir / "notes.txt") << "kept";
  // A relative address is taken from the check address's folder.
  offer(signer_.manifest(kOffered, archive, "../../updates/offered.zip"),
        {{"offered.zip", archive}});
  auto outcome = check(*bundles_, target_);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, kOffered);
  EXPECT_EQ(staged(), kOffered);
  const std::string name = file_name(kOffered);
  EXPECT_EQ(name, "20250701-120000-abcdefabcdef.zip");
  // The archive must be stored byte for byte, since the next start computes its SHA-256 again from
  // the file.
  EXPECT_EQ(noreth::testing::read_file(bundles_->web_dir / name), archive);
  const auto current = read_current(noreth::testing::read_file(bundles_->web_dir / "current.json"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->version, kOffered);
  EXPECT_EQ(current->sha256, testing::sha256_hex(archive));
  EXPECT_EQ(current->file, name);
  EXPECT_FALSE(fs::exists(bundles_->web_dir / "20250501-000000-000000000000.zip"));
  EXPECT_TRUE(fs::exists(bundles_->web_dir / "notes.txt"));
  // The part file is renamed to its final name, so it must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(bundles_->web_dir / ("." + name + ".part")));
  // The staged bundle is what the next start serves.
  const auto loaded = load_disk(bundles_->web_dir, signer_.public_key(), kBuiltin);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, kOffered);
  const auto requests = server_->requests();
  // One request for the answer and one for the archive. The assertion is fatal because the next
  // lines index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("user-agent"), "NorethDriveDesktop/0.2.1");
  EXPECT_EQ(requests[1].path, "/updates/offered.zip");

  // The same offer again: no download, the same outcome.
  EXPECT_EQ(told(check(*bundles_, target_)), kOffered);
  // The log wasn't cleared in this test, so this is the total of both checks: the second one found
  // the version already staged.
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(BundleCheckTest, RefusedOffersLeaveEverythingAsItWas) {
  const std::string archive = make_zip(web_app(kOffered, "offered"));
  // Manifests from this second signer are well formed and differ only in the key, so nothing but
  // the signature check can refuse them.
  BundleSigner other;
  const std::string sha = testing::sha256_hex(archive);
  const auto signed_offer = [&](const std::string& bytes, const std::string& file) {
    return signer_.manifest(kOffered, bytes, url(file));
  };
  // The manifest for these bytes is signed correctly for the July version and its digest matches;
  // only the version file inside, which names August, gives the mismatch away.
  const std::string wrong_version = make_zip(web_app("20250801-000000-000000000000", "x"));
  const std::string no_index =
      make_zip({{"desktop-bundle.json", json{{"version", kOffered}}.dump()}});
  const std::string no_version_file = make_zip({{"index.html", "x"}});
  // Replacing the last two bytes keeps the length the same, so it is the digest that refuses the
  // archive, before it is opened as a ZIP.
  const std::string tampered = archive.substr(0, archive.size() - 2) + "xx";
  // The signature holds for the digest of "other bytes" while the service hands out the real
  // archive, so the offer passes the signature check and fails only after the download.
  json digest_of_other = signer_.manifest(kOffered, "other bytes", url("a.zip"));
  struct Case {
    const char* what;
    json answer;
    std::map<std::string, std::string> files;
    std::string error;
    // Whether the archive is requested at all: false for offers refused by their signature or
    // address, true for those refused by what the download brings.
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"another key's signature",
       other.manifest(kOffered, archive, url("a.zip")),
       {{"a.zip", archive}},
       std::string("the manifest for ") + kOffered + " isn't signed by Noreth's key",
       false},
      {"signature over another digest",
       json{{"version", kOffered},
            {"sha256", sha},
            {"url", url("a.zip")},
            {"signature", signer_.signature(kOffered, testing::sha256_hex("x"))}},
       {{"a.zip", archive}},
       std::string("the manifest for ") + kOffered + " isn't signed by Noreth's key",
       false},
      {"another host",
       signer_.manifest(kOffered, archive,
                        "http://localhost:" + std::to_string(server_->port()) + "/updates/a.zip"),
       {{"a.zip", archive}},
       "bundle URL http://localhost:" + std::to_string(server_->port()) +
           "/updates/a.zip isn't on 127.0.0.1",
       false},
      {"another scheme",
       signer_.manifest(kOffered, archive,
                        "https://127.0.0.1:" + std::to_string(server_->port()) + "/updates/a.zip"),
       {{"a.zip", archive}},
       "bundle URL https://127.0.0.1:" + std::to_string(server_->port()) +
           "/updates/a.zip isn't on 127.0.0.1",
       false},
      {"tampered archive",
       signed_offer(archive, "t.zip"),
       {{"t.zip", tampered}},
       std::string("bundle ") + kOffered + " doesn't match its manifest",
       true},
      {"digest of other bytes",
       digest_of_other,
       {{"a.zip", archive}},
       std::string("bundle ") + kOffered + " doesn't match its manifest",
       true},
      {"not a zip",
       signed_offer("plain bytes", "p.zip"),
       {{"p.zip", "plain bytes"}},
       "bundle isn't a zip",
       true},
      {"another version inside",
       signed_offer(wrong_version, "w.zip"),
       {{"w.zip", wrong_version}},
       std::string("bundle ") + kOffered + " isn't a whole web app",
       true},
      {"no index.html",
       signed_offer(no_index, "n.zip"),
       {{"n.zip", no_index}},
       std::string("bundle ") + kOffered + " isn't a whole web app",
       true},
      {"missing archive",
       signed_offer(archive, "gone.zip"),
       {},
       "the update service answered 404 Not Found for " + url("gone.zip"),
       true},
  };
  for (const Case& c : cases) {
    // downloads() counts over the whole log, so without this a case could pass on the download of
    // an earlier one.
    server_->clear_log();
    offer(c.answer, c.files);
    auto outcome = check(*bundles_, target_);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what;
    EXPECT_EQ(downloads() > 0, c.downloads) << c.what;
    EXPECT_EQ(staged(), std::nullopt) << c.what;
    // load_disk() starts from current.json, so without that file the next start serves the
    // built-in assets.
    EXPECT_FALSE(fs::exists(bundles_->web_dir / "current.json")) << c.what;
  }
  // Without its version file, the reader's own message.
  offer(signed_offer(no_version_file, "v.zip"), {{"v.zip", no_version_file}});
  auto outcome = check(*bundles_, target_);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("parse error"), std::string::npos) << outcome.error();
}

TEST_F(BundleCheckTest, TheSizeCapHoldsAnnouncedAndStreamed) {
  const std::string archive = make_zip(web_app(kOffered, "offered"));
  offer(signer_.manifest(kOffered, archive, url("a.zip")), {{"a.zip", archive}});
  // An announced length one past the cap is refused without reading the body.
  devserver::Fault announced;
  announced.status = 200;
  announced.body = "x";
  // This is 209,715,201 bytes against the default cap of 209,715,200. Only one byte is sent before
  // the reply stalls, so a check that read the body first would wait instead of refusing at once.
  announced.content_length = kLargestBundle + 1;
  announced.stall_at = 1;
  server_->script("GET", "/updates/a.zip", announced);
  EXPECT_EQ(told(check(*bundles_, target_)), "error: bundle too large");
  // Streamed without a length: one byte past the cap is refused, exactly the cap is taken.
  devserver::Fault streamed;
  streamed.status = 200;
  streamed.body = archive;
  streamed.content_type = "application/octet-stream";
  // A chunked reply announces no length, so the cap can only be enforced by counting the bytes as
  // they arrive.
  streamed.chunked = true;
  server_->script("GET", "/updates/a.zip", streamed);
  target_.largest = archive.size() - 1;
  EXPECT_EQ(told(check(*bundles_, target_)), "error: bundle too large");
  server_->script("GET", "/updates/a.zip", streamed);
  // With the cap equal to the archive's size the offer must pass: the limit itself is allowed and
  // only a larger size is refused.
  target_.largest = archive.size();
  EXPECT_EQ(told(check(*bundles_, target_)), kOffered);

  // A redirect away from http and https is not followed.
  fs::remove_all(bundles_->web_dir);
  {
    // The check above staged this version, and a repeated offer is answered without a download.
    // Both the folder and this field are cleared so that the next check really requests the
    // archive and meets the redirect.
    std::lock_guard lock(bundles_->staged_mutex);
    bundles_->staged.reset();
  }
  devserver::Fault redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "file:///etc/passwd"}};
  server_->script("GET", "/updates/a.zip", redirect);
  auto redirected = check(*bundles_, target_);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(staged(), std::nullopt);
}

TEST_F(BundleCheckTest, AnswersThatStageNothing) {
  const std::string archive = make_zip(web_app(kOffered, "offered"));
  const json manifest = signer_.manifest(kOffered, archive, url("a.zip"));
  // A "builtin" member decides the kind of answer even when it is false, so the valid manifest
  // beside it is ignored.
  json both = manifest;
  both["builtin"] = false;
  json shell2 = manifest;
  shell2["min_shell"] = 2;
  // Correctly signed, but its key "20250501-000000" sorts below the built-in "20250601-000000".
  // With the built-in assets in use this means nothing to do; with a downloaded bundle in use it
  // means going back.
  json not_newer = signer_.manifest("20250501-000000-000000000000", archive, url("a.zip"));
  json active = signer_.manifest(kBuiltin, archive, url("a.zip"));
  struct Case {
    const char* what;
    std::optional<json> answer;  // none: 204
  };
  const Case cases[] = {
      {"204", std::nullopt},
      {"builtin false", json{{"builtin", false}}},
      {"builtin true while the built-in assets are served", json{{"builtin", true}}},
      {"builtin and manifest members", both},
      {"min_shell above the shell's level", shell2},
      {"not newer than the built-in assets", not_newer},
      {"the active version", active},
  };
  for (const Case& c : cases) {
    server_->with_state([&](devserver::State& s) {
      // The archive is made available so that a count of zero downloads shows a decision not to
      // fetch it.
      s.updates.files["a.zip"] = archive;
      s.updates.web =
          c.answer ? std::optional<devserver::UpdateAnswer>({200, c.answer->dump()}) : std::nullopt;
    });
    EXPECT_EQ(told(check(*bundles_, target_)), "nothing") << c.what;
    EXPECT_EQ(downloads(), 0u) << c.what;
    EXPECT_EQ(staged(), std::nullopt) << c.what;
  }
  // min_shell 1 is the shell's level: handled.
  json shell1 = manifest;
  // The bound is inclusive: level 1 is accepted where level 2 was passed over above.
  shell1["min_shell"] = 1;
  offer(shell1, {{"a.zip", archive}});
  EXPECT_EQ(told(check(*bundles_, target_)), kOffered);

  // Answers that are neither kind, and failures of the service.
  for (const std::string& body : {std::string(R"({"builtin": "yes"})"), std::string("[1]"),
                                  std::string(R"({"version": "x"})"), std::string("not json")}) {
    server_->with_state([&](devserver::State& s) {
      s.updates.web = devserver::UpdateAnswer{200, body};
    });
    // A malformed answer must come back as an error and not as "nothing", which would look like a
    // check that found no update.
    EXPECT_FALSE(check(*bundles_, target_)) << body;
  }
  server_->with_state([&](devserver::State& s) {
    s.updates.web = devserver::UpdateAnswer{503, "{}"};
  });
  EXPECT_EQ(told(check(*bundles_, target_)),
            "error: the update service answered 503 Service Unavailable for " + target_.check_url);
}

TEST_F(BundleCheckTest, WhileADownloadedBundleIsServedAnOlderOfferGoesBackToTheBuiltInOne) {
  // Makes active differ from embedded, the state of a run that started from a downloaded bundle.
  bundles_->active = kOffered;
  fs::create_directories(bundles_->web_dir);
  // The contents of these two files don't matter, because going back removes current.json by name
  // without reading it.
  std::ofstream(bundles_->web_dir / "current.json") << "{}";
  std::ofstream(bundles_->web_dir / file_name(kOffered)) << "zip";
  for (const json& answer : {json{{"builtin", true}},
                             signer_.manifest("20250501-000000-000000000000", "x", url("a.zip"))}) {
    offer(answer);
    // In the second round current.json is already gone, and the outcome is still "built-in": it
    // depends on the active version, not on a file having been removed.
    EXPECT_EQ(told(check(*bundles_, target_)), "built-in") << answer.dump();
    EXPECT_FALSE(fs::exists(bundles_->web_dir / "current.json"));
    // Only the record is removed; the archive stays in the folder, where nothing refers to it any
    // more.
    EXPECT_TRUE(fs::exists(bundles_->web_dir / file_name(kOffered)));
    EXPECT_EQ(staged(), "built-in");
    EXPECT_EQ(downloads(), 0u);
  }
}

}  // namespace
}  // namespace noreth::shell::bundle
