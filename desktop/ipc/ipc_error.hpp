// The bridge's answer types: a command's JSON value or the node's interface
// error record {code, message}.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "node/api/error/ipc_error.hpp"

namespace velnar::desktop::ipc {

using node::api::IpcError;
namespace ipc_code = node::api::ipc_code;

using IpcResult = tl::expected<nlohmann::json, IpcError>;
// An answer of the shell's own whose object keys stay in the order written.
using OrderedIpcResult = tl::expected<nlohmann::ordered_json, IpcError>;

}  // namespace velnar::desktop::ipc
