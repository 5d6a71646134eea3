// The local drive service answers with garbage: bodies cut short, wrong lengths, JSON nested
// 100,000 deep, nodes named "..", "a/b", "" or 10,000 bytes long, content addresses with other
// schemes or hosts. Each case: the agent logs a clear error, keeps answering its clients, writes
// nothing outside its own and the folder's directories, and comes back in step once the service
// behaves again.
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "tests/agent_folder_case.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::agent_drive::difference;
using testing::agent_drive::local_tree;
using testing::agent_drive::Tree;

// What a case may use to build its faults.
struct Context {
  std::string origin;    // the service's
  std::string node;      // the folder's drive node
  std::string cursor;    // the change feed's end before the incoming file was made
  json sample;           // a file node of the folder, as the service gives it
  json incoming;         // the file made at the service while the agent was stopped
  fs::path outside;      // a file outside every directory of the agent and the folder
};

struct Garbage {
  std::string name;
  std::function<std::vector<json>(const Context&)> faults;  // scripted into the service
  std::string logged;   // a text of the agent's log line
  std::string problem;  // the problem code the folder shows meanwhile, if any
};

void PrintTo(const Garbage& c, std::ostream* os) { *os << c.name; }

const std::string kIncoming = "incoming bytes, from the service";

json fault(const std::string& method, const std::string& path, json fields) {
  fields["method"] = method;
  fields["path"] = path;
  fields["times"] = 0;  // until the test clears them
  return fields;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The change feed answers one page holding a folder of that name in the folder's node, and a
// folder inside it.
std::vector<json> named(const Context& c, const std::string& name) {
  json outer = c.sample;
  outer["id"] = "odd-1";
  outer["parentId"] = c.node;
  outer["name"] = name;
  outer["kind"] = "folder";
  outer["headRevisionId"] = nullptr;
  outer["sha256"] = nullptr;
  outer["size"] = 0;
  json inner = outer;
  inner["id"] = "odd-2";
  inner["parentId"] = "odd-1";
  inner["name"] = "inside";
  json page = {{"changes", json::array({{{"op", "upsert"}, {"nodeId", "odd-1"}, {"node", outer}},
                                        {{"op", "upsert"}, {"nodeId", "odd-2"}, {"node", inner}}})},
               {"cursor", c.cursor},
               {"more", false}};
  return {fault("GET", "/v1/drive/changes", {{"status", 200}, {"body", page.dump()}})};
}

// The content link of the incoming file points at `url`; `more` are faults besides.
std::vector<json> linked(const Context& c, const std::string& url, std::vector<json> more = {}) {
  const json link = {{"nodeId", c.incoming["id"]},
                     {"revisionId", c.incoming["headRevisionId"]},
                     {"url", url},
                     {"size", kIncoming.size()},
                     {"sha256", hash::sha256_hex(kIncoming)}};
  more.push_back(fault("POST", "/v1/drive/content/links",
                       {{"status", 200}, {"body", json{{"links", {link}}}.dump()}}));
  return more;
}

class AgentHostileTest : public testing::agent_drive::AgentFolderCase,
                         public ::testing::WithParamInterface<Garbage> {
 protected:
  // Every path below the test's directory that is neither the agent's, the folder's nor the
  // service's, with its bytes.
  Tree outside_paths() {
    Tree out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir.path(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const fs::path& p = it->path();
      if (p == group() || p == root || p == service.data()) {
        it.disable_recursion_pending();
        continue;
      }
      out[fs::relative(p, dir.path()).generic_string()] =
          it->is_regular_file() ? std::optional(testing::read_file(p)) : std::nullopt;
    }
    return out;
  }
  std::string cursor() {
    httplib::Client client(service.origin());
    client.set_default_headers({{"Authorization", "Bearer " + std::string(testing::agent_drive::kDriveToken)}});
    auto res = client.Get("/v1/drive/sync/snapshot?limit=1");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body).value("cursor", "") : "";
  }
  bool logged(const std::string& text) {
    return fs::exists(log_file()) && testing::read_file(log_file()).find(text) != std::string::npos;
  }
};

