/*
 * Checks parsing and matching together: each row parses a filter text, then asks the result about
 * one level and one target. A second test feeds texts that must yield no filter at all. The
 * default text comes from telemetry.hpp, so changing that constant can break the first rows here.
 */
#include "node/shared/telemetry/filter.hpp"

#include <string>

#include <gtest/gtest.h>

#include "node/shared/telemetry/telemetry.hpp"

namespace velnar::node::telemetry {
namespace {

TEST(Filter, AdmitsByLongestMatchingTargetPrefix) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool want;
  };
  // A level passes when its number is no higher than that of the longest matching directive. In
  // "debug,velnar_node=error,velnar_node::app=info", the target velnar_node::db matches only
  // velnar_node, so Warn (2) exceeds error (1) and is refused, while velnar_node::app takes the
  // longer entry and admits Info.
  const Case cases[] = {
      // The node's default.
      {kDefaultFilter, Level::Info, "velnar_node::app", true},
      {kDefaultFilter, Level::Debug, "velnar_node::app", false},
      {kDefaultFilter, Level::Info, "velnar_node::net", false},
      {kDefaultFilter, Level::Warn, "velnar_node::net", true},
      {kDefaultFilter, Level::Info, "velnar_node::net::quic", false},
      {kDefaultFilter, Level::Info, "velnar_node::network", true},  // not below velnar_node::net
      {kDefaultFilter, Level::Debug, "velnar_node::sql", false},
      {kDefaultFilter, Level::Error, "velnar_node::sql::pool", true},
      // Per-target levels and the most specific match.
      {"warn,velnar_node::app=debug", Level::Debug, "velnar_node::app::boot", true},
      {"warn,velnar_node::app=debug", Level::Info, "velnar_node::api", false},
      {"debug,velnar_node=error,velnar_node::app=info", Level::Warn, "velnar_node::db", false},
      {"debug,velnar_node=error,velnar_node::app=info", Level::Info, "velnar_node::app", true},
      {"debug,velnar_node=error,velnar_node::app=info", Level::Debug, "other", true},
      {"velnar_node::app=debug", Level::Info, "other", true},  // no bare level: info
      {"velnar_node::app=debug", Level::Debug, "other", false},
      {"off", Level::Error, "velnar_node::app", false},
      {"trace", Level::Debug, "x", true},
      {" WARNING , velnar_node::app = Debug ", Level::Debug, "velnar_node::app", true},
      {"info,a=debug,a=error", Level::Warn, "a", false},  // the later directive wins
      {"error,info", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + std::string(c.target) + " / " + std::string(level_name(c.level)));
    const auto f = Filter::parse(c.filter);
    // Ends the test on a failed parse, because the next line dereferences the optional.
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(c.level, c.target), c.want);
  }
}

TEST(Filter, RejectsInvalidText) {
  // One bad directive spoils a text whose other directives are valid. "info;debug" is a single
  // directive with an unknown level, since only ',' separates.
  for (std::string_view text : {"", " , ", "loud", "info,velnar_node::app=loud", "=debug", "a=b=c", "a b=info",
                                "velnar_node::app[span]=debug", "info;debug"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(Filter::parse(text).has_value());
  }
}

}  // namespace
}  // namespace velnar::node::telemetry
