// The framework's commands as the application's page calls them, in a real window on a private
// desktop: each area answers with the application's real values and events, and a foreign page
// that makes the same calls is refused.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/app/testing/notification_service.hpp"
#include "desktop/app/testing/page.hpp"
#include "desktop/frame/name.hpp"
#include "desktop/frame/testing/desktop.hpp"
#include "desktop/frame/testing/tray_host.hpp"

namespace noreth::app {
namespace {

namespace fs = std::filesystem;
using frame::testing::Desktop;
using frame::testing::wait_until;
using json = nlohmann::json;

// The shape in which testing::invoke reports a refused or failed command; value() builds the shape
// of a successful one. Comparing whole objects checks both the outcome and its content.
json error(const std::string& text) {
  return json{{"error", text}};
}
// A command that succeeds without a result answers {"value": null}, which value(nullptr) builds;
// the key is there even though the content is null.
json value(json v) {
  return json{{"value", std::move(v)}};
}
// The command's full key, plugin prefix included, is part of the message, so callers pass the same
// string they invoke.
json unavailable(const std::string& key) {
  return error("Command " + key + " is not available on Linux");
}

// Every label of a menu model, depth first (submenus and sections opened).
void labels(GMenuModel* model, std::vector<std::string>& out) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    gchar* label = nullptr;
    // The "s" format hands out a newly allocated string, hence the g_free after the copy. An item
    // without a label, such as one that merely links to a section, adds nothing to the list.
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      out.emplace_back(label);
      g_free(label);
    }
    // An item can carry a link to another model. Following both kinds flattens the tree in display
    // order: a File submenu with Open in it gives "File", "Open".
    for (const char* link : {G_MENU_LINK_SUBMENU, G_MENU_LINK_SECTION}) {
      // The link comes back as a new reference, which has to be dropped once the recursion is done
      // with it.
      if (GMenuModel* inner = g_menu_model_get_item_link(model, i, link)) {
        labels(inner, out);
        g_object_unref(inner);
      }
    }
  }
}

// The item labelled `label` of a menu that shows on screen, when one does.
GtkWidget* shown_menu_item(const std::string& label) {
  GtkWidget* found = nullptr;
  // The caller owns the list but not the windows in it, so g_list_free below releases the cells
  // alone. The same holds for the children listed further down.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr && found == nullptr; t = t->next) {
    // GTK puts a popped-up menu in a toplevel window of its own, as that window's child. That is
    // why the search starts from the toplevels and not from the application's window.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
    // The menu's window outlives the popup and stays in the list while hidden, so the mapped test
    // is what tells a menu on screen from one that was closed. Toplevels that hold something else,
    // or nothing, are skipped.
    if (child == nullptr || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      // The text can be null, so it is tested before the comparison. The loop goes on after a
      // match: of two mapped items with the same label in one menu, the last is returned.
      if (text != nullptr && label == text && gtk_widget_get_mapped(GTK_WIDGET(i->data))) {
        found = GTK_WIDGET(i->data);
      }
    }
    g_list_free(items);
  }
  g_list_free(toplevels);
  return found;
}

// Calls the page makes from a foreign frame: each reports "<command>: <outcome>" to the page
// that frames it.
constexpr const char* kForeignCalls = R"(
  const calls = [["plugin:app|name", {}], ["plugin:window|title", {}],
                 ["plugin:event|emit", {event: "evil://x", payload: 1}],
                 ["plugin:notification|notify", {options: {title: "evil"}}],
                 ["plugin:path|resolve_directory", {directory: "home"}]];
  for (const [command, args] of calls) {
    fetch("trellis-cmd://localhost/" + encodeURIComponent(command),
          {method: "POST", body: JSON.stringify(args)})
      .then(r => r.text().then(t => parent.postMessage(command + ": answered " + r.status + " " + t, "*")))
      .catch(e => parent.postMessage(command + ": failed", "*"));
  })";

// Gives each test its own private desktop and application. SetUp brings up the desktop; the test
// then calls start() itself, so that it can first put services on the desktop's bus. After that,
// invoke() returns the raw answer, call() unwraps a success and expect() compares a whole answer,
// error or value.
class PageCommandsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use desktop_ without
  // checking it.
  void SetUp() override {
    testing::offline_services();
    std::string problem;
    desktop_ = Desktop::start(&problem);
    ASSERT_TRUE(desktop_) << problem;
  }

  void start() {
    app_ = testing::start_app(StartOptions{});
    ASSERT_TRUE(app_);
  }

  // Dereferences both the application and the window lookup, so it can be used after a successful
  // start() and while the window labelled main exists.
  frame::Window& main() { return *app_->window("main"); }
  json invoke(const std::string& command, const json& args = json::object()) {
    // A {} in the case tables becomes a JSON null, not an empty object. It is turned into an
    // object here so that a table row without arguments sends the same as a call that leaves them
    // out.
    return testing::invoke(main(), command, args.is_null() ? json::object() : args);
  }
  // The value of a call that must succeed.
  json call(const std::string& command, const json& args = json::object()) {
    const json answer = invoke(command, args);
    // This check is what separates an error from a null result: the line below returns null for
    // both, so a comparison of call() with nullptr would hold for a failed command too. The
    // failure is not fatal, and the test goes on with null.
    EXPECT_TRUE(answer.contains("value")) << command << " " << args << ": " << answer;
    return answer.value("value", json());
  }
  void expect(const std::string& command, const json& args, const json& answer) {
    EXPECT_EQ(invoke(command, args), answer) << command << " " << args;
  }

  // Members are destroyed in reverse order, so the application goes down while the desktop it is
  // connected to still runs. Swapping the two would take the display and bus away first.
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<frame::App> app_;
};