TEST_P(AgentHostileTest, ClearErrorsNoCrashNothingOutside) {
  const Tree files = {{"a.txt", "a"}, {"docs", std::nullopt}, {"docs/b.txt", "b"}};
  synced_folder(files);
  stop_agent();

  Context c;
  c.origin = service.origin();
  c.node = node;
  c.cursor = cursor();
  for (const json& n : service.children(node))
    if (n["name"] == "a.txt") c.sample = n;
  c.incoming = remote_file("incoming.txt", kIncoming);
  c.outside = dir.path() / "outside.txt";
  write(c.outside, kIncoming);  // what a file:// address would find, bytes and digest right
  for (const json& f : GetParam().faults(c)) {
    auto res = service.post("/dev/faults", f);
    ASSERT_TRUE(res && res->status == 200) << f.dump();
  }
  const Tree before = outside_paths();

  start_agent();
  // A clear error: the space's or the folder's, named by its code, and in the log where the
  // space's state carries it.
  EXPECT_TRUE(eventually([&] {
    const json spaces = result("status")["spaces"];
    return (spaces.size() == 1 && !spaces[0].value("error_details", json::array()).empty()) ||
           !problem_codes(folder_id).empty();
  })) << result("status").dump();
  if (!GetParam().logged.empty()) {
    EXPECT_TRUE(eventually([&] { return logged(GetParam().logged); }))
        << "no line with \"" << GetParam().logged << "\" in\n"
        << testing::read_file(log_file());
  }
  if (!GetParam().problem.empty()) {
    EXPECT_TRUE(eventually([&] { return problem_codes(folder_id).contains(GetParam().problem); }))
        << folder(folder_id).dump();
  }
  EXPECT_EQ(result("status")["spaces"].size(), 1u);
  for (const auto& [path, bytes] : local_tree(root))
    EXPECT_TRUE(files.contains(path)) << path << " written while the service answers garbage";

  // The service behaves again: the folder comes in step.
  httplib::Client client(service.origin());
  client.set_default_headers({{"Authorization", "Bearer " + std::string(testing::agent_drive::kDriveToken)}});
  ASSERT_TRUE(client.Delete("/dev/faults"));
  remote_file("poke.txt", "poke");
  Tree expected = files;
  expected["incoming.txt"] = kIncoming;
  expected["poke.txt"] = "poke";
  converges("after the garbage", expected);
  EXPECT_EQ(outside_paths(), before) << difference(outside_paths(), before);
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentHostileTest,
    ::testing::Values(
        Garbage{"FeedNestedDeep",
                [](const Context&) {
                  return std::vector{fault("GET", "/v1/drive/changes",
                                           {{"status", 200},
                                            {"body", R"({"changes":)" + nested(100'000) + "}"}})};
                },
                R"(errors ["invalid_response"])", ""},
        // An answer of the wrong shape is the service's failure, never the agent's own state.
        Garbage{"FeedNodeOfTheWrongShape",
                [](const Context& c) {
                  const json odd = {{"id", "odd-1"}, {"parentId", c.node}, {"name", 5}};
                  const json page = {
                      {"changes",
                       json::array({{{"op", "upsert"}, {"nodeId", "odd-1"}, {"node", odd}}})},
                      {"cursor", c.cursor},
                      {"more", false}};
                  return std::vector{
                      fault("GET", "/v1/drive/changes", {{"status", 200}, {"body", page.dump()}})};
                },
                R"(errors ["invalid_response"])", ""},
        Garbage{"LinkOfTheWrongShape",
                [](const Context& c) {
                  const json link = {{"nodeId", c.incoming["id"]},
                                     {"revisionId", c.incoming["headRevisionId"]},
                                     {"url", 5}};
                  return std::vector{fault(
                      "POST", "/v1/drive/content/links",
                      {{"status", 200}, {"body", json{{"links", {link}}}.dump()}})};
                },
                "", "invalid_response"},
        Garbage{"NameDotDot", [](const Context& c) { return named(c, ".."); }, "", "invalid_name"},
        Garbage{"NameWithSlash", [](const Context& c) { return named(c, "a/b"); }, "", "invalid_name"},
        Garbage{"NameEmpty", [](const Context& c) { return named(c, ""); }, "", "invalid_name"},
        Garbage{"NameLong", [](const Context& c) { return named(c, std::string(10'000, 'n')); },
                "", "invalid_name"},
        Garbage{"LinksCutShort",
                [](const Context&) {
                  return std::vector{fault("POST", "/v1/drive/content/links",
                                           {{"status", 200},
                                            {"body", R"({"links":[{"nodeId":")"},
                                            {"content_length", 400}})};
                },
                "", "offline"},
        Garbage{"LinksNestedDeep",
                [](const Context&) {
                  return std::vector{fault("POST", "/v1/drive/content/links",
                                           {{"status", 200}, {"body", nested(100'000)}})};
                },
                "", "invalid_response"},
        Garbage{"ContentCutShort",
                [](const Context& c) {
                  return linked(c, c.origin + "/dl/cut",
                                {fault("GET", "/dl/cut",
                                       {{"status", 200},
                                        {"body", kIncoming.substr(0, 10)},
                                        {"content_length", kIncoming.size()}})});
                },
                "", "offline"},
        Garbage{"ContentLonger",
                [](const Context& c) {
                  return linked(c, c.origin + "/dl/long",
                                {fault("GET", "/dl/long",
                                       {{"status", 200}, {"body", kIncoming + " and more"}})});
                },
                "", "verification_failed"},
        Garbage{"ContentLongerWithoutLength",
                [](const Context& c) {
                  return linked(c, c.origin + "/dl/chunked",
                                {fault("GET", "/dl/chunked",
                                       {{"status", 200},
                                        {"body", kIncoming + " and more"},
                                        {"chunked", true}})});
                },
                "", "verification_failed"},
        Garbage{"ContentOtherBytes",
                [](const Context& c) {
                  return linked(c, c.origin + "/dl/other",
                                {fault("GET", "/dl/other",
                                       {{"status", 200}, {"body", std::string(kIncoming.size(), 'x')}})});
                },
                "", "verification_failed"},
        Garbage{"AddressFileScheme",
                [](const Context& c) { return linked(c, "file://" + c.outside.string()); },
                "", "invalid"},
        Garbage{"AddressFtpScheme",
                [](const Context& c) {
                  return linked(c, "ftp://127.0.0.1:" + c.origin.substr(c.origin.rfind(':') + 1) + "/x");
                },
                "", "invalid"},
        Garbage{"AddressOtherHostPlainHttp",
                [](const Context& c) { return linked(c, "http://example.invalid/content"); },
                "", "invalid"},
        Garbage{"AddressNotAnAddress",
                [](const Context& c) { return linked(c, "not an address"); }, "", "invalid"},
        Garbage{"RedirectToOtherHost",
                [](const Context& c) {
                  return linked(c, c.origin + "/dl/moved",
                                {fault("GET", "/dl/moved",
                                       {{"status", 302},
                                        {"body", ""},
                                        {"headers",
                                         {{"Location", "http://127.0.0.2" +
                                                           c.origin.substr(c.origin.rfind(':')) +
                                                           "/dl/elsewhere"}}}})});
                },
                "", "invalid_response"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace noreth
