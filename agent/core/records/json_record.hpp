#pragma once
// Declarative record readers and writers over the strict JSON layer.
//
// A record type R describes itself once by specialising `RecordInfo<R>`:
//
//   template <> struct RecordInfo<Part> {
//     static constexpr std::string_view name = "Part";
//     static constexpr std::size_t min_positional = 2;   // elements the array form needs
//     static constexpr auto fields = std::make_tuple(
//         field("n", &Part::n), field("etag", &Part::etag), field("size", &Part::size, kOptional));
//   };
//
// and then reads and writes through `read<R>`, `write_text<R>` and `to_json<R>`. Every reader
// follows one rule set: keys match exactly (or one of the field's aliases); unknown keys are
// skipped whatever their value; a field met twice fails, naming the field; a missing required
// field fails, naming it; the record also reads from an array of its field values in declared
// order; integers must be whole, non-negative and within the field's range. Fields that are not
// met keep the value R's default member initialisers give them.
//
// `read_text` first reads a text as exactly what `write_text` writes (keys in declared order, no
// space, no escape; a field that need not be there may be missing), straight into the record
// without building a document: stored rows read that way. Any other text, every text this
// reading refuses included, is read the long way, which alone decides refusals and their
// messages; the quick reading gives what the long one would for every text it takes.
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/json_value.hpp"
#include "base/utf8.hpp"

namespace noreth::jsonio {

// The quick reading of compact text: every step answers false on anything it does not expect,
// leaving the long way to decide.
class Compact {
 public:
  explicit Compact(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }
  std::size_t at() const { return at_; }
  void rewind(std::size_t at) { at_ = at; }

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool take(std::string_view s) {
    if (text_.substr(at_, s.size()) != s) return false;
    at_ += s.size();
    return true;
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  // A string without escapes or control characters, of well-formed UTF-8.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const std::size_t from = at_;
    bool ascii = true;
    // Eight bytes at a time up to the first word that may hold a quote, a backslash, a control
    // character or a byte above 0x7f; the loop below looks at each byte from there.
    for (std::uint64_t word = 0; text_.size() - at_ >= sizeof word; at_ += sizeof word) {
      std::memcpy(&word, text_.data() + at_, sizeof word);
      if (may_end_plain_run(word)) break;
    }
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') break;
      if (c < 0x20 || c == '\\') return false;
      if (c >= 0x80) ascii = false;
    }
    if (at_ == text_.size()) return false;
    const std::string_view bytes = text_.substr(from, at_ - from);
    if (!ascii && !utf8::valid(bytes)) return false;
    ++at_;
    out.assign(bytes);
    return true;
  }

  // Whether any of the word's bytes is a quote, a backslash, below 0x20 or above 0x7f (never
  // false when one is; may be true when none is).
  static constexpr bool may_end_plain_run(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    const bool below_space = ((word - kOnes * 0x20) & ~word & kHigh) != 0;
    return (word & kHigh) != 0 || below_space || has_zero(word ^ (kOnes * '"')) ||
           has_zero(word ^ (kOnes * '\\'));
  }

  // A whole number as JSON writes it (no leading zero), of at most `max_digits` digits: its
  // magnitude and sign.
  bool whole(unsigned __int128& magnitude, bool& negative, std::size_t max_digits) {
    negative = take('-');
    const std::size_t from = at_;
    magnitude = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      magnitude = magnitude * 10 + static_cast<unsigned>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t n = at_ - from;
    if (n == 0 || n > max_digits || (n > 1 && text_[from] == '0')) return false;
    if (negative && magnitude == 0) return false;  // -0 is left to the long way
    // A fraction or an exponent makes another kind of number.
    return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

enum Presence : std::uint8_t {
  kRequired,  // absent fails
  kOptional,  // absent keeps the default; null is accepted only by std::optional fields
  kNullable,  // absent or null keeps the default
};

enum WhenNone : std::uint8_t {
  kWriteNull,  // a none optional is written as null
  kLeaveOut,   // a none optional leaves its key out
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  WhenNone when_none;
  std::array<std::string_view, 2> aliases;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Presence presence = kRequired,
                            WhenNone when_none = kWriteNull,
                            std::array<std::string_view, 2> aliases = {}) {
  return {key, member, presence, when_none, aliases};
}

template <class R>
struct RecordInfo;  // specialised per record

template <class T>
concept Record = requires {
  RecordInfo<T>::fields;
};

// ---- per-type codecs ------------------------------------------------------------------------

template <class T>
struct Codec;

template <class T>
Result<T> read(const Value& v);

// Whether T has the quick reading of compact text.
template <class T>
concept Scans = requires(Compact& c, T& t) {
  { Codec<T>::scan(c, t) } -> std::same_as<bool>;
};

inline Error type_error(const Value& v, std::string_view expected) {
  return Error::json("invalid type: " + v.describe() + ", expected " + std::string(expected));
}

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (const auto* s = v.string()) return *s;
    return fail(type_error(v, "a string"));
  }
  static bool scan(Compact& c, std::string& out) { return c.string(out); }
  static void write(TextWriter& w, const std::string& s) { w.string(s); }
  static nlohmann::json value(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (const auto* b = v.boolean()) return *b;
    return fail(type_error(v, "a boolean"));
  }
  static bool scan(Compact& c, bool& out) {
    if (c.take("true")) return out = true, true;
    if (c.take("false")) return out = false, true;
    return false;
  }
  static void write(TextWriter& w, bool b) { w.boolean(b); }
  static nlohmann::json value(bool b) { return b; }
};

