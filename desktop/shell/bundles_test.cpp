// The web bundle store: version order, signatures, the staged bundle chosen at start (and every
// way it is refused), the archive reader and the provider that serves the page.
#include "desktop/shell/bundles.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "base/testing/stderr_capture.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/test_descriptor.hpp"
#include "desktop/shell/testing/bundle_maker.hpp"

namespace noreth::shell {
namespace {

namespace fs = std::filesystem;
using testing::BundleSigner;
using testing::make_zip;
using testing::web_app;

// Copies the characters as they are, without a terminating zero, so archives with zero bytes
// inside survive the trip.
std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}
std::string text(const std::optional<std::vector<std::uint8_t>>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

// A built-in asset set of two files.
class Builtin final : public frame::AssetProvider {
 public:
  explicit Builtin(std::string version) : version_(std::move(version)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    // The start tests expect this version back as `embedded`, and as `active` whenever the staged
    // bundle is refused.
    if (path == "/desktop-bundle.json") return bytes(R"({"version":")" + version_ + R"("})");
    if (path == "/index.html") return bytes("built-in page");
    // The downloaded archives hold no such path, so a provider that fell back to the built-in
    // files would give itself away by answering it.
    if (path == "/only-built-in.css") return bytes("css");
    return std::nullopt;
  }
  void iter(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  // Deliberately not empty: an empty answer from the provider under test then proves that these
  // hashes were not passed on.
  std::vector<std::string> csp_hashes(std::string_view) const override { return {"x"}; }

 private:
  std::string version_;
};

// The two versions differ in their date part, 20250601 against 20250701, so a bundle of kNewer
// passes the version check against assets of kBuiltin.
constexpr const char* kBuiltin = "20250601-000000-000000000000";
constexpr const char* kNewer = "20250701-120000-abcdefabcdef";

// Gives each test its own temporary folder and its own signing key. A test calls stage() to lay
// out the web folder and then start() to make the choice a program start would make; calling
// start() again over the same folder plays a second start.
class BundlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before every test, which is harmless because only the first descriptor installed in a
    // process counts. The environment variable is cleared as well, since a test that sets it would
    // otherwise switch off staged bundles for the tests after it.
    config::set(testing::kSpec);
    ::unsetenv("NORETH_BUILTIN_WEB");
  }
  fs::path web() const { return dir_.path() / "web"; }
  // Stages an archive with current.json as the check would.
  void stage(const std::string& version, const std::string& archive, std::string file = "",
             std::string current = "") {
    // Both defaults describe a bundle that passes: the archive goes under the name derived from
    // its version, and current.json is signed over this very archive with the fixture's key. A
    // caller that wants a refusal passes its own `current`, which is written unchanged.
    if (file.empty()) file = bundle::file_name(version);
    fs::create_directories(web());
    std::ofstream(web() / file, std::ios::binary) << archive;
    if (current.empty()) current = signer_.current(version, archive, file);
    std::ofstream(web() / "current.json", std::ios::binary) << current;
  }
  // Returns the provider that serves the page together with the shared state that records which
  // version was chosen. The public key is the fixture's, so only what signer_ signed can pass.
  std::pair<std::unique_ptr<WebAssets>, std::shared_ptr<Bundles>> start() {
    return bundle::assets(std::make_unique<Builtin>(kBuiltin), web(), signer_.public_key());
  }
  noreth::testing::TempDir dir_;
  BundleSigner signer_;
};

// Only the date and time count: with equal times the last part decides nothing, whichever way
// round it is. The comparison goes by bytes and not by number, so "9" is newer than "10". The row
// with \xc3 needs unsigned bytes: 0xc3 is above 'z' (0x7a), but would be negative as a signed
// char.
TEST(BundleOrder, NewerComparesTheDateAndTimeKeyAsBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"20250601-000001-aaaaaaaaaaaa", "20250601-000000-ffffffffffff", true},
      {"20250601-000000-aaaaaaaaaaaa", "20250601-000000-ffffffffffff", false},
      {"20250601-000000-ffffffffffff", "20250601-000000-aaaaaaaaaaaa", false},
      {"9", "10", true},
      {"10", "9", false},
      {"1", "0", true},
      {"0", "0", false},
      {"a-b", "a", true},
      {"\xc3\xa9", "z", true},
      {"", "0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle::newer(c.a, c.b), c.newer) << c.a << " / " << c.b;
}

// One good signature is made first, then each refused row changes a single input of it, so a row
// that passes by mistake points at the input that is not bound.
TEST(BundleSignature, BindsAppVersionAndDigestUnderTheSigningKey) {
  BundleSigner signer, other;
  const std::string sha = testing::sha256_hex("archive");
  const std::string sig = signer.signature("v1", sha);
  EXPECT_TRUE(bundle::verify(signer.public_key(), "drive", "v1", sha, sig));
  // Blanks, tabs and line ends around the key and the signature are ignored.
  EXPECT_TRUE(
      bundle::verify(" " + signer.public_key() + "\n", "drive", "v1", sha, "\t" + sig + " "));
  struct Case {
    const char* what;
    std::string key, app, version, sha, sig;
  };
  // The signature was made over the lower-case digest, so the same digest in capitals is a
  // different signed text.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The malformed rows differ in kind. Cutting the key to 43 characters drops only its "="
  // padding; cutting four characters from the front removes three whole bytes and leaves proper
  // base64 of the wrong length; putting "!" first keeps the length but brings in a character
  // outside the alphabet.
  const Case refused[] = {
      {"another key", other.public_key(), "drive", "v1", sha, sig},
      {"another app", signer.public_key(), "photos", "v1", sha, sig},
      {"another version", signer.public_key(), "drive", "v2", sha, sig},
      {"another digest", signer.public_key(), "drive", "v1", testing::sha256_hex("x"), sig},
      {"digest in capitals", signer.public_key(), "drive", "v1", upper, sig},
      {"key without padding", signer.public_key().substr(0, 43), "drive", "v1", sha, sig},
      {"short key", signer.public_key().substr(4), "drive", "v1", sha, sig},
      {"signature not base64", signer.public_key(), "drive", "v1", sha, "!" + sig.substr(1)},
      {"short signature", signer.public_key(), "drive", "v1", sha, sig.substr(4)},
      {"key off the curve", std::string(43, '/') + "=", "drive", "v1", sha, sig},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(bundle::verify(c.key, c.app, c.version, c.sha, c.sig)) << c.what;
  }
}

// Follows the good path from staging to serving, then starts again over the same folder with the
// override set, so that the variable alone makes the difference.
TEST_F(BundlesTest, AVerifiedStagedBundleIsServedWholeAndAlone) {
  const std::string archive = make_zip(web_app(kNewer, "downloaded"));
  stage(kNewer, archive);
  auto [provider, bundles] = start();
  EXPECT_EQ(bundles->embedded, kBuiltin);
  EXPECT_EQ(bundles->active, kNewer);
  // `staged` stays null here: it does not name the bundle that this start has already made active.
  EXPECT_EQ(bundle::bundle_info(*bundles),
            (nlohmann::json{{"embedded", kBuiltin}, {"active", kNewer}, {"staged", nullptr}}));
  EXPECT_NE(text(provider->get("/index.html")).find("downloaded"), std::string::npos);
  // A path means the same with no leading slash, one or several, because they are stripped before
  // the lookup.
  EXPECT_EQ(text(provider->get("index.html")), text(provider->get("/index.html")));
  EXPECT_EQ(text(provider->get("//index.html")), text(provider->get("/index.html")));
  // No fallback to the built-in files, and no content-security hashes.
  EXPECT_FALSE(provider->get("/only-built-in.css"));
  // The built-in set would answer {"x"} here.
  EXPECT_TRUE(provider->csp_hashes("/index.html").empty());
  std::vector<std::string> paths;
  provider->iter(
      [&](std::string_view path, std::span<const std::uint8_t>) { paths.emplace_back(path); });
  // The comparison covers order too: the paths come out sorted, each with one leading "/".
  EXPECT_EQ(paths, (std::vector<std::string>{"/app.js", "/desktop-bundle.json", "/index.html"}));

  // Switched off by the environment: the built-in assets, current.json not even read.
  ::setenv("NORETH_BUILTIN_WEB", "", 1);
  // The variable was set to an empty text, so its presence counts and not its value. The staged
  // bundle is still intact on disk.
  auto [builtin, info] = start();
  EXPECT_EQ(info->active, kBuiltin);
  EXPECT_EQ(text(builtin->get("/index.html")), "built-in page");
}

// Each row spoils one condition and leaves the others satisfied as far as possible, so the refusal
// can be put down to that condition. Bad digests and signatures must print the line below; every
// other refusal must be silent.
TEST_F(BundlesTest, EveryFailedCheckServesTheBuiltInAssetsAndOnlyDigestAndSignatureSpeak) {
  const std::string archive = make_zip(web_app(kNewer, "downloaded"));
  const std::string name = bundle::file_name(kNewer);
  const std::string sha = testing::sha256_hex(archive);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  BundleSigner other;
  const std::string line = std::string("Noreth Drive: the downloaded web bundle ") + kNewer +
                           " failed its check; using the built-in one\n";
  // Takes the digest and signature separately, so a row can pair values that signer_.current()
  // would not produce together.
  const auto current = [&](const std::string& version, const std::string& digest,
                           const std::string& sig, const std::string& file) {
    return nlohmann::json{
        {"version", version}, {"sha256", digest}, {"signature", sig}, {"file", file}}
        .dump();
  };
  struct Case {
    const char* what;
    std::string archive;  // written under `file`
    std::string file;
    std::string current;  // current.json's text
    std::string stderr_line;
  };
  // Replaces the last byte and keeps the size, so the digest in current.json no longer fits.
  const std::string tampered = archive.substr(0, archive.size() - 1) + "x";
  const std::string older = "20250501-000000-000000000000";
  const std::string older_zip = make_zip(web_app(older, "older"));
  // Signed as kNewer while its own version file says 20250801. Digest and signature are both
  // right, so only the comparison with the version inside the archive can refuse it.
  const std::string mismatched = make_zip(web_app("20250801-000000-000000000000", "other"));
  const std::string no_version = make_zip({{"index.html", "x"}});
  // In the row with the digest in capitals, the signature is made over the capitals too, which
  // leaves the digest's spelling as the reason for refusal. In the rows about file names, the
  // archive is written under its usual name and only the member in current.json points elsewhere.
  const std::vector<Case> cases = {
      {"tampered archive", tampered, name, signer_.current(kNewer, archive, name), line},
      {"digest in capitals", archive, name,
       current(kNewer, upper, signer_.signature(kNewer, upper), name), line},
      {"another key's signature", archive, name, other.current(kNewer, archive, name), line},
      {"signature of another version", archive, name,
       current(kNewer, sha, signer_.signature("20250701-120000-000000000000", sha), name), line},
      {"not newer than the built-in assets", older_zip, bundle::file_name(older),
       signer_.current(older, older_zip, bundle::file_name(older)), ""},
      {"file up the tree", archive, name, signer_.current(kNewer, archive, "../" + name), ""},
      {"file in a subfolder", archive, name, signer_.current(kNewer, archive, "a/" + name), ""},
      {"empty file name", archive, name, signer_.current(kNewer, archive, ""), ""},
      {"missing archive", archive, name, signer_.current(kNewer, archive, "gone.zip"), ""},
      {"archive names another version", mismatched, name, signer_.current(kNewer, mismatched, name),
       ""},
      {"archive without version file", no_version, name, signer_.current(kNewer, no_version, name),
       ""},
      {"not a zip", "plain bytes", name, signer_.current(kNewer, "plain bytes", name), ""},
      {"current.json not JSON", archive, name, "{", ""},
      {"current.json member missing", archive, name,
       nlohmann::json{{"version", kNewer}, {"sha256", sha}, {"file", name}}.dump(), ""},
      {"current.json member twice", archive, name,
       R"({"version":")" + std::string(kNewer) + R"(","version":"x","sha256":")" + sha +
           R"(","signature":")" + signer_.signature(kNewer, sha) + R"(","file":")" + name + "\"}",
       ""},
  };
  for (const Case& c : cases) {
    // Starts each row from an empty folder, so no archive of an earlier row can be picked up.
    fs::remove_all(web());
    // Each row gives both a file name and the text of current.json, so the version passed here
    // fills in nothing.
    stage(kNewer, c.archive, c.file, c.current);
    // Must exist before start(), because the message is written while the bundle is being chosen.
    noreth::testing::StderrCapture err;
    auto [provider, bundles] = start();
    EXPECT_EQ(err.text(), c.stderr_line) << c.what;
    EXPECT_EQ(bundles->active, kBuiltin) << c.what;
    EXPECT_EQ(text(provider->get("/index.html")), "built-in page") << c.what;
    // Nothing on disk changes.
    EXPECT_TRUE(fs::exists(web() / "current.json")) << c.what;
  }
}

