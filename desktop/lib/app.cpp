/*
 * Builds one GTK window around a WebKit view and routes work between the page, the program and the
 * main loop. Page messages reach on_message, which hands them to the installed invoke handler;
 * answers, events, dialogs and exit requests come back as jobs posted to the GTK main thread. The
 * jobs share one flag, cleared when the App is destroyed, and do nothing once it is false. GTK and
 * WebKit callbacks receive a raw Impl pointer, so the Impl must stay at one address for the App's
 * whole life. Create comes first, then the setters, then run(), which shows the window, starts the
 * page and queues the setup job.
 */
#include "desktop/lib/app.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "desktop/assets/assets.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::desktop::lib {

namespace {

// Defines window.__VELNAR_IPC__ in the top frame before the page's scripts run.
// Arguments travel as JSON text; the reply is the envelope's JSON text.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velnar;
  if (!handler || window.top !== window) return;
  const invoke = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage({ cmd: String(cmd), args: text }).then(
      (reply) => JSON.parse(reply),
      (e) => Promise.reject(typeof e === "string" ? e : (e && e.message) || String(e)));
  };
  Object.defineProperty(window, "__VELNAR_IPC__", { value: Object.freeze({ invoke }), writable: false, configurable: false });
})();)JS";

// This is a function body, not a whole script: WebKit binds name and payload as its arguments, so
// their text is not parsed as code. An event sent before the page has defined __velnar_emit is
// dropped without an error.
constexpr const char* kEmitBody = "window.__velnar_emit && window.__velnar_emit(name, JSON.parse(payload));";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The whole UTF-8 text of a JavaScript string: a NUL character in it is kept
// (a C string would end there and let the rest be dropped unseen).
std::string js_text(JSCValue* value) {
  // The length comes with the bytes, which is what lets a NUL survive. The text is copied before
  // the bytes are released.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib gives a null pointer for empty data, and a std::string must not be built from null.
  std::string text = data == nullptr ? std::string() : std::string(data, size);
  g_bytes_unref(bytes);
  return text;
}

// Whether a test switch is on: only in builds made with the test option, and
// only when its variable is set.
bool test_switch(std::string_view variable) {
#ifdef VELNAR_TEST_AUTOMATION
  // A variable that is set but empty counts as off.
  const char* value = g_getenv(std::string(variable).c_str());
  return value != nullptr && *value != '\0';
#else
  (void)variable;
  return false;
#endif
}

// Sets the window's icon from raw RGBA rows of the given size, if they fit.
void set_icon(GtkWindow* window, std::span<const unsigned char> rgba, int size) {
  // The pixel buffer must hold exactly four bytes a pixel, so size 32 needs 4 * 32 * 32 = 4096
  // bytes. Any other length leaves the window without this icon, since the pixbuf would otherwise
  // read rows that are not there.
  if (size <= 0 || rgba.size() != static_cast<std::size_t>(4 * size * size)) {
    return;
  }
  // g_bytes_new copies the pixels, so the caller's span may go away after this call. The pixbuf
  // holds its own reference to the copy, and one row spans 4 * size bytes with no padding.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, 4 * size);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// The GTK dialogs, parented to the main window.
class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(App* app, GtkWindow* parent) : app_(app), parent_(parent) {}

  // The job captures the parent window and the texts, not this object, because set_dialogs may
  // have replaced and destroyed it before the job runs. The window is still there when it does,
  // since a job is skipped once the App has gone.
  void show_error(std::string title, std::string text) override {
    GtkWindow* parent = parent_;
    app_->post([parent, title = std::move(title), text = std::move(text)] {
      // The "%s" keeps a percent sign in the text from being read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                 GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      // The dialog is not run in a nested loop: it stays open beside the main loop and destroys
      // itself on its response.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  void choose(PickKind kind, std::function<void(std::optional<std::string>)> done) override {
    GtkWindow* parent = parent_;
    // The lambda is mutable because the job moves done out of its own capture.
    app_->post([parent, kind, done = std::move(done)]() mutable {
      const auto action = kind == PickKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      // A native chooser is a plain object that no window owns, so the reference made here keeps
      // it alive until the response handler releases it.
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
      auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
      // The callback lives as long as the chooser does: it is attached as object data and deleted
      // with it, so it is freed on either response.
      g_object_set_data_full(G_OBJECT(chooser), "velnar-done", callback,
                             [](gpointer p) { delete static_cast<std::function<void(std::optional<std::string>)>*>(p); });
      g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                         auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(
                             g_object_get_data(G_OBJECT(d), "velnar-done"));
                         // Stays empty when the user cancels, and also when the accepted file has
                         // no local path, because GTK then returns a null name.
                         std::optional<std::string> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                             chosen = std::string(name);
                             g_free(name);
                           }
                         }
                         (*cb)(std::move(chosen));
                         // This must come after the callback has run: dropping the last reference
                         // deletes the function that cb points to.
                         g_object_unref(d);
                       }),
                       nullptr);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

 private:
  App* app_;
  GtkWindow* parent_;
};

