// The session's entry in a real gnome-keyring on a private D-Bus session
// (base/testing/private_keyring_main.cpp).
#include "agent/daemon/keychain.hpp"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "agent/daemon/daemon_testing.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/testing.hpp"

namespace noreth {
namespace {

using async::testing::block_on;

// The optional third field is empty here and filled in `next` below, so the round trip covers both
// shapes.
const Session kSession{"tok-1", "https://drive.example", std::nullopt};

// Label and attributes are copied into C++ strings, so they stay valid after the libsecret item is
// released.
struct Found {
  std::string label;
  std::map<std::string, std::string> attributes;
};

// Every item of the keyring whose "service" attribute is `service`, as any client of the
// secret store sees it (no schema).
std::vector<Found> items_of(const std::string& service) {
  // GLib sets the error only on failure and expects it to be null beforehand, so one variable can
  // serve both calls as long as the first succeeded.
  GError* error = nullptr;
  SecretService* handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_EQ(error, nullptr);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  // The table is made without destroy functions and only borrows its keys and values, so `service`
  // has to outlive the search, which it does as the caller's string.
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  // The null schema matches on the attributes alone. SECRET_SEARCH_ALL is needed for the counts in
  // the tests: without it the search returns just the first match, and a duplicate entry would go
  // unnoticed.
  GList* items = secret_service_search_sync(handle, nullptr, attributes, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  EXPECT_EQ(error, nullptr);
  std::vector<Found> out;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    Found f;
    gchar* label = secret_item_get_label(item);
    f.label = label;
    // The label is a fresh allocation that belongs to the caller, hence the free once it is
    // copied.
    g_free(label);
    GHashTable* attrs = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      f.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    // Getting the attributes hands out a reference; it is dropped only after the loop has copied
    // every string.
    g_hash_table_unref(attrs);
    out.push_back(std::move(f));
  }
  // The list owns its cells and a reference to each item, and this releases both.
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(handle);
  return out;
}

// Locks the default collection, as the end of the user's desktop session would.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_EQ(error, nullptr);
  // The "default" alias is looked up without loading the collection's items, as locking needs only
  // the collection itself.
  SecretCollection* collection = secret_collection_for_alias_sync(
      handle, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(handle, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr);
  // The list only borrowed `collection`, so the cells are freed here and the reference is dropped
  // separately on the next line.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(handle);
}

// Follows one entry from absent to saved, replaced and deleted. The value() calls also prove that
// an absent entry is a success, since they throw when load() returned an error.
TEST(KeychainTest, ASessionRoundTrip) {
  KeychainVault vault("test.roundtrip");
  EXPECT_EQ(vault.load().value(), std::nullopt);
  ASSERT_TRUE(vault.save(kSession).has_value());
  EXPECT_EQ(vault.load().value(), kSession);

  // Saving again replaces the one entry; another vault on the same service (the agent after a
  // restart) reads it.
  const Session next{"tok-2", "http://127.0.0.1:9000", "u1"};
  ASSERT_TRUE(vault.save(next).has_value());
  EXPECT_EQ(KeychainVault("test.roundtrip").load().value(), next);
  // Two saves must leave one item: the second has the same service and user, so it replaces the
  // first.
  EXPECT_EQ(items_of("test.roundtrip").size(), 1u);

  ASSERT_TRUE(vault.clear().has_value());
  EXPECT_EQ(vault.load().value(), std::nullopt);
  EXPECT_TRUE(items_of("test.roundtrip").empty());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(vault.clear().has_value());
}

// The entry as the desktop application addresses it: schema, attributes, label and secret.
TEST(KeychainTest, TheEntryFollowsTheSharedSchema) {
  KeychainVault vault("test.schema");
  ASSERT_TRUE(vault.save(kSession).has_value());
  const auto found = items_of("test.schema");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "Noreth Drive (test.schema)");
  // The "xdg:schema" attribute is added by libsecret from the schema's name; the other two are the
  // pair that addresses the entry.
  EXPECT_EQ(found[0].attributes,
            (std::map<std::string, std::string>{{"service", "test.schema"},
                                                {"user", "session"},
                                                {"xdg:schema", "app.noreth.drive.Credential"}}));
  EXPECT_EQ(keychain::read("test.schema", "session").value(), session::stored_form(kSession));
  // Other user names and services are other entries.
  EXPECT_EQ(keychain::read("test.schema", "other").value(), std::nullopt);
  EXPECT_EQ(KeychainVault("test.schema.other").load().value(), std::nullopt);
  // A second user under the same service shows that clear() matches on both attributes: after it,
  // "secret 2" must still be there.
  ASSERT_TRUE(keychain::write("test.schema", "other", "secret 2").has_value());
  ASSERT_TRUE(vault.clear().has_value());
  EXPECT_EQ(keychain::read("test.schema", "other").value(), "secret 2");
}

// Covers text that does not parse, a missing "api" and an "api" of the wrong type. Each write
// replaces the junk of the previous round, as service and user stay the same.
TEST(KeychainTest, ASecretThatIsNoSessionIsLeftAlone) {
  for (const char* secret : {"not json", R"({"token":"t"})", R"({"token":"t","api":1})", ""}) {
    ASSERT_TRUE(keychain::write("test.junk", "session", secret).has_value());
    KeychainVault vault("test.junk");
    EXPECT_EQ(vault.load().error(), "Credential is not a session") << secret;
    // A failed load must not erase or rewrite what it could not read.
    EXPECT_EQ(keychain::read("test.junk", "session").value(), secret);
  }
}

// A locked keyring that cannot be unlocked (no one to ask) is no missing entry: reading and
// deleting fail instead of answering "nothing stored".
TEST(KeychainTest, ALockedKeyringFailsEveryOperation) {
  KeychainVault vault("test.locked");
  // The entry is saved before the lock falls, so the failures below concern a session that does
  // exist.
  ASSERT_TRUE(vault.save(kSession).has_value());
  lock_default_collection();
  EXPECT_EQ(vault.load().error(), "Credential store read failed");
  EXPECT_EQ(vault.save(Session{"tok-9", kSession.api, std::nullopt}).error(),
            "Credential store write failed");
  EXPECT_EQ(vault.clear().error(), "Credential store delete failed");
  // The probe reports the write failure, so writing is the step at which it stops.
  EXPECT_EQ(keychain::check("test.locked").error(),
            Error::invalid("Credential store write failed"));
}

// A real session is stored first, to show that the probe works beside it: afterwards the ".probe"
// entry is gone and the session still loads unchanged.
TEST(KeychainTest, CheckKeychainProbesItsOwnEntry) {
  KeychainVault real("test.check");
  ASSERT_TRUE(real.save(kSession).has_value());
  EXPECT_EQ(keychain::check("test.check").value(),
            "The Keychain works for this build without a prompt (service test.check.probe: "
            "written, read, deleted).");
  EXPECT_TRUE(items_of("test.check.probe").empty());
  EXPECT_EQ(real.load().value(), kSession);
}

// Three Sessions objects stand for three runs of the agent. They share only the service name, so
// whatever a later one knows must have come from the store.
TEST(KeychainTest, SessionsKeepTheSessionAcrossARestart) {
  async::BlockingPool pool;
  testing::LogTail log;
  {
    // The inner scope destroys the first object before the second one loads.
    Sessions first(std::make_shared<KeychainVault>("test.restart"), &pool);
    block_on(first.load());
    EXPECT_EQ(first.current(), std::nullopt);
    ASSERT_TRUE(block_on(first.set(kSession)).has_value());
  }
  Sessions second(std::make_shared<KeychainVault>("test.restart"), &pool);
  block_on(second.load());
  EXPECT_EQ(second.current(), kSession);
  ASSERT_TRUE(block_on(second.clear()).has_value());
  Sessions third(std::make_shared<KeychainVault>("test.restart"), &pool);
  block_on(third.load());
  EXPECT_EQ(third.current(), std::nullopt);
  // One line for each load: empty at first, then loaded after set(), then empty again after
  // clear(). Neither set() nor clear() adds a line here.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "session: none yet (the app hands it over after sign-in)",
                             "session: loaded from the Keychain",
                             "session: none yet (the app hands it over after sign-in)",
                         }));
}

}  // namespace
}  // namespace noreth
