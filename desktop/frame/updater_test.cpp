// The updater add-on: how the running installation is told, the release check and its manifest,
// signatures, and replacing the AppImage (also out of a gzip'd tar archive).
#include "desktop/frame/updater.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "base/testing/files.hpp"
#include "desktop/frame/testing/signing.hpp"

namespace frame::updater {
namespace {

namespace fs = std::filesystem;
using testing::MinisignTestKey;

// The span only points into the string. A temporary passed to it lives to the end of the full
// expression, which is enough for the calls below.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// A tar archive written by hand (names the tar tool would not keep), gzip'd.
std::string tar_member(const std::string& name, const std::string& content, char type = '0') {
  std::string header(512, '\0');
  // The name field holds 100 bytes and a longer name is cut; nothing here writes the extra header
  // that would carry the rest.
  header.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  std::snprintf(header.data() + 100, 8, "%07o", 0644);
  std::snprintf(header.data() + 124, 12, "%011zo", content.size());
  header[156] = type;
  // The escape takes three zeros and leaves two, so the eight bytes are the magic `ustar`, a NUL
  // and the version `00`.
  std::memcpy(header.data() + 257, "ustar\00000", 8);
  // The sum is taken with its own field blank, as the reader does; the digits go in only
  // afterwards.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  // Six octal digits and a NUL fill seven of the eight bytes; the last keeps its blank.
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  std::string padded = content;
  padded.resize((content.size() + 511) / 512 * 512, '\0');
  return header + padded;
}
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflate is called once, so the buffer must hold the whole result. compressBound reckons with
  // the shorter zlib wrapper, and the 64 bytes leave room for the gzip one.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string tar_gz(const std::vector<std::string>& members) {
  std::string tar;
  for (const auto& m : members) tar += m;
  tar += std::string(1024, '\0');
  return gzip(tar);
}

TEST(UpdaterInstallation, AnAppImageOnlyWhenEveryPartAgrees) {
  noreth::testing::TempDir dir;
  // `mount2` begins with the text `mount`, so a plain prefix comparison would take a program in it
  // for one under APPDIR.
  const fs::path mount = dir.path() / "mount", elsewhere = dir.path() / "mount2";
  fs::create_directories(mount / "usr/bin");
  fs::create_directories(elsewhere);
  const fs::path appimage = dir.path() / "Noreth.AppImage";
  std::ofstream(appimage) << "elf";
  // This file is not created: detect accepts a program path whose last part does not exist.
  const fs::path program = mount / "usr/bin/noreth-drive";
  struct Case {
    const char* what;
    const char* appimage;
    const char* appdir;
    fs::path program;
    bool is_appimage;
  };
  // The cases hold bare pointers into these strings, so the strings have to outlive the array.
  const std::string a = appimage.string(), m = mount.string(), d = dir.path().string(),
                    missing = (dir.path() / "missing.AppImage").string();
  const Case cases[] = {
      {"all agree", a.c_str(), m.c_str(), program, true},
      {"APPIMAGE unset", nullptr, m.c_str(), program, false},
      {"APPDIR unset", a.c_str(), nullptr, program, false},
      {"program elsewhere", a.c_str(), m.c_str(), elsewhere / "noreth-drive", false},
      {"program in a sibling with the same prefix", a.c_str(), m.c_str(), elsewhere / "x", false},
      {"APPIMAGE is a folder", d.c_str(), m.c_str(), program, false},
      {"APPIMAGE missing", missing.c_str(), m.c_str(), program, false},
      {"empty values", "", "", program, false},
  };
  for (const Case& c : cases) {
    const Installation found = detect(c.appimage, c.appdir, c.program);
    EXPECT_EQ(found.kind == PackageKind::AppImage, c.is_appimage) << c.what;
    if (c.is_appimage) {
      // detect resolves links, and the temporary folder may itself be reached through one.
      EXPECT_EQ(found.appimage, fs::canonical(appimage)) << c.what;
    }
  }
  EXPECT_EQ(kind_name(PackageKind::AppImage), "appimage");
  EXPECT_EQ(kind_name(PackageKind::Unknown), "unknown");
}

TEST(UpdaterInstallation, TheAppImageIsReplacedWholeWithItsMode) {
  noreth::testing::TempDir dir;
  const fs::path target = dir.path() / "Noreth.AppImage";
  std::ofstream(target) << "old program";
  // Neither the 0600 that mkstemp gives nor the usual mode of a new file, so the check below shows
  // that the mode was carried over.
  fs::permissions(target, fs::perms(0750));
  ASSERT_TRUE(replace_file(target, bytes("new program")));
  EXPECT_EQ(noreth::testing::read_file(target), "new program");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
  // Nothing is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // One entry means that the temporary file went away with the rename.
  EXPECT_EQ(entries, 1u);
  // A target that is not there is not made.
  EXPECT_FALSE(replace_file(dir.path() / "absent.AppImage", bytes("x")));
  EXPECT_FALSE(fs::exists(dir.path() / "absent.AppImage"));
}

TEST(UpdaterInstallation, TheOneAppImageOfATarGzIsReadInMemoryByItsBaseName) {
  noreth::testing::TempDir dir;
  const std::string program = "AppImage bytes " + std::string(3000, 'p');
  // The tar tool's own archives, with a plain and a very long member name.
  fs::create_directories(dir.path() / "pkg");
  // 120 + 9 = 129 characters do not fit the 100-byte name field, so the gnu format puts the name
  // in an `L` header and the pax format in an `x` header; both ways of reading a long name are
  // run.
  const std::string long_name = std::string(120, 'n') + ".AppImage";
  for (const std::string& name : {std::string("Noreth Drive-0.3.0.AppImage"), long_name}) {
    // Otherwise the second round would pack the first round's AppImage too and be refused for
    // holding two.
    fs::remove_all(dir.path() / "pkg");
    fs::create_directories(dir.path() / "pkg/sub");
    std::ofstream(dir.path() / "pkg/sub" / name) << program;
    std::ofstream(dir.path() / "pkg/README") << "read me";
    for (const char* format : {"gnu", "pax"}) {
      const fs::path archive = dir.path() / "release.tar.gz";
      ASSERT_EQ(std::system(("tar --format=" + std::string(format) + " -czf " + archive.string() +
                             " -C " + dir.path().string() + " pkg")
                                .c_str()),
                0);
      auto found = appimage_from_tar_gz(bytes(noreth::testing::read_file(archive)));
      ASSERT_TRUE(found) << name << " " << format << ": " << found.error().message;
      EXPECT_EQ(text(*found), program) << name << " " << format;
    }
  }
  // Member names that climb out of any folder are only names: nothing is written anywhere.
  auto climbing = appimage_from_tar_gz(bytes(
      tar_gz({tar_member("../../outside.AppImage", program), tar_member("/abs/notes.txt", "x")})));
  ASSERT_TRUE(climbing) << climbing.error().message;
  EXPECT_EQ(text(*climbing), program);
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.AppImage"));
  // Links and folders named like an AppImage are not it.
  struct Refused {
    const char* what;
    std::string archive;
    std::string error;
  };
  // Cutting the gzip data to 20 bytes leaves its header whole and the compressed part unfinished,
  // so inflate uses up the input without an error and the early end is what gets reported.
  const Refused refused[] = {
      {"two AppImages", tar_gz({tar_member("a.AppImage", "1"), tar_member("b/c.AppImage", "2")}),
       "package: the archive holds more than one AppImage"},
      {"none",
       tar_gz({tar_member("a.txt", "1"), tar_member("link.AppImage", "", '2'),
               tar_member("dir.AppImage/", "", '5')}),
       "package: the archive holds no AppImage"},
      {"only the extension", tar_gz({tar_member(".AppImage", "1")}),
       "package: the archive holds no AppImage"},
      {"damaged gzip", gzip(tar_member("a.AppImage", "1")).substr(0, 20),
       "package: the gzip data ends early"},
  };
  for (const Refused& r : refused) {
    auto found = appimage_from_tar_gz(bytes(r.archive));
    ASSERT_FALSE(found) << r.what;
    EXPECT_EQ(found.error().message, r.error) << r.what;
  }
  std::string bad_sum = tar_member("a.AppImage", "1");
  // Changes a name byte after the checksum was written. The archive is compressed afterwards, so
  // gunzip succeeds and the tar check is what fails.
  bad_sum[0] = 'b';
  EXPECT_EQ(appimage_from_tar_gz(bytes(tar_gz({bad_sum}))).error().message,
            "package: a tar header is damaged");
}

// A release service on loopback.
class Releases {
 public:
  // The handlers run on the server's threads while the test sets answers and reads the request
  // log, so those fields are touched under mutex_.
  Releases() {
    server_.Get(R"(/check/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // The target is kept as sent, query and percent-encoding included, so a test can see what
      // fill produced.
      requests_.push_back(req.target);
      agents_.push_back(req.get_header_value("User-Agent"));
      res.status = status_;
      if (status_ != 204) res.set_content(manifest_, "application/json");
    });
    server_.Get("/files/package", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = package_status_;
      res.set_content(package_, "application/octet-stream");
    });
    // The system picks a free port, so url() gives the right address only after this.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen would leave its thread listening.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Releases() {
    // stop comes first: it makes listen_after_bind return, and join would wait for ever without
    // it.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void offer(int status, std::string manifest) {
    std::lock_guard lock(mutex_);
    status_ = status;
    manifest_ = std::move(manifest);
  }
  void package(int status, std::string bytes) {
    std::lock_guard lock(mutex_);
    package_status_ = status;
    package_ = std::move(bytes);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that requests(), which is const, can lock it.
  mutable std::mutex mutex_;
  int status_ = 204;
  std::string manifest_;
  int package_status_ = 200;
  std::string package_;
  std::vector<std::string> requests_;
  std::vector<std::string> agents_;
};

