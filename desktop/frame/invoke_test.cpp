/*
 * Checks Invoke through a Reply that records what it is sent, and caller_origin through a table of
 * header and page pairs. Tests that answer first mark their own thread as the main one. Answers
 * given there are recorded at once, while a worker's answer stays queued until the test turns the
 * default GLib context.
 */
#include "desktop/frame/invoke.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "desktop/frame/main_thread.hpp"

namespace frame {
namespace {

// Borrows the vector, which must outlive the calls and any queued answer. It takes no lock,
// because sends happen on the main thread only.
struct Recorded final : Reply {
  std::vector<std::pair<bool, nlohmann::json>>* sent;
  explicit Recorded(std::vector<std::pair<bool, nlohmann::json>>* s) : sent(s) {}
  void send(bool ok, nlohmann::json value) override { sent->emplace_back(ok, std::move(value)); }
};

TEST(InvokeTest, OnlyTheFirstAnswerCountsAndADroppedCallIsRejected) {
  // Without this mark no thread counts as main, both answers would be queued, and the size check
  // below would find nothing.
  mark_main_thread();
  std::vector<std::pair<bool, nlohmann::json>> sent;
  {
    Invoke call("probe", {{"n", 1}}, "main", "main", Origin::local_page(),
                std::make_shared<Recorded>(&sent));
    call.resolve(42);
    // Ignored, since the flag is already set; for the same reason the end of this scope sends no
    // rejection.
    call.reject("too late");
  }
  {
    // The only copy ends with this scope, so the State destructor has recorded the rejection
    // before the checks run.
    Invoke dropped("lost", nlohmann::json::object(), "main", "main", Origin::local_page(),
                   std::make_shared<Recorded>(&sent));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<bool, nlohmann::json>{true, 42}));
  EXPECT_EQ(sent[1],
            (std::pair<bool, nlohmann::json>{false, "command lost ended without an answer"}));
}

TEST(InvokeTest, AnswersFromOtherThreadsArriveOnTheMainThread) {
  mark_main_thread();
  std::vector<std::pair<bool, nlohmann::json>> sent;
  // The empty braces give a JSON null, which the constructor replaces with an empty object.
  Invoke call("probe", {}, "main", "main", Origin::local_page(), std::make_shared<Recorded>(&sent));
  // The join guarantees that the answer is already queued when the next line looks.
  std::thread([call] { call.resolve("from a worker"); }).join();
  EXPECT_TRUE(sent.empty());  // not yet: it waits for the main loop
  while (sent.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(sent[0].second, "from a worker");
}

TEST(InvokeTest, ArgumentsAreReadByKeyAndType) {
  const nlohmann::json args = {
      {"title", "hi"}, {"count", -3}, {"on", true}, {"url", nullptr}, {"big", 1.5}};
  // No reply is needed, as this call is never answered and the State destructor skips a null one.
  Invoke call("cmd", args, "main", "main", Origin::local_page(), nullptr);
  EXPECT_EQ(call.text("title"), "hi");
  EXPECT_EQ(call.integer("count"), -3);
  EXPECT_EQ(call.boolean("on"), true);
  // Calling value() first tells a successful "absent" from an error, which would throw here.
  EXPECT_EQ(call.optional_text("url").value(), std::nullopt);
  EXPECT_EQ(call.optional_text("absent").value(), std::nullopt);
  // The null "url" counts as missing when it is required, though optional_text accepted it above.
  // An optional argument that is present with the wrong type is still an error.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {call.text("count").error(), "invalid args `count` for command `cmd`: expected a string"},
      {call.integer("big").error(), "invalid args `big` for command `cmd`: expected an integer"},
      {call.boolean("missing").error(),
       "invalid args `missing` for command `cmd`: command cmd missing required key missing"},
      {call.integer("url").error(),
       "invalid args `url` for command `cmd`: command cmd missing required key url"},
      {call.optional_text("on").error(), "invalid args `on` for command `cmd`: expected a string"},
  };
  for (const auto& [got, want] : errors) EXPECT_EQ(got, want);
}

TEST(InvokeTest, OnlyTheApplicationsOwnCommittedPageIsLocal) {
  struct Case {
    const char* header;
    std::string committed;
    bool local;
    std::string remote_url;
  };
  const std::vector<Case> cases = {
      {"trellis://localhost", "trellis://localhost/index.html", true, ""},
      {"trellis://localhost", "trellis://localhost", true, ""},
      {"trellis://localhost", "https://evil.example/", false, "https://evil.example/"},
      {"trellis://localhost", "trellis://localhost.evil.example/", false,
       "trellis://localhost.evil.example/"},
      {"trellis://localhost", "", false, ""},
      {"null", "trellis://localhost/index.html", false, "null"},
      {nullptr, "trellis://localhost/index.html", false, "no origin"},
      {"http://127.0.0.1:8080", "trellis://localhost/index.html", false, "http://127.0.0.1:8080"},
      {"trellis://localhost/", "trellis://localhost/index.html", false, "trellis://localhost/"},
      {"TRELLIS://localhost", "trellis://localhost/index.html", false, "TRELLIS://localhost"},
      {"trellis://localhost:80", "trellis://localhost/index.html", false, "trellis://localhost:80"},
  };
  for (const Case& c : cases) {
    const Origin origin = caller_origin(c.header, c.committed);
    EXPECT_EQ(origin.local, c.local) << (c.header ? c.header : "none") << " " << c.committed;
    if (!c.local) {
      EXPECT_EQ(origin.url, c.remote_url);
    }
  }
}

}  // namespace
}  // namespace frame
