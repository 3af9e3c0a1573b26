/*
 * Keeps the installed capture in one process-wide atomic pointer, which the constructor claims,
 * the destructor clears and active_capture() hands out. record() turns the views and field values
 * it is given into owned strings, so an event outlives the call that logged it. Each capture
 * guards its list with its own mutex, and events() returns copies made under it.
 */
#include "node/shared/telemetry/capture.hpp"

#include <atomic>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace velnar::node::telemetry {
namespace {

std::atomic<LogCapture*> g_capture{nullptr};

std::string value_text(const Field::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          // Needs its own branch: std::to_string would turn true into "1".
          return v ? "true" : "false";
        } else {
          return std::to_string(v);
        }
      },
      value);
}

}  // namespace

// The first field of that name wins. An absent field and one with empty text look the same here;
// has_field() tells them apart.
std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

bool CapturedEvent::has_field(std::string_view name) const {
  for (const auto& entry : fields) {
    if (entry.first == name) {
      return true;
    }
  }
  return false;
}

LogCapture::LogCapture() {
  LogCapture* expected = nullptr;
  // The exchange succeeds only from null, so one of two racing constructors wins. The loser throws
  // before it is fully constructed, so its destructor never runs and the winner's pointer stays in
  // place.
  if (!g_capture.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
    throw std::logic_error("a log capture is already installed");
  }
}

LogCapture::~LogCapture() { g_capture.store(nullptr, std::memory_order_release); }

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> LogCapture::events(Level level, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.level == level && e.target == target) {
      out.push_back(e);
    }
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void LogCapture::record(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  // The strings are built before the lock is taken, so threads that log at once wait only for the
  // append.
  CapturedEvent event{level, std::string(target), std::string(message), {}};
  for (const auto& f : fields) {
    event.fields.emplace_back(std::string(f.name()), value_text(f.value()));
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

namespace internal {
LogCapture* active_capture() noexcept { return g_capture.load(std::memory_order_acquire); }
}  // namespace internal

}  // namespace velnar::node::telemetry
