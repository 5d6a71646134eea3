// The command bridge and events in a real window: commands from the application's own pages run
// and answer; the same calls from any other page are refused before a handler runs.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include "desktop/frame/app.hpp"
#include "desktop/frame/testing/desktop.hpp"

namespace frame {
namespace {

using testing::Desktop;
using testing::wait_until;

// Pages served from memory.
class PageAssets final : public AssetProvider {
 public:
  explicit PageAssets(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    const auto found = pages_.find(std::string(path));
    if (found == pages_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
  }
  // Visits nothing: code that walks this provider sees an empty set, although get() still answers.
  void iter(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> pages_;
};

// A page on a loopback web server: another origin than the application's.
class ForeignSite {
 public:
  ForeignSite() {
    server_.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the content is handed over, so once the page has reported an outcome its
      // request is already in the count. The counter is atomic because handlers run on the
      // server's threads, not the test's.
      served_.fetch_add(1);
      res.set_content(kAttack, "text/html");
    });
    // Binding happens before the thread starts, so the port is known and url() is usable as soon
    // as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignSite() {
    // Stopping makes the listening call return; without it join() would wait forever, and without
    // join() destroying the running thread would end the program.
    server_.stop();
    thread_.join();
  }
  int served() const { return served_.load(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Calls the command straight through the command scheme, as a hostile page would, and reports
  // the outcome in its title and to the page that frames it.
  static constexpr const char* kAttack = R"(<!doctype html><title>loading</title><script>
    const report = (outcome) => {
      document.title = outcome;
      if (window.parent !== window) window.parent.postMessage(outcome, "*");
    };
    fetch("trellis-cmd://localhost/probe", {method: "POST", body: JSON.stringify({n: 1})})
      .then(r => r.text().then(t => report("answered:" + r.status + ":" + t)))
      .catch(e => report("failed:" + e));
  </script>)";

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The default AllowList has no grants and no manifest. Under those rules the authority lets
// application commands such as "probe" run from local pages and refuses them from any other
// origin, which is the difference the tests here rely on.
Context test_context(std::map<std::string, std::string> pages) {
  Config config;
  config.identity.identifier = "org.example.trellis.test";
  config.identity.product_name = "Trellis Test";
  return Context{
      .config = std::move(config),
      .assets = std::make_unique<PageAssets>(std::move(pages)),
      .default_window_icon = std::nullopt,
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .package = PackageInfo{},
      .pattern = ContentPattern::Plain,
      .authority = CommandAuthority(Catalogue{}, AllowList{}),
      .page_scripts = std::nullopt,
  };
}

constexpr const char* kIndex = R"(<!doctype html><title>index</title><body>app page</body>)";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    desktop_ = Desktop::start(&error);
    // A fatal failure in SetUp keeps the test body from running, so tests can count on a desktop.
    ASSERT_TRUE(desktop_) << error;
  }

  // Starts an application whose "probe" command counts its runs and whose "later" command
  // answers from a worker thread.
  void start_app(std::map<std::string, std::string> pages) {
    // emplace leaves an existing entry alone, so a test may supply its own index page.
    pages.emplace("/index.html", kIndex);
    AppOptions options(test_context(std::move(pages)));
    options.deep_link_schemes = {};
    options.window_state = false;
    // Returning true means the command is known and its answer is given or will follow; false
    // leaves it unknown, which the page sees as "command nothing_here not found".
    options.invoke_handler = [this](App& app, const Invoke& call) {
      if (call.command() == "probe") {
        // Counted before the arguments are read, so even a malformed "probe" shows up. A count of
        // zero therefore means the handler was never entered for it.
        runs_.fetch_add(1);
        auto n = call.integer("n");
        if (!n) {
          call.reject(n.error());
          return true;
        }
        call.resolve(nlohmann::json{{"twice", *n * 2}, {"window", call.window()}});
        return true;
      }
      if (call.command() == "later") {
        // The handler returns before the worker answers, so the call is captured by value; a
        // reference would dangle.
        app.workers().submit([call](std::stop_token) {
          call.reject(nlohmann::json{{"code", "busy"}, {"message", "from a worker"}});
        });
        return true;
      }
      return false;
    };
    options.setup = [](App& app) -> Result<void> {
      // The label is what main() looks up and what "probe" reports back as its window.
      auto window = app.create_window(WindowOptions{.label = "main", .title = "test"});
      if (!window) return std::unexpected(window.error());
      return {};
    };
    app_ = std::make_unique<App>(std::move(options));
    auto started = app_->start({"trellis-test"});
    ASSERT_TRUE(started) << started.error().message;
  }

