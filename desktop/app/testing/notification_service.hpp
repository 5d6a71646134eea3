/*
 * Registers a notification object on a private bus connection, then claims the service's
 * well-known name and waits until it is owned. Method calls arrive through the GLib main loop and
 * are written to the public vectors, which a test reads after letting the loop run. Clicks go the
 * other way, as a signal broadcast on the bus.
 */
#pragma once
// A stand-in for the desktop's notification service for window tests, on a bus connection of its
// own: it records what it was asked to show and announces clicks as the service does.
#include <gio/gio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/frame/testing/desktop.hpp"

namespace noreth::app::testing {

class FakeNotifications {
 public:
  struct Shown {
    std::string app_name, summary, body;
    std::vector<std::string> actions;
  };

  explicit FakeNotifications(const std::string& address) {
    connection_ = connect(address);
    // GDBus checks incoming calls against this description, so the argument types here and the
    // format strings in the handler must change together.
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' "
        "direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          // The `this` given as user data when the object is registered below.
          auto* self = static_cast<FakeNotifications*>(data);
          if (std::string(method) == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            self->closed.push_back(id);
            // A null value is the empty reply, matching a method declared without out arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          const char *app, *icon, *summary, *body;
          guint32 replaces = 0;
          GVariantIter* actions = nullptr;
          GVariant* hints = nullptr;
          gint32 timeout = 0;
          // The "&s" strings are borrowed from `params` and must not be freed; `Shown` copies
          // them. The "as" iterator and the "@a{sv}" value are owned here, hence the free and
          // unref below. `replaces` has no effect: a replacing notification is recorded as a
          // further entry.
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                        &actions, &hints, &timeout);
          Shown shown{app, summary, body, {}};
          const char* action = nullptr;
          while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
          g_variant_iter_free(actions);
          g_variant_unref(hints);
          // Stored before the id is worked out, so the size already includes it: the third
          // notification gets 77 + 3 - 1 = 79.
          self->shown.push_back(shown);
          // The first notification gets kServerId, each later one the next number.
          const guint32 server_id = kServerId + static_cast<guint32>(self->shown.size()) - 1;
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", server_id));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(info);
    // Claimed after the object is registered, so a client that sees the name appear finds the
    // object there.
    g_bus_own_name_on_connection(
        connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<FakeNotifications*>(data)->owned = true;
        },
        nullptr, this, nullptr);
    // The name is granted asynchronously, and the callback that sets `owned` needs the main loop
    // to run.
    EXPECT_TRUE(frame::testing::wait_until([&] { return owned; }));
  }
  ~FakeNotifications() { g_object_unref(connection_); }

  // Opens a connection of its own rather than GLib's shared one; the message bus flag makes it
  // register with the bus and get a unique name. The caller owns the result, which is null on
  // failure.
  static GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  // The service reports a click (the default action) on the first notification.
  void click() { emit_click(connection_); }
  // Takes the sender as a parameter, so a test can also emit the same signal from a connection
  // that does not own the service's name.
  static void emit_click(GDBusConnection* from) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", kServerId, "default"), nullptr);
    // Emitting only queues the signal; the flush sends it before this returns.
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  static constexpr guint32 kServerId = 77;
  std::vector<Shown> shown;
  std::vector<guint32> closed;  // the service's ids it was asked to close
  bool owned = false;

 private:
  GDBusConnection* connection_ = nullptr;
};

}  // namespace noreth::app::testing
