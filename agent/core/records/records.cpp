// Reading and writing of the drive records through their field tables.
#include "agent/core/records/record_fields.hpp"
#include "base/utf8.hpp"

namespace noreth {

using jsonio::read_json;
using jsonio::read_text;

Result<Node> Node::from_text(std::string_view text) {
  return read_text<Node>(text);
}

Result<std::optional<Node>> Node::optional_from_text(std::string_view text) {
  // Reading through the optional type confines none to a literal null. An empty object is still
  // read as a Node and fails on its missing `id`.
  return read_text<std::optional<Node>>(text);
}

Result<Node> Node::from_value(const nlohmann::json& value) {
  return read_json<Node>(value);
}
std::string Node::to_text() const {
  return jsonio::write_text(*this);
}
nlohmann::json Node::to_value() const {
  return jsonio::to_json(*this);
}

// Builds the local view of a remote node. `error` is not set, so it stays none.
Item Item::from(const Node& node) {
  Item item;
  item.id = node.id;
  // A node without a parent sits at the top of the space, which items name "root" because their
  // parent is not optional.
  item.parent = node.parent_id.value_or("root");
  item.name = node.name;
  item.kind = node.kind;
  // An unknown size becomes 0, so the item can't tell it from a truly empty file.
  item.size = node.size.value_or(0);
  item.version = node.version;
  item.content_version = node.content_version;
  item.modified = node.updated_at;
  item.created = node.created_at;
  item.pinned = false;
  item.state = "cloud";
  // A missing role counts as writable. A role that is present must match exactly: "viewer",
  // "Editor" and the empty string all give false.
  item.can_write = !node.role || *node.role == "manager" || *node.role == "editor";
  return item;
}

Result<Item> Item::from_text(std::string_view text) {
  return read_text<Item>(text);
}
Result<Item> Item::from_value(const nlohmann::json& value) {
  return read_json<Item>(value);
}
std::string Item::to_text() const {
  return jsonio::write_text(*this);
}
nlohmann::json Item::to_value() const {
  return jsonio::to_json(*this);
}

Result<Part> Part::from_value(const nlohmann::json& value) {
  return read_json<Part>(value);
}

Result<std::vector<Part>> Part::list_from_value(const nlohmann::json& value) {
  // Elements are read by the Part table one by one, so objects and arrays may be mixed in one
  // list. One bad element fails the whole list.
  return read_json<std::vector<Part>>(value);
}

Result<Part> Part::from_text(std::string_view text) {
  return read_text<Part>(text);
}
std::string Part::to_text() const {
  return jsonio::write_text(*this);
}
nlohmann::json Part::to_value() const {
  return jsonio::to_json(*this);
}

Result<Operation> Operation::from_text(std::string_view text) {
  return read_text<Operation>(text);
}

Result<std::string> Operation::to_text() const {
  // The path is checked before writing because JSON text must be UTF-8, while a file path may hold
  // other bytes. An operation without a spool skips the check.
  if (spool && !utf8::valid(*spool)) {
    return fail(Error::json("spool path is not valid UTF-8"));
  }
  return jsonio::write_text(*this);
}

Result<Upload> Upload::from_value(const nlohmann::json& value) {
  return read_json<Upload>(value);
}
Result<Ticket> Ticket::from_value(const nlohmann::json& value) {
  return read_json<Ticket>(value);
}

Result<ContentLink> ContentLink::from_value(const nlohmann::json& value) {
  return read_json<ContentLink>(value);
}

Result<Create> Create::from_value(const nlohmann::json& value) {
  return read_json<Create>(value);
}
Result<Modify> Modify::from_value(const nlohmann::json& value) {
  return read_json<Modify>(value);
}
Result<Delete> Delete::from_value(const nlohmann::json& value) {
  return read_json<Delete>(value);
}

}  // namespace noreth