// gtest makes a new fixture for each test, so folder, server and keys are fresh and no test sees
// another's target file.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.path() / "Noreth.AppImage";
    std::ofstream(target_) << "old program";
    fs::permissions(target_, fs::perms(0755));
  }
  Config config() {
    Config c;
    // One placeholder is written percent-encoded, so that a single check covers both spellings
    // that fill replaces.
    c.endpoints = {releases_.url(
        "/check/{{target}}/%7B%7Barch%7D%7D/{{current_version}}?bundle={{bundle_type}}")};
    c.headers = {{"User-Agent", "Test/0.2.1"}};
    c.timeout = std::chrono::seconds(60);
    // Unlike the default, this takes any different version for an update, lower ones too, and the
    // manifest cases below rely on that.
    c.is_update = [](const SemVer& a, const SemVer& b) { return !(a == b); };
    c.pubkey = read_minisign_public_key(key_.public_file()).value();
    // The build part holds a `+`, which has to reach the server as `%2B`.
    c.running = SemVer::parse("0.2.4+build.1").value();
    c.installation = {PackageKind::AppImage, target_};
    // The loopback server speaks plain http, which build refuses without this.
    c.insecure_transport = true;
    return c;
  }
  // Signs exactly the package given, so the caller must serve the same bytes from /files/package
  // for an install to succeed. The leading v has to be dropped by the reader.
  nlohmann::json manifest(const std::string& version, const std::string& package,
                          const std::string& comment) {
    return {{"version", "v" + version},
            {"pub_date", "2025-07-01T12:00:00Z"},
            {"url", releases_.url("/files/package")},
            {"signature", noreth::base64::encode(key_.sign(package, comment))}};
  }
  noreth::testing::TempDir dir_;
  fs::path target_;
  Releases releases_;
  MinisignTestKey key_, other_key_;
};

