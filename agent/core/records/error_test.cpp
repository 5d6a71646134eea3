/*
 * Tests what an Error shows and to whom: the text and code clients get, the line written to the
 * log, and the accessors that hold the rest. Two tables drive the text checks row by row, and the
 * other tests build single errors. Errors given a request name or a path are compared with the
 * plain error they started from. Two small helpers, half and quarter, carry a failure through
 * NORETH_TRY.
 */
#include "agent/core/records/error.hpp"

#include <gtest/gtest.h>
#include <cerrno>

#include "base/try.hpp"

namespace noreth {
namespace {

struct DisplayCase {
  const char* name;
  Error error;
  std::string display;
  std::string code;
};

TEST(ErrorTest, DisplayAndClientCode) {
  // An io error built from an errno shows the system's wording for it, while one built from a
  // string shows that string; both give the code "io". The ENOENT row therefore depends on the
  // platform's message text.
  const DisplayCase cases[] = {
      {"api", Error::api("not_found", 404), "not_found", "not_found"},
      {"api_empty", Error::api("", 500), "", ""},
      {"network", Error::network("Connection refused (os error 111)"), "Network request failed",
       "offline"},
      {"invalid", Error::invalid("Data URL requires HTTPS"), "Data URL requires HTTPS", "invalid"},
      {"verification", Error::verification("Response too large"),
       "Content verification failed: Response too large", "verification_failed"},
      {"database", Error::database(1, "no such table: nodes"), "no such table: nodes",
       "local_state"},
      {"json", Error::json("missing field `id`"), "missing field `id`", "local_state"},
      {"io", Error::io(ENOENT), "No such file or directory", "io"},
      {"io_message", Error::io(std::string("short write")), "short write", "io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.client_code(), c.code);
  }
}

// The log tells the request an error arose from and the underlying failure of each kind; the
// request's name changes neither what clients see nor how errors compare.
TEST(ErrorTest, TheLogNamesTheRequestAndTheUnderlyingFailure) {
  struct Case {
    const char* name;
    Error error;
    std::string logged;
  };
  // A status of 0 stands for a request that got no HTTP answer, so the log leaves the number out.
  // The ENOSPC row expects errno 28 and the system's wording, as Linux gives them.
  const Case cases[] = {
      {"network", Error::network("Connection refused").during("GET /drive/sync/snapshot"),
       "GET /drive/sync/snapshot: network failure: Connection refused"},
      {"http", Error::api("server_error", 503).during("POST /drive/folders"),
       "POST /drive/folders: HTTP 503 (server_error)"},
      {"no answer", Error::api("timeout", 0).during("GET /drive/changes"),
       "GET /drive/changes: no HTTP answer (timeout)"},
      {"system", Error::io(ENOSPC), "system error: No space left on device (errno 28)"},
      {"system text", Error::io(std::string("short write")), "system error: short write"},
      {"database", Error::database(5, "database is locked"),
       "state database error 5: database is locked"},
      {"json", Error::json("missing field `id`"), "unreadable data: missing field `id`"},
      {"invalid", Error::invalid("Snapshot nodes"), "refused: Snapshot nodes"},
      {"verification", Error::verification("size"), "Content verification failed: size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.log_text(), c.logged);
  }
  const Error bare = Error::network("Connection refused");
  // during returns a new value and leaves bare as it was, which the last check relies on when it
  // expects an empty request.
  const Error named = bare.during("GET /drive/changes");
  EXPECT_EQ(named, bare);
  EXPECT_EQ(named.display(), bare.display());
  EXPECT_EQ(named.client_code(), bare.client_code());
  EXPECT_EQ(named.request(), "GET /drive/changes");
  EXPECT_EQ(bare.request(), "");
}

TEST(ErrorTest, ApiCarriesStatusButNeverShowsIt) {
  Error e = Error::api("not_found", 404);
  EXPECT_EQ(e.kind(), Error::Kind::Api);
  EXPECT_EQ(e.code(), "not_found");
  EXPECT_EQ(e.status(), 404);
  EXPECT_TRUE(e.is_api("not_found"));
  EXPECT_EQ(e.display().find("404"), std::string::npos);
}

TEST(ErrorTest, NetworkKeepsTransportTextForDiagnostics) {
  Error e = Error::network("Could not resolve host");
  EXPECT_EQ(e.detail(), "Could not resolve host");
  EXPECT_EQ(e.display().find("resolve"), std::string::npos);
}

TEST(ErrorTest, APathTellsWhichEntryButNotHowItReads) {
  const Error plain = Error::io(EACCES);
  const Error at = Error::io(EACCES).with_path("docs/private");
  EXPECT_EQ(plain.path(), "");
  EXPECT_EQ(at.path(), "docs/private");
  EXPECT_EQ(at.display(), plain.display());
  EXPECT_EQ(at.client_code(), "io");
  EXPECT_EQ(at.number(), EACCES);
  // Unlike a request name, a path takes part in equality, although it changes neither the display
  // nor the client code.
  EXPECT_NE(at, plain);
}

Result<int> half(int v) {
  // The remainder is non-zero for negative odd numbers too, so -3 is refused just as 3 is.
  if (v % 2) return fail(Error::invalid("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  int h = NORETH_TRY(half(v));
  // The second step can fail after the first succeeded: 8 gives 4 and then 2, while 6 gives 3,
  // which half refuses.
  return NORETH_TRY(half(h));
}

TEST(ErrorTest, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  // Stops the test here if a value came back, since the next line reads the error.
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().display(), "odd");
}

}  // namespace
}  // namespace noreth