// The first half reads entries directly from the archive, the second asks through the provider as
// a page would; the difference shows which names a page can reach.
TEST_F(BundlesTest, TheArchiveReaderServesExactNamesOfReadableEntriesOnly) {
  const std::string archive = make_zip({
      {"index.html", "stored page", "store"},
      {"deflated.txt", std::string(5000, 'd'), "deflate"},
      {"secret.txt", "encrypted", "aes"},
      {"../escape.html", "up the tree"},
      {"/rooted.html", "rooted"},
      {"Case.txt", "case"},
  });
  auto zip = ZipBundle::open(bytes(archive));
  // Stops the test here, since the reads below go through `zip`.
  ASSERT_TRUE(zip);
  EXPECT_EQ(text(zip->read("index.html")), "stored page");
  EXPECT_EQ(text(zip->read("deflated.txt")), std::string(5000, 'd'));
  // An encrypted entry does not keep the archive from opening; it just reads as nothing.
  EXPECT_FALSE(zip->read("secret.txt"));
  EXPECT_FALSE(zip->read("case.txt"));
  EXPECT_FALSE(zip->read("missing"));
  // Names that climb out or start at the root are only ever matched exactly; the provider
  // strips leading "/" from the page's path, so "/rooted.html" is out of the page's reach.
  EXPECT_EQ(text(zip->read("../escape.html")), "up the tree");
  // Takes over the archive, so direct reads through `zip` have to come before this line.
  WebAssets provider(std::make_unique<Builtin>(kBuiltin), std::move(zip));
  EXPECT_FALSE(provider.get("/escape.html"));
  // The lookup becomes "rooted.html", which is not the entry's name "/rooted.html".
  EXPECT_FALSE(provider.get("/rooted.html"));
  EXPECT_FALSE(provider.get("escape.html"));

  // A damaged entry (its stored bytes changed, so the CRC fails) reads as nothing.
  std::string damaged = make_zip({{"page.html", std::string(200, 'p'), "store"}});
  // Works because the entry is stored uncompressed, so its run of 200 letters appears literally in
  // the archive. The eleventh letter is changed; sizes and offsets stay valid.
  damaged[damaged.find(std::string(200, 'p')) + 10] = 'q';
  auto broken = ZipBundle::open(bytes(damaged));
  // Opening still succeeds: the damage only shows when the entry itself is read.
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->read("page.html"));
  EXPECT_FALSE(ZipBundle::open(bytes("not a zip")));
  EXPECT_FALSE(ZipBundle::open({}));
}

