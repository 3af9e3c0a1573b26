#include "desktop/ipc/ipc_error.hpp"

#include <nlohmann/json.hpp>

#include "node/shared/error/app_error.hpp"

namespace velnar::desktop::ipc {

nlohmann::json to_json(const IpcError& error) {
  // Keys sort as declared: "code" before "message".
  return nlohmann::json{{"code", error.code}, {"message", error.message}};
}

// The node's own conversion lives with the control server; until it lands the
// bridge maps the error's wire code and public sentence. This is the one place
// that changes then.
IpcError from_app_error(const node::AppError& error) {
  return IpcError{std::string(node::code_json(error.code())), error.public_message()};
}

}  // namespace velnar::desktop::ipc
