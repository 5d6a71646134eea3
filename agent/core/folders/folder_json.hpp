#pragma once
// The reading layer under the folder records. The records reach users with exact failure
// messages, so their readers see more than the shared record layer shows: every value keeps
// where it stood in its text, so a failure of the text form can name the line and column at
// which reading stopped, and the value form walks object keys in byte order (the order of an
// in-memory JSON object), which decides which of several faults is reported.
//
// Positions: a failure is placed on the byte at which a reader that takes the text from left to
// right would have stopped: the closing quote of a key it refuses, the last byte of a scalar
// of the wrong kind or value, the opening bracket of a container of the wrong kind, the closing
// brace of an object that lacks a field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/records/error.hpp"
#include "agent/core/records/json_value.hpp"

namespace noreth::folders::doc {

inline constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

// A failure while reading: its message and, for the text form, the byte it is placed on.
struct Fault {
  std::string message;
  std::size_t at = kNowhere;
};

template <class T>
using Read = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(std::string message, std::size_t at = kNowhere) {
  return std::unexpected(Fault{std::move(message), at});
}

struct Member;

// One JSON value of either form.
struct Value {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Int: a negative whole number
  std::uint64_t uinteger = 0;  // Uint: a whole number from 0 up
  double real = 0;             // Float: a fraction, an exponent, or too large for 64 bits
  std::string text;            // String
  std::vector<Value> items;    // Array
  std::vector<Member> members;  // Object: text order (text form) or byte order (value form)

  // Text form: the value's bytes [begin, end) and its text; value form: the source value.
  std::size_t begin = kNowhere;
  std::size_t end = kNowhere;
  std::string_view raw;
  const nlohmann::json* source = nullptr;

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  // The byte a failure about this value is placed on (none in the value form).
  std::size_t stop() const;
  // The last byte of the value (the closing brace of an object).
  std::size_t last() const { return end == kNowhere ? kNowhere : end - 1; }
};

struct Member {
  std::string key;
  std::size_t key_last = kNowhere;  // the closing quote of the key
  Value value;
};

// Reads JSON text holding exactly one value. Failures of the text itself are placed on the byte
// where reading stopped.
Read<Value> parse(std::string_view text);
// The same document from an in-memory value; object keys come in byte order.
Value from_json(const nlohmann::json& value);

// The failure as an Error of the Json kind: the message, and for a placed failure
// " at line {} column {}" (both counted from 1; the column counts bytes).
Error to_error(const Fault& f, std::string_view text);

// What a value is, for "invalid type: {}, expected {}": null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
std::unexpected<Fault> type_fault(const Value& v, std::string_view expected);

Read<bool> read_bool(const Value& v);
Read<std::string> read_string(const Value& v, std::string_view expected = "a string");
Read<std::uint64_t> read_u64(const Value& v);
Read<std::int64_t> read_i64(const Value& v);
Read<std::vector<std::string>> read_strings(const Value& v);
// A null gives none; anything else reads with `read`.
template <class T, class F>
Read<std::optional<T>> read_optional(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>();
  return std::optional<T>(NORETH_TRY(read(v)));
}

// A record of the shared record layer (Node, LocalEntry, Transfer) nested in a folder record,
// read by its own text reader.
template <class T>
Read<T> read_shared(const Value& v) {
  Result<T> r = v.source ? T::from_text(v.source->dump()) : T::from_text(v.raw);
  if (!r) return fault(r.error().detail(), v.last());
  return std::move(*r);
}

// The main name of a field and the other keys it is read from.
struct FieldName {
  std::string_view name;
  std::string_view alias1 = {};
  std::string_view alias2 = {};
};

// The index of the field a key names, or fields.size().
std::size_t field_index(std::span<const FieldName> fields, std::string_view key);

// "unknown field `{}`, expected one of `a`, `b`, ..." with every name and alias in order.
std::string unknown_field_message(std::string_view key, std::span<const FieldName> fields);

// Checks that `v` is an object (else "invalid type: {}, expected {record}") and walks its
// members in order: a key naming no field is refused with the unknown-field message when
// `refuse_unknown`, else skipped; a field met again is refused with "duplicate field `{}`"
// (under its main name); every other member goes to `on_field(index, value)`. `seen` ends up
// marking the fields met.
template <class F>
Read<void> walk(const Value& v, std::string_view record, std::span<const FieldName> fields,
                bool refuse_unknown, std::vector<bool>& seen, F&& on_field) {
  if (!v.is_object()) return type_fault(v, record);
  seen.assign(fields.size(), false);
  for (const Member& m : v.members) {
    std::size_t i = field_index(fields, m.key);
    if (i == fields.size()) {
      if (refuse_unknown) return fault(unknown_field_message(m.key, fields), m.key_last);
      continue;
    }
    if (seen[i]) {
      return fault("duplicate field `" + std::string(fields[i].name) + "`", m.key_last);
    }
    seen[i] = true;
    NORETH_TRY(on_field(i, m.value));
  }
  return {};
}

// After `walk`: the first field of `required` (indices in declared order) that was not met
// fails with "missing field `{}`", placed on the object's closing brace.
Read<void> require(const Value& object, std::span<const FieldName> fields,
                   const std::vector<bool>& seen, std::initializer_list<std::size_t> required);

}  // namespace noreth::folders::doc
