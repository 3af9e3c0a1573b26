/*
 * Builds the desktop process around one App and one Runtime, with ipc::Shell as the state that the
 * three hooks share. Setup resolves the data folder, registers the Shell and spawns the boot task,
 * which holds the sending end of the watch that the Shell reads. The invoke handler and the exit
 * hook look the Shell up through the App, so both must cope with it not being there yet. The first
 * exit request starts exit_task, which stops the node and then ends the App.
 */
#include "desktop/main/shell_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "desktop/assets/assets.hpp"
#include "desktop/boot/boot.hpp"
#include "desktop/ipc/handler.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/ipc/webview_sink.hpp"
#include "desktop/lib/app.hpp"
#include "desktop/main/window_icon.hpp"
#include "desktop/picker/picker.hpp"
#include "node/api/http/control_file.hpp"
#include "node/app/node.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/telemetry/log.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace velnar::desktop::main {

namespace fs = std::filesystem;

tl::expected<fs::path, std::string> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty variable counts as unset. A relative value is accepted here and becomes absolute only
  // in data_dir().
  if (xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / kAppId;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return fs::path(home) / ".local" / "share" / kAppId;
  }
  return tl::unexpected(std::string("cannot find the user's data folder: neither XDG_DATA_HOME nor HOME is set"));
}

tl::expected<fs::path, std::string> data_dir() {
  auto user = user_data_dir();
  if (!user) {
    return tl::unexpected(std::move(user).error());
  }
  const char* chosen = std::getenv("VELNAR_DATA_DIR");
  // Only the emptiness of the variable is tested, not whether the folder exists. With the working
  // folder /w, "./rel/../data/" ends up as /w/data/, because the last step folds the dots by text
  // alone, without looking at links on disk.
  const fs::path dir = chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : *user;
  // Absolute from the start, so every path the node reports (a saved file's
  // included) still names its file wherever it is read.
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) {
    return tl::unexpected("cannot make the data folder " + dir.string() + " absolute: " + ec.message());
  }
  return absolute.lexically_normal();
}

bool refuse_exit(ipc::Shell& shell, const std::function<void(std::shared_ptr<node::app::Node>)>& start_exit) {
  // exchange() sets the flag and returns its old value in one step, so of several requests exactly
  // one sees false and starts the exit. The flag is never cleared here.
  if (shell.exiting.exchange(true)) {
    return false;
  }
  start_exit(shell.ready_node());
  return true;
}

// The node is taken by value so that the coroutine frame keeps it alive across the wait; its
// config is still read afterwards.
node::Task<void> shut_down(std::shared_ptr<node::app::Node> node, std::chrono::steady_clock::duration limit) {
  if (!node) {
    co_return;
  }
  auto stop = node->shutdown();
  co_await boot::shutdown_within(std::move(stop), limit);
  // The control server removes its file when it has stopped, on its own
  // strand; the process may leave before it gets there, so the file goes here.
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing, and a file that is already gone
  // is no error at all.
  fs::remove(node->config.data_dir / node::api::http::kControlFileName, ignored);
}

namespace {

// Holds the App by value until exit(0) has been called, which happens only once shut_down() is
// over.
node::Task<void> exit_task(std::shared_ptr<lib::App> app, std::shared_ptr<node::app::Node> node) {
  auto stop = shut_down(std::move(node), kExitLimit);
  co_await std::move(stop);
  app->exit(0);
}

// hardware_concurrency() may return 0 when the count is unknown; the lower bound then gives 2
// threads.
std::size_t runtime_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

int run() {
  node::telemetry::init();
  // The runtime lives until the process ends: the process leaves from inside
  // the loop (no destructors run for tasks still holding the node).
  auto* runtime = new node::runtime::Runtime(runtime_threads());

  lib::AppOptions options;
  options.window = lib::WindowOptions{"Velnar Node", 1200, 720, 1100, 619, window_icon(), kWindowIconSize};
  options.files = &assets::interface_table();
#ifdef VELNAR_DEV_SERVER
  options.dev_url = "http://127.0.0.1:1420/";
#endif
  auto created = lib::App::create(std::move(options));
  if (!created) {
    node::log::error(kMainTarget, "Velnar Node không khởi động được", {{"error", created.error()}});
    return 1;
  }
  std::shared_ptr<lib::App> app = *created;
  lib::App* raw = app.get();

  app->set_invoke_handler([raw](ipc::Invocation inv) {
    auto shell = raw->state<ipc::Shell>();
    // Until setup has registered the Shell there is nothing to answer with, so the call is
    // reported as not handled.
    if (!shell) {
      return false;
    }
    return ipc::handler(std::move(shell), std::move(inv));
  });

  app->set_setup([runtime, app](lib::App& self) -> tl::expected<void, std::string> {
    auto dir = data_dir();
    if (!dir) {
      return tl::unexpected(std::move(dir).error());
    }
    auto [sender, receiver] = node::runtime::make_watch(ipc::Boot::starting());
    auto sink = std::make_shared<ipc::WebviewSink>(app);
    auto shell = std::make_shared<ipc::Shell>(std::move(receiver));
    shell->sink = sink;
    shell->executor = runtime->executor();
    shell->runner = ipc::node_runner();
    lib::App* raw_app = &self;
    shell->picker = picker::make_picker([raw_app](picker::SourceKind kind,
                                                  std::function<void(std::optional<std::string>)> done) {
      raw_app->dialogs().choose(kind == picker::SourceKind::Folder ? lib::PickKind::Folder : lib::PickKind::File,
                                std::move(done));
    });
    // Registered before the boot task is spawned, so the Shell can already be found when that task
    // starts on a runtime thread.
    self.manage(shell);
    boot::ShowError show_error = [raw_app](std::string title, std::string text) {
      raw_app->dialogs().show_error(std::move(title), std::move(text));
    };
    auto task = boot::boot_task(*dir, sink, std::move(sender), std::move(show_error), boot::production_options());
    boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::detached);
    return {};
  });

  app->set_exit_hook([runtime, app]() {
    auto shell = app->state<ipc::Shell>();
    // Without a Shell no boot task was spawned, so there is no node to stop and the exit need not
    // wait.
    if (!shell) {
      return false;
    }
    // Capturing by reference is enough, since refuse_exit() calls this before it returns or not at
    // all.
    return refuse_exit(*shell, [&](std::shared_ptr<node::app::Node> node) {
      auto task = exit_task(app, std::move(node));
      boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::detached);
    });
  });

  const int status = app->run();
  // _Exit() runs no destructors or atexit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace velnar::desktop::main
