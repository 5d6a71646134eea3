/*
 * Carries a page call's arguments in and its single answer out. Copies of an Invoke share one
 * State; the first answer to flip its flag wins and travels through deliver to Reply::send on the
 * main thread. The typed getters rest on member, which treats null like a missing key, and their
 * errors are texts. caller_origin stands apart from the calls and judges whether a request counts
 * as the application's own.
 */
#include "desktop/frame/invoke.hpp"

#include "desktop/frame/main_thread.hpp"

namespace frame {
namespace {

// On the main thread the reply is sent before this returns; elsewhere it is queued. The queued
// closure holds its own share of the reply, which therefore survives the State that started it.
void deliver(const std::shared_ptr<Reply>& reply, bool ok, nlohmann::json value) {
  if (on_main_thread()) {
    reply->send(ok, std::move(value));
    return;
  }
  post_to_main(
      [reply, ok, value = std::move(value)]() mutable { reply->send(ok, std::move(value)); });
}

}  // namespace

// Runs on whichever thread drops the last copy, so the rejection also goes through deliver. A call
// may have been built without a reply, and then nothing is sent.
Invoke::State::~State() {
  if (!answered.exchange(true) && reply) {
    deliver(reply, false, nlohmann::json("command " + command + " ended without an answer"));
  }
}

Invoke::Invoke(std::string command, nlohmann::json args, std::string window, std::string webview,
               Origin origin, std::shared_ptr<Reply> reply)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  // Anything but an object, such as null or an array, becomes an empty object, so lookups by key
  // stay valid and report a missing key.
  state_->args = args.is_object() ? std::move(args) : nlohmann::json::object();
  state_->window = std::move(window);
  state_->webview = std::move(webview);
  state_->origin = std::move(origin);
  state_->reply = std::move(reply);
}

void Invoke::answer(bool ok, nlohmann::json value) const {
  // Reads and sets the flag in one step: of two threads answering at once, only one sees false and
  // goes on.
  if (state_->answered.exchange(true)) return;
  deliver(state_->reply, ok, std::move(value));
}

void Invoke::resolve(nlohmann::json value) const {
  answer(true, std::move(value));
}

void Invoke::reject(nlohmann::json error) const {
  answer(false, std::move(error));
}

std::string Invoke::arg_error(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + state_->command +
         "`: " + std::string(why);
}

std::expected<const nlohmann::json*, std::string> Invoke::member(std::string_view key,
                                                                 bool required) const {
  const auto found = state_->args.find(key);
  if (found == state_->args.end() || found->is_null()) {
    if (required) {
      return std::unexpected(arg_error(
          key, "command " + state_->command + " missing required key " + std::string(key)));
    }
    // A null pointer is a success meaning "absent"; only callers that pass required as false can
    // receive it.
    return nullptr;
  }
  // Points into the shared arguments, so it is valid only while some copy of the call exists.
  return &*found;
}

std::expected<std::string, std::string> Invoke::text(std::string_view key) const {
  auto value = member(key, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(arg_error(key, "expected a string"));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Invoke::optional_text(
    std::string_view key) const {
  auto value = member(key, false);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::optional<std::string>{};
  if (!(*value)->is_string()) return std::unexpected(arg_error(key, "expected a string"));
  return std::optional<std::string>((*value)->get<std::string>());
}

std::expected<bool, std::string> Invoke::boolean(std::string_view key) const {
  auto value = member(key, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(arg_error(key, "expected a boolean"));
  return (*value)->get<bool>();
}

std::expected<std::int64_t, std::string> Invoke::integer(std::string_view key) const {
  auto value = member(key, true);
  if (!value) return std::unexpected(value.error());
  if ((*value)->is_number_integer()) {
    // JSON integers may be stored unsigned. 9223372036854775808 is one above INT64_MAX and would
    // turn negative in the conversion below, so it is refused. Numbers stored as floating point,
    // such as 1.5, never get here.
    if ((*value)->is_number_unsigned() &&
        (*value)->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(arg_error(key, "integer out of range"));
    }
    return (*value)->get<std::int64_t>();
  }
  return std::unexpected(arg_error(key, "expected an integer"));
}

Origin caller_origin(const char* origin_header, std::string_view committed_url) {
  if (origin_header == nullptr) return Origin::remote("no origin");
  if (std::string_view(origin_header) != kAppOrigin) return Origin::remote(origin_header);
  // A matching header is not enough: with the committed page at another site, or none committed
  // yet, the caller is remote and is named by that page's URL.
  if (committed_url.empty() || !Origin::of_page(committed_url).local) {
    return Origin::remote(std::string(committed_url));
  }
  return Origin::local_page();
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace frame
