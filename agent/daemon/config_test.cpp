/*
 * Checks how the configuration is put together from defaults, files, variables and arguments, and
 * which service origins are accepted. Most tests are tables of cases run through Config::from_args
 * with a made-up environment and system root, so the machine's own settings don't matter. A row
 * gives either an expected error or an expected result, and the loop below the table looks at the
 * error first. The last test goes through Config::from_process in child processes, because that
 * entry point may end the process.
 */
#include "agent/daemon/config.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent/daemon/fatal.hpp"
#include "base/testing/files.hpp"

namespace noreth {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;
using Args = std::vector<std::string>;

// The origin is written out and not taken from default_api_origin(), so a changed default shows up
// as a failed test.
constexpr std::string_view kHttpsError =
    "api must be an https origin, like https://drive.noreth.com";

// Runs the configuration over a fixture system root whose /etc/hostname names "box".
class ConfigTest : public ::testing::Test {
 protected:
  // The line break belongs to the file, not to the name: the device name is expected to be "box".
  ConfigTest() { write_file(root_ / "etc/hostname", "box\n"); }

  // The variables are the whole environment of the run; a test that passes its own must name HOME
  // too if it wants a home folder.
  Result<Config::Invocation> run(const Args& args, Vars vars = {{"HOME", "/home/u"}}) {
    return Config::from_args(args, Environment(std::move(vars)), root_.path());
  }
  // For tests that expect a configuration. A failure is recorded with ADD_FAILURE and an empty
  // Config returned, because the ASSERT macros work only in functions that return void. The
  // caller's later checks then fail as well.
  Config config(const Args& args, Vars vars = {{"HOME", "/home/u"}}) {
    auto r = run(args, std::move(vars));
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return {};
    }
    if (!std::holds_alternative<Config>(*r)) {
      ADD_FAILURE() << "printed instead of running";
      return {};
    }
    return std::get<Config>(*r);
  }
  // Uses the same HOME and system root as run(), so the two results can be compared as whole
  // records.
  Config defaults() {
    return Config::defaults(Environment(Vars{{"HOME", "/home/u"}}), root_.path());
  }

  TempDir root_;
  // Holds the configuration files, apart from the system root, so that they can't be mistaken for
  // system files.
  TempDir files_;
};

TEST_F(ConfigTest, DefaultsWithoutArgumentsOrVariables) {
  const Config c = config({});
  EXPECT_EQ(c.group_container, "/home/u/.local/share/noreth-drive");
  EXPECT_EQ(c.api_origin, "https://drive.noreth.com");
  EXPECT_EQ(c.session_service, "app.noreth.drive.agent");
  EXPECT_EQ(c.account, std::nullopt);
  EXPECT_TRUE(c.spaces.empty());
  EXPECT_EQ(c.cache_budget, 10'737'418'240u);
  EXPECT_EQ(c.device_name, "box");
  EXPECT_FALSE(c.check_keychain);
  // Compares every field at once, so a field added to Config is covered without a line of its own.
  EXPECT_EQ(c, defaults());
}

// The rows fix the order of the two walks as well. "--help --config" fails although --help stands
// first, because the search for a file runs before any option is acted on. "--version --api"
// prints, because the walk ends before it reaches the option without a value.
TEST_F(ConfigTest, ArgumentsActStrictlyLeftToRight) {
  const std::string usage = config::usage();
  struct Case {
    Args args;
    // Exactly one of these: the printed text, the error text, or the origin and data root.
    std::string printed;
    std::string error;
    // The built-in values stand as defaults, so a row names only what its arguments change. To set
    // a later member it must fill the earlier ones, hence the empty texts for `printed` and
    // `error`.
    std::string api = "https://drive.noreth.com";
    std::string root = "/home/u/.local/share/noreth-drive";
    bool check_keychain = false;
  };
  const Case cases[] = {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"--version"}, "0.2.1\n"},
      {{"--help", "--bogus"}, usage},
      {{"--bogus", "--help"}, "", "Unknown argument --bogus"},
      {{"--bogus"}, "", "--bogus needs a value"},
      {{"--api=https://x.example", "more"}, "", "Unknown argument --api=https://x.example"},
      {{"-hv", "x"}, "", "Unknown argument -hv"},
      {{"--api"}, "", "--api needs a value"},
      {{"--group-container"}, "", "--group-container needs a value"},
      {{"--api", "--help"}, "", "", "--help"},
      {{"--api", "-x", "--api", "https://second.example"}, "", "", "https://second.example"},
      {{"--group-container", "/data"}, "", "", "https://drive.noreth.com", "/data"},
      {{"--group-container", "data"}, "", "Group container must be absolute"},
      {{"--group-container", ""}, "", "Group container must be absolute"},
      {{"--check-keychain"},
       "",
       "",
       "https://drive.noreth.com",
       "/home/u/.local/share/noreth-drive",
       true},
      {{"--check-keychain", "--version"}, "0.2.1\n"},
      {{"--help", "--config"}, "", "--config needs a path"},
      {{"--api", "--config"}, "", "--config needs a path"},
      {{"--version", "--api"}, "0.2.1\n"},
      {{"--api", "https://a.example", "--bogus"}, "", "--bogus needs a value"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep the words apart in the trace: an empty argument shows as "[]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = run(c.args);
    // An empty `error` and an empty `printed` mean "not expected", so the order of these checks
    // decides which outcome a row stands for: a failure, a printout, or else a configuration.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(Error::Kind::Invalid));
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    if (!c.printed.empty()) {
      ASSERT_TRUE(std::holds_alternative<Config::Printout>(*r));
      EXPECT_EQ(std::get<Config::Printout>(*r).text, c.printed);
      continue;
    }
    // Needed before std::get, which would throw if a text had come back instead.
    ASSERT_TRUE(std::holds_alternative<Config>(*r));
    const auto& got = std::get<Config>(*r);
    EXPECT_EQ(got.api_origin, c.api);
    EXPECT_EQ(got.group_container, c.root);
    EXPECT_EQ(got.check_keychain, c.check_keychain);
  }
}

