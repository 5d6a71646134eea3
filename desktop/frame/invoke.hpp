#pragma once
// One call of a page command: its name, its JSON arguments, where it came from, and the way back
// to the page. The answer resolves the page's promise with a JSON value or rejects it with a
// JSON error value (a string for textual errors, an object for structured ones).
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/frame/authority.hpp"

namespace frame {

// Carries one answer to the page. `send` runs once, on the main thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void send(bool ok, nlohmann::json value) = 0;
};

class Invoke {
 public:
  Invoke(std::string command, nlohmann::json args, std::string window, std::string webview,
         Origin origin, std::shared_ptr<Reply> reply);

  const std::string& command() const { return state_->command; }
  const nlohmann::json& args() const { return state_->args; }
  const std::string& window() const { return state_->window; }
  const std::string& webview() const { return state_->webview; }
  const Origin& origin() const { return state_->origin; }

  // Answers the call; only the first answer counts. Safe from any thread: the answer is
  // carried to the main thread. A call whose copies all go away unanswered is rejected with
  // "command <name> ended without an answer".
  void resolve(nlohmann::json value) const;
  void reject(nlohmann::json error) const;
  bool answered() const { return state_->answered.load(); }

  // Arguments by key, with the framework's argument error (naming the command and the key)
  // when a required one is missing or a value has the wrong type. Optional ones may be absent
  // or null.
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key) const;
  // The framework's argument error for a key, for checks of a value's inner shape.
  std::string arg_error(std::string_view key, std::string_view why) const;

 private:
  struct State {
    std::string command;
    nlohmann::json args;
    std::string window;
    std::string webview;
    Origin origin;
    std::shared_ptr<Reply> reply;
    std::atomic<bool> answered{false};
    ~State();
  };
  void answer(bool ok, nlohmann::json value) const;
  std::expected<const nlohmann::json*, std::string> member(std::string_view key,
                                                           bool required) const;

  std::shared_ptr<State> state_;
};

// Where a command call comes from, as the command scheme judges it: the application's own page
// only when the request's Origin header is exactly the asset origin and the web view's committed
// page lies under it; any other caller is remote (its Origin header, or the committed page when
// the header is the application's).
Origin caller_origin(const char* origin_header, std::string_view committed_url);

// The framework's answer to a command that no handler knows.
std::string unknown_command_text(std::string_view command);

}  // namespace frame