// Runs `fn` on the main thread unless the App has gone by then. Any thread.
void post_job(std::shared_ptr<bool> alive, std::function<void()> fn) {
  // The flag is a plain bool that is read here on the main thread, so the App has to be destroyed
  // on that thread too. Otherwise a job could pass the check and then use a window that is being
  // torn down.
  auto* job = new std::function<void()>([alive = std::move(alive), fn = std::move(fn)] {
    if (*alive) {
      fn();
    }
  });
  // Default priority puts these jobs ahead of GLib's ordinary idle work, and jobs of equal
  // priority run in the order they were posted. The last argument frees the function once the
  // source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

// The state behind App, and the user data of the GTK and WebKit callbacks. Its handlers run on the
// main thread and read the stored functions without a lock.
struct App::Impl {
  AppOptions options;
  App* self = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<bool(ipc::Invocation)> invoke;
  std::function<tl::expected<void, std::string>(App&)> setup;
  std::function<bool()> exit_hook;
  std::function<void(std::string)> loaded;
  std::shared_ptr<Dialogs> dialogs;
  // What run() returns after an exit request was let through. It is written just before the loop
  // is told to quit.
  int status = 0;
  // Goes from false to true once and is not reset. It is atomic because emit_to_pages reads it
  // from other threads.
  std::atomic<bool> quitting{false};
  // False once the App is gone: posted jobs check it on the main thread, so
  // none touches the view or the window after them.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // The context that reply values are made in. WebKit's context of a message
  // is its own, released on its own timer; this one lives as long as the App
  // and is only touched on the main thread.
  JSCContext* replies = nullptr;

  // Tells whether the view shows the app's page right now; on_message asks this before it passes a
  // command on. A view that has loaded nothing has no URI and counts as not showing it.
  bool shows_app() const {
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr) {
      return false;
    }
    if (options.dev_url) {
      return starts_with(uri, *options.dev_url);
    }
    return starts_with(uri, kAppOrigin);
  }

  // The same origin rule as shows_app, applied to an address the view is about to open instead of
  // the one it shows.
  bool allowed_navigation(std::string_view uri) const {
    if (options.dev_url) {
      return starts_with(uri, *options.dev_url);
    }
    return starts_with(uri, kAppOrigin);
  }

  // Runs on the main thread. A refusal leaves quitting false, so the later exit() comes through
  // here and asks the hook again; the hook must return false by then for the loop to end. Once a
  // request has been let through, further ones return at once and the first status stands.
  void request_exit(int with_status) {
    if (quitting) {
      return;
    }
    if (exit_hook && exit_hook()) {
      return;  // refused: the hook ends the process later through exit()
    }
    quitting = true;
    status = with_status;
    gtk_main_quit();
  }

  // velnar://app/<path>: the table's file, or /index.html for an extensionless
  // unknown path (the page's own routes), else 404.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!starts_with(uri, kAppOrigin) || path.empty()) {
      // The made-up name has a dot in its last part, so the fallback to the index page below does
      // not apply to it and the request ends as a 404.
      path = "/__missing__.bin";
    }
    if (path == "/") {
      path = "/index.html";
    }
    const assets::Table& files = *impl->options.files;
    const assets::Row* row = files.find(path);
    if (row == nullptr) {
      // The dot is looked for from the last slash on, so dots in directory names do not count.
      // "/rent" and "/v1.2/rent" have no extension and get the index page, while "/missing.js" has
      // one and stays a 404.
      const auto slash = path.rfind('/');
      const bool has_extension = path.find('.', slash == std::string::npos ? 0 : slash) != std::string::npos;
      if (!has_extension) {
        // The path is changed along with the row, because the body and the policy below are looked
        // up by path.
        path = "/index.html";
        row = files.find(path);
      }
    }
    std::optional<std::string> body;
    if (row != nullptr) {
      body = files.read(path);
    }
    // True only when a row was found and its content could be read, so row is not null wherever
    // found holds.
    const bool found = body.has_value();
    std::string bytes = found ? std::move(*body) : std::string("Not Found");
    // The bytes are copied, which lets the local string go while WebKit is still reading the
    // stream.
    GBytes* gbytes = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    const std::string mime = found ? std::string(row->mime) : std::string("text/plain; charset=utf-8");
    // The headers replace what the response had: the type goes in both.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // The policy is sent with HTML pages alone. For a fallback it is the one of /index.html, since
    // path was rewritten above.
    if (found && starts_with(row->mime, "text/html")) {
      soup_message_headers_append(headers, "Content-Security-Policy", files.policy_for(path).c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the references made here; the request and the response hold their own for as long
    // as the reply is being read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The app has a single view, so a link or script that asks for a new window gets nothing.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A refused address is logged and the present page stays. Returning TRUE tells WebKit that
      // the decision has been made here.
      if (uri == nullptr || !impl->allowed_navigation(uri)) {
        node::log::warn(kLibTarget, "navigation refused", {{"uri", uri == nullptr ? "" : uri}});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // Allowed navigations and the other decision types are left to WebKit's default handling.
    return FALSE;
  }

  // A WebDriver session asks for its browsing context: the one window's view.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    node::log::warn(kLibTarget, "phiên WebDriver bắt đầu điều khiển cửa sổ", {{"session", webkit_automation_session_get_id(session)}});
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velnar-desktop");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       return static_cast<Impl*>(d)->view;
                     }),
                     data);
  }

  // Takes one bridge message from the page to the invoke handler. The reply object travels inside
  // the respond callback, so the answer may come long after this function has returned. Returning
  // TRUE claims the message in each case, also when it was refused.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->shows_app() || !impl->invoke) {
      webkit_script_message_reply_return_error_message(reply, "the command bridge answers only the app's own page");
      return TRUE;
    }
    // A message of the wrong shape is not rejected here: a missing or non-string cmd stays empty,
    // and missing args become "{}". The invoke handler then decides what to do with such a name.
    std::string cmd;
    std::string args = "{}";
    if (jsc_value_is_object(value)) {
      JSCValue* c = jsc_value_object_get_property(value, "cmd");
      JSCValue* a = jsc_value_object_get_property(value, "args");
      if (jsc_value_is_string(c)) {
        cmd = js_text(c);
      }
      if (jsc_value_is_string(a)) {
        args = js_text(a);
      }
      g_object_unref(c);
      g_object_unref(a);
    }
    // The reply is kept (a ref) until the answer comes, from any thread; it is
    // answered, and let go, only on the main thread and only while the App
    // lives. An answer for a page that has gone meanwhile is dropped by WebKit.
    webkit_script_message_reply_ref(reply);
    std::shared_ptr<bool> alive = impl->alive;
    // Each call gives up the one reference taken above, so a message must be answered once and no
    // more. The alive flag is captured by itself, because impl may be dangling by the time a late
    // answer calls this from another thread.
    auto respond = [impl, alive, reply](ipc::Reply r) {
      post_job(alive, [impl, reply, r = std::move(r)] {
        if (r.rejected) {
          webkit_script_message_reply_return_error_message(reply, r.text.c_str());
        } else {
          JSCValue* v = jsc_value_new_string(impl->replies, r.text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        }
        webkit_script_message_reply_unref(reply);
      });
    };
    // The name is copied first because cmd is moved into the invocation, and the text of the
    // not-found answer still needs it.
    const std::string name = cmd;
    // A handler that returns false must not have called respond, since the rejection below is then
    // the message's single answer.
    if (!impl->invoke(ipc::Invocation{std::move(cmd), std::move(args), respond})) {
      respond(ipc::Reply{true, "command " + name + " not found"});
    }
    return TRUE;
  }
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// The flag goes false first, so jobs still queued do nothing instead of using the freed Impl.
// Destroying the window takes the view inside it along, and the reply context goes last.
App::~App() {
  *impl_->alive = false;
  if (impl_->window != nullptr) {
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->replies != nullptr) {
    g_object_unref(impl_->replies);
  }
}

