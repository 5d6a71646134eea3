/*
 * Keeps secrets as items of the desktop's secret service, found by a (service, user) pair, through
 * libsecret's blocking calls. Reading, writing and removing start with open_entry, which checks
 * the names, gets the service and builds the attribute table. Reading and removing then search
 * with find_items, while writing stores directly. GLib objects go into unique_ptr owners, so early
 * returns release them, and GError details are dropped in favour of the fixed failure texts.
 */
#include "base/secret_store.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace noreth::keychain {

namespace {

constexpr std::string_view kUnavailable = "Credential store unavailable";
constexpr std::string_view kReadFailed = "Credential store read failed";
constexpr std::string_view kWriteFailed = "Credential store write failed";
constexpr std::string_view kDeleteFailed = "Credential store delete failed";

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Owners of GLib objects.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// Frees the list and the reference it holds on each item, so item pointers borrowed from it must
// not outlive it.
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

const SecretSchema* schema() {
  // Built once, at the first call. Zeroing leaves a null name after "user", which is how libsecret
  // finds the end of the attributes.
  static const SecretSchema s = [] {
    SecretSchema out;
    std::memset(&out, 0, sizeof out);
    out.name = kSchema.data();  // a literal: NUL-terminated
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// The service with an open session, and the attributes of the entry; the unavailable text when
// there is no service to talk to or the names cannot be attribute values.
struct Entry {
  ServicePtr service;
  TablePtr attributes;
};

std::expected<Entry, std::string> open_entry(std::string_view service, std::string_view user) {
  const std::string service_text(service);
  const std::string user_text(user);
  // Attribute values are UTF-8 C strings. A name with a NUL inside would be cut there by g_strdup
  // and could then match another entry, so it is refused.
  if (!g_utf8_validate(service_text.data(), static_cast<gssize>(service_text.size()), nullptr) ||
      !g_utf8_validate(user_text.data(), static_cast<gssize>(user_text.size()), nullptr) ||
      service_text.find('\0') != std::string::npos || user_text.find('\0') != std::string::npos) {
    return failure(kUnavailable);
  }
  GError* raw = nullptr;
  ServicePtr handle(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!handle || error) return failure(kUnavailable);
  // The table frees its keys and values with g_free, hence the g_strdup copies even of literals.
  TablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(service_text.c_str()));
  g_hash_table_insert(attributes.get(), g_strdup("user"), g_strdup(user_text.c_str()));
  return Entry{std::move(handle), std::move(attributes)};
}

// Every item of the entry, locked ones unlocked where the store lets it (it may ask the user).
std::expected<ItemList, std::string> find_items(Entry& entry, SecretSearchFlags flags,
                                                std::string_view failed) {
  GError* raw = nullptr;
  // No match gives a null list without an error, so only the error decides failure and callers
  // must accept an empty list.
  ItemList items(secret_service_search_sync(
      entry.service.get(), schema(), entry.attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | flags), nullptr,
      &raw));
  ErrorPtr error(raw);
  if (error) return failure(failed);
  return items;
}

}  // namespace

void prepare() {
  g_type_ensure(G_TYPE_DBUS_CONNECTION);
  // Referencing the class runs its initialisation now. The reference can go at once, as the type
  // stays registered.
  g_type_class_unref(g_type_class_ref(SECRET_TYPE_SERVICE));
}

std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                            std::string_view user) {
  auto entry = open_entry(service, user);
  if (!entry) return std::unexpected(entry.error());
  auto items = find_items(*entry, SECRET_SEARCH_LOAD_SECRETS, kReadFailed);
  if (!items) return std::unexpected(items.error());
  SecretItem* newest = nullptr;
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // The strict comparison keeps the earlier item on a tie: with change times 5, 9 and 9 the
    // second item wins.
    if (!newest || secret_item_get_modified(item) > secret_item_get_modified(newest)) newest = item;
  }
  if (!newest) return std::optional<std::string>();
  // Unlocking may not have succeeded. Only the newest item counts: an older unlocked one is not
  // used in its place, as its secret may be outdated.
  if (secret_item_get_locked(newest)) return failure(kReadFailed);
  ValuePtr value(secret_item_get_secret(newest));
  if (!value) return failure(kReadFailed);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Copied by length, so NUL bytes survive, and before the owner of the bytes releases them.
  return std::optional<std::string>(std::string(bytes, length));
}

std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                       std::string_view secret) {
  auto entry = open_entry(service, user);
  if (!entry) return std::unexpected(entry.error());
  // The explicit size lets the view lack a terminator.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // The label is for display; lookups go by schema and attributes.
  const std::string label = "Noreth Drive (" + std::string(service) + ")";
  GError* raw = nullptr;
  const gboolean stored = secret_service_store_sync(
      entry->service.get(), schema(), entry->attributes.get(), SECRET_COLLECTION_DEFAULT,
      label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!stored || error) return failure(kWriteFailed);
  return {};
}

std::expected<bool, std::string> remove(std::string_view service, std::string_view user) {
  auto entry = open_entry(service, user);
  if (!entry) return std::unexpected(entry.error());
  auto items = find_items(*entry, SECRET_SEARCH_NONE, kDeleteFailed);
  if (!items) return std::unexpected(items.error());
  bool removed = false;
  // Stops at the first refusal, without undoing earlier deletions: if the second of three items
  // fails, the first is gone, the third is untouched and the caller gets an error.
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    // Fresh for each item, because GLib expects a null error pointer at the start of a call.
    GError* raw = nullptr;
    const gboolean deleted =
        secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
    ErrorPtr error(raw);
    if (!deleted || error) return failure(kDeleteFailed);
    removed = true;
  }
  return removed;
}

std::expected<void, std::string> erase(std::string_view service, std::string_view user) {
  auto removed = remove(service, user);
  // Only errors pass through; the flag for "nothing was there" is dropped, which makes a missing
  // entry a success.
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace noreth::keychain
