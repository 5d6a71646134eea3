#pragma once
// A private desktop for tests that open windows: an X server of its own (Xvfb), a session bus of
// its own, and a temporary home with the XDG folders under it. The environment of the test
// process is pointed at them before the toolkit starts. As root, the web process sandbox is
// turned off through WebKit's environment switch (tests only).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

typedef struct _GtkWidget GtkWidget;

namespace frame::testing {

class Desktop {
 public:
  // Starts the X server and the bus; fails the calling test's set-up with a message on error.
  static std::unique_ptr<Desktop> start(std::string* error);
  ~Desktop();

  const std::filesystem::path& home() const { return home_; }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // The environment of a program started inside this desktop (as "NAME=value" texts).
  std::vector<std::string> environment() const;
  // Starts a gnome-keyring with an empty password on this desktop's bus (its files in the
  // desktop's home) and waits until it serves the secret store; false with a message otherwise.
  bool start_keyring(std::string* error);

 private:
  Desktop() = default;
  std::filesystem::path home_;
  std::string display_;
  std::string bus_address_;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
};

// Turns the default main context until `done` holds or `limit` passes; true when it held. The
// limit only guards against a hang: tests give it generously.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(120));

// Clicks the primary button at a point of a widget (in the widget's own coordinates) as a user
// does, through the X server: the pointer moves there, then the button goes down and up. False
// when the widget is not on screen.
bool click(GtkWidget* widget, int x, int y);

// Types keys (X key names: "Tab", "space", "a") as a user does, through the X server of this
// desktop, into the top-level window named `title` of any program, which gets the input focus
// first. False when no such window is shown.
bool type_keys(const std::string& display, const std::string& title,
               const std::vector<std::string>& keys);

// Runs a program with arguments and environment and waits for it; its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::string* output = nullptr);

}  // namespace frame::testing
