/*
 * Ties one GTK toplevel and its web view to the hooks in WindowOptions. connect_window_events
 * registers the WindowEvents callbacks with the Window as their data, and they cast that pointer
 * back to reach its options and state. Requests go the other way through the Window methods, which
 * hand them to GTK or WebKit; here the state flags change only when on_state hears the outcome.
 * Outside the destructor the widget pointers are used unchecked, so they must be set before a
 * method touches them.
 */
#include "desktop/frame/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/frame/app.hpp"

namespace frame {

struct WindowEvents {
  static std::string uri_of(WebKitWebView* view) {
    // WebKit gives null while the view has no address, and a std::string must not be built from
    // null.
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? uri : "";
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const auto& handler = window->options_.on_close_requested;
    // TRUE stops the signal and keeps the window; FALSE, also the result with no handler set, lets
    // GTK go on to destroy the toplevel.
    return handler && handler(*window) ? TRUE : FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // The event carries the whole new state as a bit mask, so recomputing all three flags also
    // clears those that no longer hold.
    const GdkWindowState state = event->new_window_state;
    window->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    window->maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window->minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const std::string uri = uri_of(view);
    // The Started half of the page-load hook comes from on_resource. After a redirect, Started and
    // Finished can carry different addresses, since one is the request's and the other the view's.
    switch (event) {
      case WEBKIT_LOAD_COMMITTED:
        window->committed_url_ = uri;
        break;
      case WEBKIT_LOAD_FINISHED:
        if (window->options_.on_page_load)
          window->options_.on_page_load(*window, uri, PageLoad::Finished);
        break;
      default:
        break;
    }
  }

  // A load of the main frame reports its own address only once its main resource starts: the
  // web view's address still names the page before until the response arrives.
  static void on_resource(WebKitWebView* view, WebKitWebResource* resource,
                          WebKitURIRequest* request, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Images, scripts and subframes start resources too; the comparison lets through only the page
    // itself.
    if (resource != webkit_web_view_get_main_resource(view) || !window->options_.on_page_load)
      return;
    const char* uri = webkit_uri_request_get_uri(request);
    window->options_.on_page_load(*window, uri != nullptr ? uri : "", PageLoad::Started);
  }

  // A failed load of an address whose pages the window does not show leaves the page before in
  // place instead of the web view's error page.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*,
                                 gpointer data) {
    auto* window = static_cast<Window*>(data);
    const auto& shows = window->options_.on_main_response;
    // TRUE tells WebKit the failure is handled. With no hook, or for an address it accepts, FALSE
    // leaves the error page to WebKit.
    return shows && !shows(uri != nullptr ? uri : "") ? TRUE : FALSE;
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const WindowOptions& options = window->options_;
    // TRUE means the decision was made here, FALSE leaves it to WebKit's default handling. A
    // refusal therefore needs both the ignore call and TRUE.
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (options.on_navigation && !options.on_navigation(uri != nullptr ? uri : "")) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Ignored even with no hook set, so WebKit does not go on to on_create for the same
        // request.
        webkit_policy_decision_ignore(decision);
        if (options.on_new_window) options.on_new_window(uri != nullptr ? uri : "");
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Responses for subframes and subresources pass without asking the hook, which judges only
        // what the main frame shows.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (options.on_main_response && !options.on_main_response(uri != nullptr ? uri : "")) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  // A script opening a window: its address goes to the new-window hook, and the page never gets
  // a second web view.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->options_.on_new_window) {
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      window->options_.on_new_window(uri != nullptr ? uri : "");
    }
    return nullptr;
  }
};

// label_ is declared before options_, so it is copied from the argument before the move empties
// it.
Window::Window(App& app, WindowOptions options)
    : app_(app), label_(options.label), options_(std::move(options)) {}

Window::~Window() {
  if (window_ != nullptr) {
    // Handlers go first, because destroying the toplevel can emit signals that would otherwise
    // reach a Window being torn down. They are matched by the data pointer given in
    // connect_window_events.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(window_);
  }
}

void Window::show() {
  gtk_widget_show_all(window_);
}

void Window::hide() {
  gtk_widget_hide(window_);
}

void Window::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
}

void Window::focus() {
  gtk_window_present(GTK_WINDOW(window_));
  // Presenting acts on the toplevel; the grab then sends key presses to the page.
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
}

bool Window::is_visible() const {
  // This reads the widget's own flag, so a minimized window still counts as visible.
  return gtk_widget_get_visible(window_) != FALSE;
}

void Window::set_fullscreen(bool on) {
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
}

void Window::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
}

void Window::toggle_maximize() {
  // maximized_ follows the last window-state event, not the last request made here, so the choice
  // rests on what the window system reported.
  if (maximized_) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

void Window::request_close() {
  // A handler that returns true has dealt with the request. Otherwise the window is only hidden:
  // its widgets and page stay alive, and show() can bring it back.
  if (!options_.on_close_requested || !options_.on_close_requested(*this)) hide();
}

void Window::navigate(const std::string& url) {
  webkit_web_view_load_uri(web_view_, url.c_str());
}

void Window::set_zoom(double factor) {
  webkit_web_view_set_zoom_level(web_view_, factor);
}

void Window::run_script(const std::string& script) {
  // The length -1 makes WebKit read up to the terminating null. With no callback given, the
  // script's result and any error are dropped.
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Window::evaluate(const std::string& script,
                      std::function<void(bool ok, std::string json_or_error)> done) {
  // The call returns before the script has run, so `done` moves to the heap to outlive it. The
  // callback's unique_ptr takes ownership back and frees it on both paths. `done` must not be
  // empty, as it is called unchecked.
  auto* boxed = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      web_view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> done(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          // The message belongs to the GError, so it is copied before the error is freed.
          std::string text = error != nullptr ? error->message : "script failed";
          if (error != nullptr) g_error_free(error);
          (*done)(false, std::move(text));
          return;
        }
        // JSON has no undefined, so such a result is reported as "null", as is a value that yields
        // no JSON text. For example, `1 + 1` gives "2", and a script ending in an assignment to an
        // undefined variable's value gives "null".
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text != nullptr) {
            json = text;
            g_free(text);
          }
        }
        g_object_unref(value);
        (*done)(true, std::move(json));
      },
      boxed);
}

void Window::set_title(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void connect_window_events(Window& window, GtkWidget* gtk_window, WebKitWebView* view);

void connect_window_events(Window& window, GtkWidget* gtk_window, WebKitWebView* view) {
  // The Window's address is kept as raw callback data, so the object must stay in place until its
  // destructor disconnects it; its deleted copy operations help ensure that.
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(WindowEvents::on_delete), &window);
  g_signal_connect(gtk_window, "window-state-event", G_CALLBACK(WindowEvents::on_state), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(WindowEvents::on_load), &window);
  g_signal_connect(view, "load-failed", G_CALLBACK(WindowEvents::on_load_failed), &window);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(WindowEvents::on_resource), &window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(WindowEvents::on_policy), &window);
  g_signal_connect(view, "create", G_CALLBACK(WindowEvents::on_create), &window);
}

}  // namespace frame
