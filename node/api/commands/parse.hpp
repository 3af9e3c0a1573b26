// Number readers of the command layer. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::commands {

// Decimal digits with an optional leading "+", white space around them
// ignored, within the u64 range; otherwise Invalid "Invalid {field}.".
Result<std::uint64_t> parse_u64(std::string_view text, std::string_view field);

}  // namespace velnar::node::api::commands
