#pragma once
// The runtime's toolkit handles, shared by the files of the application runtime.
#include <map>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/frame/app.hpp"

namespace frame {

struct App::Impl {
  WebKitWebContext* web_context = nullptr;
  GMenu* menubar = nullptr;
  std::map<std::string, GSimpleAction*> actions;  // by item id
  std::vector<std::string> argv;
  GDBusConnection* bus = nullptr;
  bool bus_tried = false;

  GDBusConnection* session_bus() {
    if (!bus_tried) {
      bus_tried = true;
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    return bus;
  }

  ~Impl() {
    for (auto& [id, action] : actions) g_object_unref(action);
    if (menubar != nullptr) g_object_unref(menubar);
    if (web_context != nullptr) g_object_unref(web_context);
    if (bus != nullptr) g_object_unref(bus);
  }
};

}  // namespace frame
