// The application menu bar: items become actions of the application, shown through the
// toolkit's menu model; predefined items run the framework's own actions.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/frame/app_impl.hpp"
#include "desktop/frame/main_thread.hpp"

namespace frame {
namespace {

// What an action's "activate" handler needs, handed over as its user data. Each action gets its
// own heap copy, which GLib deletes through the destroy callback when the handler's closure goes
// away, so it needs no other owner. Handlers for predefined items read `which`; those for the
// application's items read `id`.
struct ActionTarget {
  App* app;
  std::string id;
  bool predefined;
  Predefined which;
};

}  // namespace

// The name comes from the enumerator's number, so value 3 gives the action "trellis-predefined-3"
// and the result "app.trellis-predefined-3". Looking the name up first lets several menu items
// share one action instead of replacing it on each call.
std::string App::predefined_action(Predefined which) {
  const std::string name = "trellis-predefined-" + std::to_string(static_cast<int>(which));
  if (g_action_map_lookup_action(G_ACTION_MAP(gtk_app_), name.c_str()) == nullptr) {
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    auto* target = new ActionTarget{this, {}, true, which};
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
          auto* t = static_cast<ActionTarget*>(data);
          t->app->run_predefined(t->which);
        }),
        target, [](gpointer data, GClosure*) { delete static_cast<ActionTarget*>(data); },
        GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(action));
    // The action map took its own reference when the action was added, so the creator's is dropped
    // here.
    g_object_unref(action);
  }
  return "app." + name;
}