// The display check is the one failure reported as an error text, and it comes before anything is
// built, so there is nothing to undo.
tl::expected<std::shared_ptr<App>, std::string> App::create(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return tl::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Moving the unique_ptr into the App does not move the Impl itself, so raw stays valid for the
  // App's life and can be handed to the callbacks below.
  Impl* raw = impl.get();
  std::shared_ptr<App> app(new App(std::move(impl)));

  WebKitWebContext* context = webkit_web_context_new();
  // False in builds without the test option, whatever the environment says.
  const bool automated = test_switch(kTestAutomationVariable);
  if (automated) {
    const std::string message =
        std::string(kTestAutomationVariable) + ": cho phép WebDriver điều khiển toàn bộ ứng dụng (chỉ dùng khi test)";
    node::log::warn(kLibTarget, message, {});
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::automation_started), raw);
  }
  webkit_web_context_register_uri_scheme(context, "velnar", &Impl::serve, raw, nullptr);
  // As a secure scheme its pages do not count as insecure content, and CORS support lets them
  // fetch files under the same scheme.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velnar");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velnar");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The signal is connected before the handler name is registered, so no message can arrive in
  // between and be lost.
  g_signal_connect(content, "script-message-with-reply-received::velnar", G_CALLBACK(&Impl::on_message), raw);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velnar", nullptr);

  // A session only drives views made as controlled by automation.
  raw->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  // The view holds its own references to both objects by now; these calls drop the ones from their
  // creation.
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(raw->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, test_switch(kDevtoolsVariable));
  raw->replies = jsc_context_new();
  g_signal_connect(raw->view, "decide-policy", G_CALLBACK(&Impl::decide_policy), raw);
  // A web process that dies leaves an empty window: say so and load the page again.
  g_signal_connect(raw->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     node::log::warn(kLibTarget, "tiến trình web của cửa sổ đã dừng, tải lại trang",
                                     {{"reason", static_cast<std::int64_t>(reason)}});
                     // While the app is quitting the page is neither reported nor loaded again.
                     if (impl->quitting) {
                       return;
                     }
                     // The GTK dialog is posted rather than waited for, so the reload below starts
                     // without the user's answer.
                     if (impl->dialogs) {
                       impl->dialogs->show_error(impl->options.window.title, std::string(kPageReloaded));
                     }
                     webkit_web_view_reload(v);
                   }),
                   raw);
  g_signal_connect(raw->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     // WebKit also reports a load as finished after it has failed, so the callback
                     // means that loading ended, not that the page is the expected one. A view
                     // without an address gives an empty string.
                     if (e == WEBKIT_LOAD_FINISHED && impl->loaded) {
                       const gchar* uri = webkit_web_view_get_uri(v);
                       impl->loaded(uri == nullptr ? "" : uri);
                     }
                   }),
                   raw);

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(raw->window);
  gtk_window_set_title(window, raw->options.window.title.c_str());
  gtk_window_set_default_size(window, raw->options.window.width, raw->options.window.height);
  GdkGeometry hints{};
  hints.min_width = raw->options.window.min_width;
  hints.min_height = raw->options.window.min_height;
  // The flag names the minimum size alone, so the zeros in the other hint fields are ignored.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_icon(window, raw->options.window.icon, raw->options.window.icon_size);
  // The container takes over the view's floating reference, which ties the view's life to the
  // window's.
  gtk_container_add(GTK_CONTAINER(raw->window), GTK_WIDGET(raw->view));
  // Closing the window hides it at once and asks to exit; the exit hook decides
  // when the process ends.
  g_signal_connect(raw->window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     gtk_widget_hide(w);
                     static_cast<Impl*>(data)->request_exit(0);
                     // TRUE stops GTK from destroying the window. The Impl still uses it and its
                     // view until the App's destructor runs, also when the exit hook refuses the
                     // request.
                     return TRUE;
                   }),
                   raw);
  if (automated) {
    // The session's "close window" closes the view: that is the window closed.
    g_signal_connect(raw->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       gtk_widget_hide(impl->window);
                       impl->request_exit(0);
                     }),
                     raw);
  }
  // The dialogs keep a plain pointer to the App that owns them. A shared_ptr here would form a
  // cycle and keep both alive.
  raw->dialogs = std::make_shared<GtkDialogs>(app.get(), window);
  return app;
}

