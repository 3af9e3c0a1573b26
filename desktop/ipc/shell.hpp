// Shell: the state the desktop shell shares with the command bridge for the
// life of the process: the boot cell's reader, the event sink, the exit flag,
// and the set-once seams the bridge calls (executor, command runner, picker).
// Thread-safe: the fields are set before the first command and then only read;
// `exiting` changes by atomic swap.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "desktop/ipc/boot.hpp"
#include "desktop/ipc/ipc_error.hpp"
#include "node/api/commands/argument.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/watch.hpp"

namespace velnar::core {
class JsonValue;
}
namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::desktop::ipc {

using node::Task;

inline constexpr std::chrono::seconds kBootWait{60};
inline constexpr std::string_view kStillStarting = "Velnar Node is still starting, try again in a moment";
inline constexpr std::string_view kCouldNotStart = "Velnar Node could not start: ";

// Runs one node command: the node's command interface in production.
using Runner = std::function<Task<node::Result<nlohmann::json>>(std::shared_ptr<node::app::Node>,
                                                                std::shared_ptr<node::api::events::EventSink>,
                                                                std::string, node::api::commands::Argument)>;
// Answers pick_upload_source from the command's `req` (null when absent): the
// answer, or a rejection text when `req` cannot be read as its request.
using Picker = std::function<Task<tl::expected<OrderedIpcResult, std::string>>(core::JsonValue)>;

struct Shell {
  explicit Shell(node::runtime::WatchReceiver<Boot> reader) : boot(std::move(reader)) {}

  node::runtime::WatchReceiver<Boot> boot;
  std::shared_ptr<node::api::events::EventSink> sink;
  std::atomic<bool> exiting{false};

  // Where command tasks run (the shared runtime).
  node::runtime::Executor executor;
  Runner runner;
  Picker picker;
  // How long a command waits for the boot to finish.
  std::chrono::steady_clock::duration boot_wait = kBootWait;

  // The node once the boot state leaves Starting: Ready gives the node (at once,
  // without suspending, when it already is); Failed gives INTERNAL
  // "Velnar Node could not start: {text}"; still Starting after `wait`, or the
  // boot task gone without publishing, NOT_ONBOARDED. A value that arrives with
  // the deadline wins. Each call waits on its own reader and timer.
  Task<tl::expected<std::shared_ptr<node::app::Node>, IpcError>> node(std::chrono::steady_clock::duration wait) const;
  Task<tl::expected<std::shared_ptr<node::app::Node>, IpcError>> node() const { return node(boot_wait); }

  // The node when the boot state is Ready, else null; never waits.
  std::shared_ptr<node::app::Node> ready_node() const;
};

// The production runner: the node's command interface.
Runner node_runner();

}  // namespace velnar::desktop::ipc
