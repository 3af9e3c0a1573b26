/*
 * Parses a comma-separated list of plain levels and target=level pairs, and decides from it
 * whether an event passes. parse() orders the directives by target length, longest first, so
 * enabled() can stop at the first one that covers the event's target. Levels are compared as
 * numbers, so the scale in parse_level() must agree with the values of the Level enum.
 */
#include "node/shared/telemetry/filter.hpp"

#include <algorithm>
#include <cctype>

namespace velnar::node::telemetry {
namespace {

std::string_view trim(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// 0 off ... 5 trace; -1 when not a level name.
int parse_level(std::string_view s) {
  struct Name {
    std::string_view text;
    int level;
  };
  static constexpr Name kNames[] = {{"off", 0},  {"error", 1}, {"warn", 2},  {"warning", 2},
                                    {"info", 3}, {"debug", 4}, {"trace", 5}};
  for (const auto& n : kNames) {
    if (iequals(s, n.text)) {
      return n.level;
    }
  }
  return -1;
}

bool valid_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

// `target` is `prefix` or lies below it.
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) {
    return false;
  }
  const auto rest = target.substr(prefix.size());
  // The rest must start at a separator: prefix "a::b" covers "a::b::c" (rest "::c") but not
  // "a::bc" (rest "c").
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  // `start` may equal the size, as after a trailing comma; that gives one empty item, which is
  // skipped. The last item sets `start` to size + 1, which ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const auto item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      continue;
    }
    any = true;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      const int level = parse_level(item);
      if (level < 0) {
        return std::nullopt;
      }
      f.default_level_ = level;
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level_text = trim(item.substr(eq + 1));
    const int level = parse_level(level_text);
    if (!valid_target(target) || level < 0) {
      return std::nullopt;
    }
    // A repeated target overwrites its earlier level, so "a=info,a=warn" leaves a single directive
    // at 2. A repeated plain level also keeps the last one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != f.directives_.end()) {
      same->level = level;
    } else {
      f.directives_.push_back(Directive{std::string(target), level});
    }
  }
  // Blank text or bare commas count as a failed parse, not as a filter with defaults.
  if (!any) {
    return std::nullopt;
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The highest level that could pass anywhere: "info,a=debug" gives 4, so enabled() refuses a
  // level of 5 without comparing targets.
  f.max_level_ = f.default_level_;
  for (const auto& d : f.directives_) {
    f.max_level_ = std::max(f.max_level_, d.level);
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const int wanted = static_cast<int>(level);
  if (wanted > max_level_) {
    return false;
  }
  for (const auto& d : directives_) {
    if (covers(d.target, target)) {
      // The first match decides even when it is stricter than the default: with "debug,a=warn",
      // target "a::b" passes only up to 2.
      return wanted <= d.level;
    }
  }
  return wanted <= default_level_;
}

}  // namespace velnar::node::telemetry