TEST_F(ConfigTest, UsageTextNamesTheBuiltInServiceName) {
  // The service name is spelled out here, so a change of the built-in constant is noticed.
  EXPECT_EQ(config::usage(),
            "noreth-drive-agent [--config JSON] [--group-container PATH] [--api ORIGIN] "
            "[--check-keychain]\n"
            "The Drive app hands the session over the socket (set_session); the agent keeps it "
            "in its own Keychain item (app.noreth.drive.agent).\n");
  // The configured service name never shows in it.
  auto r = run({"--help"}, {{"HOME", "/h"}, {"NORETH_DRIVE_SESSION_SERVICE", "custom"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<Config::Printout>(*r).text, config::usage());
}

// Each row holds the complete environment, so a row without HOME really has none. The byte \xff is
// never valid UTF-8: in the origin and the service name it makes the variable count as absent,
// while the data root keeps it, since a path is raw bytes.
TEST_F(ConfigTest, EnvironmentLayer) {
  struct Case {
    const char* name;
    Vars vars;
    Args args;
    std::string api;
    std::string service;
    std::string root;
    // When this is set, the three expectations before it are left empty and never looked at.
    std::string error;
  };
  const std::string home_root = "/home/u/.local/share/noreth-drive";
  const std::string api = "https://drive.noreth.com";
  const std::string service = "app.noreth.drive.agent";
  const Case cases[] = {
      {"drive api first",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_API", "https://a"}, {"NORETH_API", "https://b"}},
       {},
       "https://a",
       service,
       home_root},
      {"general api as fallback",
       {{"HOME", "/home/u"}, {"NORETH_API", "https://b"}},
       {},
       "https://b",
       service,
       home_root},
      {"drive api not text falls back",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_API", "https://\xff"}, {"NORETH_API", "https://b"}},
       {},
       "https://b",
       service,
       home_root},
      {"values taken verbatim",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_API", " not checked "}},
       {},
       " not checked ",
       service,
       home_root},
      {"argument beats variable",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_API", "https://a"}},
       {"--api", "https://c"},
       "https://c",
       service,
       home_root},
      {"session service",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_SESSION_SERVICE", "svc"}},
       {},
       api,
       "svc",
       home_root},
      {"session service not text is ignored",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_SESSION_SERVICE", "s\xff"}},
       {},
       api,
       service,
       home_root},
      {"group container",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_GROUP_CONTAINER", "/g"}},
       {},
       api,
       service,
       "/g"},
      {"group container as raw bytes",
       {{"NORETH_DRIVE_GROUP_CONTAINER", "/g\xff"}},
       {},
       api,
       service,
       "/g\xff"},
      {"group container argument wins",
       {{"NORETH_DRIVE_GROUP_CONTAINER", "/g"}},
       {"--group-container", "/h"},
       api,
       service,
       "/h"},
      {"empty group container",
       {{"HOME", "/home/u"}, {"NORETH_DRIVE_GROUP_CONTAINER", ""}},
       {},
       "",
       "",
       "",
       "Group container must be absolute"},
      {"xdg data home",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg"}},
       {},
       api,
       service,
       "/xdg/noreth-drive"},
      {"no home and a relative xdg data home",
       {{"XDG_DATA_HOME", "rel"}},
       {},
       "",
       "",
       "",
       "Group container must be absolute"},
      {"no home at all", {}, {}, "", "", "", "Group container must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.vars);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Equality, not a search: these messages are fixed texts without a position or path in them.
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto& got = std::get<Config>(*r);
    EXPECT_EQ(got.api_origin, c.api);
    EXPECT_EQ(got.session_service, c.service);
    EXPECT_EQ(got.group_container, c.root);
  }
}

// Rows with an error cover both stages: some fail while the file is read, others only in the check
// of the finished record, such as spaces without an account. An account of "" is enough for that
// check, because only its presence counts.
TEST_F(ConfigTest, ConfigurationFileContents) {
  struct Case {
    const char* text;
    std::string error;  // empty: the file reads and the configuration validates
    // Changes a copy of the defaults into the expected record. Left empty, it demands that the
    // file changed nothing: "check_keychain" in a file is an unknown key, so the flag stays false.
    std::function<void(Config&)> expect = {};
  };
  const Case cases[] = {
      {"{}", ""},
      {" \n{ }\n\t", ""},
      {R"({"group_container": "/data", "api_origin": "https://x", "session_service": "svc",
           "account": "acc", "spaces": [{"id": "s1", "name": "Team"}, ["s2", "Own"]],
           "cache_budget": 0, "device_name": "desk"})",
       "",
       [](Config& c) {
         c.group_container = "/data";
         c.api_origin = "https://x";
         c.session_service = "svc";
         c.account = "acc";
         // The second space is written as an array in the file; its values are matched to id and
         // name by their order.
         c.spaces = {{"s1", "Team"}, {"s2", "Own"}};
         c.cache_budget = 0;
         c.device_name = "desk";
       }},
      {R"({"account": null})", ""},
      {R"({"account": "", "spaces": [{"name": "Team", "id": "s1", "extra": 1}]})", "",
       [](Config& c) {
         c.account = "";
         c.spaces = {{"s1", "Team"}};
       }},
      {R"({"check_keychain": true, "unknown": [1, {"a": 2}]})", ""},
      {R"({"spaces": [{"id": "s1", "name": "Team"}]})", "Configured spaces require an account id"},
      {R"({"account": null, "spaces": [["s1", "Team"]]})",
       "Configured spaces require an account id"},
      {R"({"group_container": "relative"})", "Group container must be absolute"},
      {R"({"api_origin": "a", "api_origin": "b"})", "duplicate field `api_origin`"},
      {R"({"account": "a", "spaces": [{"id": "s1"}]})", "missing field `name`"},
      {R"({"account": "a", "spaces": [{"id": "s1", "id": "s2", "name": "n"}]})",
       "duplicate field `id`"},
      {R"({"account": "a", "spaces": ["s1"]})", "struct SpaceConfig"},
      {R"({"cache_budget": -1})", "invalid type"},
      {R"({"cache_budget": 1.5})", "invalid type"},
      {R"({"cache_budget": "10"})", "invalid type"},
      {R"({"group_container": null})", "invalid type"},
      {R"({"spaces": {}})", "invalid type"},
      {R"([])", "invalid type"},
      {R"({} {})", "line"},
      {R"({"a": )", "line"},
      {"", "line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(files_ / "config.json", c.text);
    auto r = run({"--config", (files_ / "config.json").string()});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Searches for a part of the message only, because the texts from the JSON reader hold more
      // than the part named in the row.
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Starts from the defaults, so the comparison also catches a key that wrongly touches another
    // field.
    Config expected = defaults();
    if (c.expect) c.expect(expected);
    EXPECT_EQ(std::get<Config>(*r), expected);
  }
}

// The kind tells a file that can't be read from one that can't be parsed. The rows with --version
// and --help fail too: the file named by the variable is read before the arguments are acted on.
TEST_F(ConfigTest, FileErrorsHaveTheirKinds) {
  write_file(files_ / "broken.json", "{");
  const auto missing = (files_ / "missing.json").string();
  const auto broken = (files_ / "broken.json").string();
  struct Case {
    Vars vars;
    Args args;
    Error::Kind kind;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, {"--config", missing}, Error::Kind::Io},
      {{{"HOME", "/h"}}, {"--config", broken}, Error::Kind::Json},
      {{{"HOME", "/h"}, {"NORETH_DRIVE_CONFIG", missing}}, {"--version"}, Error::Kind::Io},
      {{{"HOME", "/h"}, {"NORETH_DRIVE_CONFIG", broken}}, {"--help"}, Error::Kind::Json},
      {{{"HOME", "/h"}, {"NORETH_DRIVE_CONFIG", ""}}, {}, Error::Kind::Io},
      // The file after the first --config is never read, even when it is missing.
      {{{"HOME", "/h"}}, {"--config", broken, "--config", missing}, Error::Kind::Json},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.vars);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
  }
  auto io = run({"--config", missing});
  // The system's error number survives the way up through read_file and from_args.
  EXPECT_EQ(io.error().number(), ENOENT);
}

