#pragma once
// The framework's add-ons: desktop notifications, the opener (addresses and files handed to the
// desktop), launch at login, deep links of the application's URL schemes and saved window state.
// Notifications and the file manager are reached over the D-Bus session bus.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/frame/error.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace frame {

// Desktop notifications. `show` answers on the main thread: nothing, or the error text.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(std::int32_t id, std::string title, std::string body,
                    std::function<void(std::optional<std::string> error)> done) = 0;
  // Adds a handler of actions on shown notifications: the notification's id and the action
  // ("tap" for a click). Every handler hears every action.
  virtual void on_action(
      std::function<void(std::int32_t id, const std::string& action)> handler) = 0;
  // Takes a shown notification off the desktop.
  virtual void close(std::int32_t id) = 0;
};

// Notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). A click (the default action) is reported
// as "tap"; signals are taken only from the service's owner.
class BusNotifier final : public Notifier {
 public:
  explicit BusNotifier(std::string app_name);
  ~BusNotifier() override;
  void show(std::int32_t id, std::string title, std::string body,
            std::function<void(std::optional<std::string> error)> done) override;
  void on_action(std::function<void(std::int32_t id, const std::string& action)> handler) override;
  void close(std::int32_t id) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Hands addresses and files to the desktop. Neither waits nor reports a failure.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address with the desktop's default handler, detached.
  virtual void open_url(const std::string& url) = 0;
  // The same, telling why the handler could not be started: the system's error text.
  virtual std::optional<std::string> launch_url(const std::string& url) {
    open_url(url);
    return std::nullopt;
  }
  // Shows a file in the file manager (its folder opened, the file selected).
  virtual void reveal(const std::string& path) = 0;
  // The same, waiting for the file manager's answer: none, or the error text. Blocks.
  virtual std::optional<std::string> show_item(const std::string& path) {
    reveal(path);
    return std::nullopt;
  }
};

// The desktop's default handlers, and the file manager's ShowItems call on the session bus.
class DesktopOpener final : public Opener {
 public:
  void open_url(const std::string& url) override;
  std::optional<std::string> launch_url(const std::string& url) override;
  void reveal(const std::string& path) override;
  std::optional<std::string> show_item(const std::string& path) override;
};

// Launch at login: an autostart entry "<name>.desktop", named after the application, in the
// user's autostart folder, that starts this program. Earlier versions kept it as
// "<identifier>.desktop"; switching on or off removes an entry left under that name.
class Autostart {
 public:
  Autostart(std::string identifier, std::string name, std::filesystem::path program);
  Result<void> enable();
  Result<void> disable();
  Result<bool> is_enabled() const;
  std::filesystem::path entry_path() const;
  // Carries an entry left under the old name over to the application's name: launch at login
  // stays on when it was, and the old entry is removed.
  Result<void> replace_old_entry();

 private:
  std::filesystem::path old_entry_path() const;

  std::string identifier_;
  std::string name_;
  std::filesystem::path program_;
};

// Deep links: the application's URL schemes registered with the desktop, the addresses the
// program was started with, and addresses announced later by a second start.
class DeepLink {
 public:
  DeepLink(std::vector<std::string> schemes, std::string identifier, std::string name);

  const std::vector<std::string>& schemes() const { return schemes_; }
  // Whether the text is an address of one of the schemes.
  bool is_link(const std::string& text) const;
  // Registers the schemes with the desktop: a desktop entry that opens them with `program`,
  // made the default handler of each scheme.
  Result<void> register_schemes(const std::filesystem::path& program) const;

  // The program's own start: the links among its arguments (program path first) become the
  // start addresses.
  void set_start_arguments(const std::vector<std::string>& argv);
  std::vector<std::string> start_addresses() const;

  // A second start's arguments (program path first): when exactly one argument follows the
  // program path and it is a link, it becomes the current address and is announced.
  void handle_second_start(const std::vector<std::string>& argv);
  void listen(std::function<void(const std::vector<std::string>& urls)> listener);

 private:
  std::vector<std::string> schemes_;
  std::string identifier_;
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<std::function<void(const std::vector<std::string>&)>> listeners_;
};

// Saved window state: size, position, maximized, visible, decorated and full screen, by label.
struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}
  // The saved states; nothing on a missing or unreadable file.
  std::map<std::string, WindowState> load() const;
  // Writes the states through a temporary sibling.
  Result<void> save(const std::map<std::string, WindowState>& states) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Writes a file through a temporary sibling, so that it is never seen half-written.
Result<void> write_file_atomic(const std::filesystem::path& path, const std::string& content);

}  // namespace frame
