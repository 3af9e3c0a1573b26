// EventSink: where the node's events to the interface go. The desktop shell
// delivers them to its windows; tests record them. Implementations must be
// safe to call from any task and thread.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velnar::node::api::events {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event; the caller neither waits for the interface nor learns
  // of a failure (the sink logs and drops what it cannot deliver).
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
  // Whether this sink wants the event pump's events at all.
  virtual bool wants_events() const = 0;
};

}  // namespace velnar::node::api::events
