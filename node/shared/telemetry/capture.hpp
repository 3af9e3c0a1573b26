// LogCapture: records every log event emitted while it is installed, whatever the
// filter says, so tests can check exact events (level, target, message, fields).
// One capture at a time per process; events may come from any thread, but none
// may still be in flight when the capture is destroyed.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/shared/telemetry/log.hpp"

namespace velnar::node::telemetry {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  // Field names with their values as text (errors by their display text).
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of field `name`, or empty when absent.
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
};

class LogCapture {
 public:
  // Installs the capture; a second live capture is a bug (throws std::logic_error).
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // The events of `level` and `target`.
  std::vector<CapturedEvent> events(Level level, std::string_view target) const;
  void clear();

  // Called by the logging front end.
  void record(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

namespace internal {
// The installed capture, or null.
LogCapture* active_capture() noexcept;
}  // namespace internal

}  // namespace velnar::node::telemetry
