#pragma once
// The readers and writers of the folder records on the reading layer, for records that nest
// them (the stored folder record nests a Folder).
#include "agent/core/folders/folder_json.hpp"
#include "agent/core/folders/records.hpp"
#include "agent/core/records/json_value.hpp"

namespace noreth::folders::io {

// Which form a value was read from; it changes one message (a Direction of the wrong type).
enum class Form : std::uint8_t { Text, Value };

doc::Read<Direction> read_direction(const doc::Value& v, Form form);
doc::Read<SkipPresets> read_presets(const doc::Value& v);
doc::Read<FolderOptions> read_options(const doc::Value& v, Form form);
doc::Read<FolderProblem> read_problem(const doc::Value& v);
doc::Read<SkippedCount> read_skipped(const doc::Value& v);
doc::Read<Folder> read_folder(const doc::Value& v);

void write_options(jsonio::TextWriter& w, const FolderOptions& options);
void write_problem(jsonio::TextWriter& w, const FolderProblem& problem);
// The caller has checked that the folder's path is valid UTF-8.
void write_folder(jsonio::TextWriter& w, const Folder& folder);
// Json "path contains invalid UTF-8 characters" unless the folder's path is valid UTF-8.
Result<void> check_path(const Folder& folder);

// A string or null.
doc::Read<std::optional<std::string>> optional_string(const doc::Value& v);
void write_optional(jsonio::TextWriter& w, const std::optional<std::string>& s);

// Reads a whole text with `read`, turning a failure into a placed Json error.
template <class T, class F>
Result<T> from_text(std::string_view text, F&& read) {
  auto v = doc::parse(text);
  if (!v) return fail(doc::to_error(v.error(), text));
  auto r = read(*v);
  if (!r) return fail(doc::to_error(r.error(), text));
  return std::move(*r);
}

// Reads an in-memory value with `read`.
template <class T, class F>
Result<T> from_value(const nlohmann::json& value, F&& read) {
  doc::Value v = doc::from_json(value);
  auto r = read(v);
  if (!r) return fail(Error::json(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace noreth::folders::io
