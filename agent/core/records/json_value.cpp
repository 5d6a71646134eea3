#include "agent/core/records/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace noreth::jsonio {

bool Value::unsigned_integer(std::uint64_t& out) const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    out = *u;
    return true;
  }
  if (const auto* i = std::get_if<std::int64_t>(&data_); i && *i >= 0) {
    out = static_cast<std::uint64_t>(*i);
    return true;
  }
  return false;
}

bool Value::integer128(__int128& out) const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    out = *u;
    return true;
  }
  if (const auto* i = std::get_if<std::int64_t>(&data_)) {
    out = *i;
    return true;
  }
  const auto* f = std::get_if<Float>(&data_);
  if (!f || f->text.empty()) return false;
  std::string_view t = f->text;
  bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty() || t.size() > 39) return false;
  unsigned __int128 magnitude = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;  // a fraction or an exponent
    unsigned __int128 next = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (next / 10 != magnitude) return false;
    magnitude = next;
  }
  constexpr unsigned __int128 max_positive = ~static_cast<unsigned __int128>(0) >> 1;
  if (magnitude > max_positive + (negative ? 1 : 0)) return false;
  out = negative ? static_cast<__int128>(0 - magnitude) : static_cast<__int128>(magnitude);
  return true;
}

std::string Value::describe() const {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(Float) const { return "floating point number"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const Array&) const { return "array"; }
    std::string operator()(const Object&) const { return "object"; }
  };
  return std::visit(Visitor{}, data_);
}

