// The status texts: the summary's rules in order of precedence, the status line's rules over
// the folders, and the count texts.
#include "desktop/app/agent/status.hpp"

#include <gtest/gtest.h>

namespace noreth::app::agent {
namespace {

using json = nlohmann::json;

// A call that failed with the given code. The message is fixed because the texts depend on the
// code alone.
Reply failed(const std::string& code) {
  return std::unexpected(AgentError{code, "why"});
}

// One space as the agent lists it. The counts are merged in by key, so a case names just the ones
// it is about and leaves the rest absent.
json space(const std::string& state, json counts = json::object()) {
  json s = {{"id", "main"}, {"name", "Main"}, {"state", state}};
  s.update(counts);
  return s;
}

// A healthy answer by default: signed in and not paused. Keys in extra replace these, so
// {"paused", true} turns the same answer into a paused one. Spaces may be any JSON value, which
// lets a case pass an object where a list belongs.
json status(json spaces, json extra = json::object()) {
  json s = {{"signed_in", true}, {"paused", false}, {"spaces", std::move(spaces)}};
  s.update(extra);
  return s;
}

// The items are passed through unchecked, so a case can also give an empty list.
json folders(json items) {
  return {{"items", std::move(items)}};
}

// One folder with no problems unless counts brings its own "problems" list, which then replaces
// the empty one. The label may be empty, which differs from a folder without a label.
json folder(const std::string& label, const std::string& state, json counts = json::object()) {
  json f = {{"id", label + "-id"}, {"label", label}, {"state", state}, {"problems", json::array()}};
  f.update(counts);
  return f;
}

// The values sit at the edges of the rule: 0 takes the plural, 1 the singular, 999 is the longest
// number without a comma and 1234 gets the first. The last one is the largest 64-bit unsigned
// value, whose 20 digits need six commas.
TEST(StatusTextTest, CountTextsGroupDigitsAndPickTheWord) {
  EXPECT_EQ(count_text(0, "file", "files"), "0 files");
  EXPECT_EQ(count_text(1, "file", "files"), "1 file");
  EXPECT_EQ(count_text(999, "item", "items"), "999 items");
  EXPECT_EQ(count_text(1234, "change", "changes"), "1,234 changes");
  EXPECT_EQ(count_text(12345678, "folder", "folders"), "12,345,678 folders");
  EXPECT_EQ(count_text(18446744073709551615ull, "file", "files"),
            "18,446,744,073,709,551,615 files");
}

// Each case is a full status answer and the exact text expected. Many set two conditions at once,
// so that swapping two checks in summary makes a case fail.
TEST(StatusTextTest, TheSummaryTakesTheFirstRuleThatMatches) {
  struct Case {
    std::string name;
    Reply outcome;
    std::string expected;
  };
  // Cases that pin the order: an offline space beside one with 3 errors reads "No connection", 2
  // errors win over 5 uploads, and 3 uploads win over 9 pending changes. The malformed counts -1,
  // 1.5 and "3" must act as zero, and a "signed_in" that is a string must not read as signed out.
  const std::vector<Case> cases = {
      {"no agent", failed("agent_unavailable"), "Syncing isn't running"},
      {"timeout", failed("timeout"), "Can't reach syncing"},
      {"agent error", failed("keychain_unavailable"), "Can't reach syncing"},
      {"signed out beats paused",
       status(json::array({space("idle")}), {{"signed_in", false}, {"paused", true}}),
       "Not signed in"},
      {"paused", status(json::array({space("idle")}), {{"paused", true}}), "Paused"},
      {"signed_in not a boolean", status(json::array({space("idle")}), {{"signed_in", "no"}}),
       "Up to date"},
      {"no spaces", status(json::array()), "Waiting for your Drive"},
      {"spaces not a list", status(json::object()), "Waiting for your Drive"},
      {"every space paused", status(json::array({space("paused"), space("paused")})), "Paused"},
      {"offline with one change", status(json::array({space("offline", {{"pending_ops", 1}})})),
       "No connection \u00b7 1 change waiting"},
      {"offline with many", status(json::array({space("offline", {{"pending_ops", 1234}})})),
       "No connection \u00b7 1,234 changes waiting"},
      {"offline", status(json::array({space("offline"), space("idle", {{"errors", 3}})})),
       "No connection"},
      {"offline beats errors, pending summed over spaces",
       status(json::array({space("paused", {{"pending_ops", 2}}), space("offline")})),
       "No connection \u00b7 2 changes waiting"},
      {"one error", status(json::array({space("idle", {{"errors", 1}})})), "1 item need attention"},
      {"errors beat uploads",
       status(json::array({space("idle", {{"errors", 2}, {"uploading", 5}})})),
       "2 items need attention"},
      {"uploading", status(json::array({space("syncing", {{"uploading", 3}, {"pending_ops", 9}})})),
       "Uploading 3 files"},
      {"pending", status(json::array({space("syncing", {{"pending_ops", 1}})})),
       "Syncing 1 change"},
      {"counts that are no counts",
       status(json::array(
           {space("idle", {{"errors", -1}, {"uploading", 1.5}, {"pending_ops", "3"}})})),
       "Up to date"},
      {"up to date", status(json::array({space("idle")})), "Up to date"},
  };
  // The case name is printed on failure, as the expected texts repeat between cases.
  for (const Case& c : cases) EXPECT_EQ(summary(c.outcome), c.expected) << c.name;
}

// The line is tested with a status and a folders answer together, since its result depends on
// which of the two may speak. The cases run from those that keep the summary to those where the
// folders decide.
TEST(StatusTextTest, TheLineAddsWhatTheFoldersTell) {
  const json idle = status(json::array({space("idle")}));
  struct Case {
    std::string name;
    Reply outcome;
    // Empty stands for a folders call that failed, and is passed to line as a null pointer.
    std::optional<json> listed;
    std::string expected;
  };
  // The cases that keep the summary give the folder 4 uploads, which would show if line went on
  // too far. The sums cross both answers: 1 space error and 2 folder problems make 3 items, and 2
  // pending changes in a space and 1 in a folder make 3 changes. Of two scanning folders the first
  // in the list is named. With one of three folders paused, the text counts the paused one and not
  // all three.
  const std::vector<Case> cases = {
      {"no agent", failed("agent_unavailable"), std::nullopt, "Syncing isn't running"},
      {"no folders result", idle, std::nullopt, "Up to date"},
      {"no folders", idle, folders(json::array()), "Up to date"},
      {"paused keeps the summary", status(json::array({space("idle")}), {{"paused", true}}),
       folders(json::array({folder("A", "idle", {{"uploading", 4}})})), "Paused"},
      {"signed out keeps the summary", status(json::array(), {{"signed_in", false}}),
       folders(json::array({folder("A", "idle", {{"uploading", 4}})})), "Not signed in"},
      {"no connection keeps the summary", status(json::array({space("offline")})),
       folders(json::array({folder("A", "idle", {{"uploading", 4}})})), "No connection"},
      {"problems and space errors add up", status(json::array({space("idle", {{"errors", 1}})})),
       folders(
           json::array({folder("A", "idle", {{"problems", {{{"code", "x"}}, {{"code", "y"}}}}})})),
       "3 items need attention"},
      {"one folder with a problem", idle,
       folders(json::array({folder("A", "idle", {{"problems", {{{"code", "x"}}}}})})),
       "1 item need attention"},
      {"uploading from one folder", idle,
       folders(json::array({folder("Photos", "syncing", {{"uploading", 2}}), folder("B", "idle")})),
       "Uploading 2 files from Photos"},
      {"uploading from two folders", idle,
       folders(json::array({folder("A", "syncing", {{"uploading", 1}}),
                            folder("B", "syncing", {{"uploading", 1}})})),
       "Uploading 2 files"},
      {"space uploads too", status(json::array({space("syncing", {{"uploading", 1}})})),
       folders(json::array({folder("A", "syncing", {{"uploading", 1}})})), "Uploading 2 files"},
      {"downloading to one folder without a label", idle,
       folders(json::array({{{"id", "x"}, {"state", "syncing"}, {"downloading", 1}}})),
       "Downloading 1 file to a folder"},
      {"an empty label stays empty", idle,
       folders(json::array({folder("", "syncing", {{"downloading", 1}})})),
       "Downloading 1 file to "},
      {"downloading to two folders", idle,
       folders(json::array({folder("A", "syncing", {{"downloading", 2}}),
                            folder("B", "syncing", {{"downloading", 3}})})),
       "Downloading 5 files"},
      {"scanning", idle,
       folders(json::array({folder("Docs", "scanning"), folder("More", "scanning")})),
       "Checking Docs\u2026"},
      {"pending over spaces and folders",
       status(json::array({space("syncing", {{"pending_ops", 2}})})),
       folders(json::array({folder("A", "idle", {{"pending", 1}})})), "Syncing 3 changes"},
      {"waiting for the drive", status(json::array()), folders(json::array({folder("A", "idle")})),
       "Waiting for your Drive"},
      {"no space yet but an upload", status(json::array()),
       folders(json::array({folder("A", "syncing", {{"uploading", 1}})})),
       "Uploading 1 file from A"},
      {"three folders", idle,
       folders(json::array({folder("A", "idle"), folder("B", "idle"), folder("C", "idle")})),
       "Up to date \u00b7 3 folders"},
      {"one paused", idle,
       folders(json::array({folder("A", "idle"), folder("B", "paused"), folder("C", "idle")})),
       "Up to date \u00b7 1 folder paused"},
      {"items not a list", idle, json{{"items", "x"}}, "Up to date"},
  };
  for (const Case& c : cases) {
    // The pointer refers to the case's own value, which outlives the call.
    EXPECT_EQ(line(c.outcome, c.listed ? &*c.listed : nullptr), c.expected) << c.name;
  }
  // A folder with a problem changes the line, not the summary.
  const json troubled = folders(json::array({folder("A", "idle", {{"problems", {1}}})}));
  // The single problem above is a bare number, which is enough because line counts the entries of
  // the list without reading them.
  EXPECT_EQ(summary(idle), "Up to date");
  EXPECT_EQ(line(idle, &troubled), "1 item need attention");
}

}  // namespace
}  // namespace noreth::app::agent
