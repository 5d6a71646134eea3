/*
 * Turns JSON text or an in-memory nlohmann value into a Value tree and reads typed C++ values out
 * of it, with exact failure messages. parse makes one left-to-right pass and leaves byte positions
 * on each value; from_json builds the tree without positions but with a pointer to each source
 * value. The read functions return a value's content or a Fault, which to_error turns into a line
 * and column. Trees point into their input, so the text or nlohmann value must outlive any use of
 * raw or source. Record readers call walk before require, which needs the flags walk fills.
 */
#include "agent/core/folders/folder_json.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace noreth::folders::doc {

// A wrong container is refused at its opening bracket, but a wrong scalar only once it has been
// read to its end. For `12` at bytes 5 and 6, begin is 5, end is 7 and the answer is 6.
std::size_t Value::stop() const {
  // Without this test a scalar from from_json would give kNowhere - 1, which to_error would take
  // for a real position.
  if (end == kNowhere) return kNowhere;
  return (type == Type::Array || type == Type::Object) ? begin : end - 1;
}

namespace {

// A recursive-descent reader of one JSON text that records where each value stands.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // value() expects pos_ on the first byte of a value and leaves it just past the last one, so the
  // space on both sides is skipped here. Anything left over is refused: `1 2` fails at byte 2.
  Read<Value> document() {
    skip_space();
    Value v = NORETH_TRY(value(0));
    skip_space();
    if (pos_ != text_.size()) return fault("unexpected characters after the JSON value", pos_);
    return v;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Every caller has pos_ past the end already, so the fault goes on the last byte that exists.
  // Empty text has none and gives 0.
  std::unexpected<Fault> end_of_text() const {
    return fault("unexpected end of JSON text", text_.empty() ? 0 : text_.size() - 1);
  }

  // Must run while pos_ is just past the value: end is exclusive, and raw then holds the value
  // without the space around it. read_shared passes raw on to another record's reader.
  void finish(Value& v, std::size_t begin) const {
    v.begin = begin;
    v.end = pos_;
    v.raw = text_.substr(begin, pos_ - begin);
  }

  // Chooses the reader by the first byte and records the span once that reader is done. depth
  // counts the containers around this value, 0 at the top.
  Read<Value> value(std::size_t depth) {
    if (pos_ >= text_.size()) return end_of_text();
    const std::size_t begin = pos_;
    Value v;
    switch (text_[pos_]) {
      case '{':
        // Tested before descending, which bounds the recursion through object() and array(). The
        // last container allowed opens at depth kMaxDepth - 1; one more is refused on its bracket.
        if (depth >= jsonio::kMaxDepth) return too_deep();
        v.type = Value::Type::Object;
        NORETH_TRY(object(v, depth));
        break;
      case '[':
        if (depth >= jsonio::kMaxDepth) return too_deep();
        v.type = Value::Type::Array;
        NORETH_TRY(array(v, depth));
        break;
      case '"':
        v.type = Value::Type::String;
        v.text = NORETH_TRY(string());
        break;
      case 't':
        NORETH_TRY(word("true"));
        v.type = Value::Type::Bool;
        v.boolean = true;
        break;
      case 'f':
        NORETH_TRY(word("false"));
        v.type = Value::Type::Bool;
        break;
      case 'n':
        // A new Value is already Null, so only the spelling has to be checked.
        NORETH_TRY(word("null"));
        break;
      default:
        // Every other first byte lands here, and number() answers "expected value" unless it is a
        // minus sign or a digit.
        NORETH_TRY(number(v));
    }
    finish(v, begin);
    return v;
  }

  std::unexpected<Fault> too_deep() const {
    return fault("nesting deeper than " + std::to_string(jsonio::kMaxDepth) + " levels", pos_);
  }

  // Compares byte by byte, so the cut-off `tru` reports the end of the text while `trux` fails on
  // its `x`. Whatever follows the word is left to the caller.
  Read<void> word(std::string_view w) {
    for (char c : w) {
      if (pos_ >= text_.size()) return end_of_text();
      if (text_[pos_] != c) return fault("expected value", pos_);
      ++pos_;
    }
    return {};
  }

  // Repeated keys are kept as separate members in text order; walk is what refuses a repeated
  // field.
  Read<void> object(Value& v, std::size_t depth) {
    ++pos_;  // '{'
    skip_space();
    // The empty object is settled before the loop, so inside it a key is required after every
    // comma: `{"a":1,}` fails on its `}`.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (pos_ >= text_.size()) return end_of_text();
      if (text_[pos_] != '"') return fault("object keys must be strings", pos_);
      Member m;
      m.key = NORETH_TRY(string());
      // string() leaves pos_ past the closing quote, so the quote is one byte back.
      m.key_last = pos_ - 1;
      skip_space();
      if (pos_ >= text_.size()) return end_of_text();
      if (text_[pos_] != ':') return fault("expected `:` after an object key", pos_);
      ++pos_;
      skip_space();
      m.value = NORETH_TRY(value(depth + 1));
      v.members.push_back(std::move(m));
      skip_space();
      if (pos_ >= text_.size()) return end_of_text();
      if (text_[pos_] == '}') {
        ++pos_;
        return {};
      }
      if (text_[pos_] != ',') return fault("expected `,` or `}` in an object", pos_);
      ++pos_;
      skip_space();
    }
  }