TEST_F(UpdaterTest, ASignedReleaseIsFoundDownloadedVerifiedAndInstalled) {
  const std::string package = "the new program";
  releases_.offer(200, manifest("0.3.0", package, "timestamp:1\tversion:v0.3.0").dump());
  releases_.package(200, package);
  auto updater = Updater::build(config());
  ASSERT_TRUE(updater) << updater.error().message;
  auto release = updater->check();
  ASSERT_TRUE(release) << release.error().message;
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->version.text(), "0.3.0");
  // Just one request reached the check address, with all four placeholders filled: linux and
  // x86_64 from Config's defaults, the encoded version and the package kind.
  EXPECT_EQ(releases_.requests(),
            (std::vector<std::string>{"/check/linux/x86_64/0.2.4%2Bbuild.1?bundle=appimage"}));
  auto installed = updater->download_and_install(**release);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(noreth::testing::read_file(target_), package);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
}

TEST_F(UpdaterTest, ManifestsAndAnswersThatGiveNoRelease) {
  auto updater = Updater::build(config());
  ASSERT_TRUE(updater);
  // check does not look into the signature, so one over an unrelated text will do in these cases.
  const std::string sig = noreth::base64::encode(key_.sign("p", "version:0.3.0"));
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string outcome;  // "none", "0.3.0" (the release's version) or the error text
  };
  const std::string no_release = "Could not fetch a valid release JSON from the remote";
  const std::string file = releases_.url("/files/package");
  // The case with the running version has no url and still gives none, as is_update is asked
  // before the url is missed. The 0.2.4 case counts as a different version because of its build
  // data, through the comparison set in config().
  const std::vector<Case> cases = {
      {"204", 204, "", "none"},
      {"the running version", 200, nlohmann::json{{"version", "0.2.4+build.1"}}.dump(), "none"},
      {"same version with other build data", 200,
       nlohmann::json{{"version", "0.2.4"}, {"url", file}, {"signature", sig}}.dump(), "0.2.4"},
      {"a lower version", 200,
       nlohmann::json{{"version", "0.1.0"}, {"url", file}, {"signature", sig}}.dump(), "0.1.0"},
      {"name instead of version", 200,
       nlohmann::json{{"name", "vv0.3.0"}, {"url", file}, {"signature", sig}}.dump(), "0.3.0"},
      {"the platform of this package kind", 200,
       nlohmann::json{{"version", "0.3.0"},
                      {"platforms",
                       {{"linux-x86_64", {{"url", "https://x/other"}, {"signature", "s"}}},
                        {"linux-x86_64-appimage", {{"url", file}, {"signature", sig}}}}}}
           .dump(),
       "0.3.0"},
      {"no platform entry", 200,
       nlohmann::json{{"version", "0.3.0"},
                      {"platforms", {{"windows-x86_64", {{"url", file}, {"signature", sig}}}}}}
           .dump(),
       "the platform `linux-x86_64-appimage` was not found in the response `platforms` object"},
      {"no url", 200, nlohmann::json{{"version", "0.3.0"}, {"signature", sig}}.dump(),
       "the `url` field was not set on the updater response"},
      {"no signature", 200, nlohmann::json{{"version", "0.3.0"}, {"url", file}}.dump(),
       "the `signature` field was not set on the updater response"},
      {"bad pub_date", 200,
       nlohmann::json{
           {"version", "0.3.0"}, {"pub_date", "yesterday"}, {"url", file}, {"signature", sig}}
           .dump(),
       no_release},
      {"not a version", 200, nlohmann::json{{"version", "0.3"}}.dump(), no_release},
      {"not JSON", 200, "<html>", no_release},
      {"server error", 500, "{}", no_release},
  };
  // One Updater serves all cases; it keeps nothing from one check to the next, so only the offered
  // answer varies.
  for (const Case& c : cases) {
    releases_.offer(c.status, c.body);
    auto release = updater->check();
    std::string outcome;
    if (!release) {
      outcome = release.error().message;
    } else {
      outcome = *release ? (*release)->version.text() : "none";
    }
    EXPECT_EQ(outcome, c.outcome) << c.what;
  }
  // Nobody answers: the transfer's own message.
  Config gone = config();
  // Nothing is expected to listen on port 1, so the connection fails and the transfer's error must
  // win over the general text.
  gone.endpoints = {"http://127.0.0.1:1/check"};
  auto refused = Updater::build(gone)->check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message, no_release);
}

