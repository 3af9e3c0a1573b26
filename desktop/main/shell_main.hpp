// The desktop application's assembly: the data folder, the setup hook that
// creates the boot cell, the shell state and the boot task, the exit hook that
// holds the first exit back while the node shuts down, and run(). Hooks run on
// the main thread; the boot and exit tasks on the shared runtime.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::desktop::ipc {
struct Shell;
}

namespace velnar::desktop::main {

inline constexpr std::string_view kMainTarget = "velnar_desktop::main";
inline constexpr std::string_view kAppId = "io.velnar.node";
inline constexpr std::chrono::seconds kExitLimit{10};

// The per-user data folder: $XDG_DATA_HOME (or $HOME/.local/share) joined with
// the application id. Fails when neither variable gives a folder.
tl::expected<std::filesystem::path, std::string> user_data_dir();

// VELNAR_DATA_DIR when set and not empty, else `user_dir`, made absolute
// against the working folder. The per-user folder must resolve either way.
tl::expected<std::filesystem::path, std::string> data_dir();

// The exit hook's decision: the first request is refused and hands the ready
// node (or null) to `start_exit`; any later request is let through.
bool refuse_exit(ipc::Shell& shell, const std::function<void(std::shared_ptr<node::app::Node>)>& start_exit);

// Exit task body: shuts `node` down within `limit` (WARN beyond it) and
// removes its control file; nothing when there is no node.
node::Task<void> shut_down(std::shared_ptr<node::app::Node> node, std::chrono::steady_clock::duration limit);

// Assembles and runs the application; the exit status.
int run();

}  // namespace velnar::desktop::main