// Runs from fixed answers to ones that change: first a table of constants, then the monitor, the
// window's geometry, the web view's place in it, the inspector and the pointer. The later steps
// build on the size 900 x 700 and position 120, 80 set on the way.
TEST_F(PageCommandsTest, TheAppWindowAndWebviewAreasAnswerTheApplicationsRealValues) {
  start();
  struct Case {
    std::string command;
    json args;
    json answer;
  };
  // Leaving out the label asks about the calling window, so title answers the same with and
  // without "main", while an unknown label is an error. A null value differs from an unavailable
  // command: bundle_type and a point outside the monitors are answered, with nothing to report.
  const std::vector<Case> cases = {
      {"plugin:app|name", {}, value("Noreth Drive")},
      {"plugin:app|version", {}, value("0.2.4")},
      {"plugin:app|identifier", {}, value("app.noreth.drive.desktop")},
      {"plugin:app|trellis_version", {}, value(std::string(frame::kVersion))},
      {"plugin:app|bundle_type", {}, value(nullptr)},
      {"plugin:app|supports_multiple_windows", {}, value(true)},
      {"plugin:app|register_listener",
       {{"event", "back"}},
       unavailable("plugin:app|register_listener")},
      {"plugin:window|get_all_windows", {}, value(json::array({"main"}))},
      {"plugin:window|title", {}, value("Noreth Drive")},
      {"plugin:window|title", {{"label", "main"}}, value("Noreth Drive")},
      {"plugin:window|title", {{"label", "nope"}}, error("no window labelled nope")},
      {"plugin:window|scale_factor", {}, value(1)},
      {"plugin:window|is_visible", {}, value(true)},
      {"plugin:window|is_decorated", {}, value(true)},
      {"plugin:window|is_resizable", {}, value(true)},
      {"plugin:window|is_maximizable", {}, value(true)},
      {"plugin:window|is_minimizable", {}, value(true)},
      {"plugin:window|is_closable", {}, value(true)},
      {"plugin:window|is_enabled", {}, value(true)},
      {"plugin:window|is_fullscreen", {}, value(false)},
      {"plugin:window|is_minimized", {}, value(false)},
      {"plugin:window|is_always_on_top", {}, value(false)},
      {"plugin:window|theme", {}, value("light")},
      {"plugin:window|monitor_from_point", {{"x", -5000}, {"y", -5000}}, value(nullptr)},
      {"plugin:window|activity_name", {}, unavailable("plugin:window|activity_name")},
      {"plugin:window|scene_identifier", {}, unavailable("plugin:window|scene_identifier")},
      {"plugin:webview|get_all_webviews",
       {},
       value(json::array({{{"label", "main"}, {"windowLabel", "main"}}}))},
  };
  for (const Case& c : cases) expect(c.command, c.args, c.answer);
  // The table leaves focus out because its value is not fixed here; any boolean will do.
  EXPECT_TRUE(call("plugin:window|is_focused").is_boolean());
  // The stand-in page asks the same on its own when it loads.
  EXPECT_TRUE(wait_until([&] {
    // eval() gives the result as JSON text, so a string arrives with its quotes, and they belong
    // to the expected value.
    return testing::eval(main(), "document.getElementById('about').textContent") ==
           "\"Noreth Drive 0.2.4\"";
  }));
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), nullptr);

  // The screen of the private desktop is one monitor of 1600 x 1000.
  const json monitors = call("plugin:window|available_monitors");
  // Fatal, because the lines below index the first monitor.
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0]["position"], (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(monitors[0]["size"], (json{{"width", 1600}, {"height", 1000}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], 1);
  EXPECT_EQ(call("plugin:window|current_monitor"), monitors[0]);
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 800}, {"y", 500}}), monitors[0]);
  // A display need not have a monitor marked as primary, so null is accepted beside the one
  // monitor there is.
  const json primary = call("plugin:window|primary_monitor");
  EXPECT_TRUE(primary.is_null() || primary == monitors[0]) << primary;

  // Sizes and positions follow the window as it changes.
  gtk_window_resize(GTK_WINDOW(main().gtk_window()), 900, 700);
  // The resize is a request that takes effect as the main loop runs, so the size is polled until
  // it arrives. The same goes for the move below.
  ASSERT_TRUE(wait_until([&] {
    return invoke("plugin:window|inner_size") == value({{"width", 900}, {"height", 700}});
  }));
  gtk_window_move(GTK_WINDOW(main().gtk_window()), 120, 80);
  ASSERT_TRUE(wait_until([&] {
    return invoke("plugin:window|inner_position") == value({{"x", 120}, {"y", 80}});
  }));
  const json outer = call("plugin:window|outer_size");
  // Decorations, if there are any, can make the outer size larger and move the outer corner up and
  // left. Their extent is not known here, so the inner values serve as bounds: at least 900 x 700,
  // at most 120, 80.
  EXPECT_GE(outer["width"].get<int>(), 900);
  EXPECT_GE(outer["height"].get<int>(), 700);
  const json outer_at = call("plugin:window|outer_position");
  EXPECT_LE(outer_at["x"].get<int>(), 120);
  EXPECT_LE(outer_at["y"].get<int>(), 80);

  // The web view sits below the menu bar and fills the rest of the window.
  GtkWidget* view = GTK_WIDGET(main().web_view());
  // The new size reaches the web view with a later layout pass. A height above 600 out of 700
  // shows that the pass has happened; the exact value depends on the height of the menu bar.
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_allocated_height(view) > 600; }));
  int view_x = -1, view_y = -1;
  // Maps the view's own corner into the window, which gives the view's offset. The starting -1
  // would fail the check below if the translation left the values alone.
  gtk_widget_translate_coordinates(view, main().gtk_window(), 0, 0, &view_x, &view_y);
  EXPECT_GT(view_y, 0);
  EXPECT_EQ(call("plugin:webview|webview_position"), (json{{"x", view_x}, {"y", view_y}}));
  EXPECT_EQ(call("plugin:webview|webview_size", {{"label", "main"}}),
            (json{{"width", gtk_widget_get_allocated_width(view)},
                  {"height", gtk_widget_get_allocated_height(view)}}));
  // The menu bar takes height but no width, so the view is as wide as the window's 900.
  EXPECT_EQ(call("plugin:webview|webview_size")["width"], 900);

  // The web inspector opens and closes again.
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(main().web_view());
  // The answer is the state after the toggle: true once opened, false once closed. The waits then
  // check the real inspector, whose web view is null while it is not open.
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools"), true);
  EXPECT_TRUE(wait_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools", {{"label", "main"}}), false);
  EXPECT_TRUE(wait_until([&] { return webkit_web_inspector_get_web_view(inspector) == nullptr; }));

  // The pointer, after a click into the page.
  ASSERT_TRUE(frame::testing::click(view, 7, 9));
  // Screen position is window corner plus view offset plus point clicked. With a view at 0, 25,
  // say, the click at 7, 9 should be reported as x = 120 + 0 + 7 = 127 and y = 80 + 25 + 9 = 114.
  EXPECT_TRUE(wait_until([&] {
    return invoke("plugin:window|cursor_position") ==
           value({{"x", 120 + view_x + 7}, {"y", 80 + view_y + 9}});
  }));
}