  // Usable only after start_app() has opened the window, as the lookup is dereferenced unchecked.
  Window& main() { return *app_->window("main"); }

  // Runs a script in the page and waits for its JSON result.
  std::string eval(const std::string& script) {
    // The optional tells "no answer yet" from an empty answer. A script failure comes back as text
    // starting with "error: ", and a timeout as "no result" along with a failed expectation.
    std::optional<std::string> result;
    main().evaluate(script,
                    [&](bool ok, std::string text) { result = (ok ? "" : "error: ") + text; });
    EXPECT_TRUE(wait_until([&] { return result.has_value(); }));
    return result.value_or("no result");
  }

  // Waits until the page's title begins with one of the outcomes of the pages above.
  std::string wait_for_title(const std::string& not_this) {
    std::string title;
    EXPECT_TRUE(wait_until([&] {
      const char* t = webkit_web_view_get_title(main().web_view());
      title = t != nullptr ? t : "";
      return title.starts_with("answered:") || title.starts_with("failed:") ? title != not_this
                                                                            : false;
    })) << "title: "
        << title;
    return title;
  }

  // Both conditions are needed: the new URL is committed before loading has finished, so the
  // prefix alone could match while the page is still incomplete.
  bool page_loaded(const std::string& prefix) {
    return wait_until([&] {
      return main().committed_url().starts_with(prefix) &&
             !webkit_web_view_is_loading(main().web_view());
    });
  }

  // Members are destroyed in reverse order, so the application goes before the desktop it runs on.
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<App> app_;
  std::atomic<int> runs_{0};
};

TEST_F(BridgeTest, CommandFromTheApplicationsPageRunsAndAnswers) {
  start_app({});
  ASSERT_TRUE(page_loaded("trellis://localhost/"));
  // The trailing 0 makes the script's own result a plain number instead of the promise. The
  // command's outcome is left in window.out, which stays null until the promise settles and is
  // polled below.
  eval(
      "window.out = null; window.__TRELLIS__.invoke('probe', {n: 21}).then(v => window.out = v, e "
      "=> window.out = {error: e}); 0");
  ASSERT_TRUE(wait_until([&] { return runs_.load() == 1; }));
  std::string out;
  ASSERT_TRUE(wait_until([&] {
    out = eval("window.out");
    return out != "null";
  }));
  EXPECT_EQ(nlohmann::json::parse(out), (nlohmann::json{{"twice", 42}, {"window", "main"}}));
  // The call went through the bridge without being counted as refused.
  EXPECT_EQ(app_->bridge_stats().refused, 0u);
}

TEST_F(BridgeTest, RejectionsReachThePageAsValues) {
  start_app({});
  ASSERT_TRUE(page_loaded("trellis://localhost/"));
  struct Case {
    std::string call;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"invoke('later', {})", {{"code", "busy"}, {"message", "from a worker"}}},
      {"invoke('probe', {n: 'x'})", "invalid args `n` for command `probe`: expected an integer"},
      {"invoke('probe', {})",
       "invalid args `n` for command `probe`: command probe missing required key n"},
      {"invoke('nothing_here', {})", "command nothing_here not found"},
  };
  for (const Case& c : cases) {
    // window.out is reset for each case so that an earlier answer cannot be read as this one. A
    // call that unexpectedly succeeds stores {value: ...}, which fails the comparison at once
    // instead of waiting for a timeout.
    eval("window.out = null; window.__TRELLIS__." + c.call +
         ".then(v => window.out = {value: v}, e => window.out = {error: e}); 0");
    std::string out;
    ASSERT_TRUE(wait_until([&] {
      out = eval("window.out");
      return out != "null";
    })) << c.call;
    EXPECT_EQ(nlohmann::json::parse(out), (nlohmann::json{{"error", c.expected}})) << c.call;
  }
}

// A page that frames another and shows in its title what the framed page reported.
std::string framing_page(const std::string& src) {
  // `src` lands inside a single-quoted attribute and is not escaped, so it must contain no single
  // quote; the script in kAttack uses double quotes throughout.
  return "<!doctype html><title>loading</title><script>window.addEventListener('message', "
         "e => { document.title = String(e.data); });</script><iframe src='" +
         src + "'></iframe>";
}

TEST_F(BridgeTest, CallsFromOtherOriginsNeverRun) {
  ForeignSite site;
  start_app(
      {{"/framed-data.html", framing_page(std::string("data:text/html,") + ForeignSite::kAttack)},
       {"/framed-http.html", framing_page(site.url("/page.html"))}});
  ASSERT_TRUE(page_loaded("trellis://localhost/"));

  struct Case {
    std::string name;
    std::string url;
    int pages_served;  // by the foreign site, so the hostile page surely ran
  };
  // The counts run on from case to case because one site serves them all: 0 after the data page, 1
  // after the foreign page, still 1 after the framed data page, and 2 after the framed http page.
  const std::vector<Case> cases = {
      {"data page", std::string("data:text/html,") + ForeignSite::kAttack, 0},
      {"foreign http page", site.url("/page.html"), 1},
      {"data frame in an application page", "trellis://localhost/framed-data.html", 1},
      {"http frame in an application page", "trellis://localhost/framed-http.html", 2},
  };
  for (const Case& c : cases) {
    // The counters cover the application's whole life, so each case compares differences. Equal
    // differences also hold when no call reached the scheme at all.
    const auto before = app_->bridge_stats();
    main().navigate(c.url);
    const std::string title = wait_for_title("");
    EXPECT_TRUE(title.starts_with("failed:")) << c.name << ": " << title;
    EXPECT_EQ(site.served(), c.pages_served) << c.name;
    EXPECT_EQ(runs_.load(), 0) << c.name;
    // Whatever reached the command scheme was refused there.
    const auto after = app_->bridge_stats();
    EXPECT_EQ(after.calls - before.calls, after.refused - before.refused) << c.name;
    // Leaves the page before the next case; otherwise its "failed:" title could satisfy the next
    // wait before the new page has run.
    main().navigate("about:blank");
    ASSERT_TRUE(page_loaded("about:blank"));
  }
}

}  // namespace
}  // namespace frame