template <class T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static Result<T> read(const Value& v) {
    std::uint64_t n;
    if (!v.unsigned_integer(n) || n > std::numeric_limits<T>::max()) {
      return fail(type_error(v, expected()));
    }
    return static_cast<T>(n);
  }
  static std::string expected() {
    return "an integer from 0 to " + std::to_string(std::numeric_limits<T>::max());
  }
  static bool scan(Compact& c, T& out) {
    unsigned __int128 n = 0;
    bool negative = false;
    if (!c.whole(n, negative, 20) || negative || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
  }
  static void write(TextWriter& w, T n) { w.unsigned_integer(n); }
  static nlohmann::json value(T n) { return static_cast<std::uint64_t>(n); }
};

template <>
struct Codec<__int128> {
  static Result<__int128> read(const Value& v) {
    __int128 n;
    if (!v.integer128(n)) return fail(type_error(v, "a signed 128-bit integer"));
    return n;
  }
  static bool scan(Compact& c, __int128& out) {
    unsigned __int128 n = 0;
    bool negative = false;
    if (!c.whole(n, negative, 38)) return false;  // 38 digits always fit
    out = negative ? static_cast<__int128>(0 - n) : static_cast<__int128>(n);
    return true;
  }
  static void write(TextWriter& w, __int128 n) { w.integer128(n); }
  // In-memory values hold 64 bits: a larger number becomes its nearest double.
  static nlohmann::json value(__int128 n) {
    if (n >= INT64_MIN && n <= INT64_MAX) return static_cast<std::int64_t>(n);
    return static_cast<double>(n);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    return std::optional<T>(NORETH_TRY(jsonio::read<T>(v)));
  }
  static bool scan(Compact& c, std::optional<T>& out) {
    if (c.take("null")) {
      out.reset();
      return true;
    }
    if constexpr (Scans<T>) {
      T value{};
      if (!Codec<T>::scan(c, value)) return false;
      out = std::move(value);
      return true;
    } else {
      return false;
    }
  }
  static void write(TextWriter& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
  static nlohmann::json value(const std::optional<T>& o) {
    return o ? Codec<T>::value(*o) : nlohmann::json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    const auto* a = v.array();
    if (!a) return fail(type_error(v, "an array"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(NORETH_TRY(jsonio::read<T>(e)));
    return out;
  }
  static bool scan(Compact& c, std::vector<T>& out) {
    if constexpr (Scans<T>) {
      out.clear();
      if (!c.take('[')) return false;
      if (c.take(']')) return true;
      do {
        T value{};
        if (!Codec<T>::scan(c, value)) return false;
        out.push_back(std::move(value));
      } while (c.take(','));
      return c.take(']');
    } else {
      return false;
    }
  }
  static void write(TextWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) Codec<T>::write(w, e);
    w.end_array();
  }
  static nlohmann::json value(const std::vector<T>& list) {
    auto out = nlohmann::json::array();
    for (const auto& e : list) out.push_back(Codec<T>::value(e));
    return out;
  }
};

// ---- records ----------------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<decltype(RecordInfo<R>::fields)>;

// Reads the value of field I into `out`, applying its null rule.
template <class R, std::size_t I>
Result<void> read_field(const Value& v, R& out) {
  const auto& f = std::get<I>(RecordInfo<R>::fields);
  using T = std::remove_cvref_t<decltype(out.*(f.member))>;
  if (f.presence == kNullable && v.is_null()) {
    out.*(f.member) = T{};
    return {};
  }
  auto r = Codec<T>::read(v);
  if (!r) {
    return fail(Error::json(r.error().detail() + " in field `" + std::string(f.key) + "`"));
  }
  out.*(f.member) = std::move(*r);
  return {};
}

template <class R, std::size_t... I>
constexpr auto readers(std::index_sequence<I...>) {
  using Fn = Result<void> (*)(const Value&, R&);
  return std::array<Fn, sizeof...(I)>{&read_field<R, I>...};
}

template <class R, std::size_t... I>
constexpr auto keys(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordInfo<R>::fields).key...};
}

template <class R, std::size_t... I>
std::size_t match(std::string_view key, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  auto check = [&](const auto& f, std::size_t i) {
    if (found == sizeof...(I) && (f.key == key || (!f.aliases[0].empty() && f.aliases[0] == key) ||
                                  (!f.aliases[1].empty() && f.aliases[1] == key))) {
      found = i;
    }
  };
  (check(std::get<I>(RecordInfo<R>::fields), I), ...);
  return found;
}

