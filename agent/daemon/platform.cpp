/*
 * Reads what the agent reports about its machine (model, form factor, system name, machine id,
 * computer name) from small system files, and wraps two system calls, for file modes and the
 * open-file limit. The file readers take a root folder and look below it. Values that are missing
 * or meaningless end as none, "unknown" or a fallback name, not as errors. The device kind is
 * detected once per process and published through an atomic flag, so a caller that must not wait
 * can ask whether it is there yet.
 */
#include "agent/daemon/platform.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "agent/daemon/text.hpp"
#include "base/data_dir.hpp"
#include "base/utf8.hpp"

namespace noreth::platform {

namespace fs = std::filesystem;

namespace {

// A system file below the root as text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& root, std::string_view absolute) {
  // The leading slash has to go: joining a root with an absolute path discards the root, so
  // "/tmp/r" / "/etc/hostname" would be "/etc/hostname".
  auto content = text::read_file(root / fs::path(absolute).relative_path());
  if (!content || !utf8::valid(*content)) return std::nullopt;
  return std::move(*content);
}

// The result points into the caller's string, which must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Kept in lower case because real() searches a lowered copy, and searches anywhere in it: "To Be
// Filled By Someone" counts as a placeholder.
constexpr std::string_view kPlaceholders[] = {
    "to be filled",   "system product", "system manufacturer",
    "default string", "not applicable", "o.e.m",
    "none",           "unknown"};

// Form factor by SMBIOS chassis type.
constexpr std::array<std::string_view, 37> kChassis = {
    "unknown", "unknown", "unknown", "desktop", "desktop", "desktop",    "desktop", "desktop",
    "laptop",  "laptop",  "laptop",  "laptop",  "unknown", "all_in_one", "laptop",  "desktop",
    "desktop", "desktop", "unknown", "unknown", "unknown", "unknown",    "unknown", "desktop",
    "desktop", "desktop", "unknown", "unknown", "unknown", "unknown",    "tablet",  "laptop",
    "tablet",  "unknown", "unknown", "mini",    "mini"};

// Takes the first word, up to a comma or space, and maps some spellings to a short name. Others
// keep their own case: "Acme, Inc." gives "Acme".
std::string vendor_name(std::string_view vendor) {
  const std::string_view word = vendor.substr(0, vendor.find_first_of(", "));
  const std::string lower = text::ascii_lower(word);
  if (lower == "hp" || lower == "hewlett-packard") return "HP";
  if (lower == "lenovo") return "Lenovo";
  if (lower == "asustek") return "ASUS";
  if (lower == "micro-star") return "MSI";
  return std::string(word);
}

// The value of the first line "key=value" whose key matches, without surrounding white space
// and quote characters.
std::optional<std::string_view> os_release_value(std::string_view content, std::string_view key) {
  for (auto line : text::lines(content)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != key) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    // Quotes are stripped from each end independently, so an unpaired one is removed too.
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

// These three work together: kind_value is a plain object, written once under kind_once, and may
// be read only after call_once has returned or kind_ready was seen true.
std::once_flag kind_once;
std::atomic<bool> kind_ready{false};
DeviceKind kind_value;

}  // namespace

// The first caller reads the files while concurrent callers wait; later calls return the stored
// result, so changes to the files go unnoticed. If detection throws, the next call tries again.
DeviceKind device_kind() {
  std::call_once(kind_once, [] {
    kind_value = detect();
    // Must follow the assignment: the release store makes the finished value visible to a thread
    // whose acquire load sees true.
    kind_ready.store(true, std::memory_order_release);
  });
  return kind_value;
}

// Neither waits nor starts the detection; something else has to call device_kind.
std::optional<DeviceKind> device_kind_if_ready() {
  if (!kind_ready.load(std::memory_order_acquire)) return std::nullopt;
  return kind_value;
}

DeviceKind detect(const fs::path& root) {
  const auto dmi = [&](std::string_view name) {
    return read_text(root, "/sys/class/dmi/id/" + std::string(name));
  };
  const auto vendor = dmi("sys_vendor");
  const auto product = dmi("product_name");
  const auto version = dmi("product_version");
  const auto chassis = dmi("chassis_type");

  DeviceKind kind;
  kind.model = pc_model(view(vendor), view(product), view(version));
  kind.form_factor = form_factor(view(chassis));
  auto os_release = read_text(root, "/etc/os-release");
  // The second path is tried only when the first cannot be read as UTF-8 text, not when it merely
  // lacks a name.
  if (!os_release) os_release = read_text(root, "/usr/lib/os-release");
  if (os_release) kind.os_version = os_release_name(*os_release);
  return kind;
}

std::optional<std::string> real(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(trimmed);
  for (auto placeholder : kPlaceholders) {
    if (lower.find(placeholder) != std::string::npos) return std::nullopt;
  }
  // Texts made up only of spaces, dots and zeros, such as "0.0" or "0000", carry no information
  // and count as missing.
  if (trimmed.find_first_not_of(" .0") == std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

// Joins vendor and product without repeating the vendor: "Acme Inc." with "Book 5" gives "Acme
// Book 5", while "ACME Book 5" stays as it is. With no usable vendor the product stands alone; a
// vendor without a product gives none.
std::optional<std::string> pc_model(std::optional<std::string_view> sys_vendor,
                                    std::optional<std::string_view> product_name,
                                    std::optional<std::string_view> product_version) {
  std::optional<std::string> model;
  if (const auto vendor = real(sys_vendor)) {
    const std::string name = vendor_name(*vendor);
    std::optional<std::string> model_text;
    if (name == "Lenovo") {
      // For this vendor the version field is preferred over the product name, and the vendor's
      // name is not put in front.
      model_text = real(product_version);
      if (!model_text) model_text = real(product_name);
    } else {
      model_text = real(product_name);
    }
    if (!model_text) return std::nullopt;
    if (name == "Lenovo" || text::ascii_lower(*model_text).starts_with(text::ascii_lower(name))) {
      model = std::move(model_text);
    } else {
      model = name + " " + *model_text;
    }
  } else {
    model = real(product_name);
  }
  if (!model) return std::nullopt;
  std::string clean = text::drop_controls(*model);
  // A model that is too long is dropped, not cut. The length is taken after control characters are
  // removed.
  if (text::length(clean) > kMaxModel) return std::nullopt;
  return clean;
}

// Turns the number into an index of kChassis: "10\n" is trimmed to 10 and gives "laptop".
std::string form_factor(std::optional<std::string_view> chassis_type) {
  if (!chassis_type) return "unknown";
  std::string_view digits = text::trim(*chassis_type);
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t type = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
  // The whole text must be a number that fits: "10x" stops before the end and a value over 32 bits
  // sets `ec`, and both give "unknown".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return "unknown";
  }
  return type < kChassis.size() ? std::string(kChassis[type]) : "unknown";
}

// Prefers NAME with VERSION_ID ("Example" and "12" give "Example 12"), then NAME alone, then
// PRETTY_NAME. An empty value counts as absent.
std::optional<std::string> os_release_name(std::string_view os_release) {
  const auto name = os_release_value(os_release, "NAME");
  const auto version = os_release_value(os_release, "VERSION_ID");
  const auto pretty = os_release_value(os_release, "PRETTY_NAME");
  std::string candidate;
  if (name && !name->empty() && version && !version->empty()) {
    candidate = std::string(*name) + " " + std::string(*version);
  } else if (name && !name->empty()) {
    candidate = std::string(*name);
  } else if (pretty && !pretty->empty()) {
    candidate = std::string(*pretty);
  } else {
    return std::nullopt;
  }
  if (text::length(candidate) > kMaxOsVersion || text::has_control(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> machine_id(const fs::path& root) {
  const auto content = read_text(root, "/etc/machine-id");
  if (!content) return std::nullopt;
  const std::string_view id = text::trim(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// The hostname file wins whenever it can be read. If it is blank, the result is the fallback name
// and HOSTNAME is not consulted.
std::string computer_name(const Environment& env, const fs::path& root) {
  std::string name;
  if (const auto hostname = read_text(root, "/etc/hostname")) {
    name = text::trim(*hostname);
  } else if (const auto variable = env.text("HOSTNAME")) {
    name = text::trim(*variable);
  }
  if (name.empty()) return std::string(kFallbackName);
  return name;
}

fs::path data_container(const Environment& env) {
  return data_dir::default_container(env.raw("XDG_DATA_HOME"), env.raw("HOME"));
}

Result<void> permissions(const fs::path& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(Error::io(errno));
  return {};
}

// Raises the soft limit to the hard one and returns the limit in force, or 0 when it cannot be
// read. With soft 1024 and hard 4096 it sets and returns 4096. The caller sizes its connection cap
// from the result.
std::uint64_t raise_open_files() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted =
      limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kOpenFilesCeiling) : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
    // The limit is already high enough and is not lowered. An unlimited one is reported as the
    // ceiling, so the caller gets a usable number.
    return limit.rlim_cur == RLIM_INFINITY ? kOpenFilesCeiling : limit.rlim_cur;
  }
  struct rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  // The raise was refused, so the old soft limit still applies.
  return limit.rlim_cur;
}

}  // namespace noreth::platform
