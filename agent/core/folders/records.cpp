/*
 * Converts the folder records between C++ structs and JSON, both as text and as in-memory nlohmann
 * values. Reading has one path: `read_text` and `read_value` hand a parsed `Value` to the same
 * `io` readers, where a `walk` callback gets the position of each field in a name table and stores
 * it, and `require` then checks the positions that must be present. Writing has two parallel
 * paths, the `TextWriter` functions and the `to_value` overloads, which spell out the same keys
 * separately, so a new field has to go into the table, the reader's switch and both writers.
 */
#include "agent/core/folders/records.hpp"

#include <array>

#include "agent/core/folders/record_io.hpp"
#include "base/utf8.hpp"

namespace noreth {

namespace {

using folders::doc::FieldName;
using folders::doc::Read;
using folders::doc::Value;
using folders::io::Form;
namespace doc = folders::doc;

// Indexed by the numeric value of `Direction`, in both directions: `read_direction` casts the
// position back to the enum and `direction_name` looks the name up. The order here must therefore
// follow the enumerators, and a reordering would silently change what stored records mean.
constexpr std::array<std::string_view, 3> kDirections = {"two_way", "backup", "download"};

// A value that may be null: null gives the type's default, anything else reads with `read`.
template <class T, class F>
Read<T> null_default(const Value& v, F&& read) {
  // For a bool or a `Direction` this is the zero value, not the initial value of the member being
  // filled: a null `keepDeleted` reads as false and a null `direction` as position 0, "two_way".
  if (v.is_null()) return T{};
  return read(v);
}

// `notify`: null gives "errors".
Read<std::string> null_or_errors(const Value& v) {
  if (v.is_null()) return std::string("errors");
  return doc::read_string(v);
}

// The position of a name is what `read_presets` gets as `i`, so the order must match its chain of
// conditions.
constexpr std::array<FieldName, 4> kPresetFields = {{
    {"system"}, {"temp"}, {"developer"}, {"packages"}}};

// The first name of an entry is the one the writers emit; the others are further spellings
// accepted on reading. For example, `max_file_size` reads into `max_file_bytes` and is written
// back as `maxFileBytes`.
constexpr std::array<FieldName, 6> kOptionFields = {{
    {"direction"},
    {"keepDeleted", "keep_deleted"},
    {"skip"},
    {"maxFileBytes", "max_file_bytes", "max_file_size"},
    {"patterns"},
    {"notify"}}};

// Positions are the case numbers in `read_value<FolderAdd>`; position 0, `path`, is the one
// required there.
constexpr std::array<FieldName, 6> kAddFields = {{
    {"path"}, {"kind"}, {"options"}, {"label"}, {"parent_id"}, {"node_id"}}};

// Positions are the case numbers in `read_problem`, and 0 and 1 are required there, so a new
// optional field belongs at the end.
constexpr std::array<FieldName, 7> kProblemFields = {{
    {"path"}, {"code"}, {"fix"}, {"token"}, {"direction"}, {"files"}, {"message"}}};

constexpr std::array<FieldName, 3> kSkippedFields = {{{"files"}, {"bytes"}, {"samples"}}};

// Names the positions in `kFolderFields` for the switch and the required list of `read_folder`.
// The two lists must stay in step entry by entry: `kOptions` is 6 because "options" is the seventh
// name. A key inserted into only one of them shifts all later fields into the wrong members.
enum FolderKey : std::size_t {
  kId, kSpace, kKind, kPath, kDriveNode, kLabel, kOptions, kState, kFiles, kBytes, kPending,
  kUploading, kDownloading, kProblems, kSkippedKey, kLastSynced, kPausedUntil, kTransfer,
};
// The array size is written out, so it has to grow with the list; a size larger than the list
// would compile and leave empty names at the end.
constexpr std::array<FieldName, 18> kFolderFields = {{
    {"id"}, {"space"}, {"kind"}, {"path"}, {"drive_node"}, {"label"}, {"options"}, {"state"},
    {"files"}, {"bytes"}, {"pending"}, {"uploading"}, {"downloading"}, {"problems"},
    {"skipped"}, {"last_synced"}, {"paused_until"}, {"transfer"}}};

// A null gives an empty optional, which is how an absent `maxFileBytes` written as null comes back
// as no limit value.
Read<std::optional<std::uint64_t>> optional_u64(const Value& v) {
  return doc::read_optional<std::uint64_t>(v, doc::read_u64);
}

void write_presets(jsonio::TextWriter& w, const SkipPresets& p) {
  w.begin_object();
  w.key("system").boolean(p.system);
  w.key("temp").boolean(p.temp);
  w.key("developer").boolean(p.developer);
  w.key("packages").boolean(p.packages);
  w.end_object();
}

void write_skipped(jsonio::TextWriter& w, const SkippedCount& c) {
  w.begin_object();
  w.key("files").unsigned_integer(c.files);
  w.key("bytes").unsigned_integer(c.bytes);
  w.key("samples").begin_array();
  for (const auto& s : c.samples) w.string(s);
  w.end_array();
  w.end_object();
}

// Both arms are made json explicitly because the conditional operator needs one common type; an
// empty optional becomes null, not a missing key.
nlohmann::json optional_value(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The index is not
// checked: the value must be one of the three enumerators.
std::string_view direction_name(Direction direction) {
  return kDirections[static_cast<std::size_t>(direction)];
}

// Fills the fields that most problems need; `token`, `direction`, `files` and `message` keep their
// initial values, for the caller to set afterwards.
FolderProblem FolderProblem::make(std::string path, std::string code,
                                  std::optional<std::string> fix) {
  FolderProblem p;
  p.path = std::move(path);
  p.code = std::move(code);
  p.fix = std::move(fix);
  return p;
}

namespace mirrored {
std::string synced_kind() {
  return "synced";
}
}  // namespace mirrored

namespace folders::io {

// The lambda fixes the call to one argument. `read_string` can also take a wording, as for `path`,
// so its bare name would not do as a one-argument reader.
Read<std::optional<std::string>> optional_string(const Value& v) {
  return doc::read_optional<std::string>(v, [](const Value& e) { return doc::read_string(e); });
}

// Writes a value in either case, because the caller has already written the key and a key without
// a value would break the object.
void write_optional(jsonio::TextWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// Matches the exact, case-sensitive names. Anything that is not a string fails too, with a message
// that depends on the form: the number 5 gives "expected value" at its first byte in text, but a
// type fault naming "string or map" in a value.
Read<Direction> read_direction(const Value& v, Form form) {
  if (v.type == Value::Type::String) {
    for (std::size_t i = 0; i < kDirections.size(); ++i) {
      if (v.text == kDirections[i]) return static_cast<Direction>(i);
    }
    // The message lists the names by hand, so it has to be extended together with `kDirections`.
    // The string "sync", for example, gives "unknown variant `sync`, expected one of" and the
    // three names.
    return doc::fault("unknown variant `" + v.text +
                          "`, expected one of `two_way`, `backup`, `download`",
                      v.stop());
  }
  // The text form stops at the first byte that cannot begin a direction.
  if (form == Form::Text) return doc::fault("expected value", v.begin);
  // An object gets its own wording: it is already a map, so the "string or map" message below
  // would not explain the failure.
  if (v.is_object()) return doc::type_fault(v, "a string");
  return doc::type_fault(v, "string or map");
}

// No field is required: a preset that is left out keeps the initial value it has in `SkipPresets`.
// `seen` is there because `walk` takes it and is not looked at afterwards.
Read<SkipPresets> read_presets(const Value& v) {
  SkipPresets out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(v, "struct SkipPresets", kPresetFields, false, seen,
                       [&](std::size_t i, const Value& e) -> Read<void> {
                         // The conditions select the member itself, not a copy, since all four are
                         // bools of the same object; the assignment then goes through. Position 2
                         // sets `developer`, and position 3 falls through to `packages`.
                         bool b = NORETH_TRY(doc::read_bool(e));
                         (i == 0 ? out.system : i == 1 ? out.temp : i == 2 ? out.developer
                                                                             : out.packages) = b;
                         return {};
                       }));
  return out;
}

// An absent key and a null key are different here: an absent one leaves the member as
// `FolderOptions` initialises it, while null replaces it with the default of its type, or with
// "errors" for `notify`. No `require` follows, so an empty object is a valid set of options.
// `form` is only handed on to `read_direction`.
Read<FolderOptions> read_options(const Value& v, Form form) {
  FolderOptions out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(
      v, "struct FolderOptions", kOptionFields, true, seen,
      [&](std::size_t i, const Value& e) -> Read<void> {
        switch (i) {
          case 0:
            // The lambda carries `form` along, since `null_default` calls its reader with the
            // value alone.
            out.direction = NORETH_TRY(null_default<Direction>(
                e, [form](const Value& d) { return read_direction(d, form); }));
            break;
          case 1:
            out.keep_deleted = NORETH_TRY(null_default<bool>(e, doc::read_bool));
            break;
          case 2:
            out.skip = NORETH_TRY(null_default<SkipPresets>(e, read_presets));
            break;
          case 3:
            out.max_file_bytes = NORETH_TRY(optional_u64(e));
            break;
          case 4:
            out.patterns = NORETH_TRY(null_default<std::vector<std::string>>(e, doc::read_strings));
            break;
          default:
            out.notify = NORETH_TRY(null_or_errors(e));
        }
        return {};
      }));
  return out;
}

// Needs `path` and `code`. For the other fields null and absent both end as an empty optional, and
// `write_problem` then leaves the key out, so a null does not survive a read and a write.
Read<FolderProblem> read_problem(const Value& v) {
  FolderProblem out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(v, "struct FolderProblem", kProblemFields, false, seen,
                       [&](std::size_t i, const Value& e) -> Read<void> {
                         switch (i) {
                           case 0: out.path = NORETH_TRY(doc::read_string(e)); break;
                           case 1: out.code = NORETH_TRY(doc::read_string(e)); break;
                           case 2: out.fix = NORETH_TRY(optional_string(e)); break;
                           case 3: out.token = NORETH_TRY(optional_string(e)); break;
                           case 4: out.direction = NORETH_TRY(optional_string(e)); break;
                           case 5: out.files = NORETH_TRY(optional_u64(e)); break;
                           default: out.message = NORETH_TRY(optional_string(e));
                         }
                         return {};
                       }));
  // Runs after the walk because `seen` is complete only then; the numbers are positions in
  // `kProblemFields`.
  NORETH_TRY(doc::require(v, kProblemFields, seen, {0, 1}));
  return out;
}

// Requires all three fields, even when the counts are zero and `samples` is empty, which matches
// `write_skipped` writing them unconditionally.
Read<SkippedCount> read_skipped(const Value& v) {
  SkippedCount out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(v, "struct SkippedCount", kSkippedFields, false, seen,
                       [&](std::size_t i, const Value& e) -> Read<void> {
                         switch (i) {
                           case 0: out.files = NORETH_TRY(doc::read_u64(e)); break;
                           case 1: out.bytes = NORETH_TRY(doc::read_u64(e)); break;
                           default: out.samples = NORETH_TRY(doc::read_strings(e));
                         }
                         return {};
                       }));
  NORETH_TRY(doc::require(v, kSkippedFields, seen, {0, 1, 2}));
  return out;
}

namespace {

// The first faulty entry fails the whole list; no partial list is returned. Null is a fault as
// well, so an empty list has to be stored as an empty array.
Read<std::vector<FolderProblem>> read_problems(const Value& v) {
  if (v.type != Value::Type::Array) return doc::type_fault(v, "a sequence");
  std::vector<FolderProblem> out;
  for (const Value& e : v.items) out.push_back(NORETH_TRY(read_problem(e)));
  return out;
}

Read<std::map<std::string, SkippedCount>> read_skipped_map(const Value& v) {
  if (!v.is_object()) return doc::type_fault(v, "a map");
  std::map<std::string, SkippedCount> out;
  // Assignment through the key means that if a key occurs twice among the members, the later entry
  // replaces the earlier one.
  for (const doc::Member& m : v.members) out[m.key] = NORETH_TRY(read_skipped(m.value));
  return out;
}

}  // namespace

// Reads a stored folder, nested options included. `skipped`, `last_synced`, `paused_until` and
// `transfer` may be missing and then keep their initial values; the other fourteen keys must be
// there. Missing is not the same as null for `skipped`: null is not an object and fails in
// `read_skipped_map`.
Read<Folder> read_folder(const Value& v) {
  Folder out;
  std::vector<bool> seen;
  NORETH_TRY(doc::walk(
      v, "struct Folder", kFolderFields, false, seen,
      [&](std::size_t i, const Value& e) -> Read<void> {
        switch (i) {
          case kId: out.id = NORETH_TRY(doc::read_string(e)); break;
          case kSpace: out.space = NORETH_TRY(doc::read_string(e)); break;
          case kKind: out.kind = NORETH_TRY(doc::read_string(e)); break;
          case kPath: out.path = NORETH_TRY(doc::read_string(e, "path string")); break;
          case kDriveNode: out.drive_node = NORETH_TRY(doc::read_string(e)); break;
          case kLabel: out.label = NORETH_TRY(doc::read_string(e)); break;
          // This reader takes no form, so a direction of the wrong type inside a folder is
          // reported with the wording for text.
          case kOptions: out.options = NORETH_TRY(read_options(e, Form::Text)); break;
          case kState: out.state = NORETH_TRY(doc::read_string(e)); break;
          case kFiles: out.files = NORETH_TRY(doc::read_u64(e)); break;
          case kBytes: out.bytes = NORETH_TRY(doc::read_u64(e)); break;
          case kPending: out.pending = NORETH_TRY(doc::read_u64(e)); break;
          case kUploading: out.uploading = NORETH_TRY(doc::read_u64(e)); break;
          case kDownloading: out.downloading = NORETH_TRY(doc::read_u64(e)); break;
          case kProblems: out.problems = NORETH_TRY(read_problems(e)); break;
          case kSkippedKey: out.skipped = NORETH_TRY(read_skipped_map(e)); break;
          case kLastSynced: out.last_synced = NORETH_TRY(optional_string(e)); break;
          case kPausedUntil: out.paused_until = NORETH_TRY(optional_string(e)); break;
          // Stands for `kTransfer`, the one position without its own case; a position added to the
          // enum without a case would be read as a transfer.
          default:
            out.transfer = NORETH_TRY(doc::read_optional<Transfer>(
                e, [](const Value& t) { return doc::read_shared<Transfer>(t); }));
        }
        return {};
      }));
  // Lists the required positions by name, so a new field that records may lack must be left out
  // here, or reading those records fails.
  NORETH_TRY(doc::require(v, kFolderFields, seen,
                          {kId, kSpace, kKind, kPath, kDriveNode, kLabel, kOptions, kState, kFiles,
                           kBytes, kPending, kUploading, kDownloading, kProblems}));
  return out;
}

// Writes all six keys every time, with null for an absent size limit; `read_options` turns that
// null back into an empty optional.
void write_options(jsonio::TextWriter& w, const FolderOptions& o) {
  w.begin_object();
  w.key("direction").string(direction_name(o.direction));
  w.key("keepDeleted").boolean(o.keep_deleted);
  w.key("skip");
  write_presets(w, o.skip);
  w.key("maxFileBytes");
  if (o.max_file_bytes) {
    w.unsigned_integer(*o.max_file_bytes);
  } else {
    w.null();
  }
  w.key("patterns").begin_array();
  for (const auto& p : o.patterns) w.string(p);
  w.end_array();
  w.key("notify").string(o.notify);
  w.end_object();
}

// Leaves out the empty optionals instead of writing null. A problem with code "waiting_for_close"
// and fix "close_file" gives an object with just `path`, `code` and `fix`.
void write_problem(jsonio::TextWriter& w, const FolderProblem& p) {
  w.begin_object();
  w.key("path").string(p.path);
  w.key("code").string(p.code);
  if (p.fix) w.key("fix").string(*p.fix);
  if (p.token) w.key("token").string(*p.token);
  if (p.direction) w.key("direction").string(*p.direction);
  if (p.files) w.key("files").unsigned_integer(*p.files);
  if (p.message) w.key("message").string(*p.message);
  w.end_object();
}

// Returns nothing, so it cannot report a bad path itself; that is why `check_path` has to come
// first. Absent values follow two rules: `last_synced` and `paused_until` are written as null,
// `transfer` is left out altogether.
void write_folder(jsonio::TextWriter& w, const Folder& f) {
  w.begin_object();
  w.key("id").string(f.id);
  w.key("space").string(f.space);
  w.key("kind").string(f.kind);
  w.key("path").string(f.path);
  w.key("drive_node").string(f.drive_node);
  w.key("label").string(f.label);
  w.key("options");
  write_options(w, f.options);
  w.key("state").string(f.state);
  w.key("files").unsigned_integer(f.files);
  w.key("bytes").unsigned_integer(f.bytes);
  w.key("pending").unsigned_integer(f.pending);
  w.key("uploading").unsigned_integer(f.uploading);
  w.key("downloading").unsigned_integer(f.downloading);
  w.key("problems").begin_array();
  for (const auto& p : f.problems) write_problem(w, p);
  w.end_array();
  w.key("skipped").begin_object();
  // The map iterates in key order, so the same counts give the same text each time.
  for (const auto& [code, count] : f.skipped) {
    w.key(code);
    write_skipped(w, count);
  }
  w.end_object();
  w.key("last_synced");
  write_optional(w, f.last_synced);
  w.key("paused_until");
  write_optional(w, f.paused_until);
  if (f.transfer) {
    w.key("transfer");
    // `to_text` already yields JSON, so it goes in raw; writing it with `string` would quote it
    // and turn the object into a string.
    w.raw(f.transfer->to_text());
  }
  w.end_object();
}

// Shared by both ways of writing a folder, so that a path that JSON cannot carry is reported in
// the same words by each.
Result<void> check_path(const Folder& folder) {
  if (!utf8::valid(folder.path)) {
    return fail(Error::json("path contains invalid UTF-8 characters"));
  }
  return {};
}

}  // namespace folders::io

