/*
 * Reads version text strictly and writes it back. SemVer::parse cuts the build metadata off first,
 * then the pre-release, and finally splits the rest into three numbers; the helpers check each
 * piece and return an error that names it. Since leading zeros in the numbers are refused, text()
 * gives back exactly the text that was parsed.
 */
#include "desktop/frame/semver.hpp"

#include <limits>

namespace frame {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail("the " + std::string(what) + " number is empty");
  if (part.size() > 1 && part[0] == '0') {
    return fail("the " + std::string(what) + " number has a leading zero");
  }
  std::uint64_t value = 0;
  for (char c : part) {
    if (!is_digit(c))
      return fail("the " + std::string(what) + " number has a character that is not a digit");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 still fits, giving 18446744073709551615, while for 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail("the " + std::string(what) + " number is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release have no leading zero.
Result<void> identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches doubled, leading and trailing dots, and also an empty text, because the loop runs at
    // least once.
    if (id.empty()) return fail("the " + std::string(what) + " has an empty identifier");
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) {
        return fail("the " + std::string(what) + " has an invalid character");
      }
      numeric = numeric && is_digit(c);
    }
    // A lone "0" passes, as in "0.3.7", while "01" fails. "0a" passes too, since it is not
    // numeric.
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') {
      return fail("the " + std::string(what) + " has a number with a leading zero");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return fail("empty version text");
  SemVer v;
  std::string_view core = text;
  // Build metadata must go first because it may contain hyphens: in "1.0.0+a-b" a search for "-"
  // would otherwise find a pre-release "b".
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto ok = identifiers(v.build, "build metadata", false); !ok)
      return std::unexpected(ok.error());
  }
  // The first hyphen separates; later ones belong to the pre-release, as in "1.0.0-x-y-z.--".
  if (const std::size_t minus = core.find('-'); minus != std::string_view::npos) {
    v.pre = std::string(core.substr(minus + 1));
    core = core.substr(0, minus);
    if (auto ok = identifiers(v.pre, "pre-release", true); !ok) return std::unexpected(ok.error());
  }
  const std::size_t d1 = core.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) {
    return fail("expected three numbers separated by dots");
  }
  auto major = number(core.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace frame
