// WebviewSink: the desktop shell's EventSink. Hands each node event to the
// window layer, which delivers it to every page; a refused name or a failed
// delivery is one WARN and nothing else. Thread-safe; holds no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/api/events/event_sink.hpp"

namespace velnar::desktop::ipc {

inline constexpr std::string_view kIpcTarget = "velnar_desktop::ipc";

// What the window layer offers the sink: emit a named payload to every page.
// Called from any thread; answers the failure's text, or none once handed over.
class EventTarget {
 public:
  virtual ~EventTarget() = default;
  virtual std::optional<std::string> emit_to_pages(std::string_view name, const nlohmann::json& payload) = 0;
};

// Event names the pages take: letters, digits, '-', '/', ':', '_'; not empty.
bool is_event_name(std::string_view name);

class WebviewSink final : public node::api::events::EventSink {
 public:
  explicit WebviewSink(std::shared_ptr<EventTarget> target) : target_(std::move(target)) {}

  void emit(std::string_view name, const nlohmann::json& payload) override;
  bool wants_events() const override { return true; }

 private:
  const std::shared_ptr<EventTarget> target_;
};

}  // namespace velnar::desktop::ipc