namespace {

// Builds a Value from nlohmann's SAX events; keeps object keys in order, repeats included.
class Builder {
 public:
  using json = nlohmann::json;

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(std::int64_t i) { return put(Value(i)); }
  bool number_unsigned(std::uint64_t u) { return put(Value(u)); }
  bool number_float(double d, const std::string& text) { return put(Value(Value::Float{d, text})); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(json::binary_t&) { return put(Value()); }
  bool start_object(std::size_t) { return open(Value(Value::Object{})); }
  bool start_array(std::size_t) { return open(Value(Value::Array{})); }
  bool key(std::string& k) {
    std::get<Value::Object>(stack_.back()->data()).emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the message and position.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    error_ = std::string(what);
    return false;
  }

  Value root;
  std::string error_;

 private:
  // Where the next value goes: the root, the end of an array, or the last key of an object.
  Value* slot() {
    if (stack_.empty()) return &root;
    auto& d = stack_.back()->data();
    if (auto* a = std::get_if<Value::Array>(&d)) return &a->emplace_back();
    return &std::get<Value::Object>(d).back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
};

Error too_deep() {
  return Error::json("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

Result<Value> convert(const nlohmann::json& j, std::size_t depth) {
  using T = nlohmann::json::value_t;
  if (depth > kMaxDepth) return fail(too_deep());
  switch (j.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      return Value();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<std::int64_t>());
    case T::number_unsigned:
      return Value(j.get<std::uint64_t>());
    case T::number_float:
      return Value(Value::Float{j.get<double>(), {}});
    case T::string:
      return Value(j.get<std::string>());
    case T::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(NORETH_TRY(convert(e, depth + 1)));
      return Value(std::move(a));
    }
    case T::object: {
      Value::Object o;
      o.reserve(j.size());
      for (const auto& [k, v] : j.items()) o.emplace_back(k, NORETH_TRY(convert(v, depth + 1)));
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Builder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return fail(Error::json(b.error_.empty() ? "invalid JSON text" : b.error_));
  return std::move(b.root);
}

Result<Value> from_json(const nlohmann::json& value) {
  return convert(value, 0);
}

namespace {
// Whether reading `text` may open a container inside kMaxDepth others: counted over the whole
// text, strings skipped. A parser that stops early (at text that is not JSON) has seen at most
// this; when it is false, no container is ever that deep.
bool may_nest_too_deep(std::string_view text) {
  std::size_t open = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (open >= kMaxDepth) return true;
        ++open;
        break;
      case ']':
      case '}':
        if (open > 0) --open;
        break;
      default:
        break;
    }
  }
  return false;
}
}  // namespace

Result<nlohmann::json> parse_document(std::string_view text) {
  // Nothing can be too deep: read without the watch on every value, which costs a document
  // of each key besides.
  if (!may_nest_too_deep(text))
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  using Event = nlohmann::json::parse_event_t;
  bool deep = false;
  // `depth` counts the containers open around the event: 0 for the outermost one.
  const nlohmann::json::parser_callback_t keep = [&deep](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth)
      deep = true;
    return !deep;  // from there on nothing more is kept
  };
  nlohmann::json value = nlohmann::json::parse(text, keep, /*allow_exceptions=*/false);
  if (deep) return fail(too_deep());
  return value;
}

void TextWriter::restart(std::size_t keep) {
  if (out_.capacity() > keep) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
  need_comma_ = false;
}

namespace {
// Room a thread's writer keeps between texts: records' texts are a few KB; a rare larger one
// (a folder's state) is not held on to.
constexpr std::size_t kLentRoom = 16 * 1024;
thread_local TextWriter t_lent;
thread_local bool t_lent_out = false;
}  // namespace

LentWriter::LentWriter() {
  if (t_lent_out) {
    writer_ = &own_.emplace();
  } else {
    t_lent_out = true;
    writer_ = &t_lent;
  }
}

LentWriter::~LentWriter() {
  if (own_) return;
  t_lent.restart(kLentRoom);
  t_lent_out = false;
}

void TextWriter::before_value() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

TextWriter& TextWriter::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

TextWriter& TextWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

TextWriter& TextWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

TextWriter& TextWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

TextWriter& TextWriter::key(std::string_view k) {
  string(k);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

TextWriter& TextWriter::string(std::string_view s) {
  // Printable ASCII without quote or backslash, most keys and values, is written as it is.
  const bool plain = std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    before_value();
    out_ += '"';
    out_ += s;
    out_ += '"';
    return *this;
  }
  std::string repaired;
  if (!utf8::valid(s)) {
    repaired = utf8::lossy(s);
    s = repaired;
  }
  before_value();
  out_ += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Runs that need no escape are appended whole.
    std::size_t run = i;
    while (run < s.size()) {
      const unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out_.append(s.substr(i, run - i));
      i = run - 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += hex[c >> 4];
          out_ += hex[c & 0xF];
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
  return *this;
}

TextWriter& TextWriter::unsigned_integer(std::uint64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

TextWriter& TextWriter::integer128(__int128 n) {
  before_value();
  unsigned __int128 magnitude =
      n < 0 ? 0 - static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (n < 0) *--p = '-';
  out_.append(p, buf + sizeof buf);
  return *this;
}

TextWriter& TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

TextWriter& TextWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

TextWriter& TextWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

namespace {

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Scans the compact reading of one object's members (member_unsigned): every step answers
// false on anything it does not expect.
class MemberScan {
 public:
  explicit MemberScan(std::string_view text) : text_(text) {}

  // Moves past a string starting at the quotation mark; `raw` gets its contents as written
  // and `escaped` tells whether they hold an escape.
  bool string(std::string_view& raw, bool& escaped) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    escaped = false;
    // Most strings hold no escape: the plain run of their contents ends at the closing
    // quotation mark. Anything else that ends it (a backslash or a control character) is
    // looked at by the loop below, from there on.
    at_ = plain_run_end(at_);
    if (at_ < text_.size() && text_[at_] == '"') {
      raw = text_.substr(start, at_ - start);
      ++at_;
      return true;
    }
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        raw = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (++at_ >= text_.size()) return false;
        const char e = text_[at_];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't' && e != 'u')
          return false;
      }
      ++at_;
    }
    return false;
  }

  // Moves past an object, calling `member` for each of its members; with `inner_member`, the
  // members of the object that member `inner` holds go to it on the way (its own raw text still
  // goes to `member`).
  bool members(const MemberFn& member, std::string_view inner, const MemberFn* inner_member) {
    if (!take('{')) return false;
    if (!peek('}')) {
      do {
        std::string_view name, raw;
        bool escaped = false;
        if (!string(name, escaped) || escaped || !take(':')) return false;
        if (inner_member && name == inner && peek('{')) {
          const std::size_t start = at_;
          if (!members(*inner_member, {}, nullptr)) return false;
          raw = text_.substr(start, at_ - start);
        } else if (!value(raw)) {
          return false;
        }
        member(name, raw);
      } while (take(','));
    }
    return take('}');
  }

