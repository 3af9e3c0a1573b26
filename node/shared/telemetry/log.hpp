// Structured log events: a level, a target (the emitting module's path, such as
// "velnar_node::app"), a message and named fields, written by the subscriber that
// telemetry::init installs. Cheap when filtered out; callable from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace velnar::node::telemetry {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

template <typename E>
concept HasDisplay = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

// One named field of an event. A field may point into the caller's strings, so it
// lives only for the call that writes it. An error (anything with display()) is
// written with its display text.
class Field {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, std::string>;

  Field(std::string_view name, std::string_view value) : name_(name), value_(value) {}
  Field(std::string_view name, const char* value) : name_(name), value_(std::string_view(value)) {}
  Field(std::string_view name, const std::string& value) : name_(name), value_(std::string_view(value)) {}
  Field(std::string_view name, bool value) : name_(name), value_(value) {}
  Field(std::string_view name, double value) : name_(name), value_(value) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string_view name, I value) : name_(name), value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Field(std::string_view name, U value) : name_(name), value_(static_cast<std::uint64_t>(value)) {}
  template <HasDisplay E>
  Field(std::string_view name, const E& error) : name_(name), value_(std::string(error.display())) {}

  std::string_view name() const { return name_; }
  const Value& value() const { return value_; }

 private:
  std::string_view name_;
  Value value_;
};

// Whether an event of `level` and `target` would be written. False before init.
bool enabled(Level level, std::string_view target) noexcept;

// Writes the event when the installed filter admits it; nothing before init.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// The line of an event after its time stamp: "<LEVEL> <target>: <message> a=1 b=\"x y\"",
// the level right-aligned to five characters. Control characters (and line or
// paragraph separators, bidi overrides, invalid UTF-8) in every part are escaped, so a
// line always ends where the event ends. Text values are quoted when they are empty
// or hold a space, '"', '=', '\' or an escaped character; inside quotes '"' and '\'
// are escaped too.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

}  // namespace velnar::node::telemetry

// The call form for all code: log::info("velnar_node::app", "message", {{"field", value}}).
namespace velnar::node::log {

using telemetry::Field;
using telemetry::Level;

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (telemetry::enabled(Level::Error, target)) {
    telemetry::emit(Level::Error, target, message, fields);
  }
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (telemetry::enabled(Level::Warn, target)) {
    telemetry::emit(Level::Warn, target, message, fields);
  }
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (telemetry::enabled(Level::Info, target)) {
    telemetry::emit(Level::Info, target, message, fields);
  }
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (telemetry::enabled(Level::Debug, target)) {
    telemetry::emit(Level::Debug, target, message, fields);
  }
}

}  // namespace velnar::node::log

// Like log::info and friends, but the fields are not even built when the event is
// filtered out: VELNAR_LOG_DEBUG("velnar_node::app", "message", {"n", expensive()}).
#define VELNAR_LOG(level, target, message, ...)                                          \
  do {                                                                                   \
    if (::velnar::node::telemetry::enabled((level), (target))) {                         \
      ::velnar::node::telemetry::emit((level), (target), (message), {__VA_ARGS__});      \
    }                                                                                    \
  } while (0)
#define VELNAR_LOG_ERROR(target, message, ...) \
  VELNAR_LOG(::velnar::node::telemetry::Level::Error, target, message, __VA_ARGS__)
#define VELNAR_LOG_WARN(target, message, ...) \
  VELNAR_LOG(::velnar::node::telemetry::Level::Warn, target, message, __VA_ARGS__)
#define VELNAR_LOG_INFO(target, message, ...) \
  VELNAR_LOG(::velnar::node::telemetry::Level::Info, target, message, __VA_ARGS__)
#define VELNAR_LOG_DEBUG(target, message, ...) \
  VELNAR_LOG(::velnar::node::telemetry::Level::Debug, target, message, __VA_ARGS__)
