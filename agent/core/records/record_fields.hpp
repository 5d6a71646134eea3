/*
 * Supplies the compile-time tables that let one generic JSON reader and writer serve the drive
 * records, so records.cpp holds no parsing code of its own. A specialization ties each key to a
 * member pointer, and the same tuple drives the object form, the array form and the written text.
 * Reordering entries therefore changes both the stored text and the meaning of array positions. A
 * field that may be absent keeps the member's own initializer, so the defaults in the structs are
 * part of the format.
 */
#pragma once
// The field tables of the drive records: key, member, presence rule, how a none is written,
// and the other keys a field is read from. Declared order is the order of written text and of
// the array form.
#include "agent/core/records/item.hpp"
#include "agent/core/records/json_record.hpp"
#include "agent/core/records/node.hpp"
#include "agent/core/records/operation.hpp"
#include "agent/core/records/requests.hpp"
#include "agent/core/records/transfer_records.hpp"

namespace noreth::jsonio {

// clang-format off

template <>
struct RecordInfo<Node> {
  static constexpr std::string_view name = "Node";
  // An array must reach at least `version`: `["n",null,"x","file",null,1]` reads, while the same
  // array without the 1 fails as length 5. More than 14 elements are refused too.
  static constexpr std::size_t min_positional = 6;
  // `kOptional` permits a missing key, but null is accepted only where the member is a
  // std::optional, so a null `updatedAt` fails. `contentVersion` is `kNullable` because its member
  // is a plain integer and null must still read as 0. Other names are accepted on reading only;
  // writing uses the first key. Giving two names of one field is a duplicate, even with equal
  // values.
  static constexpr auto fields = std::make_tuple(
      field("id", &Node::id),
      field("parentId", &Node::parent_id, kOptional, kWriteNull, {"parent_id", "parent"}),
      field("name", &Node::name),
      field("kind", &Node::kind),
      field("size", &Node::size, kOptional),
      field("version", &Node::version),
      field("headRevisionId", &Node::head_revision_id, kOptional, kWriteNull, {"head_revision_id"}),
      field("contentVersion", &Node::content_version, kNullable, kWriteNull, {"content_version"}),
      field("role", &Node::role, kOptional),
      field("updatedAt", &Node::updated_at, kOptional, kWriteNull, {"modified", "mtime"}),
      field("createdAt", &Node::created_at, kOptional, kWriteNull, {"created"}),
      field("trashedAt", &Node::trashed_at, kOptional),
      field("sha256", &Node::sha256, kOptional),
      field("deviceId", &Node::device_id, kOptional, kLeaveOut, {"device_id"}));
};

template <>
struct RecordInfo<Item> {
  static constexpr std::string_view name = "Item";
  // Twelve places reach through `error`, so the array form must hold a null there even when there
  // is no error. Only `can_write` can be dropped from the end.
  static constexpr std::size_t min_positional = 12;
  // The first eleven fields are required. `error` is left out of the text when none, whereas
  // `can_write` is written even when it holds its default of true.
  static constexpr auto fields = std::make_tuple(
      field("id", &Item::id),
      field("parent", &Item::parent),
      field("name", &Item::name),
      field("kind", &Item::kind),
      field("size", &Item::size),
      field("version", &Item::version),
      field("content_version", &Item::content_version),
      field("modified", &Item::modified),
      field("created", &Item::created),
      field("pinned", &Item::pinned),
      field("state", &Item::state),
      field("error", &Item::error, kOptional, kLeaveOut),
      field("can_write", &Item::can_write, kOptional));
};

template <>
struct RecordInfo<Part> {
  static constexpr std::string_view name = "Part";
  // Only `size` can be dropped, so `[1,"e1"]` reads as part 1 with size 0, while `[1]` is too
  // short.
  static constexpr std::size_t min_positional = 2;
  static constexpr auto fields = std::make_tuple(field("n", &Part::n),
      field("etag", &Part::etag),
                                                 field("size", &Part::size, kOptional));
};

template <>
struct RecordInfo<Operation> {
  static constexpr std::string_view name = "Operation";
  // The array form must run through `receipt`, with null standing for each absent optional string
  // before it. Everything from `join_started` on can be cut off and takes its default.
  static constexpr std::size_t min_positional = 11;
  // New fields go at the end as `kOptional`, so that payloads already queued still read. With
  // `kLeaveOut` a none adds no key to the text, as for `origin` and the two planned lists. `parts`
  // is a plain vector: an empty one is written as `[]`, and null is refused.
  static constexpr auto fields = std::make_tuple(
      field("op_id", &Operation::op_id),
      field("node_id", &Operation::node_id),
      field("action", &Operation::action),
      field("item", &Operation::item),
      field("base_revision_id", &Operation::base_revision_id, kOptional),
      field("base_version", &Operation::base_version),
      field("spool", &Operation::spool, kOptional),
      field("sha256", &Operation::sha256, kOptional),
      field("upload_id", &Operation::upload_id, kOptional),
      field("parts", &Operation::parts, kOptional),
      field("receipt", &Operation::receipt, kOptional),
      field("join_started", &Operation::join_started, kOptional),
      field("attempt", &Operation::attempt, kOptional),
      field("name_changed", &Operation::name_changed, kOptional),
      field("parent_changed", &Operation::parent_changed, kOptional),
      field("committed_node", &Operation::committed_node, kOptional),
      field("conflict_copy", &Operation::conflict_copy, kOptional),
      field("origin", &Operation::origin, kOptional, kLeaveOut),
      field("priority", &Operation::priority, kOptional),
      field("planned_below", &Operation::planned_below, kOptional, kLeaveOut),
      field("planned_versions", &Operation::planned_versions, kOptional, kLeaveOut));
};

template <>
struct RecordInfo<Upload> {
  static constexpr std::string_view name = "Upload";
  // Every field is required, so the array form has exactly five elements.
  static constexpr std::size_t min_positional = 5;
  static constexpr auto fields =
      std::make_tuple(field("id", &Upload::id),
      field("chunkSize", &Upload::chunk_size),
                      field("chunks", &Upload::chunks),
      field("mode", &Upload::mode),
                      field("state", &Upload::state));
};

template <>
struct RecordInfo<Ticket> {
  static constexpr std::string_view name = "Ticket";
  // `token` may be null, but its place must be present in the array form; only `parts` can be
  // dropped.
  static constexpr std::size_t min_positional = 3;
  static constexpr auto fields = std::make_tuple(
      field("upload", &Ticket::upload),
      field("endpoint", &Ticket::endpoint),
      field("token", &Ticket::token, kOptional),
      field("parts", &Ticket::parts, kOptional));
};

template <>
struct RecordInfo<ContentLink> {
  static constexpr std::string_view name = "ContentLink";
  static constexpr std::size_t min_positional = 4;
  // The snake_case key is the main one here, unlike in Node, and errors name it even when the
  // input used `nodeId` or `revisionId`.
  static constexpr auto fields = std::make_tuple(
      field("node_id", &ContentLink::node_id, kRequired, kWriteNull, {"nodeId"}),
      field("revision_id", &ContentLink::revision_id, kRequired, kWriteNull, {"revisionId"}),
      field("url", &ContentLink::url),
      field("size", &ContentLink::size),
      field("sha256", &ContentLink::sha256, kOptional));
};

template <>
struct RecordInfo<Create> {
  static constexpr std::string_view name = "Create";
  // `op_id` comes after the optional `source_path`, so an array without a source path still needs
  // a null in fourth place.
  static constexpr std::size_t min_positional = 5;
  static constexpr auto fields = std::make_tuple(
      field("parent", &Create::parent),
      field("name", &Create::name),
      field("kind", &Create::kind),
      field("source_path", &Create::source_path, kOptional),
      field("op_id", &Create::op_id));
};

template <>
struct RecordInfo<Modify> {
  static constexpr std::string_view name = "Modify";
  // The required `op_id` is last, so the three optional places before it must be filled:
  // `["i",3,null,null,null,"o"]` reads, `["i",3,"o"]` does not.
  static constexpr std::size_t min_positional = 6;
  static constexpr auto fields = std::make_tuple(
      field("id", &Modify::id),
      field("base_version", &Modify::base_version),
      field("name", &Modify::name, kOptional),
      field("parent", &Modify::parent, kOptional),
      field("source_path", &Modify::source_path, kOptional),
      field("op_id", &Modify::op_id));
};

template <>
struct RecordInfo<Delete> {
  static constexpr std::string_view name = "Delete";
  // All three fields are required in either form.
  static constexpr std::size_t min_positional = 3;
  static constexpr auto fields =
      std::make_tuple(field("id", &Delete::id),
      field("base_version", &Delete::base_version),
                      field("op_id", &Delete::op_id));
};

// clang-format on

}  // namespace noreth::jsonio
