// How a command reads its request: one record from the command's JSON
// argument (the records describe their fields for core::read_record), with a
// failure shown as "Invalid request: {}.". Pure functions; safe from any
// thread.
#pragma once

#include <utility>

#include "core/json_reader.hpp"
#include "node/api/commands/argument.hpp"
#include "node/api/commands/parse.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::commands {

// A reader failure as Invalid "Invalid request: {message}.".
AppError invalid_request(const core::JsonError& error);

// Reads a record with `read` (core::JsonValue -> core::JsonResult<T>); a
// refused argument text, like a failed read, is invalid_request.
template <typename T, typename Read>
Result<T> read_request(const Argument& args, Read&& read) {
  if (!args.read()) {
    return invalid_request(args.read().error());
  }
  core::JsonResult<T> got = read(*args.read());
  if (!got) {
    return invalid_request(got.error());
  }
  return std::move(*got);
}

}  // namespace velnar::node::api::commands