TEST_F(UpdaterTest, OnlyHttpsEndpointsAndSendableHeadersAreConfigured) {
  // The endpoint from config() is plain http, so turning the flag off is enough to have it
  // refused.
  Config plain = config();
  plain.insecure_transport = false;
  EXPECT_EQ(Updater::build(plain).error().message,
            "The configured updater endpoint must use a secure protocol like `https`.");
  // Schemes compare without regard to case, and the placeholder may stay, as build looks only at
  // the scheme.
  plain.endpoints = {"HTTPS://updates.example/{{target}}"};
  EXPECT_TRUE(Updater::build(plain));
  // The endpoint is valid by now, so the refusal comes from the line break in the header value.
  plain.headers = {{"User-Agent", "bad\r\nvalue"}};
  EXPECT_FALSE(Updater::build(plain));
}

TEST_F(UpdaterTest, EverySignatureThatDoesNotVouchForThisPackageAndVersionIsRefused) {
  const std::string package = "the new program";
  releases_.package(200, package);
  auto updater = Updater::build(config());
  ASSERT_TRUE(updater);
  // Builds the Release by hand, so no check is involved and only the signature differs between the
  // cases.
  const auto release = [&](const std::string& signature_file) {
    Release r;
    r.version = SemVer::parse("0.3.0").value();
    r.url = releases_.url("/files/package");
    r.signature = noreth::base64::encode(signature_file);
    return r;
  };
  // Both texts are 13 characters long. The package signature still fits after the swap, and only
  // the signature over the trusted comment gives it away.
  std::string forged = key_.sign(package, "timestamp:1\tversion:0.2.0");
  forged.replace(forged.find("version:0.2.0"), 13, "version:0.3.0");
  struct Case {
    const char* what;
    std::string signature_file;
    std::string error;
  };
  // An empty error text means that just the refusal is tested, not its wording.
  const Case cases[] = {
      {"forged trusted comment", forged,
       "signature: the trusted comment does not match its signature"},
      {"signed for another version", key_.sign(package, "timestamp:1\tversion:0.2.9"),
       "signature: the signed version 0.2.9 is not the release's 0.3.0"},
      {"another key", other_key_.sign(package, "version:0.3.0"), ""},
      {"another key claiming ours", other_key_.sign_claiming(key_, package, "version:0.3.0"),
       "signature: the signature does not match the file"},
      {"another package", key_.sign("other bytes", "version:0.3.0"),
       "signature: the signature does not match the file"},
  };
  for (const Case& c : cases) {
    auto installed = updater->download_and_install(release(c.signature_file));
    ASSERT_FALSE(installed) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error().message, c.error) << c.what;
    }
    // Each refusal has to come before replace_file, so the old program must still be there.
    EXPECT_EQ(noreth::testing::read_file(target_), "old program") << c.what;
  }
  EXPECT_FALSE(updater->download_and_install(
      Release{SemVer::parse("0.3.0").value(), releases_.url("/files/package"), "not base64!", {}}));
  // A comment without a version field binds nothing further.
  EXPECT_TRUE(updater->download_and_install(release(key_.sign(package, "file:x.AppImage"))));
  EXPECT_EQ(noreth::testing::read_file(target_), package);

  // A download that fails, and a copy that cannot replace itself.
  releases_.package(404, "gone");
  EXPECT_EQ(
      updater->download_and_install(release(key_.sign(package, "version:0.3.0"))).error().message,
      "Download request failed with status: 404 Not Found");
  Config unknown = config();
  unknown.installation = {};
  // Served correctly again, so that download and verify pass and install's own refusal is what is
  // seen.
  releases_.package(200, package);
  auto not_appimage =
      Updater::build(unknown)->download_and_install(release(key_.sign(package, "version:0.3.0")));
  ASSERT_FALSE(not_appimage);
  EXPECT_EQ(not_appimage.error().message,
            "this copy of the program does not run from an AppImage, so it cannot replace itself");
}

}  // namespace
}  // namespace frame::updater