namespace folders {

std::string write_text(Direction direction) {
  jsonio::TextWriter w;
  w.string(direction_name(direction));
  return w.take();
}

std::string write_text(const SkipPresets& presets) {
  jsonio::TextWriter w;
  write_presets(w, presets);
  return w.take();
}

std::string write_text(const FolderOptions& options) {
  jsonio::TextWriter w;
  io::write_options(w, options);
  return w.take();
}

std::string write_text(const FolderProblem& problem) {
  jsonio::TextWriter w;
  io::write_problem(w, problem);
  return w.take();
}

std::string write_text(const SkippedCount& count) {
  jsonio::TextWriter w;
  write_skipped(w, count);
  return w.take();
}

// The one text writer that can fail, hence the `Result`. The check precedes the writer, so no
// half-written text is made for a path that is refused.
Result<std::string> write_text(const Folder& folder) {
  NORETH_TRY(io::check_path(folder));
  jsonio::TextWriter w;
  io::write_folder(w, folder);
  return w.take();
}

// The specialisations fix `Form::Text` where the reader needs a form, and `from_text` gives a
// failure its place in `text`.
template <>
Result<Direction> read_text<Direction>(std::string_view text) {
  return io::from_text<Direction>(text,
                                  [](const Value& v) { return io::read_direction(v, Form::Text); });
}

template <>
Result<SkipPresets> read_text<SkipPresets>(std::string_view text) {
  return io::from_text<SkipPresets>(text, io::read_presets);
}

template <>
Result<FolderOptions> read_text<FolderOptions>(std::string_view text) {
  return io::from_text<FolderOptions>(
      text, [](const Value& v) { return io::read_options(v, Form::Text); });
}

template <>
Result<FolderProblem> read_text<FolderProblem>(std::string_view text) {
  return io::from_text<FolderProblem>(text, io::read_problem);
}

template <>
Result<SkippedCount> read_text<SkippedCount>(std::string_view text) {
  return io::from_text<SkippedCount>(text, io::read_skipped);
}

template <>
Result<Folder> read_text<Folder>(std::string_view text) {
  return io::from_text<Folder>(text, io::read_folder);
}

nlohmann::json to_value(Direction direction) {
  return std::string(direction_name(direction));
}

nlohmann::json to_value(const SkipPresets& p) {
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string; an element of another shape would make the whole list an array.
  return {{"system", p.system}, {"temp", p.temp}, {"developer", p.developer},
          {"packages", p.packages}};
}

nlohmann::json to_value(const FolderOptions& o) {
  // Unlike the text writers, which keep the order of their calls, a default nlohmann object sorts
  // its keys, so the two outputs agree in content but not in key order.
  nlohmann::json out = nlohmann::json::object();
  out["direction"] = to_value(o.direction);
  out["keepDeleted"] = o.keep_deleted;
  out["skip"] = to_value(o.skip);
  // A default-constructed json is null, the same form that `write_options` gives an absent limit.
  out["maxFileBytes"] = o.max_file_bytes ? nlohmann::json(*o.max_file_bytes) : nlohmann::json();
  out["patterns"] = o.patterns;
  out["notify"] = o.notify;
  return out;
}

nlohmann::json to_value(const FolderProblem& p) {
  nlohmann::json out = {{"path", p.path}, {"code", p.code}};
  // The same conditions as in `write_problem`; both must change together, or the text and the
  // value of one problem would differ.
  if (p.fix) out["fix"] = *p.fix;
  if (p.token) out["token"] = *p.token;
  if (p.direction) out["direction"] = *p.direction;
  if (p.files) out["files"] = *p.files;
  if (p.message) out["message"] = *p.message;
  return out;
}

nlohmann::json to_value(const SkippedCount& c) {
  return {{"files", c.files}, {"bytes", c.bytes}, {"samples", c.samples}};
}

nlohmann::json to_value(const std::map<std::string, SkippedCount>& skipped) {
  // Starts as an explicit object because a default json is null: with no skipped items the result
  // would be null, which `read_skipped_map` refuses.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [code, count] : skipped) out[code] = to_value(count);
  return out;
}

// Checks the path first because nlohmann accepts any bytes in a string and throws only when the
// value is dumped, far from the folder at fault.
Result<nlohmann::json> to_value(const Folder& f) {
  NORETH_TRY(io::check_path(f));
  // An explicit array, so that a folder without problems gives an empty array and not null, which
  // `read_problems` would refuse.
  nlohmann::json problems = nlohmann::json::array();
  for (const auto& p : f.problems) problems.push_back(to_value(p));
  nlohmann::json out = {
      {"id", f.id},
      {"space", f.space},
      {"kind", f.kind},
      {"path", f.path},
      {"drive_node", f.drive_node},
      {"label", f.label},
      {"options", to_value(f.options)},
      {"state", f.state},
      {"files", f.files},
      {"bytes", f.bytes},
      {"pending", f.pending},
      {"uploading", f.uploading},
      {"downloading", f.downloading},
      {"problems", std::move(problems)},
      {"skipped", to_value(f.skipped)},
      {"last_synced", optional_value(f.last_synced)},
      {"paused_until", optional_value(f.paused_until)},
  };
  // Added after the list because the key must be missing, not null, when there is no transfer, as
  // in `write_folder`.
  if (f.transfer) out["transfer"] = f.transfer->to_value();
  return out;
}

// The `read_value` specialisations pass `Form::Value` where a form is needed; `from_value` keeps
// only the message of a failure, since an in-memory value has no text to point into.
template <>
Result<Direction> read_value<Direction>(const nlohmann::json& value) {
  return io::from_value<Direction>(value,
                                   [](const Value& v) { return io::read_direction(v, Form::Value); });
}

template <>
Result<SkipPresets> read_value<SkipPresets>(const nlohmann::json& value) {
  return io::from_value<SkipPresets>(value, io::read_presets);
}

template <>
Result<FolderOptions> read_value<FolderOptions>(const nlohmann::json& value) {
  return io::from_value<FolderOptions>(
      value, [](const Value& v) { return io::read_options(v, Form::Value); });
}

// The reader is written in place because a `FolderAdd` is read only from a value here, with no
// text form and no writer beside it.
template <>
Result<FolderAdd> read_value<FolderAdd>(const nlohmann::json& value) {
  return io::from_value<FolderAdd>(value, [](const Value& v) -> Read<FolderAdd> {
    FolderAdd out;
    std::vector<bool> seen;
    NORETH_TRY(doc::walk(v, "struct FolderAdd", kAddFields, false, seen,
                         [&](std::size_t i, const Value& e) -> Read<void> {
                           switch (i) {
                             case 0: out.path = NORETH_TRY(doc::read_string(e, "path string")); break;
                             case 1: out.kind = NORETH_TRY(doc::read_string(e)); break;
                             // Goes straight to `read_options`, so the rules for absent and null
                             // option keys apply here unchanged; without an `options` key the
                             // member keeps its initial value.
                             case 2: out.options = NORETH_TRY(io::read_options(e, Form::Value)); break;
                             case 3:
                               out.label = NORETH_TRY(io::optional_string(e));
                               break;
                             case 4:
                               out.parent_id = NORETH_TRY(io::optional_string(e));
                               break;
                             default:
                               out.node_id = NORETH_TRY(io::optional_string(e));
                           }
                           return {};
                         }));
    // Only `path` must be given. `kind` and `options` keep their initial values when absent, and
    // the three optional strings stay empty.
    NORETH_TRY(doc::require(v, kAddFields, seen, {0}));
    return out;
  });
}

}  // namespace folders
}  // namespace noreth
