// Byte transfers of the service client against the local drive service.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>

#include "tests/drive_fixture.hpp"

namespace noreth::testing {
namespace {

using devserver::Fault;
using nlohmann::json;

// SHA-256 of "hello world".
constexpr const char* kHelloSha =
    "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

// The type says bytes, but the client still reads an error code out of a failure's JSON body, as
// the link_expired and ticket_expired cases below show.
Fault bytes_answer(int status, std::string body = {}) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = "application/octet-stream";
  return f;
}

// A body source over a text: at most `piece` bytes per read; with `fail_at`, reads fail with
// Io EIO once that many bytes were given; `declared` claims another length than the text's.
class TextSource final : public BodySource {
 public:
  TextSource(std::string text, std::size_t piece, std::optional<std::size_t> fail_at = {},
             std::optional<std::uint64_t> declared = {})
      : text_(std::move(text)), piece_(piece), fail_at_(fail_at), declared_(declared) {}

  // A declared length wins over the real one, so a source can promise 200,000 bytes and hold
  // 150,000.
  std::uint64_t size() const override { return declared_.value_or(text_.size()); }
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // Tested before anything is copied, so a fail_at of 0 fails the very first read. The second
    // min below stops a read exactly at fail_at, so the bytes before that point are still given
    // and the error comes with the next call.
    if (fail_at_ && at_ >= *fail_at_) return fail(Error::io(EIO));
    // Once the text is used up this is 0, which is how the source reports its end.
    std::size_t n = std::min({into.size(), piece_, text_.size() - at_});
    if (fail_at_) n = std::min(n, *fail_at_ - at_);
    std::memcpy(into.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  // The position is the only state that moves, so going back to 0 also restores the point at which
  // a failing source fails.
  Result<void> rewind() override {
    at_ = 0;
    return {};
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::optional<std::size_t> fail_at_;
  std::optional<std::uint64_t> declared_;
  std::size_t at_ = 0;
};

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class DownloadTest : public DriveTest {
 protected:
  Result<void> download(const ContentLink& link, const std::filesystem::path& target) {
    return run(api->download(link, target));
  }
};

TEST_F(DownloadTest, WritesAndChecksTheFile) {
  auto link = put_blob("b1", "hello world", upper(kHelloSha));  // case is ignored
  const auto target = dir / "out";
  ASSERT_EQ(download(link, target), Result<void>());
  EXPECT_EQ(read_file(target), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file gets the rights of any newly created file, for example 0644 under a mask of 022, and
  // not the narrower ones of a private temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  // The token of the drive service is not sent along to a content address.
  EXPECT_FALSE(log[0].header("authorization").has_value());
}

TEST_F(DownloadTest, CountedCreditsEveryWrittenByte) {
  // Pieces hold at most 64 KiB, so 300,000 bytes take at least five of them and the total is a sum
  // of several credits.
  const std::string content = devserver::Server::filler(300'000);
  auto link = put_blob("b1", content);
  auto recorder = std::make_shared<Recorder>();
  ASSERT_EQ(run(api->download_counted(link, dir / "out", Tap(recorder))), Result<void>());
  EXPECT_EQ(recorder->total(), content.size());
  EXPECT_EQ(read_file(dir / "out"), content);
}

// The file has to be created even though no piece ever arrives to be written, and the digest check
// then runs over no input at all.
TEST_F(DownloadTest, EmptyContent) {
  auto link =
      put_blob("b0", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_EQ(download(link, dir / "out"), Result<void>());
  EXPECT_TRUE(std::filesystem::exists(dir / "out"));
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), 0u);
}

// Whatever the status and the headers can tell is judged before the target is created, so these
// failures leave nothing to clean up. A 2xx status other than 200 is refused too: 206 would be a
// part of the content and 204 none.
TEST_F(DownloadTest, RefusedBeforeTheFileIsCreated) {
  struct Case {
    const char* name;
    Fault fault;
    Error error;
  };
  Fault longer = bytes_answer(200, "hello world");
  // The link says 11 bytes; declared lengths of 12 and 10 miss that by one in either direction.
  longer.content_length = 12;
  Fault shorter = bytes_answer(200, "hello world");
  shorter.content_length = 10;
  const Case cases[] = {
      {"206", bytes_answer(206, "hello world"), Error::verification("Size or status")},
      {"204", bytes_answer(204), Error::verification("Size or status")},
      {"declared one more", longer, Error::verification("Size or status")},
      {"declared one less", shorter, Error::verification("Size or status")},
      {"404", bytes_answer(404, R"({"code":"not_found"})"), Error::api("not_found", 404)},
      {"403", bytes_answer(403, "{}"), Error::api("forbidden", 403)},
      {"401", bytes_answer(401, "{}"), Error::api("auth_needed", 401)},
  };
  ContentLink link{"n1", "r1", blob_url("x"), 11, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script("GET", "/transfer/blobs/x", c.fault);
    EXPECT_EQ(download(link, dir / "out"), fail(c.error));
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  // A 401 from a content address says nothing about the service's token, so the token source is
  // not told, unlike after a 401 to json().
  EXPECT_EQ(tokens->invalidated(), 0);
}

TEST_F(DownloadTest, ChecksSizeAndDigest) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> sha;
    Result<void> expected;
    std::string left_in_file;
  };
  const std::string content = "hello world";
  // Too many bytes are noticed as soon as a piece passes the size, and that piece is not written:
  // the 12-byte body leaves an empty file and the error "Size". Too few bytes show only at the
  // end, where size and digest share one message. A digest with two extra digits is a mismatch and
  // is not cut to fit.
  const Case cases[] = {
      {"no digest: size alone", content, std::nullopt, {}, content},
      {"one byte more", content + "!", kHelloSha, fail(Error::verification("Size")), ""},
      {"one byte short", content.substr(0, 10), kHelloSha,
       fail(Error::verification("Size or SHA-256")), content.substr(0, 10)},
      {"other digest", "hello_world", kHelloSha, fail(Error::verification("Size or SHA-256")),
       "hello_world"},
      {"digest of another length", content, std::string(kHelloSha) + "00",
       fail(Error::verification("Size or SHA-256")), content},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent without a declared length, so that only the counting can tell.
    Fault f = bytes_answer(200, c.body);
    f.chunked = true;
    server->script("GET", "/transfer/blobs/x", f);
    // Each case needs a fresh path, because a download refuses a target that already exists.
    const auto target = dir / ("out" + std::to_string(i++));
    ContentLink link{"n1", "r1", blob_url("x"), content.size(), c.sha};
    EXPECT_EQ(download(link, target), c.expected);
    // What was written stays; the callers remove it.
    EXPECT_EQ(read_file(target), c.left_in_file);
  }
}

TEST_F(DownloadTest, RunningPastTheSizeKeepsEarlierPieces) {
  // Pieces are at most 64 KiB, so the byte past the size comes in a later piece.
  Fault f = bytes_answer(200);
  f.body_size = 65'537;
  f.chunked = true;
  server->script("GET", "/transfer/blobs/x", f);
  ContentLink link{"n1", "r1", blob_url("x"), 65'536, std::nullopt};
  EXPECT_EQ(download(link, dir / "out"), fail(Error::verification("Size")));
  const auto kept = read_file(dir / "out");
  // How the bytes are split into pieces depends on the transport, so the test does not fix the
  // length that is kept. It asks for a file that is not empty and holds the true beginning of the
  // content.
  EXPECT_GT(kept.size(), 0u);
  EXPECT_EQ(kept, devserver::Server::filler(65'537).substr(0, kept.size()));
}

TEST_F(DownloadTest, TargetMustBeNew) {
  auto link = put_blob("b1", "hello world");
  const auto existing = dir / "existing";
  { std::ofstream(existing) << "keep me"; }
  auto r = download(link, existing);
  ASSERT_FALSE(r.has_value());
  // An existing file must be neither overwritten nor cut short, so the system's own EEXIST comes
  // out.
  EXPECT_EQ(r.error(), Error::io(EEXIST));
  EXPECT_EQ(read_file(existing), "keep me");
  EXPECT_EQ(server->request_count(), 1u);  // refused after the answer's headers

  // A link at the path is not followed, even when it dangles.
  const auto link_path = dir / "link";
  std::filesystem::create_symlink(dir / "elsewhere", link_path);
  EXPECT_EQ(download(link, link_path), fail(Error::io(EEXIST)));
  // Following the dangling link would have created this file, so its absence shows that nothing
  // was written through the link.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// Plain http is refused for a remote host, while the local server's own addresses are accepted
// throughout these tests. A text that is no address at all gets a message of its own, and neither
// one leads to a request.
TEST_F(DownloadTest, AddressMustBeSecureOrLoopback) {
  ContentLink link{"n1", "r1", "http://files.example/b1", 1, std::nullopt};
  EXPECT_EQ(download(link, dir / "out"), fail(Error::invalid("Data URL requires HTTPS")));
  link.url = "no address";
  EXPECT_EQ(download(link, dir / "out"), fail(Error::invalid("Data URL")));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(DownloadTest, StalledPieceTimesOut) {
  HttpLimits limits;
  limits.piece = 500ms;   // long enough for the first 1000 bytes on a busy machine
  limits.exchange = 1ms;  // not applied to downloads
  api = make_api(limits);
  Fault stall = bytes_answer(200);
  stall.body_size = 100'000;
  stall.stall_at = 1000;
  server->script("GET", "/transfer/blobs/x", stall);
  ContentLink link{"n1", "r1", blob_url("x"), 100'000, std::nullopt};
  EXPECT_EQ(download(link, dir / "out"), fail(Error::api("timeout", 0)));
  // Pieces are written as they come, so the 1,000 bytes before the stall are on disk although the
  // call failed.
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), 1000u);
}

TEST_F(DownloadTest, ServerThatNeverAnswersTimesOut) {
  HttpLimits limits;
  // Limits the wait for the answer to begin. Because the target is created only after the status
  // has been checked, this timeout leaves no file, unlike a stall in the middle of the body.
  limits.download_answer = 300ms;
  api = make_api(limits);
  Fault silent = bytes_answer(200);
  silent.stall_before = 5s;
  server->script("GET", "/transfer/blobs/x", silent);
  ContentLink link{"n1", "r1", blob_url("x"), 10, std::nullopt};
  EXPECT_EQ(download(link, dir / "out"), fail(Error::api("timeout", 0)));
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST_F(DownloadTest, AbandonedDownloadReleasesItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  Fault stall = bytes_answer(200);
  stall.body_size = 1'000'000;
  stall.stall_at = 1000;  // then waits for as long as the client stays
  server->script("GET", "/transfer/blobs/x", stall);
  ContentLink link{"n1", "r1", blob_url("x"), 1'000'000, std::nullopt};
  auto recorder = std::make_shared<Recorder>();
  const auto target = dir / "out";

  // The download runs until its first bytes are written, then the caller gives up on it.
  auto op = [&]() -> asio::awaitable<int> {
    auto transfer = api->download_counted(link, target, Tap(recorder));
    // wait_for_any blocks its thread, so it runs on the pool. It ends with the first credit, which
    // means that the transfer is cancelled in the middle of the body and not before it began.
    auto give_up = pool.run([&](std::stop_token) { recorder->wait_for_any(); });
    auto r = co_await (std::move(transfer) || std::move(give_up));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(run(op()), 1);
  // The connection has to be closed and not kept for reuse: with most of the answer still to come,
  // its remaining bytes would be taken for the answer to the next request.
  EXPECT_TRUE(server->wait_for_disconnects(1));
  // Nothing is undone: what was written stays.
  EXPECT_EQ(read_file(target), devserver::Server::filler(1000));

  // The client carries on.
  auto fresh = put_blob("b2", "hello world", kHelloSha);
  EXPECT_EQ(download(fresh, dir / "second"), Result<void>());
}

class RangeTest : public DriveTest {};

TEST_F(RangeTest, ReadsRanges) {
  const std::string content = devserver::Server::filler(1000);
  auto link = put_blob("b1", content);
  struct Case {
    std::uint64_t offset, length;
    std::string expected;
  };
  const Case cases[] = {
      {0, 10, content.substr(0, 10)},
      {990, 10, content.substr(990)},
      {999, 10, content.substr(999)},  // cut at the end: one byte
      {0, 1000, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto r = run(api->range(link, c.offset, c.length));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(text(*r), c.expected);
  }
  auto log = server->requests();
  ASSERT_EQ(log.size(), 4u);
  // Both ends of an HTTP range are included, so a request for n bytes ends at offset + n - 1. The
  // client cuts the range to the file's size itself: 10 bytes at 999 of a 1,000-byte file become
  // 999-999.
  EXPECT_EQ(log[2].header("range"), "bytes=999-999");
  EXPECT_FALSE(log[2].header("authorization").has_value());
}

TEST_F(RangeTest, RefusedWithoutARequest) {
  ContentLink link{"n1", "r1", blob_url("x"), 100, std::nullopt};
  // A length of zero is settled before the bounds are looked at: offset 500 of a 100-byte file
  // gives empty bytes and no error. A range with both ends included could not ask for nothing
  // anyway.
  EXPECT_EQ(run(api->range(link, 500, 0)), Bytes{});  // even past the end
  const auto outside = fail(Error::invalid("Range outside file or above 8 MiB"));
  // The last byte of this file is at 99, so an offset equal to the size is already outside.
  EXPECT_EQ(run(api->range(link, 100, 1)), outside);
  link.size = 100'000'000;
  // One byte above 8 MiB (8,388,608). The file is made large enough that the limit on the length
  // can be the only reason for the refusal.
  EXPECT_EQ(run(api->range(link, 0, 8'388'609)), outside);
  link.size = std::numeric_limits<std::uint64_t>::max();
  // The offset is 2^64 - 2, and adding 3 wraps round to 1, which would look like an end well
  // inside the file. The sum therefore has to be checked for overflow before it is compared with
  // the size.
  EXPECT_EQ(run(api->range(link, link.size - 1, 3)), fail(Error::invalid("Range overflow")));
  EXPECT_EQ(server->request_count(), 0u);
  link.url = "http://files.example/x";
  EXPECT_EQ(run(api->range(link, 0, 1)), fail(Error::invalid("Data URL requires HTTPS")));
  EXPECT_EQ(server->request_count(), 0u);

  // The largest range is asked for.
  link = ContentLink{"n1", "r1", blob_url("x"), 100'000'000, std::nullopt};
  // A 404 spares the test 8 MiB of content, since what matters here is the header of the request.
  server->script("GET", "/transfer/blobs/x", bytes_answer(404, "{}"));
  EXPECT_EQ(run(api->range(link, 0, 8'388'608)), fail(Error::api("not_found", 404)));
  ASSERT_EQ(server->request_count(), 1u);
  EXPECT_EQ(server->requests()[0].header("range"), "bytes=0-8388607");
}

TEST_F(RangeTest, ChecksTheAnswer) {
  ContentLink link{"n1", "r1", blob_url("x"), 100, std::nullopt};
  struct Case {
    const char* name;
    Fault fault;
    Error error;
  };
  // Builds a 206 whose range header and body are chosen separately, so that a case can spoil one
  // and keep the other right.
  auto partial = [](std::string content_range, std::string body) {
    Fault f = bytes_answer(206, std::move(body));
    f.headers = {{"content-range", std::move(content_range)}};
    return f;
  };
  // The range header is right, but 11 bytes are declared where 10 were asked for, so the length
  // alone gives the refusal.
  Fault too_long = partial("bytes 10-19/100", "0123456789");
  too_long.content_length = 11;
  Fault short_body = partial("bytes 10-19/100", "012345678");
  // Without a declared length, the missing tenth byte is noticed only when the body has ended.
  short_body.chunked = true;
  // A 200 is refused because a server that ignores the range sends the file from its start, so the
  // bytes would belong to another offset. In Content-Range the total has to match as well as both
  // ends: 101 where the link says 100 points to different content.
  const Case cases[] = {
      {"whole file", bytes_answer(200, std::string(100, 'a')),
       Error::verification("Expected 206 for range")},
      {"other total", partial("bytes 10-19/101", "0123456789"),
       Error::verification("Content-Range")},
      {"other range", partial("bytes 10-18/100", "0123456789"),
       Error::verification("Content-Range")},
      {"no header", bytes_answer(206, "0123456789"), Error::verification("Content-Range")},
      {"declared too long", too_long, Error::verification("Response too large")},
      {"short body", short_body, Error::verification("Range length")},
      {"service error", bytes_answer(403, R"({"code":"link_expired"})"),
       Error::api("link_expired", 403)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script("GET", "/transfer/blobs/x", c.fault);
    EXPECT_EQ(run(api->range(link, 10, 10)), fail(c.error));
  }
}

class FetchSmallTest : public DriveTest {};

TEST_F(FetchSmallTest, BoundedBody) {
  put_blob("t", std::string(100, 'x'));
  auto r = run(api->fetch_small(blob_url("t"), 100));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 100u);
  // The limit itself is allowed, as the call above shows, and one byte more is not. The chunked
  // answer below repeats this with no declared length, where counting while reading has to find
  // it.
  EXPECT_EQ(run(api->fetch_small(blob_url("t"), 99)),
            fail(Error::verification("Response too large")));

  Fault chunked = bytes_answer(200, std::string(100, 'x'));
  chunked.chunked = true;
  server->script("GET", "/transfer/blobs/t", chunked);
  EXPECT_EQ(run(api->fetch_small(blob_url("t"), 99)),
            fail(Error::verification("Response too large")));

  // The service's errors and the rule for addresses are the same as for a download.
  EXPECT_EQ(run(api->fetch_small(blob_url("missing"), 10)), fail(Error::api("not_found", 404)));
  EXPECT_EQ(run(api->fetch_small("ftp://files.example/t", 10)),
            fail(Error::invalid("Data URL requires HTTPS")));
}

class UploadTest : public DriveTest {};

TEST_F(UploadTest, SendsBytesAndDecodesTheAnswer) {
  auto r = run(api->send_bytes(Method::Put, blob_url("u1"), std::nullopt, bytes("hello world")));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ((*r)["sha256"], kHelloSha);
  EXPECT_EQ((*r)["size"], 11);
  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].body, "hello world");
  EXPECT_EQ(log[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(log[0].header("content-length"), "11");
  EXPECT_FALSE(log[0].header("authorization").has_value());
  EXPECT_EQ(tokens->asked(), 0);  // the token source is never asked

  // A token handed to the call is sent as it is; the one above went out without any, since none
  // was given.
  ASSERT_TRUE(run(api->send_bytes(Method::Post, blob_url("u2"), "ticket-token", bytes("x"))));
  // The log is a copy, so it has to be taken again to show the second upload.
  log = server->requests();
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].header("authorization"), "Bearer ticket-token");
}

TEST_F(UploadTest, CountedPieces) {
  auto recorder = std::make_shared<Recorder>();
  const std::string content = devserver::Server::filler(65'537);
  auto r = run(api->send_bytes_counted(Method::Put, blob_url("u1"), std::nullopt, bytes(content),
                                       Tap(recorder)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Uploads are credited in pieces of 64 KiB: 65,537 bytes give 65,536 and then 1.
  EXPECT_EQ(recorder->credits(), (std::vector<std::uint64_t>{65'536, 1}));
  EXPECT_EQ(server->requests()[0].body, content);

  // An empty body: Content-Length 0, nothing credited, the answer decoded.
  auto empty = std::make_shared<Recorder>();
  // A 204 has no body and decodes to null, as it does for json().
  server->script("PUT", "/transfer/blobs/u2", bytes_answer(204));
  EXPECT_EQ(
      run(api->send_bytes_counted(Method::Put, blob_url("u2"), std::nullopt, Bytes{}, Tap(empty))),
      json(nullptr));
  EXPECT_TRUE(empty->credits().empty());
  EXPECT_EQ(server->requests()[1].header("content-length"), "0");

  // An empty tap counts nothing and sends all the same.
  EXPECT_TRUE(run(
      api->send_bytes_counted(Method::Put, blob_url("u3"), std::nullopt, bytes(content), Tap())));
}

// A body read from a source goes out exactly as the same bytes sent from memory would,
// whatever pieces the source gives, and is credited in the same pieces.
TEST_F(UploadTest, SourceBodyGoesOutAsItsBytes) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  // The reads are smaller than, equal to or larger than the 64 KiB piece of the upload. Short
  // reads have to be gathered until a piece is full: 65,537 bytes read 1,000 at a time are still
  // credited as 65,536 and 1, just as from memory.
  const Case cases[] = {{0, 1},           {1, 1},           {65'537, 1'000},
                        {100'000, 4'096}, {65'537, 65'536}, {300'000, std::size_t{1} << 20}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " piece " << c.piece);
    const std::string content = devserver::Server::filler(c.size);
    const std::string id = "s" + std::to_string(n++);
    auto from_source = std::make_shared<Recorder>();
    auto r = run(api->send_source_counted(Method::Put, blob_url(id), "tk",
                                          std::make_shared<TextSource>(content, c.piece),
                                          Tap(from_source)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)["size"], c.size);
    auto from_memory = std::make_shared<Recorder>();
    ASSERT_TRUE(run(api->send_bytes_counted(Method::Put, blob_url(id + "m"), "tk", bytes(content),
                                            Tap(from_memory))));
    EXPECT_EQ(from_source->credits(), from_memory->credits());

    auto log = server->requests();
    ASSERT_GE(log.size(), 2u);
    // The log grows over the cases, so this case is found at its end: the upload from the source
    // is next to last and the one from memory last.
    const auto& sent = log[log.size() - 2];
    const auto& reference = log.back();
    EXPECT_EQ(sent.body, content);
    EXPECT_EQ(sent.header("content-length"), std::to_string(c.size));
    // The same request headers (the server's notes of the connection's addresses aside).
    auto request_headers = [](const devserver::LoggedRequest& entry) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& h : entry.headers)
        if (!h.first.starts_with("remote_") && !h.first.starts_with("local_")) out.push_back(h);
      return out;
    };
    EXPECT_EQ(request_headers(sent), request_headers(reference));
  }
}

// A source that fails or ends early ends the request with its error; the server takes
// nothing of the body, and the client goes on with the next request.
TEST_F(UploadTest, FailedSourceEndsTheRequest) {
  const std::string content = devserver::Server::filler(200'000);
  struct Case {
    const char* name;
    std::shared_ptr<BodySource> source;
    Error error;
  };
  // The failures lie at different depths: before any byte, inside the first 64 KiB piece, in the
  // second one (70,000 is 4,464 past 65,536) and one byte before the end. The last source simply
  // ends: it promises 200,000 bytes and reports its end after 150,000, which has an error of its
  // own.
  const Case cases[] = {
      {"at once", std::make_shared<TextSource>(content, 65'536, 0), Error::io(EIO)},
      {"in the first piece", std::make_shared<TextSource>(content, 65'536, 1'000), Error::io(EIO)},
      {"later", std::make_shared<TextSource>(content, 4'096, 70'000), Error::io(EIO)},
      {"before the last byte", std::make_shared<TextSource>(content, 65'536, 199'999),
       Error::io(EIO)},
      {"shorter than its length",
       std::make_shared<TextSource>(content.substr(0, 150'000), 65'536, std::nullopt, 200'000),
       Error::invalid("Body shorter than its length")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    EXPECT_EQ(run(api->send_source_counted(Method::Put, blob_url("f"), std::nullopt, c.source,
                                           Tap(recorder))),
              fail(c.error));
    // Looks into the server's own state: a body that stops before its declared length must not be
    // stored, not even in part.
    EXPECT_FALSE(server->with_state([](devserver::State& s) { return s.blobs.contains("f"); }));
    // The broken-off connection must not serve this request, because the server would take its
    // first bytes for the rest of the earlier body.
    auto next = run(api->send_bytes(Method::Put, blob_url("g"), std::nullopt, bytes("x")));
    ASSERT_TRUE(next.has_value()) << next.error().display();
  }
}

TEST_F(UploadTest, RefusedBeforeSending) {
  EXPECT_EQ(run(api->send_bytes(Method::Put, "http://files.example/u", std::nullopt, bytes("x"))),
            fail(Error::invalid("Data URL requires HTTPS")));
  // A token given for an upload goes through the same check for control characters as the
  // service's token.
  EXPECT_TRUE(run(api->send_bytes(Method::Put, blob_url("u"), "tok\nX-Injected: 1", bytes("x")))
                  .error()
                  .is(Error::Kind::Network));
  EXPECT_EQ(server->request_count(), 0u);
}

// An upload is sent once whatever the answer, so two calls make two requests, whereas json() would
// repeat the 429 three times. The 401 concerns the token that the caller gave, so the token source
// is not told.
TEST_F(UploadTest, ServiceErrorsAreNotRetried) {
  server->script("PUT", "/transfer/blobs/u", bytes_answer(401, R"({"code":"ticket_expired"})"));
  EXPECT_EQ(run(api->send_bytes(Method::Put, blob_url("u"), "t", bytes("x"))),
            fail(Error::api("ticket_expired", 401)));
  server->script("PUT", "/transfer/blobs/u", bytes_answer(429, "{}"));
  EXPECT_EQ(run(api->send_bytes(Method::Put, blob_url("u"), "t", bytes("x"))),
            fail(Error::api("rate_limited", 429)));
  EXPECT_EQ(server->request_count(), 2u);
  EXPECT_EQ(tokens->invalidated(), 0);
}

// A failed transfer with the data host names only its method and host for the log: a data
// address may carry a signature.
TEST_F(UploadTest, AFailedTransferNamesItsHostAlone) {
  server->script("PUT", "/transfer/blobs/u", answer(500, R"({"code":"disk_full"})"));
  const Error failed =
      run(api->send_bytes(Method::Put, blob_url("u") + "?sig=s3cret", "t", bytes("x"))).error();
  const std::string origin = server->origin();
  EXPECT_EQ(failed.log_text(), "PUT " + origin + " (content transfer): HTTP 500 (disk_full)");
  // Both the path and the query are left out, while a json() failure does name its path.
  EXPECT_EQ(failed.log_text().find("s3cret"), std::string::npos);
}

TEST_F(UploadTest, SlowButMovingUploadFinishes) {
  // The whole upload takes longer than the limit, but the transport keeps taking pieces.
  // (The body must be much larger than what the sockets buffer, which the limit also covers.)
  // The limit leaves room for the pauses a busy machine makes; the reading pauses make the
  // whole upload longer all the same.
  HttpLimits limits;
  limits.send_stall = 5s;
  api = make_api(limits);
  Fault slow = bytes_answer(200, R"({"stored":true})");
  // 128 MiB are 2,048 pieces of 64 KiB, and 2,048 pauses of 4 ms make about 8.2 s. That is more
  // than the 5 s of send_stall, so the upload would fail if the limit were counted from its start
  // and not from the last progress.
  slow.read_pause = 4ms;  // per 64 KiB: at least 8 s for 128 MiB
  server->script("PUT", "/transfer/blobs/big", slow);
  const Bytes body(128 * 1024 * 1024, 0x5A);
  auto r = run(api->send_bytes(Method::Put, blob_url("big"), std::nullopt, body));
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(*r, json({{"stored", true}}));
}

TEST_F(UploadTest, StalledUploadFails) {
  HttpLimits limits;
  limits.send_stall = 200ms;
  api = make_api(limits);
  Fault stalled;
  // The server stops reading after 1 MiB. The other 63 MiB are far more than the sockets buffer,
  // so sending comes to a halt and 200 ms without progress end it.
  stalled.read_stall_at = 1024 * 1024;
  server->script("PUT", "/transfer/blobs/big", stalled);
  const Bytes body(64 * 1024 * 1024, 0x5A);
  EXPECT_TRUE(run(api->send_bytes(Method::Put, blob_url("big"), std::nullopt, body))
                  .error()
                  .is(Error::Kind::Network));

  // The same limit bounds the wait for the answer once everything is sent.
  Fault late = bytes_answer(200, "{}");
  // The single byte of this body is sent at once, so the 200 ms are spent waiting for an answer
  // that would begin only after 10 s.
  late.stall_before = 10s;
  server->script("PUT", "/transfer/blobs/small", late);
  EXPECT_TRUE(run(api->send_bytes(Method::Put, blob_url("small"), std::nullopt, bytes("x")))
                  .error()
                  .is(Error::Kind::Network));
}

}  // namespace
}  // namespace noreth::testing
