#include "node/shared/telemetry/telemetry.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "node/shared/telemetry/capture.hpp"
#include "node/shared/telemetry/filter.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::telemetry {
namespace {

struct Subscriber {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Published once and never freed: events may be emitted from any thread until exit,
// including from static destructors, so the subscriber must outlive them all.
std::atomic<Subscriber*> g_subscriber{nullptr};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

Filter filter_from_environment() {
  if (const char* text = std::getenv(std::string(kFilterVariable).c_str())) {
    if (auto parsed = Filter::parse(text)) {
      return *std::move(parsed);
    }
  }
  return *Filter::parse(kDefaultFilter);
}

}  // namespace

void init() {
  if (g_subscriber.load(std::memory_order_acquire) != nullptr) {
    return;
  }
  // The stderr sink writes and flushes each line under its own mutex.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("velnar_node", std::move(sink));
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                    spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::trace);  // the filter has already decided
  logger->flush_on(spdlog::level::trace);
  auto* fresh = new Subscriber{filter_from_environment(), std::move(logger)};
  Subscriber* expected = nullptr;
  if (!g_subscriber.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another caller was first; its subscriber stays
  }
}

bool enabled(Level level, std::string_view target) noexcept {
  if (internal::active_capture() != nullptr) {
    return true;
  }
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (LogCapture* capture = internal::active_capture()) {
    capture->record(level, target, message, fields);
  }
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (s == nullptr || !s->filter.enabled(level, target)) {
    return;
  }
  const std::string line = format_event(level, target, message, fields);
  try {
    s->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // A failing write to standard error has nowhere to be reported.
  }
}

}  // namespace velnar::node::telemetry
