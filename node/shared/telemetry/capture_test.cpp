/*
 * Follows one capture through its life: events before it are missed, those during it are kept with
 * their fields as text, and a second live capture is refused.
 */
#include "node/shared/telemetry/capture.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace velnar::node::telemetry {
namespace {

TEST(LogCapture, RecordsEventsWhateverTheFilterAndOnlyWhileInstalled) {
  log::debug("velnar_node::test", "before");
  {
    LogCapture capture;
    log::debug("velnar_node::test", "hidden by the default filter", {{"n", 7}, {"ok", true}});
    log::warn("velnar_node::app", "watched", {{"error", "Boom."}});
    const auto all = capture.events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].level, Level::Debug);
    EXPECT_EQ(all[0].field("n"), "7");
    EXPECT_EQ(all[0].field("ok"), "true");
    const auto warns = capture.events(Level::Warn, "velnar_node::app");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "watched");
    EXPECT_EQ(warns[0].field("error"), "Boom.");
    EXPECT_FALSE(warns[0].has_field("cached"));
    // The failed construction must leave the first capture installed.
    EXPECT_THROW(LogCapture second, std::logic_error);
  }
  // Possible only because the block above ended and emptied the slot. The new capture starts with
  // no events, hence a count of one below.
  LogCapture again;
  log::info("velnar_node::test", "after");
  EXPECT_EQ(again.events().size(), 1u);
}

}  // namespace
}  // namespace velnar::node::telemetry