  // The empty array is settled before the loop here too. After a comma a value must follow, so in
  // `[1,]` the `]` reaches number() and fails as "expected value".
  Read<void> array(Value& v, std::size_t depth) {
    ++pos_;  // '['
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      v.items.push_back(NORETH_TRY(value(depth + 1)));
      skip_space();
      if (pos_ >= text_.size()) return end_of_text();
      if (text_[pos_] == ']') {
        ++pos_;
        return {};
      }
      if (text_[pos_] != ',') return fault("expected `,` or `]` in an array", pos_);
      ++pos_;
      skip_space();
    }
  }

  // Takes exactly four digits, so the result is at most 0xFFFF. For `00e9` n goes 0, 0, 14 and
  // then 14 * 16 + 9 = 233.
  Read<unsigned> hex4() {
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return end_of_text();
      char c = text_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fault("invalid \\u escape in a string", pos_);
      }
      n = n * 16 + d;
      ++pos_;
    }
    return n;
  }

  // string() has refused or joined surrogates by now, so cp is a code point up to 0x10FFFF. For
  // 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string at pos_ (on its opening quote); pos_ ends after the closing quote.
  Read<std::string> string() {
    const std::size_t open = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) return end_of_text();
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fault("control character in a string", pos_);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return end_of_text();
      // pos_ steps past the escape letter here, which is why the faults below use pos_ - 1 to
      // stand on the last byte read.
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = NORETH_TRY(hex4());
          // A low surrogate counts only right after a high one, and that pair is consumed together
          // below, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("unpaired surrogate in a \\u escape", pos_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fault("unpaired surrogate in a \\u escape", pos_ - 1);
            }
            pos_ += 2;
            unsigned low = NORETH_TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF) {
              return fault("unpaired surrogate in a \\u escape", pos_ - 1);
            }
            // Each half carries ten bits. For D83D followed by DE00 this is 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fault("invalid escape in a string", pos_ - 1);
      }
    }
    // Raw bytes are copied unchecked above, so the finished string is tested once. The bad byte is
    // not known by then, and the fault goes on the opening quote.
    if (!utf8::valid(out)) return fault("invalid UTF-8 in a string", open);
    return out;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar by hand first, because from_chars would also take forms JSON forbids,
  // such as leading zeros. A fraction or an exponent makes the number a Float even when its value
  // is whole, as in `1.0` or `1e2`.
  Read<void> number(Value& v) {
    const std::size_t begin = pos_;
    // Past the end this gives a zero byte, which matches none of the tests below, so the digit
    // loops need no bound check.
    auto at = [&] { return pos_ < text_.size() ? text_[pos_] : '\0'; };
    if (at() == '-') ++pos_;
    if (pos_ >= text_.size()) return end_of_text();
    if (!digit(at())) return fault("expected value", pos_);
    // A leading zero stands alone: in `012` the number ends after the `0`, and the caller refuses
    // the `1`.
    if (at() == '0') {
      ++pos_;
    } else {
      while (digit(at())) ++pos_;
    }
    bool whole = true;
    if (at() == '.') {
      whole = false;
      ++pos_;
      if (pos_ >= text_.size()) return end_of_text();
      if (!digit(at())) return fault("invalid number", pos_);
      while (digit(at())) ++pos_;
    }
    if (at() == 'e' || at() == 'E') {
      whole = false;
      ++pos_;
      if (at() == '+' || at() == '-') ++pos_;
      if (pos_ >= text_.size()) return end_of_text();
      if (!digit(at())) return fault("invalid number", pos_);
      while (digit(at())) ++pos_;
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    // A whole number that does not fit 64 bits fails in from_chars and falls through to the
    // conversion to double: 18446744073709551615 is still a Uint, one more is a Float.
    if (whole) {
      if (*first == '-') {
        std::int64_t n;
        if (auto [p, ec] = std::from_chars(first, last, n); ec == std::errc() && p == last) {
          // Int is kept for numbers below zero, so `-0` becomes a Uint of 0 and read_u64 accepts
          // it.
          v.type = n < 0 ? Value::Type::Int : Value::Type::Uint;
          if (n < 0) {
            v.integer = n;
          } else {
            v.uinteger = 0;  // "-0"
          }
          return {};
        }
      } else {
        std::uint64_t n;
        if (auto [p, ec] = std::from_chars(first, last, n); ec == std::errc() && p == last) {
          v.type = Value::Type::Uint;
          v.uinteger = n;
          return {};
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (p != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return fault("invalid number", pos_ - 1);
    }
    if (!std::isfinite(d)) return fault("number out of range", pos_ - 1);
    v.type = Value::Type::Float;
    v.real = d;
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Prints 2.0 as `2` and 1.5 as `1.5`, the shortest text that reads back to the same double. The
// 1e16 bound keeps the cast well inside the range of int64.
std::string number_text(double d) {
  if (std::trunc(d) == d && std::fabs(d) < 1e16) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  // The shortest form of a double needs at most 24 characters, so the buffer suffices and ec is
  // not tested.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

}  // namespace

Read<Value> parse(std::string_view text) {
  return Parser(text).document();
}

Value from_json(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  Value v;
  v.source = &j;
  switch (j.type()) {
    // Discarded and binary values have no form in JSON text, so they read as Null.
    case T::null:
    case T::discarded:
    case T::binary:
      break;
    case T::boolean:
      v.type = Value::Type::Bool;
      v.boolean = j.get<bool>();
      break;
    case T::number_integer: {
      const auto n = j.get<std::int64_t>();
      // The signed nlohmann type can also hold numbers from 0 up. Splitting by sign gives a number
      // the same type here as parse would.
      if (n < 0) {
        v.type = Value::Type::Int;
        v.integer = n;
      } else {
        v.type = Value::Type::Uint;
        v.uinteger = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case T::number_unsigned:
      v.type = Value::Type::Uint;
      v.uinteger = j.get<std::uint64_t>();
      break;
    case T::number_float:
      v.type = Value::Type::Float;
      v.real = j.get<double>();
      break;
    case T::string:
      v.type = Value::Type::String;
      v.text = j.get<std::string>();
      break;
    case T::array:
      v.type = Value::Type::Array;
      for (const auto& e : j) v.items.push_back(from_json(e));
      break;
    case T::object:
      v.type = Value::Type::Object;
      for (auto it = j.begin(); it != j.end(); ++it) {
        // Without a text the key has no place, so a fault about it becomes a message without line
        // and column.
        v.members.push_back(Member{it.key(), kNowhere, from_json(it.value())});
      }
      break;
  }
  return v;
}

Error to_error(const Fault& f, std::string_view text) {
  if (f.at == kNowhere) return Error::json(f.message);
  const std::size_t at = std::min(f.at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error::json(f.message + " at line " + std::to_string(line) + " column " +
                     std::to_string(at - line_start + 1));
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::Int:
      return "integer `" + std::to_string(v.integer) + "`";
    case Value::Type::Uint:
      return "integer `" + std::to_string(v.uinteger) + "`";
    case Value::Type::Float:
      return "floating point `" + number_text(v.real) + "`";
    case Value::Type::String:
      return "string \"" + v.text + "\"";
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "null";
}

// Readers name only what they wanted; the rest comes from the value. A 5 read as a boolean gives
// "invalid type: integer `5`, expected a boolean".
std::unexpected<Fault> type_fault(const Value& v, std::string_view expected) {
  return fault("invalid type: " + describe(v) + ", expected " + std::string(expected), v.stop());
}

Read<bool> read_bool(const Value& v) {
  if (v.type != Value::Type::Bool) return type_fault(v, "a boolean");
  return v.boolean;
}

Read<std::string> read_string(const Value& v, std::string_view expected) {
  if (v.type != Value::Type::String) return type_fault(v, expected);
  return v.text;
}

// A negative number is of the right kind but out of range, so it is an invalid value, not an
// invalid type. A Float is refused by type, even 3.0.
Read<std::uint64_t> read_u64(const Value& v) {
  if (v.type == Value::Type::Int) {
    return fault("invalid value: integer `" + std::to_string(v.integer) + "`, expected u64",
                 v.stop());
  }
  if (v.type != Value::Type::Uint) return type_fault(v, "u64");
  return v.uinteger;
}

Read<std::int64_t> read_i64(const Value& v) {
  if (v.type == Value::Type::Int) return v.integer;
  if (v.type == Value::Type::Uint) {
    // Compared as unsigned before the cast: 9223372036854775807 passes, one more is refused.
    if (v.uinteger > static_cast<std::uint64_t>(INT64_MAX)) {
      return fault("invalid value: integer `" + std::to_string(v.uinteger) + "`, expected i64",
                   v.stop());
    }
    return static_cast<std::int64_t>(v.uinteger);
  }
  return type_fault(v, "i64");
}

// Stops at the first element that is not a string, and the fault stands on that element, not on
// the array.
Read<std::vector<std::string>> read_strings(const Value& v) {
  if (v.type != Value::Type::Array) return type_fault(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& e : v.items) out.push_back(NORETH_TRY(read_string(e)));
  return out;
}

// The first matching field wins. An alias that is not given is empty, and the tests for that keep
// an empty key from matching it.
std::size_t field_index(std::span<const FieldName> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldName& f = fields[i];
    if (f.name == key || (!f.alias1.empty() && f.alias1 == key) ||
        (!f.alias2.empty() && f.alias2 == key)) {
      return i;
    }
  }
  return fields.size();
}

std::string unknown_field_message(std::string_view key, std::span<const FieldName> fields) {
  std::string out = "unknown field `" + std::string(key) + "`, expected one of ";
  bool first = true;
  auto add = [&](std::string_view name) {
    if (name.empty()) return;
    if (!first) out += ", ";
    first = false;
    out += "`";
    out += name;
    out += "`";
  };
  for (const FieldName& f : fields) {
    add(f.name);
    add(f.alias1);
    add(f.alias2);
  }
  return out;
}

// seen must come from walk over the same fields, since each index is used on both without a range
// check. The order of required decides which missing field is named.
Read<void> require(const Value& object, std::span<const FieldName> fields,
                   const std::vector<bool>& seen, std::initializer_list<std::size_t> required) {
  for (std::size_t i : required) {
    if (!seen[i]) return fault("missing field `" + std::string(fields[i].name) + "`", object.last());
  }
  return {};
}

}  // namespace noreth::folders::doc