// Builds the whole menu model first and sets it on the application last. Submenus are built depth
// first by the same function that builds the top-level menus.
void App::install_menu(const MenuBar& bar) {
  GMenu* menubar = g_menu_new();
  // A std::function rather than a plain lambda, because the body calls itself by name for nested
  // submenus.
  std::function<GMenu*(const std::vector<MenuItem>&)> build =
      [&](const std::vector<MenuItem>& items) {
        GMenu* menu = g_menu_new();
        GMenu* section = g_menu_new();
        // Moves the items gathered so far into the menu as one section and starts an empty one. A,
        // Separator, B gives two sections, [A] and [B]; leading, doubled or trailing separators
        // add nothing, since an empty section is not appended.
        auto close_section = [&] {
          if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
          }
          g_object_unref(section);
          section = g_menu_new();
        };
        for (const MenuItem& item : items) {
          switch (item.kind) {
            case MenuItem::Kind::Separator:
              close_section();
              break;
            case MenuItem::Kind::Submenu: {
              GMenu* sub = build(item.items);
              g_menu_append_submenu(section, item.label.c_str(), G_MENU_MODEL(sub));
              g_object_unref(sub);
              break;
            }
            case MenuItem::Kind::Predefined: {
              // The item's own label wins over the framework's default for that kind.
              const std::string label =
                  item.label.empty() ? predefined_label(item.predefined) : item.label;
              if (label.empty()) break;  // not shown on this platform
              g_menu_append(section, label.c_str(), predefined_action(item.predefined).c_str());
              break;
            }
            case MenuItem::Kind::Plain:
            case MenuItem::Kind::Check: {
              // With a handler connected to "activate", GLib skips its default of toggling a
              // boolean state. A click on a check item therefore only reports the event; the mark
              // moves when set_menu_checked is called.
              GSimpleAction* action =
                  item.kind == MenuItem::Kind::Check
                      ? g_simple_action_new_stateful(item.id.c_str(), nullptr,
                                                     g_variant_new_boolean(item.checked))
                      : g_simple_action_new(item.id.c_str(), nullptr);
              g_simple_action_set_enabled(action, item.enabled);
              // `Predefined::About` only fills the field here; the handler below reads just the
              // application and the id.
              auto* target = new ActionTarget{this, item.id, false, Predefined::About};
              g_signal_connect_data(
                  action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* t = static_cast<ActionTarget*>(data);
                    if (t->app->options_.on_menu_event)
                      t->app->options_.on_menu_event(*t->app, t->id);
                  }),
                  target, [](gpointer data, GClosure*) { delete static_cast<ActionTarget*>(data); },
                  GConnectFlags{});
              g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(action));
              // Only plain and check items are recorded, so the functions that look items up by id
              // do not find predefined ones. ~Impl releases these references.
              impl_->actions[item.id] = action;  // keeps the reference
              const std::string detailed = "app." + item.id;
              g_menu_append(section, item.label.c_str(), detailed.c_str());
              if (!item.accelerator.empty()) {
                if (auto accel = toolkit_accelerator(item.accelerator)) {
                  // GTK expects a null-terminated list. An accelerator that does not translate
                  // leaves the item in place without a shortcut.
                  const char* accels[] = {accel->c_str(), nullptr};
                  gtk_application_set_accels_for_action(gtk_app_, detailed.c_str(), accels);
                }
              }
              break;
            }
          }
        }
        close_section();
        // close_section always leaves a fresh, empty section behind, and this releases the last
        // one.
        g_object_unref(section);
        return menu;
      };
  for (const MenuItem& sub : bar.submenus) {
    GMenu* menu = build(sub.items);
    g_menu_append_submenu(menubar, sub.label.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  gtk_application_set_menubar(gtk_app_, G_MENU_MODEL(menubar));
  // The creator's reference passes to Impl, whose destructor drops it.
  impl_->menubar = menubar;
}

void App::run_predefined(Predefined which) {
  GtkWindow* active = gtk_application_get_active_window(gtk_app_);
  Window* w = nullptr;
  for (const auto& candidate : windows_) {
    if (GTK_WINDOW(candidate->window_) == active) w = candidate.get();
  }
  // With no framework window active, the first one in the list stands in. `w` stays null only when
  // there are no windows, and the window actions below then do nothing.
  if (w == nullptr && !windows_.empty()) w = windows_.front().get();
  auto edit = [&](const char* command) {
    if (w != nullptr) webkit_web_view_execute_editing_command(w->web_view_, command);
  };
  switch (which) {
    case Predefined::About: {
      const std::string name =
          options_.context.config.identity.product_name.value_or(options_.context.package.name);
      gtk_show_about_dialog(w != nullptr ? GTK_WINDOW(w->window_) : nullptr, "program-name",
                            name.c_str(), nullptr);
      break;
    }
    case Predefined::Hide:
      // Hides all of the application's windows, not just the active one.
      for (const auto& each : windows_) each->hide();
      break;
    case Predefined::Quit:
      // Inside a member function this name resolves to App::exit, not to the C library's exit.
      exit(0);
      break;
    case Predefined::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case Predefined::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case Predefined::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case Predefined::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case Predefined::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case Predefined::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case Predefined::Fullscreen:
      if (w != nullptr) w->set_fullscreen(!w->is_fullscreen());
      break;
    case Predefined::Minimize:
      if (w != nullptr) w->minimize();
      break;
    case Predefined::Maximize:
      if (w != nullptr) w->toggle_maximize();
      break;
    case Predefined::CloseWindow:
      if (w != nullptr) w->request_close();
      break;
    case Predefined::Services:
    case Predefined::HideOthers:
    case Predefined::ShowAll:
      break;
  }
}

// The lookup happens inside the posted work, so the action map is read on the main thread; an
// unknown id is ignored.
void App::set_menu_enabled(std::string id, bool enabled) {
  post_to_main([this, id = std::move(id), enabled] {
    if (const auto found = impl_->actions.find(id); found != impl_->actions.end()) {
      g_simple_action_set_enabled(found->second, enabled);
    }
  });
}

void App::set_menu_checked(std::string id, bool checked) {
  post_to_main([this, id = std::move(id), checked] {
    if (const auto found = impl_->actions.find(id); found != impl_->actions.end()) {
      GVariant* state = g_action_get_state(G_ACTION(found->second));
      // Plain items have no state and are left alone. g_action_get_state returns a new reference,
      // which must be released even though only its presence matters. Setting the state directly
      // does not activate the action, so on_menu_event does not run.
      if (state != nullptr) {
        g_variant_unref(state);
        g_simple_action_set_state(found->second, g_variant_new_boolean(checked));
      }
    }
  });
}

// Gives nothing both for an unknown id and for a plain item, which carries no state.
std::optional<bool> App::menu_checked(const std::string& id) const {
  const auto found = impl_->actions.find(id);
  if (found == impl_->actions.end()) return std::nullopt;
  GVariant* state = g_action_get_state(G_ACTION(found->second));
  if (state == nullptr) return std::nullopt;
  const bool on = g_variant_get_boolean(state) != FALSE;
  g_variant_unref(state);
  return on;
}

// Goes through the same "activate" handler as a click, so on_menu_event runs; GLib ignores the
// activation while the action is disabled.
void App::activate_menu(const std::string& id) {
  if (const auto found = impl_->actions.find(id); found != impl_->actions.end()) {
    g_action_activate(G_ACTION(found->second), nullptr);
  }
}

}  // namespace frame
