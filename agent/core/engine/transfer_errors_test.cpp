/*
 * Pins down how failures are classed and copied: a table covers what `halts` answers across kinds
 * and statuses, and the copies from `replicate` are checked for equality and for halting as their
 * originals do. `item_error` isn't exercised here.
 */
#include "agent/core/engine/transfer_errors.hpp"

#include <gtest/gtest.h>
#include <cerrno>

namespace noreth::engine::transfer {
namespace {

TEST(HaltsTest, Table) {
  struct Case {
    const char* name;
    Error error;
    bool halts;
  };
  // The edges matter most: 599 halts and 600 does not, and a 403 halts only with the code
  // "space_access_lost".
  const Case cases[] = {
      {"network", Error::network("reset"), true},
      {"api status 0", Error::api("timeout", 0), true},
      {"api 401", Error::api("auth_needed", 401), true},
      {"api 429", Error::api("rate_limited", 429), true},
      {"api 500", Error::api("server_error", 500), true},
      {"api 503", Error::api("x", 503), true},
      {"api 599", Error::api("x", 599), true},
      {"space access lost", Error::api("space_access_lost", 403), true},
      {"api 403", Error::api("forbidden", 403), false},
      {"api 404", Error::api("not_found", 404), false},
      {"api 409", Error::api("revision_conflict", 409), false},
      {"api 410", Error::api("upload_gone", 410), false},
      {"api 413", Error::api("too_large", 413), false},
      {"api 600", Error::api("x", 600), false},
      {"io", Error::io(EIO), false},
      {"database", Error::database(5, "database is locked"), false},
      {"json", Error::json("missing field `id`"), false},
      {"invalid", Error::invalid("bad"), false},
      {"verification", Error::verification("Upload receipt size"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(halts(c.error), c.halts) << c.name;
}

TEST(ReplicateTest, CopiesKeepTheirMeaning) {
  // The kind changes and the text "reset" is lost, but the copy must still halt a run.
  Error net = replicate(Error::network("reset"));
  EXPECT_EQ(net, Error::api("offline", 0));
  EXPECT_TRUE(halts(net));
  EXPECT_EQ(net.client_code(), "offline");

  // Only the text survives, not the number 5, and the copy must not start to halt.
  Error db = replicate(Error::database(5, "database is locked"));
  EXPECT_EQ(db, Error::invalid("database is locked"));
  EXPECT_FALSE(halts(db));
  EXPECT_EQ(replicate(Error::json("bad json")), Error::invalid("bad json"));

  // These kinds come back as they are; text and client code are compared too, in case equality
  // doesn't cover them.
  for (const Error& e :
       {Error::io(ENOSPC), Error::api("x", 404), Error::invalid("t"), Error::verification("v")}) {
    Error copy = replicate(e);
    EXPECT_EQ(copy, e);
    EXPECT_EQ(copy.display(), e.display());
    EXPECT_EQ(copy.client_code(), e.client_code());
  }
}

}  // namespace
}  // namespace noreth::engine::transfer
