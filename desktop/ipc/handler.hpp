// The command bridge: selects one of the 44 interface commands by exact name,
// runs each invocation as its own task on the shell's executor, and answers it
// once. handler may be called from the window's thread; answers come from any
// thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/ipc/ipc_error.hpp"
#include "node/api/commands/argument.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::desktop::ipc {

struct Shell;

// The 44 names the page may invoke, in their fixed order; the last is answered
// by the picker.
extern const std::array<std::string_view, 44> kCommands;
inline constexpr std::string_view kPickUploadSource = "pick_upload_source";

bool is_command(std::string_view name);

// What goes back to the page: an envelope {"ok": value} or {"err": {code,
// message}}, or a plain rejection text (an unreadable arguments object).
struct Reply {
  bool rejected = false;
  std::string text;  // the envelope's JSON text, or the rejection text
};

struct Invocation {
  std::string cmd;
  // The arguments object as JSON text: "{}" or {"req": ...}.
  std::string args;
  // Called exactly once, from any thread.
  std::function<void(Reply)> respond;
};

// True when `inv.cmd` is one of the 44 and its task was started; false (the
// invocation dropped, nothing logged) otherwise. Never waits.
bool handler(std::shared_ptr<Shell> shell, Invocation inv);

// One forwarded command: the boot gate, the node's command interface with the
// sink, `req` or null (or the reader's refusal of it); after a success of a
// changing command the node's touched counter is raised once, before the answer.
node::Task<IpcResult> forward(std::shared_ptr<Shell> shell, std::string cmd, node::api::commands::Argument req);

// The envelope text of an answer.
std::string envelope(const IpcResult& result);
std::string envelope(const OrderedIpcResult& result);

}  // namespace velnar::desktop::ipc
