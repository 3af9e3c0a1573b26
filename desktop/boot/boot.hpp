// The boot task: turns the data folder into a running node behind the open
// window and publishes the outcome once in the boot cell (Ready or Failed).
// Runs on the shared runtime; stateless apart from its inputs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "desktop/ipc/boot.hpp"
#include "node/app/node.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/watch.hpp"

namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::desktop::boot {

using node::Task;

inline constexpr std::chrono::seconds kShutdownLimit{10};

struct BootOptions {
  // The production feature builders unless a test sets others.
  node::app::NodeOptions node;
  // The deployment record used on first run (JSON text).
  std::string record;
  // How long a failed start waits for the node to shut down.
  std::chrono::steady_clock::duration shutdown_limit = kShutdownLimit;
};
BootOptions production_options();

// Shows the native error dialog (title, text); must not wait for the user.
using ShowError = std::function<void(std::string, std::string)>;

// Configuration, Node::start, the control server. The node, or the failure
// text; a node whose control server failed is shut down first (within the
// limit, WARN beyond it) and never returned.
Task<tl::expected<std::shared_ptr<node::app::Node>, std::string>> start(
    std::filesystem::path data_dir, std::shared_ptr<node::api::events::EventSink> sink, BootOptions options);

// The whole boot task: INFO, start, then Ready, or ERROR, the dialog and Failed.
// Publishes exactly once and drops the sender.
Task<void> boot_task(std::filesystem::path data_dir, std::shared_ptr<node::api::events::EventSink> sink,
                     node::runtime::WatchSender<ipc::Boot> sender, ShowError show_error, BootOptions options);

// Awaits `shutdown` for at most `limit`: true when it ended in time, false
// (after WARN "node tắt quá lâu, thoát luôn") when the limit passed first.
Task<bool> shutdown_within(Task<void> shutdown, std::chrono::steady_clock::duration limit);

}  // namespace velnar::desktop::boot