TEST_F(ConfigTest, FilesReplaceEarlierLayersWholesale) {
  write_file(
      files_ / "env.json",
      R"({"api_origin": "https://env-file", "session_service": "env-svc", "cache_budget": 5})");
  write_file(files_ / "arg.json", R"({"session_service": "arg-svc"})");
  const Vars vars = {{"HOME", "/home/u"}, {"NORETH_DRIVE_CONFIG", (files_ / "env.json").string()}};

  // Only the environment's file.
  Config env_only = config({}, vars);
  EXPECT_EQ(env_only.api_origin, "https://env-file");
  EXPECT_EQ(env_only.cache_budget, 5u);

  // The command line's file replaces it whole: its missing keys take the built-in defaults.
  Config both = config({"--config", (files_ / "arg.json").string()}, vars);
  EXPECT_EQ(both.session_service, "arg-svc");
  // The file named on the command line has no origin, and the one from the environment's file must
  // not shine through.
  EXPECT_EQ(both.api_origin, "https://drive.noreth.com");
  EXPECT_EQ(both.cache_budget, 10'737'418'240u);

  // Variables come after the files, arguments after the variables, wherever --config stands.
  Vars with_api = vars;
  with_api["NORETH_DRIVE_API"] = "https://variable";
  with_api["NORETH_DRIVE_GROUP_CONTAINER"] = "/from-env";
  Config layered =
      config({"--api", "https://argument", "--config", (files_ / "arg.json").string()}, with_api);
  // --config stands after --api and still doesn't undo it, because the file was read before the
  // walk that applies --api.
  EXPECT_EQ(layered.api_origin, "https://argument");
  EXPECT_EQ(layered.group_container, "/from-env");
  // No variable or argument sets the service name, so the value of the file stands.
  EXPECT_EQ(layered.session_service, "arg-svc");
}

TEST_F(ConfigTest, DerivedPaths) {
  Config c = defaults();
  // Set after the record was built: the paths are worked out from the field on each call and
  // follow it.
  c.group_container = "/data/root";
  EXPECT_EQ(c.drive_dir(), "/data/root/drive");
  EXPECT_EQ(c.socket_path(), "/data/root/drive/agent.sock");
  EXPECT_EQ(c.settings_path(), "/data/root/drive/settings.json");
  EXPECT_EQ(c.logs_dir(), "/data/root/drive/logs");
}

TEST(ConfigOriginTest, AcceptsOnlyPlainHttpsOrLoopbackOrigins) {
  const std::pair<const char*, const char*> accepted[] = {
      {"https://drive.example.com", "https://drive.example.com"},
      {"https://drive.example.com/", "https://drive.example.com"},
      {"https://drive.example.com:8443/", "https://drive.example.com:8443"},
      {"HTTPS://Drive.Example.com", "HTTPS://Drive.Example.com"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://127.1", "http://127.1"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"  https://h/\n", "https://h"},
  };
  for (const auto& [input, output] : accepted) {
    auto r = config::api_origin(input);
    ASSERT_TRUE(r.has_value()) << input << ": " << r.error().display();
    EXPECT_EQ(*r, output);
  }

  const std::pair<const char*, std::string_view> refused[] = {
      {"not a url", "api must be an origin"},
      {"", "api must be an origin"},
      {"https://", "api must be an origin"},
      {"https://h:99999", "api must be an origin"},
      {"http://example.com", kHttpsError},
      {"http://localhost.example.com", kHttpsError},
      {"ftp://h", kHttpsError},
      {"https://h/v1", kHttpsError},
      {"https://h//", kHttpsError},
      {"https://h?x=1", kHttpsError},
      {"https://h/?", kHttpsError},
      // User info and fragments: the request paths would be appended to them.
      {"https://h#x", kHttpsError},
      {"https://h/#", kHttpsError},
      {"https://user@h", kHttpsError},
      {"https://user:secret@h/", kHttpsError},
      {"https://@h", kHttpsError},
      {"http://user@localhost:8080", kHttpsError},
      // Texts that other parsers read as another host or path: the text is used as written.
      {"https://good.example\\@evil.example/..", kHttpsError},
      {"https://h\\", kHttpsError},
      {"https://h/.", kHttpsError},
      {"https://h/%2e", kHttpsError},
      {"https://H%41st", kHttpsError},
      {"https:h", kHttpsError},
      {"https:\\\\h", kHttpsError},
  };
  for (const auto& [input, message] : refused) {
    auto r = config::api_origin(input);
    // The value is read only when the assertion fails, which is when there is one.
    ASSERT_FALSE(r.has_value()) << input << " -> " << *r;
    EXPECT_TRUE(r.error().is(Error::Kind::Invalid));
    EXPECT_EQ(r.error().display(), message) << input;
  }
}

// The process-level entry: texts go to standard output with status 0; a failure is one line
// on standard error with status 1, and nothing is created on disk. The checks run in forked
// children that share this test's scratch folder.
TEST(ConfigProcessTest, ExitStatusesAndNothingOnDisk) {
  // The "threadsafe" style would run the test again from the top in a new process, with a scratch
  // folder of its own. "fast" forks here, so parent and child mean the same `dir`.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  // Neither folder is created here, so the scratch folder stays empty unless the code under test
  // writes to it.
  const std::string home = (dir / "home").string();
  const std::string data = (dir / "data").string();
  // Runs in the child only, so the changed variables never reach the test process. Every way
  // through it ends the child: status 0 from within from_process for a printed text, 1 from
  // exit_fatal for a failure, 3 when a configuration came back.
  const auto start = [&](std::vector<const char*> argv) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("NORETH_DRIVE_GROUP_CONTAINER", data.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("NORETH_DRIVE_CONFIG");
    // from_process skips the first entry as the program name; without this one it would swallow
    // the first argument.
    argv.insert(argv.begin(), "noreth-drive-agent");
    auto r = Config::from_process(static_cast<int>(argv.size()), argv.data());
    if (!r) exit_fatal(r.error());
    std::_Exit(3);  // would run the agent
  };
  // The pattern is matched against standard error alone, so "^$" demands silence there; the text
  // on standard output isn't checked here.
  EXPECT_EXIT(start({"--version"}), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(start({"--help"}), ::testing::ExitedWithCode(0), "^$");
  // Status 3 proves that a configuration was returned, which an exit inside from_process could not
  // give.
  EXPECT_EXIT(start({}), ::testing::ExitedWithCode(3), "^$");
  EXPECT_EXIT(start({"--bogus", "--help"}), ::testing::ExitedWithCode(1),
              "^noreth-drive-agent: Unknown argument --bogus\n$");
  EXPECT_EXIT(start({"--group-container", "relative"}), ::testing::ExitedWithCode(1),
              "^noreth-drive-agent: Group container must be absolute\n$");
  EXPECT_EXIT(start({"--config", (dir / "missing.json").c_str()}), ::testing::ExitedWithCode(1),
              "^noreth-drive-agent: No such file or directory\n$");
  // Checked in the parent after the children have ended, so it covers the successful start and the
  // failures alike.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace noreth