TEST_F(PageCommandsTest, EventsGoToEveryWindowOrToTheOneNamed) {
  start();
  // This helper collects the payloads that heard() returns. The listen command called next is a
  // registration of its own, made for the number that unlisten takes at the end.
  testing::listen(main(), "demo://ping");
  const json id = call("plugin:event|listen", {{"event", "demo://ping"}});
  EXPECT_TRUE(id.is_number_unsigned()) << id;
  EXPECT_EQ(call("plugin:event|emit", {{"event", "demo://ping"}, {"payload", {{"n", 1}}}}),
            nullptr);
  // Delivery to the page is asynchronous. Waiting for the first payload before sending the second
  // fixes the order that the comparison below expects.
  ASSERT_TRUE(testing::wait_heard(main(), "demo://ping", 1));
  EXPECT_EQ(call("plugin:event|emit_to",
                 {{"target", "main"}, {"event", "demo://ping"}, {"payload", "to main"}}),
            nullptr);
  ASSERT_TRUE(testing::wait_heard(main(), "demo://ping", 2));
  // Payloads keep their JSON type: an object stays an object and a string stays a string.
  EXPECT_EQ(testing::heard(main(), "demo://ping"), (json::array({{{"n", 1}}, "to main"})));

  const json bad_name =
      error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`");
  expect("plugin:event|emit", {{"event", "two words"}}, bad_name);
  expect("plugin:event|listen", {{"event", ""}}, bad_name);
  // The event name is valid here, so the error can come from the target alone: no window has that
  // label.
  expect("plugin:event|emit_to", {{"target", "menubar"}, {"event", "demo://ping"}},
         error("no window labelled menubar"));
  expect("plugin:event|unlisten", {{"event", "demo://ping"}, {"eventId", id}}, value(nullptr));
  // Still two: neither the refused calls nor the unlisten has added a payload to those heard.
  EXPECT_EQ(testing::heard(main(), "demo://ping").size(), 2u);
}

// Follows images by their resource numbers: made from raw pixels, from PNG bytes and from a file,
// then read back and closed. The numbers from the early steps are reused at the end to check what
// a closed or wrongly typed resource answers.
TEST_F(PageCommandsTest, ImagesAndResources) {
  start();
  // Four bytes per pixel, in the order red, green, blue, alpha: an opaque red pixel, then a blue
  // one with alpha 128.
  const json pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  // The answer is a resource number, which later calls pass back as rid.
  const json red_blue = call("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(call("plugin:image|size", {{"rid", red_blue}}), (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", red_blue}}), pixels);
  // The byte count has to match the dimensions exactly: 2 x 2 pixels at 4 bytes need 16, and the
  // two pixels above supply 8.
  expect("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 2}},
         error("an image of 2 x 2 pixels has 16 RGBA bytes, not 8"));
  // Two bytes are also too few for one pixel, which needs 4, but the error is about 256: the range
  // of the numbers is reported ahead of the length.
  expect("plugin:image|new", {{"rgba", {1, 256}}, {"width", 1}, {"height", 1}},
         error("invalid args `rgba` for command `plugin:image|new`: expected numbers from 0 to "
               "255"));

  // A PNG file of 3 x 2 pixels, as bytes and from disk.
  GdkPixbuf* made = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  // The fill colour is read as RGBA, so red is 0x10, green 0x20, blue 0x30 and alpha 0x40. The
  // first byte read back below is therefore 0x10.
  gdk_pixbuf_fill(made, 0x10203040);
  gchar* png = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(made, &png, &size, "png", nullptr, nullptr));
  g_object_unref(made);
  // The size is given because PNG data contains zero bytes, at which a plain C string copy would
  // stop.
  const std::string encoded(png, size);
  g_free(png);
  json bytes = json::array();
  // Read as unsigned, or bytes from 0x80 up could turn negative and fall outside 0 to 255. A PNG
  // file starts with such a byte, 0x89, which has to be sent as 137.
  for (const unsigned char c : encoded) bytes.push_back(c);
  const json decoded = call("plugin:image|from_bytes", {{"bytes", bytes}});
  EXPECT_EQ(call("plugin:image|size", {{"rid", decoded}}), (json{{"width", 3}, {"height", 2}}));
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", decoded}}).at(0), 0x10);
  const fs::path file = desktop_->home() / "picture.png";
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before from_path opens it.
  std::ofstream(file, std::ios::binary) << encoded;
  const json loaded = call("plugin:image|from_path", {{"path", file.string()}});
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", loaded}}),
            call("plugin:image|rgba", {{"rid", decoded}}));
  const json missing =
      invoke("plugin:image|from_path", {{"path", (desktop_->home() / "none.png").string()}});
  ASSERT_TRUE(missing.contains("error")) << missing;
  // The wording of a failed read is left open; what counts is that the message names the file.
  EXPECT_NE(missing["error"].get<std::string>().find("none.png"), std::string::npos) << missing;
  ASSERT_TRUE(invoke("plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}).contains("error"));

  // Closed, a resource is gone; its number is never another's.
  expect("plugin:resources|close", {{"rid", red_blue}}, value(nullptr));
  // dump() writes the number as it appears in the message, for example "no resource 5" for rid 5.
  // Closing a second time gives the same error as using the closed image.
  const std::string gone = "no resource " + red_blue.dump();
  expect("plugin:image|size", {{"rid", red_blue}}, error(gone));
  expect("plugin:resources|close", {{"rid", red_blue}}, error(gone));
  // Larger than the last number handed out before it, not merely different from the closed one, so
  // numbers go up and a stale rid cannot come to mean a new image. The same 8 bytes are valid as 1
  // x 2 pixels.
  EXPECT_GT(call("plugin:image|new", {{"rgba", pixels}, {"width", 1}, {"height", 2}}).get<int>(),
            loaded.get<int>());
  // This image is still open, so the error is about its kind and not about a missing resource.
  expect("plugin:menu|text", {{"rid", decoded}},
         error("resource " + decoded.dump() + " is not a menu or menu item"));
}

// Builds one tree, bar over file over four items, and uses it in two places: as the application's
// menu bar and, through the shared open and sync items, in a popup. Changes made to an item by
// number in the first part are visible in the second, so the order of the steps matters.
TEST_F(PageCommandsTest, MenusShowAsTheMenuBarAndPopUpAndTheirClicksReachThePage) {
  start();
  testing::listen(main(), "trellis://menu");
  // A new menu object answers with a pair whose first element is its resource number. If the
  // answer has another shape, the failure is recorded and 0 stands in, which avoids indexing into
  // something that is not a filled array.
  const auto made = [&](const std::string& kind, const json& options) {
    const json answer = call("plugin:menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_TRUE(answer.is_array() && answer.size() == 2) << answer;
    return answer.is_array() && !answer.empty() ? answer[0] : json(0);
  };
  const json open =
      made("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}});
  const json sync = made("Check", {{"id", "sync"}, {"text", "Sync"}, {"checked", true}});
  const json separator = made("Predefined", {{"item", "separator"}});
  const json quit = made("Predefined", {{"item", "quit"}});
  const json file =
      made("Submenu", {{"id", "file"}, {"text", "File"}, {"items", {open, sync, separator, quit}}});
  const json bar = made("Menu", {{"items", {file}}});

  const json items = call("plugin:menu|items", {{"rid", bar}});
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["kind"], "Submenu");
  // The separator counts as an item here, although it has no label and so does not turn up in
  // bar_labels() below.
  EXPECT_EQ(items[0]["items"].size(), 4u);
  // The lookup goes down into submenus: sync sits in File, not directly in the bar it is asked of.
  EXPECT_EQ(call("plugin:menu|get", {{"rid", bar}, {"id", "sync"}}), (json{{"rid", sync},
                                                                           {"id", "sync"},
                                                                           {"kind", "Check"},
                                                                           {"text", "Sync"},
                                                                           {"enabled", true},
                                                                           {"checked", true}}));
  // An unknown id is a null answer, not an error.
  EXPECT_EQ(call("plugin:menu|get", {{"rid", bar}, {"id", "nothing"}}), nullptr);

  // The menu bar of the application shows the page's menu and follows its changes.
  EXPECT_EQ(call("plugin:menu|set_as_app_menu", {{"rid", bar}}), nullptr);
  // Reads the model that GTK itself shows, anew on each call, so a change that stopped at the
  // framework's own copy would be noticed.
  auto bar_labels = [&] {
    std::vector<std::string> out;
    labels(gtk_application_get_menubar(app_->gtk_app()), out);
    return out;
  };
  EXPECT_EQ(bar_labels(), (std::vector<std::string>{"File", "Open", "Sync", "Quit"}));
  EXPECT_EQ(call("plugin:menu|set_text", {{"rid", open}, {"text", "Open Folder"}}), nullptr);
  EXPECT_EQ(call("plugin:menu|text", {{"rid", open}}), "Open Folder");
  EXPECT_EQ(call("plugin:menu|set_enabled", {{"rid", quit}, {"enabled", false}}), nullptr);
  EXPECT_EQ(call("plugin:menu|is_enabled", {{"rid", quit}}), false);
  const json extra = made("MenuItem", {{"id", "extra"}, {"text", "Extra"}});
  // Positions count from zero, so 1 puts Extra between Open Folder and Sync.
  EXPECT_EQ(call("plugin:menu|insert", {{"rid", file}, {"items", {extra}}, {"position", 1}}),
            nullptr);
  EXPECT_EQ(bar_labels(),
            (std::vector<std::string>{"File", "Open Folder", "Extra", "Sync", "Quit"}));
  // The removed item comes back as the answer. The next line shows that a position past the end is
  // answered with null and removes nothing.
  EXPECT_EQ(call("plugin:menu|remove_at", {{"rid", file}, {"position", 1}})["id"], "extra");
  EXPECT_EQ(call("plugin:menu|remove_at", {{"rid", file}, {"position", 9}}), nullptr);
  EXPECT_EQ(bar_labels(), (std::vector<std::string>{"File", "Open Folder", "Sync", "Quit"}));
  expect("plugin:menu|append", {{"rid", file}, {"items", {bar}}},
         error("a menu cannot be an item of a menu"));
  expect("plugin:menu|append", {{"rid", file}, {"items", {file}}},
         error("a submenu cannot hold itself"));
  // extra still exists as a resource after remove_at, so the error says that it is not in this
  // menu rather than that the number is unknown.
  expect("plugin:menu|remove", {{"rid", file}, {"item", extra}},
         error("the item is not in the menu"));
  expect("plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", "Hyper+Q+"}},
         error("unknown accelerator Hyper+Q+"));
  // The menu in use as the application's cannot be closed by the page.
  expect("plugin:resources|close", {{"rid", bar}},
         error("resource " + bar.dump() + " is the application's menu"));
  for (const std::string command :
       {"plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp",
        "plugin:menu|set_as_help_menu_for_nsapp"}) {
    expect(command, {{"rid", bar}}, unavailable(command));
  }

  // A menu popped up in the window: the user's clicks on its items reach the page.
  const json context = made("Menu", {{"items", {open, sync}}});
  // The label is the new text: open is the same item that was renamed in the menu bar, while its
  // id, which the event carries, has not changed.
  for (const auto& [label, id] : {std::pair{"Open Folder", "open"}, std::pair{"Sync", "sync"}}) {
    EXPECT_EQ(call("plugin:menu|popup", {{"rid", context}, {"at", {{"x", 40}, {"y", 60}}}}),
              nullptr);
    GtkWidget* item = nullptr;
    // The search assigns the widget as it polls, since the popup appears some time after the
    // command has answered. The click below then uses the widget found by the last round.
    ASSERT_TRUE(wait_until([&] { return (item = shown_menu_item(label)) != nullptr; })) << label;
    ASSERT_TRUE(frame::testing::click(item, 5, 5)) << label;
    // Looks at the latest event, because the second round already has the one from the first in
    // the list. Waiting here also finishes one popup's click before the next popup opens.
    ASSERT_TRUE(wait_until([&] {
      const json got = testing::heard(main(), "trellis://menu");
      return !got.empty() && got.back() == json{{"id", id}};
    })) << label;
  }
  // Exactly two events: a click reports its item once, although both items also sit in the menu
  // bar's tree.
  EXPECT_EQ(testing::heard(main(), "trellis://menu"),
            (json::array({{{"id", "open"}}, {{"id", "sync"}}})));
  // The click turned the check item's mark.
  EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", sync}}), false);

  // The default menu.
  const json fallback = call("plugin:menu|create_default");
  std::vector<std::string> texts;
  // The answer is the same kind of pair as for a new menu, so at(0) is the number of the default
  // menu.
  for (const json& item : call("plugin:menu|items", {{"rid", fallback.at(0)}})) {
    texts.push_back(item["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Noreth Drive", "Edit", "View", "Window"}));
  // Setting a menu answers with the one it replaces. The first call above gave null since the page
  // had set none; this one gives back bar.
  EXPECT_EQ(call("plugin:menu|set_as_app_menu", {{"rid", fallback.at(0)}}), bar);
  EXPECT_EQ(bar_labels().at(0), "Noreth Drive");
}

// Looks at the tray item from the outside, through a host on the private desktop's bus, after each
// change the page makes. The item goes through its whole life here: made, clicked, changed,
// refused a menu, looked up by id and removed.
TEST_F(PageCommandsTest, ATrayItemOfThePageShowsOnTheDesktopsTray) {
  start();
  frame::testing::TrayHost host(desktop_->bus_address());
  // Waiting for the application's item first fixes the order of registration. The page's item is
  // then the second, and the host's answers below are about that one.
  ASSERT_TRUE(host.wait_registered(1));  // the application's own tray item
  testing::listen(main(), "trellis://menu");
  // Four equal opaque pixels, 16 bytes, for the 2 x 2 icon made from them below.
  const json pixels = {0, 128, 255, 255, 0, 128, 255, 255, 0, 128, 255, 255, 0, 128, 255, 255};
  const json icon = call("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 2}});
  const json open = call("plugin:menu|new",
                         {{"kind", "MenuItem"}, {"options", {{"id", "t-open"}, {"text", "Open"}}}});
  const json mark = call("plugin:menu|new",
                         {{"kind", "Check"}, {"options", {{"id", "t-mark"}, {"text", "Mark"}}}});
  const json separator =
      call("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "separator"}}}});
  // The new calls answer with pairs, and the menu takes numbers, hence the [0] on each part.
  const json menu =
      call("plugin:menu|new",
           {{"kind", "Menu"}, {"options", {{"items", {open[0], separator[0], mark[0]}}}}});
  const json made = call("plugin:tray|new", {{"options",
                                              {{"id", "page-tray"},
                                               {"icon", icon},
                                               {"menu", menu[0]},
                                               {"tooltip", "Hello"},
                                               {"title", "Page tray"}}}});
  ASSERT_TRUE(made.is_array() && made.size() == 2) << made;
  const json tray = made[0];
  EXPECT_EQ(made[1], "page-tray");
  ASSERT_TRUE(host.wait_registered(2));

  EXPECT_EQ(host.text_property("Title"), "Page tray");
  EXPECT_EQ(host.text_property("Status"), "Active");
  // The pixels reach the host with the values and the channel order in which the page gave them.
  EXPECT_EQ(host.icon(), (frame::TrayImage{2, 2, pixels.get<std::vector<std::uint8_t>>()}));
  auto root = host.menu();
  ASSERT_TRUE(root);
  // The host writes a separator as "---" and a check item with its box; Mark was made without a
  // checked option and starts unmarked.
  EXPECT_EQ(root->rows(), (std::vector<std::string>{"Open", "---", "Mark [ ]"}));

  // The user's click on its menu reaches the page; the menu follows changes of its items.
  ASSERT_TRUE(host.click(root->child("Open")->number));
  ASSERT_TRUE(testing::wait_heard(main(), "trellis://menu", 1));
  EXPECT_EQ(testing::heard(main(), "trellis://menu"), json::array({{{"id", "t-open"}}}));
  EXPECT_EQ(call("plugin:menu|set_text", {{"rid", open[0]}, {"text", "Open Drive"}}), nullptr);
  // The host hears of the new label by way of the bus, so the menu is read again until it shows. A
  // read that yields no menu counts as not yet.
  ASSERT_TRUE(wait_until([&] {
    const auto now = host.menu();
    return now && now->rows() == std::vector<std::string>{"Open Drive", "---", "Mark [ ]"};
  }));

  EXPECT_EQ(call("plugin:tray|set_title", {{"rid", tray}, {"title", "Renamed"}}), nullptr);
  EXPECT_EQ(host.text_property("Title"), "Renamed");
  EXPECT_EQ(call("plugin:tray|set_visible", {{"rid", tray}, {"visible", false}}), nullptr);
  // A hidden item stays registered and reports itself as Passive, so it can be shown again without
  // being made anew.
  EXPECT_EQ(host.text_property("Status"), "Passive");
  EXPECT_EQ(call("plugin:tray|set_show_menu_on_left_click", {{"rid", tray}, {"onLeft", false}}),
            nullptr);
  // This property tells the tray whether a left click should open the menu, so turning that off
  // makes it false.
  EXPECT_EQ(host.item_is_menu(), false);
  const json dark =
      call("plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(call("plugin:tray|set_icon", {{"rid", tray}, {"icon", dark}}), nullptr);
  EXPECT_EQ(host.icon(), (frame::TrayImage{1, 1, {0, 0, 0, 255}}));
  EXPECT_EQ(call("plugin:tray|set_temp_dir_path", {{"rid", tray}, {"path", "/tmp"}}), nullptr);
  for (const std::string command :
       {"plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template"}) {
    expect(command, {{"rid", tray}, {"asTemplate", true}}, unavailable(command));
  }
  const json quit =
      call("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "quit"}}}});
  // The append itself succeeds even though the tray uses this menu. The refusal comes with
  // set_menu: the separator, made as Predefined too, was accepted when the tray item was made, but
  // Quit is not.
  expect("plugin:menu|append", {{"rid", menu[0]}, {"items", {quit[0]}}}, value(nullptr));
  expect("plugin:tray|set_menu", {{"rid", tray}, {"menu", menu[0]}},
         error("a tray menu has no predefined items"));

  // The lookup gives the number that new answered with, not a second resource for the same item.
  expect("plugin:tray|get_by_id", {{"id", "page-tray"}}, value(tray));
  expect("plugin:tray|get_by_id", {{"id", "other"}}, value(nullptr));
  // Ids are unique among the tray items that exist, so a second one with this id is refused
  // instead of replacing the first.
  expect("plugin:tray|new", {{"options", {{"id", "page-tray"}}}},
         error("a tray item with the id page-tray exists"));
  expect("plugin:tray|remove_by_id", {{"id", "page-tray"}}, value(true));
  expect("plugin:tray|get_by_id", {{"id", "page-tray"}}, value(nullptr));
  // Removing by id closes the resource as well, so the old number no longer works.
  expect("plugin:tray|set_title", {{"rid", tray}, {"title", "x"}},
         error("no resource " + tray.dump()));
}

TEST_F(PageCommandsTest, PathsAndNotifications) {
  // On the bus before start(), so the application finds this service when it comes up.
  testing::FakeNotifications service(desktop_->bus_address());
  start();
  const std::string home = desktop_->home().string();
  // The expected base directories come from GLib at run time, since they depend on the environment
  // the test runs in.
  const std::string config = g_get_user_config_dir();
  const std::string data = g_get_user_data_dir();
  // The string is allocated for the caller, so it is copied and freed. resolve works from this
  // directory, which makes it part of an expected answer below.
  gchar* cwd = g_get_current_dir();
  const std::string here = cwd;
  g_free(cwd);
  struct Case {
    std::string command;
    json args;
    json answer;
  };
  // Paths are worked out as text, and ".." takes back the piece before it: "/srv", "a", "", "../b"
  // gives /srv/a/../b and so /srv/b, with the empty piece dropped. normalize keeps a trailing
  // slash, and extname takes the last extension alone, .gz from c.tar.gz.
  const std::vector<Case> cases = {
      {"plugin:path|resolve_directory", {{"directory", "home"}}, value(home)},
      {"plugin:path|resolve_directory",
       {{"directory", "appConfig"}},
       value(config + "/app.noreth.drive.desktop")},
      {"plugin:path|resolve_directory",
       {{"directory", "appLog"}, {"path", "a/../today.log"}},
       value(data + "/app.noreth.drive.desktop/logs/today.log")},
      {"plugin:path|resolve_directory", {{"directory", "attic"}}, error("unknown directory attic")},
      {"plugin:path|resolve", {{"paths", {"x", "../y"}}}, value(here + "/y")},
      {"plugin:path|join", {{"paths", {"/srv", "a", "", "../b"}}}, value("/srv/b")},
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, value("/a/c/")},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, value("/a/b")},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, value("c")},
      {"plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}, value(".gz")},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, value(false)},
      {"plugin:path|join",
       {{"paths", "a"}},
       error("invalid args `paths` for command `plugin:path|join`: expected an array of "
             "strings")},
      {"plugin:notification|is_permission_granted", {}, value(true)},
      {"plugin:notification|request_permission", {}, value("granted")},
      {"plugin:notification|permission_state", {}, value("granted")},
      {"plugin:notification|get_pending", {}, value(json::array())},
      {"plugin:notification|list_channels", {}, unavailable("plugin:notification|list_channels")},
      {"plugin:notification|create_channel",
       {{"id", "c"}},
       unavailable("plugin:notification|create_channel")},
      {"plugin:notification|register_action_types",
       {{"types", json::array()}},
       unavailable("plugin:notification|register_action_types")},
      {"plugin:notification|notify",
       {{"options", {{"title", "Later"}, {"schedule", {{"at", 1}}}}}},
       error("Command plugin:notification|notify cannot schedule notifications on Linux: the "
             "desktop's notification service shows them at once")},
  };
  for (const Case& c : cases) expect(c.command, c.args, c.answer);

  // A notification shows on the desktop, and a click on it reaches the page.
  testing::listen(main(), "trellis://notification-action");
  const json listener =
      call("plugin:notification|register_listener", {{"event", "actionPerformed"}});
  EXPECT_TRUE(listener.is_number_unsigned()) << listener;
  const json id =
      call("plugin:notification|notify", {{"options", {{"title", "Synced"}, {"body", "3 files"}}}});
  ASSERT_TRUE(id.is_number_integer()) << id;
  // No wait is needed: by the time notify has answered, the service has received the notification.
  ASSERT_EQ(service.shown.size(), 1u);
  EXPECT_EQ(service.shown[0].summary, "Synced");
  EXPECT_EQ(service.shown[0].body, "3 files");
  EXPECT_EQ(call("plugin:notification|get_active"),
            json::array({{{"id", id}, {"title", "Synced"}, {"body", "3 files"}}}));
  // The click is made at the service, as a user's would be, and comes back to the page as the
  // action "tap" with the id that notify answered.
  service.click();
  ASSERT_TRUE(testing::wait_heard(main(), "trellis://notification-action", 1));
  EXPECT_EQ(testing::heard(main(), "trellis://notification-action"),
            json::array({{{"id", id}, {"action", "tap"}}}));

  // The first notification names no id and is given one; the second brings its own, 7, and keeps
  // it.
  const json ids = call("plugin:notification|batch",
                        {{"notifications", {{{"title", "One"}}, {{"title", "Two"}, {"id", 7}}}}});
  ASSERT_EQ(ids.size(), 2u) << ids;
  EXPECT_EQ(ids[1], 7);
  EXPECT_EQ(service.shown.size(), 3u);
  // An entry can be a bare number or an object with an id; one of each is passed, which leaves One
  // as the sole active notification.
  EXPECT_EQ(call("plugin:notification|remove_active", {{"notifications", {id, {{"id", 7}}}}}),
            nullptr);
  EXPECT_EQ(call("plugin:notification|get_active"),
            json::array({{{"id", ids[0]}, {"title", "One"}, {"body", ""}}}));
  // The service learns of the closings over the bus, so they are waited for: the first
  // notification and number 7.
  ASSERT_TRUE(wait_until([&] { return service.closed.size() == 2; }));
  EXPECT_EQ(call("plugin:notification|remove_listener", {{"id", listener}}), nullptr);
}

// A page of another origin: an http page on loopback, framed by the application's page.
class ForeignPage {
 public:
  ForeignPage() {
    server_.Get("/calls.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<!doctype html><script>") + kForeignCalls + "</script>",
                      "text/html");
    });
    // Closing a connection after one response leaves no idle one to be waited out when the server
    // stops.
    server_.set_keep_alive_max_count(1);
    // Binding happens before the thread starts, so the port chosen by the system is known and
    // url() is usable as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignPage() {
    // stop() ends the loop the thread runs, and the join then waits for it. Both come before the
    // members are destroyed, because the thread uses server_ and a std::thread must not be
    // destroyed while joinable.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/calls.html"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Checks the refusal from three sides: the reports the frames send to the page, the bridge's count
// of refused calls, and the absence of effects at the notification service and at the event
// listener.
TEST_F(PageCommandsTest, TheSameCallsFromAForeignPageAreRefused) {
  testing::FakeNotifications service(desktop_->bus_address());
  ForeignPage site;
  start();
  testing::listen(main(), "evil://x");
  // Taken before the frames load, so that the check at the end measures their calls and not
  // earlier ones.
  const std::uint64_t refused_before = app_->bridge_stats().refused;
  for (const std::string& src :
       {std::string("data:text/html,<script>") + kForeignCalls + "</script>", site.url()}) {
    // The list is emptied before the frame is added, so a round sees its own reports. dump() turns
    // the address into a quoted JavaScript string, which the script inside the data address needs,
    // and the closing 0 gives eval a plain result instead of a DOM node.
    testing::eval(main(),
                  "window.__reports = []; window.onmessage = e => "
                  "window.__reports.push(String(e.data)); const f = "
                  "document.createElement('iframe'); f.src = " +
                      json(src).dump() + "; document.body.appendChild(f); 0");
    json reports;
    ASSERT_TRUE(wait_until([&] {
      // Parsing with exceptions turned off yields a discarded value for bad text, which is not an
      // array, so the wait simply goes on. Five is the number of calls in kForeignCalls, each of
      // which reports once.
      reports = json::parse(testing::eval(main(), "window.__reports"), nullptr, false);
      return reports.is_array() && reports.size() == 5;
    })) << src;
    for (const json& report : reports) {
      const std::string text = report.get<std::string>();
      // Refused at the bridge: either an answer that says so, or no answer the frame may read.
      const bool refused =
          text.ends_with(": failed") || text.find("answered 403") != std::string::npos;
      EXPECT_TRUE(refused) << src << ": " << text;
    }
    // The next round looks up its frame with the same selector, so the old one has to be gone.
    testing::eval(main(), "document.querySelector('iframe').remove(); 0");
  }
  // The data frame's calls reach the bridge and are refused there; the web view keeps the http
  // page's from the command scheme altogether.
  EXPECT_GE(app_->bridge_stats().refused, refused_before + 5);
  // Nothing of what they asked happened; the page's own call of the same command runs.
  EXPECT_TRUE(service.shown.empty());
  EXPECT_EQ(call("plugin:event|emit", {{"event", "evil://x"}, {"payload", 2}}), nullptr);
  ASSERT_TRUE(testing::wait_heard(main(), "evil://x", 1));
  // The foreign frames sent payload 1 under this name and the page sent 2. A list of just 2 shows
  // that none of the foreign events got through.
  EXPECT_EQ(testing::heard(main(), "evil://x"), json::array({2}));
}

}  // namespace
}  // namespace noreth::app