  // Moves past one value of any kind; `raw` gets its text.
  bool value(std::string_view& raw) {
    space();
    const std::size_t start = at_;
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      std::string_view ignored;
      bool escaped = false;
      if (!string(ignored, escaped)) return false;
    } else if (c == '{' || c == '[') {
      if (!nested()) return false;
    } else {
      // A number or a literal: the characters they may hold, up to the next separator.
      while (at_ < text_.size() && number_or_literal(text_[at_])) ++at_;
      if (at_ == start) return false;
    }
    raw = text_.substr(start, at_ - start);
    return true;
  }

  bool take(char c) {
    space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    space();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool at_end() {
    space();
    return at_ == text_.size();
  }

 private:
  // Where the plain run of string contents that starts at `from` ends: the first quotation
  // mark, backslash or control character, or the end of the text. Reads eight bytes at a time.
  std::size_t plain_run_end(std::size_t from) const {
    const char* p = text_.data();
    std::size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
      for (; i + 8 <= text_.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        const std::uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
        // Each term flags the bytes below its bound (a zero byte, or one under 0x20); the
        // lowest flag of each is exact (a borrow may only raise false flags above it), so the
        // lowest flag of all is the first byte that ends the run.
        const std::uint64_t flags =
            (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
             ((word - kOnes * 0x20) & ~word)) &
            kHighs;
        if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
      }
    }
    for (; i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return i;
  }

  static bool number_or_literal(char c) {
    const char lower = static_cast<char>(c | 0x20);
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z') || c == '-' || c == '+' ||
           c == '.';
  }

  // Moves past an object or array, its strings read as strings so that brackets inside them
  // do not count.
  bool nested() {
    std::string brackets;
    do {
      const char c = text_[at_];
      if (c == '"') {
        std::string_view ignored;
        bool escaped = false;
        if (!string(ignored, escaped)) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        if (brackets.size() >= kMaxDepth) return false;
        brackets.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (brackets.empty() || brackets.back() != c) return false;
        brackets.pop_back();
      }
      ++at_;
    } while (!brackets.empty() && at_ < text_.size());
    return brackets.empty();
  }

  void space() {
    while (at_ < text_.size() && json_space(text_[at_])) ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool scan_members(std::string_view text, const MemberFn& member) {
  MemberScan scan(text);
  return scan.members(member, {}, nullptr) && scan.at_end();
}

bool scan_members(std::string_view text, std::string_view inner, const MemberFn& member,
                  const MemberFn& inner_member) {
  MemberScan scan(text);
  return scan.members(member, inner, &inner_member) && scan.at_end();
}

std::optional<std::string_view> plain_string(std::string_view raw) {
  MemberScan scan(raw);
  std::string_view contents;
  bool escaped = false;
  if (!scan.string(contents, escaped) || escaped || !scan.at_end()) return std::nullopt;
  return contents;
}

std::optional<std::int64_t> plain_integer(std::string_view raw) {
  const bool negative = !raw.empty() && raw[0] == '-';
  const std::string_view digits = raw.substr(negative ? 1 : 0);
  // Digits only, without a leading zero unless the number is 0.
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> member_unsigned(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  bool twice = false;
  const bool sound = scan_members(text, [&](std::string_view name, std::string_view raw) {
    if (name != key) return;
    if (found) twice = true;
    found = raw;
  });
  if (!sound || twice || !found || found->empty() || (*found)[0] == '-') return std::nullopt;
  // Digits only, without a leading zero unless the number is 0.
  if ((*found)[0] == '0' && found->size() > 1) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(found->data(), found->data() + found->size(), n);
  if (ec != std::errc() || end != found->data() + found->size()) return std::nullopt;
  return n;
}

}  // namespace noreth::jsonio
