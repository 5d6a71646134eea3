#pragma once
// The strict JSON layer under every record reader.
//
// `Value` is a small document that keeps what a record reader must see and nlohmann's own
// document hides: the keys of an object in text order with repeats kept, so a field given twice
// (or under two of its names) can be refused by the reader that knows the field.
// `TextWriter` writes compact JSON text with keys in the order they are written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/records/error.hpp"

namespace noreth::jsonio {

// Deepest nesting accepted from text or from a parsed value.
inline constexpr std::size_t kMaxDepth = 128;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;  // text order, repeats kept
  // A float is any number written with a fraction or an exponent, or too large for 64 bits.
  struct Float {
    double value;
    std::string text;  // as written, when read from text; empty otherwise
  };
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, Float, std::string,
                            Array, Object>;

  Value() : data_(nullptr) {}
  explicit Value(Data d) : data_(std::move(d)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  const bool* boolean() const { return std::get_if<bool>(&data_); }
  const std::string* string() const { return std::get_if<std::string>(&data_); }
  const Array* array() const { return std::get_if<Array>(&data_); }
  const Object* object() const { return std::get_if<Object>(&data_); }
  // A whole number from 0 to 2^64-1, however it was stored; false for anything else.
  bool unsigned_integer(std::uint64_t& out) const;
  // A whole number that fits a signed 128-bit integer: any integer, or a number written in
  // text without fraction or exponent that was too large for 64 bits.
  bool integer128(__int128& out) const;

  Data& data() { return data_; }
  const Data& data() const { return data_; }

  // What the value is, for error texts: "null", "a boolean", "an integer", "a string", ...
  std::string describe() const;

 private:
  Data data_;
};

// Reads JSON text that holds exactly one value with nothing but whitespace after it.
// Failures are Json errors with the position where reading stopped.
Result<Value> parse(std::string_view text);

// The same document from a value nlohmann already parsed (service replies, socket params).
Result<Value> from_json(const nlohmann::json& value);

// nlohmann's document of JSON text, for text from outside (service answers): a discarded value
// when the text is not JSON, and the Json error of `parse` for nesting deeper than kMaxDepth,
// found while reading, before anything that deep is built. Parsing itself keeps no recursion, so
// no text can exhaust the stack here, and nothing returned is deeper than kMaxDepth.
Result<nlohmann::json> parse_document(std::string_view text);

// The member `key` of the object that `text` holds, read without building a document: its
// value when that is written as a plain whole number (digits only) that fits 64 bits. None
// when the text is not one object with sound strings and balanced nesting, the key is missing,
// given more than once or written with escapes anywhere in the object's keys, or the value is
// anything else: the caller then reads the text the long way.
std::optional<std::uint64_t> member_unsigned(std::string_view text, std::string_view key);

using MemberFn = std::function<void(std::string_view key, std::string_view raw)>;
// Calls `member(key, raw)` for every member of the object that `text` holds, in text order
// with repeats, `raw` being the value's text as written; builds no document. False when the
// text is not one object with sound strings and balanced nesting, or a key is written with
// escapes (members seen before that were still called): the caller reads the text the long way.
bool scan_members(std::string_view text, const MemberFn& member);
// The same, and when the member `inner` holds an object, the members of that object go to
// `inner_member` as they are passed, so that the object is read once (its raw text still goes to
// `member`). False as well when that object is not sound or one of its keys is written with
// escapes.
bool scan_members(std::string_view text, std::string_view inner, const MemberFn& member,
                  const MemberFn& inner_member);
// The contents of a raw value (scan_members) that is a string written without escapes.
std::optional<std::string_view> plain_string(std::string_view raw);
// A raw value written as a whole number (digits, a leading minus allowed) that fits 64 bits.
std::optional<std::int64_t> plain_integer(std::string_view raw);

// Compact JSON text. Keys appear in the order they are written. Texts escape only the quotation
// mark, the backslash and control characters; everything else is written as UTF-8. A text that
// is not valid UTF-8 is written as `utf8::lossy` repairs it; callers that must refuse such text
// check it first with `utf8::valid`.
class TextWriter {
 public:
  TextWriter& begin_object();
  TextWriter& end_object();
  TextWriter& begin_array();
  TextWriter& end_array();
  TextWriter& key(std::string_view k);
  TextWriter& string(std::string_view s);
  TextWriter& unsigned_integer(std::uint64_t n);
  TextWriter& integer128(__int128 n);
  TextWriter& boolean(bool b);
  TextWriter& null();
  // One value that is already compact JSON text (a record written by its own writer).
  TextWriter& raw(std::string_view json_text);

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }
  // Starts a new text; the room of the old one is kept unless it is more than `keep` bytes.
  void restart(std::size_t keep);

 private:
  void before_value();
  std::string out_;
  bool need_comma_ = false;
};

// A writer this thread keeps from text to text, lent out for one text at a time: a text is
// written in the room earlier ones grew and handed out in a string of its own size, one
// allocation a text instead of one per doubling as it grows. A text begun while the thread's
// writer is lent out (a record's text inside another's) gets a writer of its own.
class LentWriter {
 public:
  LentWriter();
  ~LentWriter();
  LentWriter(const LentWriter&) = delete;
  LentWriter& operator=(const LentWriter&) = delete;

  TextWriter& operator*() { return *writer_; }
  TextWriter* operator->() { return writer_; }
  // A copy of the text written, exactly its size.
  std::string text() const { return writer_->text(); }

 private:
  TextWriter* writer_;
  std::optional<TextWriter> own_;
};

}  // namespace noreth::jsonio
