/*
 * Wraps only the reader's message in an Invalid error, dropping its other fields.
 */
#include "node/api/commands/req.hpp"

namespace velnar::node::api::commands {

AppError invalid_request(const core::JsonError& error) {
  return AppError::invalid("Invalid request: " + error.message + ".");
}

}  // namespace velnar::node::api::commands