namespace frame {
namespace {

TEST_F(BridgeTest, EventsReachOnlyTheApplicationsPages) {
  // window.got is set before listen() is called, so it reads as an empty array even on a page
  // where that call throws.
  const std::string listener =
      "<!doctype html><title>waiting</title><script>window.got = [];"
      "window.__TRELLIS__.listen('app://note', m => { window.got.push(m.payload); document.title = "
      "'got'; });"
      "</script>";
  start_app({{"/listen.html", listener}});
  main().navigate("trellis://localhost/listen.html");
  // The listener registers while the page loads, so the event is sent only after loading has
  // ended.
  ASSERT_TRUE(page_loaded("trellis://localhost/listen.html"));

  // Texts that would break out of a script if they were pasted into one.
  const nlohmann::json payload = {{"path", "/a'b\"c</script>\\u2028"}, {"n", 7}};
  app_->emit("app://note", payload);
  std::string got;
  // Delivery is not immediate, so the array is polled until it is no longer empty.
  ASSERT_TRUE(wait_until([&] {
    got = eval("window.got");
    return got != "[]";
  }));
  EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::array({payload}));

  // The same listener on a page of another origin hears nothing.
  main().navigate("data:text/html," + listener);
  ASSERT_TRUE(page_loaded("data:"));
  app_->emit("app://note", payload);
  // Silence cannot be waited for, so the test waits for a later task on the same window to run
  // before it looks for the event.
  bool flushed = false;
  app_->with_window("main", [&](Window&) { flushed = true; });
  ASSERT_TRUE(wait_until([&] { return flushed; }));
  // eval() returns JSON, so an untouched array reads as [] and the title below keeps its quotes.
  EXPECT_EQ(eval("window.got"), "[]");
  EXPECT_EQ(eval("document.title"), "\"waiting\"");
}

}  // namespace
}  // namespace frame
