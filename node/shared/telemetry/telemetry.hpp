// Process-wide logging set-up: installs, once, the subscriber that writes the
// admitted log events as lines on standard error. init is thread-safe; only its
// first call has an effect.
#pragma once

#include <string_view>

namespace velnar::node::telemetry {

// The environment variable that holds the filter (syntax in filter.hpp).
inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";
// Targets of the peer-to-peer networking library's events (the protocol stacks under
// the transport) and of the SQL access layer's per-statement events.
inline constexpr std::string_view kNetTarget = "velnar_node::net";
inline constexpr std::string_view kSqlTarget = "velnar_node::sql";
// Used when the variable is absent or does not parse.
inline constexpr std::string_view kDefaultFilter = "info,velnar_node::net=warn,velnar_node::sql=warn";

// Reads the filter from the environment (falling back to kDefaultFilter silently)
// and installs the standard-error subscriber. Never fails; a second call changes
// nothing. Events emitted before the first call are not written.
void init();

}  // namespace velnar::node::telemetry
