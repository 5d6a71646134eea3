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

}  // namespace
}  // namespace frame::testing