// These setters store without a lock while the main loop reads the same fields, so call them
// before run() or on the main thread.
void App::set_invoke_handler(std::function<bool(ipc::Invocation)> handler) { impl_->invoke = std::move(handler); }
void App::set_setup(std::function<tl::expected<void, std::string>(App&)> setup) { impl_->setup = std::move(setup); }
void App::set_exit_hook(std::function<bool()> hook) { impl_->exit_hook = std::move(hook); }
void App::set_dialogs(std::shared_ptr<Dialogs> dialogs) { impl_->dialogs = std::move(dialogs); }
// The reference is good until set_dialogs replaces the object, and set_dialogs must not be given
// null, because this dereferences it.
Dialogs& App::dialogs() { return *impl_->dialogs; }
void App::on_loaded(std::function<void(std::string)> fn) { impl_->loaded = std::move(fn); }

unsigned long App::native_window_id() const {
  GdkWindow* w = gtk_widget_get_window(impl_->window);
  return w == nullptr ? 0 : static_cast<unsigned long>(gdk_x11_window_get_xid(w));
}

// Reads the setting that create() made, not the environment, so changing the variable later has no
// effect here.
bool App::developer_tools() const {
  return webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(impl_->view)) != FALSE;
}

int App::run() {
  Impl* impl = impl_.get();
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->request_exit(0);
    // The source stays installed, so a second Ctrl+C can ask again after the exit hook refused the
    // first one. It also means the ids are still valid when they are removed after the loop.
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, impl);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, impl);
  gtk_widget_show_all(impl->window);
  const std::string start = impl->options.dev_url ? *impl->options.dev_url : std::string(kAppOrigin);
  webkit_web_view_load_uri(impl->view, start.c_str());
  bool setup_failed = false;
  // Setup is posted so that it runs inside the main loop: gtk_main_quit, used on failure, needs a
  // running loop to end.
  post([this, impl, &setup_failed] {
    if (impl->setup) {
      auto done = impl->setup(*this);
      if (!done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
        setup_failed = true;
        // A failed setup skips the exit hook, so it cannot be refused. Setting the flag also makes
        // later exit requests and events stop early.
        impl->quitting = true;
        gtk_main_quit();
      }
    }
  });
  gtk_main();
  // The signal handlers hold a plain Impl pointer, so they are removed before run() returns and
  // the App can be destroyed.
  g_source_remove(sigint);
  g_source_remove(sigterm);
  return setup_failed ? 1 : impl->status;
}

