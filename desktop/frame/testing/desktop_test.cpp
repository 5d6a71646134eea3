// The wait loop that window tests use must let GTK paint while it waits.
#include <gtk/gtk.h>

#include <chrono>

#include <gtest/gtest.h>

#include "desktop/frame/testing/desktop.hpp"

namespace frame::testing {
namespace {

// A check as slow as a screenshot of a large window in a sanitizer build: longer than the wait's
// wake-up interval, so the wake-up is always due when the loop turns. Redrawing must still win.
TEST(WaitUntilTest, TheWindowIsRedrawnWhileASlowCheckWaits) {
  std::string error;
  const auto desktop = Desktop::start(&error);
  ASSERT_TRUE(desktop) << error;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  int draws = 0;
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) {
                     ++*static_cast<int*>(count);
                     return FALSE;
                   }),
                   &draws);
  gtk_widget_show_all(window);
  ASSERT_TRUE(wait_until([&] { return draws > 0; }, std::chrono::seconds(60)));

  const int before = draws;
  const bool redrawn = wait_until(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(40)) {
        }
        gtk_widget_queue_draw(window);
        return draws >= before + 3;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(redrawn) << "drawn " << draws - before << " times while the check ran";
  gtk_widget_destroy(window);
}

// A click goes through the X server to the widget under the pointer, as a user's does.
TEST(ClickTest, AClickReachesTheButtonUnderThePointer) {
  std::string error;
  const auto desktop = Desktop::start(&error);
  ASSERT_TRUE(desktop) << error;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* first = gtk_button_new_with_label("first");
  GtkWidget* second = gtk_button_new_with_label("second");
  gtk_widget_set_size_request(first, 200, 60);
  gtk_widget_set_size_request(second, 200, 60);
  gtk_container_add(GTK_CONTAINER(box), first);
  gtk_container_add(GTK_CONTAINER(box), second);
  gtk_container_add(GTK_CONTAINER(window), box);
  int first_clicks = 0, second_clicks = 0;
  const auto count = +[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); };
  g_signal_connect(first, "clicked", G_CALLBACK(count), &first_clicks);
  g_signal_connect(second, "clicked", G_CALLBACK(count), &second_clicks);
  EXPECT_FALSE(click(second, 10, 10)) << "not on screen yet";
  gtk_widget_show_all(window);
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(second) != FALSE; }));

  ASSERT_TRUE(click(second, 100, 30));
  ASSERT_TRUE(wait_until([&] { return second_clicks == 1; }));
  ASSERT_TRUE(click(first, 100, 30));
  ASSERT_TRUE(wait_until([&] { return first_clicks == 1; }));
  EXPECT_EQ(second_clicks, 1);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace frame::testing
