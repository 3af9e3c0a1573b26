// IpcError as the bridge answers it: a code and an English sentence, written as
// the JSON object {code, message}. Plain values.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace velnar::node {
class AppError;
}

namespace velnar::desktop::ipc {

struct IpcError {
  std::string code;
  std::string message;
  friend bool operator==(const IpcError&, const IpcError&) = default;
};

// A command's answer: its JSON value or the error record.
using IpcResult = tl::expected<nlohmann::json, IpcError>;

// {"code": ..., "message": ...}, in that order.
nlohmann::json to_json(const IpcError& error);

// The node's conversion of an application error (code and public sentence,
// with the conversion's own logging).
IpcError from_app_error(const node::AppError& error);

}  // namespace velnar::desktop::ipc