TEST_F(BundlesTest, AtomicWritesAndTheWayBackToTheBuiltInAssets) {
  const fs::path deep = dir_.path() / "a" / "b";
  // Neither "a" nor "b" exists yet, so the write has to create the folders.
  ASSERT_TRUE(bundle::write_atomic(deep, "current.json", bytes("{}")));
  EXPECT_EQ(noreth::testing::read_file(deep / "current.json"), "{}");
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(deep / ".current.json.part"));
  // A second write replaces the file that is already there.
  ASSERT_TRUE(bundle::write_atomic(deep, "current.json", bytes("{\"v\":2}")));
  EXPECT_EQ(noreth::testing::read_file(deep / "current.json"), "{\"v\":2}");
  // A folder in the way fails with the system's message.
  std::ofstream(dir_.path() / "file") << "x";
  // "file" is a regular file, so no folder "sub" can be made below it.
  const auto failed = bundle::write_atomic(dir_.path() / "file" / "sub", "x", bytes("x"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());

  // Dots and both kinds of slash become "_", so a version cannot lead the archive's name out of
  // the web folder.
  EXPECT_EQ(bundle::file_name("a.b/c\\d"), "a_b_c_d.zip");

  // While the built-in assets are served, going back changes nothing.
  const std::string archive = make_zip(web_app(kNewer, "downloaded"));
  stage(kNewer, archive);
  ::setenv("NORETH_BUILTIN_WEB", "1", 1);
  auto [builtin_provider, builtin] = start();
  {
    // `staged` is written under its mutex, and the inner block releases it before the calls below
    // use the same state.
    std::lock_guard lock(builtin->staged_mutex);
    builtin->staged = "v";
  }
  // An empty result means there was nothing to leave, and the `staged` value set above survives.
  EXPECT_EQ(bundle::back_to_builtin(*builtin), std::nullopt);
  EXPECT_TRUE(fs::exists(web() / "current.json"));
  EXPECT_EQ(bundle::bundle_info(*builtin)["staged"], "v");
  // While a downloaded bundle is served, current.json goes and the archives stay.
  ::unsetenv("NORETH_BUILTIN_WEB");
  // The same files as before, now accepted because the variable is gone.
  auto [provider, bundles] = start();
  ASSERT_EQ(bundles->active, kNewer);
  EXPECT_EQ(bundle::back_to_builtin(*bundles), "built-in");
  EXPECT_FALSE(fs::exists(web() / "current.json"));
  EXPECT_TRUE(fs::exists(web() / bundle::file_name(kNewer)));
  // The result is also recorded as `staged`, while `active` is a matter of the running page,
  // checked below.
  EXPECT_EQ(bundle::bundle_info(*bundles)["staged"], "built-in");
  // The running page is still the downloaded one.
  EXPECT_NE(text(provider->get("/index.html")).find("downloaded"), std::string::npos);
}

}  // namespace
}  // namespace noreth::shell