template <class R, std::size_t... I>
std::optional<std::string_view> first_missing(const std::array<bool, sizeof...(I)>& seen,
                                              std::index_sequence<I...>) {
  std::optional<std::string_view> missing;
  auto check = [&](const auto& f, std::size_t i) {
    if (!missing && !seen[i] && f.presence == kRequired) missing = f.key;
  };
  (check(std::get<I>(RecordInfo<R>::fields), I), ...);
  return missing;
}

}  // namespace detail

template <Record R>
Result<R> read_record(const Value& v) {
  constexpr std::size_t n = detail::field_count<R>;
  constexpr auto seq = std::make_index_sequence<n>{};
  static constexpr auto fns = detail::readers<R>(seq);
  R out{};
  if (const auto* obj = v.object()) {
    std::array<bool, n> seen{};
    for (const auto& [key, value] : *obj) {
      std::size_t i = detail::match<R>(key, seq);
      if (i == n) continue;
      if (seen[i]) {
        static constexpr auto names = detail::keys<R>(seq);
        return fail(Error::json("duplicate field `" + std::string(names[i]) + "`"));
      }
      seen[i] = true;
      NORETH_TRY(fns[i](value, out));
    }
    if (auto missing = detail::first_missing<R>(seen, seq)) {
      return fail(Error::json("missing field `" + std::string(*missing) + "`"));
    }
    return out;
  }
  if (const auto* arr = v.array()) {
    constexpr std::size_t min = RecordInfo<R>::min_positional;
    if (arr->size() < min || arr->size() > n) {
      std::string expected =
          min == n ? std::to_string(n) : std::to_string(min) + " to " + std::to_string(n);
      return fail(Error::json("invalid length " + std::to_string(arr->size()) + ", expected " +
                              std::string(RecordInfo<R>::name) + " as an array of " + expected +
                              " elements"));
    }
    for (std::size_t i = 0; i < arr->size(); ++i) NORETH_TRY(fns[i]((*arr)[i], out));
    return out;
  }
  return fail(type_error(v, std::string(RecordInfo<R>::name) + " as an object or array"));
}

template <Record R>
struct Codec<R> {
  static Result<R> read(const Value& v) { return read_record<R>(v); }

  // The fields in declared order, each under its main key; one that need not be there may be
  // missing (and keeps its default, as the long way leaves it).
  static bool scan(Compact& c, R& out) {
    R r{};
    bool first = true;
    if (!c.take('{')) return false;
    const bool fields =
        std::apply([&](const auto&... f) { return (scan_field(c, r, f, first) && ...); },
                   RecordInfo<R>::fields);
    if (!fields || !c.take('}')) return false;
    out = std::move(r);
    return true;
  }

  static void write(TextWriter& w, const R& r) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, r, f), ...); }, RecordInfo<R>::fields);
    w.end_object();
  }

  static nlohmann::json value(const R& r) {
    auto out = nlohmann::json::object();
    std::apply([&](const auto&... f) { (value_field(out, r, f), ...); }, RecordInfo<R>::fields);
    return out;
  }

 private:
  template <class F>
  static bool scan_field(Compact& c, R& r, const F& f, bool& first) {
    using T = std::remove_cvref_t<decltype(r.*(f.member))>;
    const std::size_t mark = c.at();
    if (!(first || c.take(',')) || !c.take('"') || !c.take(f.key) || !c.take("\":")) {
      c.rewind(mark);
      return f.presence != kRequired;
    }
    first = false;
    if constexpr (Scans<T>) {
      return Codec<T>::scan(c, r.*(f.member));
    } else {
      return false;
    }
  }
  template <class F>
  static void write_field(TextWriter& w, const R& r, const F& f) {
    const auto& v = r.*(f.member);
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (detail::is_optional<T>::value) {
      if (!v && f.when_none == kLeaveOut) return;
    }
    w.key(f.key);
    Codec<T>::write(w, v);
  }
  template <class F>
  static void value_field(nlohmann::json& out, const R& r, const F& f) {
    const auto& v = r.*(f.member);
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (detail::is_optional<T>::value) {
      if (!v && f.when_none == kLeaveOut) return;
    }
    out[std::string(f.key)] = Codec<T>::value(v);
  }
};

template <class T>
Result<T> read(const Value& v) {
  return Codec<T>::read(v);
}

// Reads JSON text holding exactly one value.
template <class T>
Result<T> read_text(std::string_view text) {
  if constexpr (Scans<T>) {
    Compact c(text);
    T out{};
    if (Codec<T>::scan(c, out) && c.done()) return out;
  }
  auto v = NORETH_TRY(parse(text));
  return read<T>(v);
}

// Reads a value nlohmann already parsed.
template <class T>
Result<T> read_json(const nlohmann::json& j) {
  auto v = NORETH_TRY(from_json(j));
  return read<T>(v);
}

template <class T>
std::string write_text(const T& r) {
  LentWriter w;
  Codec<T>::write(*w, r);
  return w.text();
}

template <class T>
nlohmann::json to_json(const T& r) {
  return Codec<T>::value(r);
}

}  // namespace noreth::jsonio
