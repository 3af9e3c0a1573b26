// Which log events are written, by target and level, parsed from the filter text
// of the environment. Immutable once built; safe to read from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/shared/telemetry/log.hpp"

namespace velnar::node::telemetry {

// Filter text: directives separated by ',', blanks around each ignored, empty ones
// skipped.
//   LEVEL           the level of every target no other directive names
//   TARGET=LEVEL    the level of TARGET and of the targets below it ("a::b" covers
//                   "a::b" and "a::b::c", not "a::bc"); the longest match wins
// LEVEL is one of off, error, warn (or warning), info, debug, trace, any case;
// trace admits what debug admits. TARGET is letters, digits, '_', ':', '.', '-'.
// A later directive for the same target replaces an earlier one. Without a level
// alone, other targets are at info. Text with no directive, an unknown level, an
// empty target, another character or a second '=' makes the whole text invalid.
// Example: "info,velnar_node::sql=warn,velnar_node::app=debug".
class Filter {
 public:
  // The filter of `text`; none when the text is not a valid filter.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any target admits (0 when everything is off).
  int max_level() const noexcept { return max_level_; }

 private:
  struct Directive {
    std::string target;
    int level;  // 0 off, 1 error ... 4 debug, 5 trace
  };
  Filter() = default;

  int default_level_ = static_cast<int>(Level::Info);
  std::vector<Directive> directives_;  // longest target first
  int max_level_ = 0;
};

}  // namespace velnar::node::telemetry
