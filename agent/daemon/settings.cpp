/*
 * Turns JSON text into a Settings record and back, stores it on disk and decides whether a pause
 * is in force. Loading runs from the file's bytes through the strict reader, which fills a
 * defaulted record one value at a time; saving renders the record and swaps it in through a
 * temporary sibling. The time questions take the current second as an argument, with overloads
 * that read the clock and pass it on.
 */
#include "agent/daemon/settings.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "agent/core/records/json_record.hpp"
#include "agent/core/store/files.hpp"
#include "agent/daemon/json_members.hpp"
#include "agent/daemon/log.hpp"
#include "agent/daemon/text.hpp"
#include "base/time.hpp"

namespace noreth {

namespace fs = std::filesystem;

namespace {

// The first second of the year 10000, which RFC 3339 cannot write.
constexpr std::int64_t kYear10000 = 253'402'300'800;

// The position of a key here is the index that read_value switches on and the place of its value
// in the array form, so the order, the switch and the limit named in read's message change
// together.
constexpr std::array<std::string_view, 3> kKeys = {"cache_budget", "paused", "paused_until"};

Result<void> read_value(std::size_t index, const jsonio::Value& v, Settings& out) {
  switch (index) {
    case 0: {
      std::uint64_t n = 0;
      if (v.is_null()) {
        out.cache_budget.reset();
      } else if (v.unsigned_integer(n)) {
        out.cache_budget = n;
      } else {
        return fail(jsonio::type_error(v, "a byte count or null"));
      }
      return {};
    }
    case 1:
      if (const bool* b = v.boolean()) {
        out.paused = *b;
        return {};
      }
      return fail(jsonio::type_error(v, "a boolean"));
    default: {
      // The wide type holds a number just outside the 64-bit range, so 9223372036854775808 is
      // refused by the range check instead of being changed by the cast.
      __int128 n = 0;
      if (v.is_null()) {
        out.paused_until.reset();
      } else if (v.integer128(n) && n >= std::numeric_limits<std::int64_t>::min() &&
                 n <= std::numeric_limits<std::int64_t>::max()) {
        out.paused_until = static_cast<std::int64_t>(n);
      } else {
        return fail(jsonio::type_error(v, "seconds since the epoch or null"));
      }
      return {};
    }
  }
}

// Tests whether a value is present, not whether it is zero: a budget of 0 is written as 0, not as
// null.
std::string number_or_null(const auto& value) {
  return value ? std::to_string(*value) : std::string("null");
}

}  // namespace

Result<Settings> Settings::read(std::string_view text) {
  const auto value = NORETH_TRY(jsonio::parse(text));
  Settings out;
  if (const auto* object = value.object()) {
    NORETH_TRY(jsonio::each_member(*object, kKeys, [&](std::size_t i, const jsonio::Value& v) {
      return read_value(i, v, out);
    }));
    return out;
  }
  if (const auto* array = value.array()) {
    if (array->size() > kKeys.size()) {
      return fail(Error::json("invalid length " + std::to_string(array->size()) +
                              ", expected at most 3 settings"));
    }
    for (std::size_t i = 0; i < array->size(); ++i) NORETH_TRY(read_value(i, (*array)[i], out));
    return out;
  }
  return fail(jsonio::type_error(value, "the settings as an object or array"));
}

Settings Settings::load(const fs::path& path) {
  // A name before :: is looked up among namespaces and types, so this finds the namespace and not
  // the member function text().
  auto content = text::read_file(path);
  if (!content) return {};
  auto settings = read(*content);
  if (!settings) {
    log::line("settings: ", path, " unreadable, using defaults");
    return {};
  }
  return *settings;
}

std::string Settings::text() const {
  return "{\n  \"cache_budget\": " + number_or_null(cache_budget) +
         ",\n  \"paused\": " + (paused ? "true" : "false") +
         ",\n  \"paused_until\": " + number_or_null(paused_until) + "\n}";
}

Result<void> Settings::save(const fs::path& path) const {
  NORETH_TRY(text::replace_file(path, settings::temporary_path(path), text()));
  // The new file is in place; flushing its directory only makes the rename last through a
  // crash, so a failure there changes nothing for the caller.
  (void)files::sync_parent(path);
  return {};
}

bool Settings::paused_now() const {
  return paused_now(settings::now());
}

bool Settings::paused_now(std::int64_t now) const {
  return paused && (!paused_until || now < *paused_until);
}

std::optional<std::string> Settings::until_text() const {
  return until_text(settings::now());
}

std::optional<std::string> Settings::until_text(std::int64_t now) const {
  if (!paused || !paused_until) return std::nullopt;
  // None does not imply that syncing runs: an end at 253402300800 gives no text while paused_now
  // stays true.
  if (now >= *paused_until || *paused_until >= kYear10000) return std::nullopt;
  return format_rfc3339(std::chrono::sys_seconds(std::chrono::seconds(*paused_until)), 0);
}

namespace settings {

std::int64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

fs::path temporary_path(const fs::path& path) {
  return fs::path(path).replace_extension("json.new");
}

}  // namespace settings
}  // namespace noreth
