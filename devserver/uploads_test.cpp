// Upload sessions and the transfer host of the local drive service, without HTTP.
#include "devserver/uploads.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"

namespace noreth::devserver {
namespace {

using nlohmann::json;

// Builds a body as the transfer host reads it: the header's length in 4 bytes, the JSON header,
// then the files' bytes end to end in the same order as their entries.
std::string bundle_body(const std::vector<std::pair<std::string, std::string>>& files) {
  json entries = json::array();
  std::string content;
  for (const auto& [token, bytes] : files) {
    entries.push_back({{"size", bytes.size()}, {"token", token}});
    content += bytes;
  }
  std::string header = json{{"files", entries}}.dump();
  std::string body(4, '\0');
  // Highest byte first, by shifts of 24, 16, 8 and 0: a header of 300 bytes gives 00 00 01 2c.
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(header.size() >> (24 - 8 * i));
  return body + header + content;
}

// The tiny limits let a few bytes reach each mode: up to 10 go as one body, more in parts of 4.
// Tests change settings midway, which affects only sessions opened afterwards.
struct UploadsTest : ::testing::Test {
  Uploads uploads;
  UploadSettings settings{.put_max = 10, .chunk_size = 4};

  // Sends a null parent, which must count as absent. The reference returned stays valid while more
  // sessions are opened, so tests can hold several and watch their state change.
  UploadSession& open(std::uint64_t size, std::optional<std::string> op_id = std::nullopt) {
    json request = {{"name", "f.txt"}, {"parent", nullptr}, {"size", size}};
    if (op_id) request["op_id"] = *op_id;
    return *uploads.open(request, settings).value();
  }
};

TEST_F(UploadsTest, ModeFollowsTheSize) {
  struct Case {
    std::uint64_t size;
    std::string mode;
    std::uint64_t chunk_size;
    std::uint32_t chunks;
  };
  // The sizes sit on the borders: 10 is the last single body and 11 the first in parts (4, 4, 3).
  // 12 divides evenly and must not gain a fourth part.
  for (const Case& c : {Case{0, "empty", 0, 0}, Case{10, "put", 10, 1}, Case{11, "chunked", 4, 3},
                        Case{12, "chunked", 4, 3}}) {
    const UploadSession& s = open(c.size);
    json t = Uploads::ticket(s, "http://h/transfer");
    EXPECT_EQ(t["upload"]["mode"], c.mode);
    EXPECT_EQ(t["upload"]["chunkSize"], c.chunk_size);
    EXPECT_EQ(t["upload"]["chunks"], c.chunks);
    EXPECT_EQ(t["upload"]["state"], "open");
    EXPECT_EQ(t["endpoint"], "http://h/transfer/u/" + s.id);
    EXPECT_EQ(t["token"], s.token);
  }
  // A request without a size is refused, as no mode could be chosen.
  EXPECT_EQ(uploads.open(json{{"name", "x"}}, settings).error(),
            Error::api("invalid_request", 400));
}

TEST_F(UploadsTest, RepeatedOpIdAnswersItsLiveSession) {
  std::string first = open(3, "op").id;
  EXPECT_EQ(open(3, "op").id, first);
  uploads.expire(first);
  // The op id now leads to an expired session, so the same request opens a fresh one.
  EXPECT_NE(open(3, "op").id, first);
}

TEST_F(UploadsTest, WholeBodyIsCheckedBeforeItIsKept) {
  UploadSession& s = open(5);
  EXPECT_EQ(uploads.put(s.id, "wrong", "hello").error(), Error::api("auth_needed", 401));
  EXPECT_EQ(uploads.put(s.id, s.token, "hell").error(), Error::api("size_mismatch", 400));
  EXPECT_EQ(s.state, "open");
  // Refused bodies are not counted, neither the one with the wrong token nor the short one.
  EXPECT_EQ(s.bytes_received, 0u);
  json r = uploads.put(s.id, s.token, "hello").value();
  EXPECT_EQ(r["size"], 5);
  EXPECT_EQ(r["sha256"], hash::sha256_hex("hello"));
  EXPECT_EQ(r["receipt"], s.receipt);
  EXPECT_EQ(s.state, "done");
  // The same bytes again: the same receipt; others are refused.
  EXPECT_EQ(uploads.put(s.id, s.token, "hello").value(), r);
  // Same length but other bytes, so it is the digest and not the size that refuses it.
  EXPECT_EQ(uploads.put(s.id, s.token, "HELLO").error(), Error::api("already_received", 409));
  EXPECT_EQ(s.content, "hello");
}

TEST_F(UploadsTest, PartsAndJoin) {
  UploadSession& s = open(10);  // put_max 10: a put
  EXPECT_EQ(uploads.put_part(s.id, s.token, 1, "abcd").error(), Error::api("wrong_mode", 409));
  // From here on 10 bytes are too many for one body, while the session opened above keeps its
  // mode.
  settings.put_max = 4;
  UploadSession& m = open(10);  // parts of 4, 4, 2
  ASSERT_EQ(m.mode, "chunked");
  EXPECT_EQ(uploads.put_part(m.id, m.token, 0, "abcd").error(), Error::api("invalid_part", 400));
  EXPECT_EQ(uploads.put_part(m.id, m.token, 4, "ab").error(), Error::api("invalid_part", 400));
  // Part 3 starts at byte 8 of 10, so it must have exactly 2 bytes.
  EXPECT_EQ(uploads.put_part(m.id, m.token, 3, "abc").error(), Error::api("size_mismatch", 400));
  json p1 = uploads.put_part(m.id, m.token, 1, "abcd").value();
  json p2 = uploads.put_part(m.id, m.token, 2, "efgh").value();
  json p3 = uploads.put_part(m.id, m.token, 3, "ij").value();
  EXPECT_EQ(p3["size"], 2);
  // The ticket lists the parts just as put_part answered them, so a client can go on from a new
  // ticket.
  EXPECT_EQ(Uploads::ticket(m, "h")["parts"], (json{p1, p2, p3}));
  // A join must list every part with its ETag.
  EXPECT_EQ(uploads.join(m.id, m.token, json{{"parts", {p1, p2}}}.dump()).error(),
            Error::api("parts_mismatch", 400));
  json wrong = p2;
  wrong["etag"] = "x";
  EXPECT_EQ(uploads.join(m.id, m.token, json{{"parts", {p1, wrong, p3}}}.dump()).error(),
            Error::api("parts_mismatch", 400));
  EXPECT_EQ(m.state, "open");
  // The list is out of order on purpose: the content must follow the part numbers, not the list.
  json r = uploads.join(m.id, m.token, json{{"parts", {p3, p1, p2}}}.dump()).value();
  EXPECT_EQ(r["sha256"], hash::sha256_hex("abcdefghij"));
  EXPECT_EQ(m.content, "abcdefghij");
  // The join adds nothing to the count, which would otherwise be 20.
  EXPECT_EQ(m.bytes_received, 10u);

  // A join that never arrived: the commit's parts join the session, when they are all there.
  UploadSession& lost = open(10);
  json q1 = uploads.put_part(lost.id, lost.token, 1, "abcd").value();
  json q2 = uploads.put_part(lost.id, lost.token, 2, "efgh").value();
  EXPECT_EQ(uploads.committable(lost.id, json{{"parts", {q1, q2}}}).error(),
            Error::api("parts_mismatch", 400));
  // An empty list is treated as no list at all, so the failure is a missing upload and not a
  // mismatch.
  EXPECT_EQ(uploads.committable(lost.id, json{{"parts", json::array()}}).error(),
            Error::api("upload_incomplete", 409));
  json q3 = uploads.put_part(lost.id, lost.token, 3, "ij").value();
  // With the third part in, the commit's list does the work of the join. The null receipt is
  // passed over.
  EXPECT_EQ(uploads.committable(lost.id, json{{"parts", {q1, q2, q3}}, {"receipt", nullptr}})
                .value()
                ->content,
            "abcdefghij");
}

TEST_F(UploadsTest, BundleSplitsByTheHeaderAndAuthorisesEachFile) {
  UploadSession& a = open(3);
  UploadSession& b = open(2);
  UploadSession& gone = open(1);
  uploads.expire(gone.id);
  // Four bytes now open a session in parts, whose bytes a bundle may not deliver.
  settings.put_max = 1;
  UploadSession& big = open(4);
  // One bundle mixes files that are taken with three kinds of refusal, to show that each is judged
  // alone and the order is kept.
  json r = uploads
               .bundle(bundle_body({{a.token, "abc"},
                                    {"nobody", "zz"},
                                    {b.token, "de"},
                                    {gone.token, "f"},
                                    {big.token, "wxyz"}}))
               .value();
  ASSERT_EQ(r["items"].size(), 5u);
  EXPECT_EQ(r["items"][0], (json{{"upload", a.id},
                                 {"ok", true},
                                 {"receipt", a.receipt},
                                 {"size", 3},
                                 {"sha256", hash::sha256_hex("abc")}}));
  EXPECT_EQ(r["items"][1], (json{{"ok", false}, {"code", "auth_needed"}, {"status", 401}}));
  EXPECT_EQ(r["items"][2]["receipt"], b.receipt);
  EXPECT_EQ(r["items"][3],
            (json{{"upload", gone.id}, {"ok", false}, {"code", "upload_gone"}, {"status", 410}}));
  EXPECT_EQ(r["items"][4]["code"], "wrong_mode");
  EXPECT_EQ(a.content, "abc");
  // The refused file "zz" lies before this one, so its bytes must be skipped for "de" to be found
  // at the right place.
  EXPECT_EQ(b.content, "de");

  // A file whose size differs from its session's is refused and nothing is kept.
  UploadSession& c = open(1);
  // One byte is still within the limit of 1, so this is a "put" session and only the size is
  // wrong.
  r = uploads.bundle(bundle_body({{c.token, "xy"}})).value();
  EXPECT_EQ(r["items"][0]["code"], "size_mismatch");
  EXPECT_EQ(c.state, "open");

  // Bodies that do not add up.
  std::string body = bundle_body({{a.token, "abc"}});
  // In turn: too short for the length, one content byte missing, one too many, and a 5-byte header
  // that is not JSON.
  for (std::string broken : {std::string("ab"), body.substr(0, body.size() - 1), body + "x",
                             std::string("\0\0\0\x05{}{}x", 9)}) {
    EXPECT_EQ(uploads.bundle(broken).error(), Error::api("bad_bundle", 400));
  }
}

// The digests worked out as a bundle body arrives, in pieces of any size, are those of its
// files; a body that does not add up gets none (its reading refuses it or hashes it whole).
TEST(BundleHasher, HashesEachFileAsTheBodyArrives) {
  struct Case {
    std::vector<std::string> files;
    std::string extra;  // appended to the body
    std::size_t cut;    // bytes left off the end
    bool digests;
  };
  const std::string big(300'000, 'q');
  // Covers empty files at the start and in the middle, a bundle of no files, and files longer than
  // the largest fixed piece. The last two bodies have one byte too many and one too few, so they
  // must give no digests.
  const Case cases[] = {
      {{"abc"}, "", 0, true},
      {{"", "abc", "", "", "de"}, "", 0, true},
      {{}, "", 0, true},
      {{big, "x", big}, "", 0, true},
      {{"abc", "de"}, "x", 0, false},
      {{"abc", "de"}, "", 1, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& f : c.files) named.emplace_back("t", f);
    std::string body = bundle_body(named) + c.extra;
    body.resize(body.size() - c.cut);
    // Pieces of 1 split even the 4-byte length, and the last size feeds the body in one go. The
    // digests must not depend on where the pieces break.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
      SCOPED_TRACE(std::to_string(c.files.size()) + " files in pieces of " + std::to_string(piece));
      BundleHasher hasher;
      for (std::size_t at = 0; at < body.size(); at += piece)
        hasher.feed(std::string_view(body).substr(at, piece));
      const auto* digests = hasher.digests();
      ASSERT_EQ(digests != nullptr, c.digests);
      if (!digests) continue;
      ASSERT_EQ(digests->size(), c.files.size());
      for (std::size_t i = 0; i < c.files.size(); ++i)
        EXPECT_EQ((*digests)[i], hash::sha256_hex(c.files[i])) << i;
      // The digests are handed on as the server would do, and the files read must carry them
      // beside the right bytes.
      auto files = Uploads::read_bundle(body, digests).value();
      ASSERT_EQ(files.size(), c.files.size());
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        EXPECT_EQ(files[i].bytes, c.files[i]);
        EXPECT_EQ(files[i].sha256, hash::sha256_hex(c.files[i]));
      }
    }
  }
  // A header that does not read, or one far too long, gives no digests.
  for (const std::string& body :
       {std::string("\0\0\0\x02{}abc", 9), std::string("\x7f\0\0\0{\"files\":[]}", 16)}) {
    // The first header is valid JSON without a list of files. The second claims 0x7f000000 bytes,
    // far over the 1 MiB that the hasher gathers.
    BundleHasher hasher;
    hasher.feed(body);
    EXPECT_EQ(hasher.digests(), nullptr);
  }
}

TEST_F(UploadsTest, BundlesOverTheHostsLimitsAreRefused) {
  const std::string token = open(1).token;
  // One file above the limit of 256, each a single byte, so only the count can be at fault.
  std::vector<std::pair<std::string, std::string>> many(257, {token, "x"});
  EXPECT_EQ(uploads.bundle(bundle_body(many)).error(), Error::api("bad_bundle", 400));
  std::string big((1u << 20) + 1, 'b');
  EXPECT_EQ(uploads.bundle(bundle_body({{token, big}})).error(), Error::api("bad_bundle", 400));
  // Each file is exactly at its own limit of 1 MiB, but nine of them exceed the 8 MiB allowed in
  // all.
  std::vector<std::pair<std::string, std::string>> nine(9, {token, std::string(1u << 20, 'n')});
  EXPECT_EQ(uploads.bundle(bundle_body(nine)).error(), Error::api("bad_bundle", 400));
}

TEST_F(UploadsTest, CommitChecksWhatItSaysAgainstTheBytesHeld) {
  UploadSession& s = open(5);
  EXPECT_EQ(uploads.committable(s.id, json::object()).error(),
            Error::api("upload_incomplete", 409));
  json r = uploads.put(s.id, s.token, "hello").value();
  const std::string sha = hash::sha256_hex("hello");
  // The digest in capitals must be accepted as the same one.
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(uploads.committable(s.id, json{{"receipt", "other"}}).error(),
            Error::api("receipt_mismatch", 400));
  // The text differs in the case of one letter, which gives another digest; only the digest's own
  // letters may vary in case.
  EXPECT_EQ(uploads.committable(s.id, json{{"sha256", hash::sha256_hex("hellO")}}).error(),
            Error::api("digest_mismatch", 400));
  EXPECT_TRUE(uploads.committable(s.id, json{{"receipt", r["receipt"]}, {"sha256", upper}}));
  EXPECT_TRUE(uploads.committable(s.id, json{{"receipt", nullptr}, {"sha256", nullptr}}));
  // An empty upload needs no bytes.
  EXPECT_EQ(uploads.committable(open(0).id, json::object()).value()->content, "");
  // Unknown and expired sessions.
  EXPECT_EQ(uploads.committable("u999", json::object()).error(), Error::api("not_found", 404));
  // The session holds its bytes but was not marked committed by the checks above, so it expires
  // with the rest.
  uploads.expire_all();
  EXPECT_EQ(uploads.committable(s.id, json::object()).error(), Error::api("upload_gone", 410));
  EXPECT_EQ(uploads.live(s.id).error(), Error::api("upload_gone", 410));
}

}  // namespace
}  // namespace noreth::devserver
