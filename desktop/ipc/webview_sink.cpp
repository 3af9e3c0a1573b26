/*
 * Gates each event on its name, then folds a refused name, a returned failure text and a caught
 * exception into one optional that decides whether to warn.
 */
#include "desktop/ipc/webview_sink.hpp"

#include <nlohmann/json.hpp>

#include "node/shared/telemetry/log.hpp"

namespace velnar::desktop::ipc {

bool is_event_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    // Explicit ASCII ranges ignore the locale: "node:sync/1" passes, while "node.sync" fails at
    // the dot.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

void WebviewSink::emit(std::string_view name, const nlohmann::json& payload) {
  std::optional<std::string> failure;
  if (!is_event_name(name)) {
    failure = "invalid event name";
  } else {
    try {
      failure = target_->emit_to_pages(name, payload);
    } catch (const std::exception& e) {
      // Copies the text, since the exception is gone before the warning below reads it.
      failure = e.what();
    }
  }
  if (failure) {
    node::log::warn(kIpcTarget, "không đẩy được event ra giao diện", {{"event", name}, {"error", *failure}});
  }
}

}  // namespace velnar::desktop::ipc
