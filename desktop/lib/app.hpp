// App: the thin window layer over GTK 3 and WebKitGTK 4.1, the only code that
// links them. One main window whose webview shows the embedded files under
// velnar://app/, a script-message bridge with replies, events to the page,
// native dialogs, a typed state registry, a setup hook and refusable exit
// requests (window closed, SIGINT, SIGTERM). Create and run on the main thread;
// post, exit, emit_to_pages and the dialogs may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "desktop/ipc/handler.hpp"
#include "desktop/ipc/webview_sink.hpp"

namespace velnar::desktop::assets {
struct Table;
}

namespace velnar::desktop::lib {

inline constexpr std::string_view kLibTarget = "velnar_desktop::lib";
// Shown when the window's web process ended and its page was loaded again.
inline constexpr std::string_view kPageReloaded =
    "The window stopped drawing and was reloaded. Anything typed in an open dialog may need to be entered again.";
// Set in builds made with VELNAR_TEST_AUTOMATION, it lets a WebDriver session
// (WebKitWebDriver) drive the window, and so the whole application.
inline constexpr std::string_view kTestAutomationVariable = "VELNAR_TEST_AUTOMATION";
// Set in those builds only, it opens the web view's developer tools.
inline constexpr std::string_view kDevtoolsVariable = "VELNAR_DEVTOOLS";
// The page origin; navigation anywhere else is refused.
inline constexpr std::string_view kAppOrigin = "velnar://app/";

enum class PickKind { File, Folder };

// Native dialogs. The window layer's own are GTK dialogs; tests put others in.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // An error message with `title` and `text`; does not wait for the user.
  virtual void show_error(std::string title, std::string text) = 0;
  // A chooser for one file or one folder; `done` gets the local path, or none
  // when the user cancelled. `done` is called once, on the main thread.
  virtual void choose(PickKind kind, std::function<void(std::optional<std::string>)> done) = 0;
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // The window's icon: icon_size x icon_size pixels of raw RGBA rows; none when
  // empty or not of that length. The bytes are copied.
  std::span<const unsigned char> icon;
  int icon_size = 0;
};

struct AppOptions {
  WindowOptions window;
  const assets::Table* files = nullptr;
  // When set, the page comes from this loopback URL instead of the table
  // (the development server; never in release builds).
  std::optional<std::string> dev_url;
};

class App final : public ipc::EventTarget, public std::enable_shared_from_this<App> {
 public:
  // Initialises GTK and builds the window (not shown yet). Fails with a text
  // when there is no display.
  static tl::expected<std::shared_ptr<App>, std::string> create(AppOptions options);
  ~App() override;

  // The invocation handler of the page's commands (true: taken).
  void set_invoke_handler(std::function<bool(ipc::Invocation)> handler);
  // Called once on the main thread when the loop starts, after the window is
  // shown; an error text ends the process ("Failed to setup app: …").
  void set_setup(std::function<tl::expected<void, std::string>(App&)> setup);
  // Called on the main thread for each exit request; true refuses it.
  void set_exit_hook(std::function<bool()> hook);
  // Replaces the native dialogs (tests).
  void set_dialogs(std::shared_ptr<Dialogs> dialogs);
  Dialogs& dialogs();

  // Runs the main loop until an exit request is let through; its status.
  int run();
  // Raises an exit request with `status` (any thread).
  void exit(int status);
  // Runs `fn` on the main thread (any thread; never inline).
  void post(std::function<void()> fn);

  // Hands the event to the page (any thread): the page's __velnar_emit is
  // called with the name and the payload as arguments, never as script text.
  std::optional<std::string> emit_to_pages(std::string_view name, const nlohmann::json& payload) override;

  // Runs `script` in the page (main thread); `done` gets the value as JSON
  // text, or an error text. For tests and diagnostics.
  void evaluate(std::string script, std::function<void(tl::expected<std::string, std::string>)> done);
  // Called on the main thread each time a page has finished loading.
  void on_loaded(std::function<void(std::string uri)> fn);
  // The X window id of the main window (0 before it is realised).
  unsigned long native_window_id() const;
  // Whether the web view offers its developer tools (main thread).
  bool developer_tools() const;

  // The state registry: one shared object per type.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velnar::desktop::lib