// The request is posted even when called on the main thread, and it still passes the exit hook, so
// this does not force the process to end.
void App::exit(int status) {
  Impl* impl = impl_.get();
  post([impl, status] { impl->request_exit(status); });
}

void App::post(std::function<void()> fn) { post_job(impl_->alive, std::move(fn)); }

// An empty result means that the event was queued, not that the page received it. What goes wrong
// afterwards is logged by the completion callback.
std::optional<std::string> App::emit_to_pages(std::string_view name, const nlohmann::json& payload) {
  if (!ipc::is_event_name(name)) {
    return std::string("invalid event name");
  }
  Impl* impl = impl_.get();
  if (impl->quitting) {
    return std::string("the window is closed");
  }
  // Replacing invalid UTF-8 keeps dump from throwing and gives the GVariant string the valid text
  // it requires. JSON escapes control characters, so the text holds no NUL that would cut it short
  // at c_str().
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The name is copied because the caller's string_view may be gone when the job runs.
  post([impl, name = std::string(name), text = std::move(text)] {
    // The dictionary keys become the variables that kEmitBody reads, so "name" and "payload" must
    // match the names used there.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
    auto* event = new std::string(name);
    webkit_web_view_call_async_javascript_function(
        impl->view, kEmitBody, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes the name back and frees it on either outcome. This callback uses nothing of the
          // App beyond that.
          std::unique_ptr<std::string> event(static_cast<std::string*>(data));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v != nullptr) {
            g_object_unref(v);
          }
          // An exception thrown by the page's own event function arrives here too. The event is
          // not sent again.
          if (error != nullptr) {
            node::log::warn(ipc::kIpcTarget, "không đẩy được event ra giao diện",
                            {{"event", *event}, {"error", error->message}});
            g_error_free(error);
          }
        },
        event);
  });
  return std::nullopt;
}

void App::evaluate(std::string script, std::function<void(tl::expected<std::string, std::string>)> done) {
  // The callback is moved to the heap to outlive this call; the completion handler below takes it
  // back, calls it once and frees it.
  auto* cb = new std::function<void(tl::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(tl::expected<std::string, std::string>)>> cb(
            static_cast<std::function<void(tl::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // No value means that the script failed, for example by throwing, and the message goes to
        // the caller as the error.
        if (v == nullptr) {
          std::string text = error != nullptr ? error->message : "no value";
          if (error != nullptr) {
            g_error_free(error);
          }
          (*cb)(tl::unexpected(std::move(text)));
          return;
        }
        // The result is JSON, so a string comes back with its quotes. A value JSON cannot express,
        // such as undefined, gives no text and is reported as "null", which makes it look the same
        // as a real null.
        gchar* json = jsc_value_to_json(v, 0);
        std::string text = json == nullptr ? "null" : json;
        g_free(json);
        g_object_unref(v);
        (*cb)(std::move(text));
      },
      cb);
}

}  // namespace velnar::desktop::lib
