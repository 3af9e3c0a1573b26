/*
 * Runs table-driven and direct checks of three functions: plan_assignments, match_window and
 * put_limit. The first table builds offers through the offer helper, which gives roomy defaults so
 * that a case fails or passes on the fields it changes, then compares the chosen slots and hosts
 * in pick order. The other two tests pin down clamping, rounding up and saturation at the numeric
 * limits. Nothing is shared between the tests, and each row carries its own inputs and expected
 * result.
 */
#include "node/features/orders/matching.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnar::node::orders {
namespace {

// Repeats one character 40 times after "0x", so a single letter names a host and the expected
// lists stay short. The character should be a lower-case hex digit, since the exclusion case
// depends on lower-case text.
std::string addr(char c) { return "0x" + std::string(40, c); }

// Fills in an active, auto-matching offer with 1 MiB of capacity and zero tolerance. The same
// letter sets both the address and the endpoint, which lets the test check later that a pick kept
// the two together.
chain_sync::OfferRow offer(char who, std::string price, std::int64_t posted_at = 1, std::int64_t tolerance = 0) {
  chain_sync::OfferRow o;
  o.provider = addr(who);
  o.price = std::move(price);
  o.capacity_bytes = 1 << 20;
  o.max_duration = 1000;
  o.tolerance_bps = tolerance;
  o.auto_match = true;
  o.active = true;
  o.endpoint = std::string("peer-") + who;
  o.posted_at = posted_at;
  return o;
}

// Splits the picks into slots, returned, and hosts, appended to *who in the same order. The vector
// is not cleared first, so pass an empty one, and the pointer must not be null.
std::vector<std::uint32_t> providers_to_slots(const std::vector<Pick>& picks, std::vector<std::string>* who) {
  std::vector<std::uint32_t> slots;
  for (const auto& p : picks) {
    slots.push_back(p.slot);
    who->push_back(p.provider);
  }
  return slots;
}

TEST(PlanAssignments, PicksFollowTheMarketOrderAndTheRules) {
  struct Case {
    const char* name;
    std::vector<chain_sync::OfferRow> offers;
    std::vector<std::uint32_t> free;
    std::set<std::string> excluded;
    core::U128 price;
    std::vector<std::uint32_t> want_slots;
    std::vector<std::string> want_hosts;
  };
  // Only the address turns upper-case; the endpoint stays "peer-b". The excluded set holds the
  // lower-case form, so this offer is skipped only if its address is lower-cased before the
  // lookup.
  auto upper = offer('b', "100");
  upper.provider = "0x" + std::string(40, 'B');
  auto big = offer('c', "100");
  big.capacity_bytes = 10;  // too small for the shard
  auto passive = offer('d', "100");
  passive.auto_match = false;
  // The earliest of equal offers, but its host already holds all but 4095 bytes.
  auto full = offer('a', "10", 1);
  full.used_bytes = full.capacity_bytes - 4095;
  // Where a tolerance counts, an offer passes when price * 10000 >= offer price * (10000 -
  // tolerance). For "126" at 2000 that is 1000000 against 1008000, so it is refused. An unreadable
  // price at 9999 is still the largest number times 1, far above 20 * 10000. At 10000 the right
  // side is zero and any price passes, yet 1LL << 40 is out of range and counts as no tolerance,
  // so "101" fails against 100.
  const Case cases[] = {
      {"four acceptable offers for six free slots",
       {offer('d', "40"), offer('a', "10"), offer('c', "30"), offer('b', "20")},
       {0, 1, 2, 3, 4, 5},
       {},
       100,
       {0, 1, 2, 3},
       {addr('a'), addr('b'), addr('c'), addr('d')}},
      {"equal prices go by posting time, then table order",
       {offer('a', "10", 9), offer('b', "10", 3), offer('c', "10", 3)},
       {4, 7, 9},
       {},
       10,
       {4, 7, 9},
       {addr('b'), addr('c'), addr('a')}},
      {"excluded hosts, own address among them, are skipped; mixed case compared lower-cased",
       {offer('a', "10"), upper, offer('c', "30")},
       {2, 3},
       {addr('a'), addr('b')},
       100,
       {2},
       {addr('c')}},
      {"an unreadable price counts as the largest price",
       {offer('a', "ten", 1, 9999), offer('b', "", 1, 5000), offer('c', "+20"), offer('e', "-1")},
       {0, 1},
       {},
       20,
       {0},
       {addr('c')}},
      {"a tolerance of 10000 or more takes any price; the market sorts an unreadable one as 0",
       {offer('a', "ten", 1, 10000), offer('b', "99999999999", 2, 20000)},
       {0, 1},
       {},
       1,
       {0, 1},
       {addr('a'), addr('b')}},
      {"tolerance: exactly at the edge accepted, one below refused",
       // 100 * 10000 >= 125 * (10000 - 2000) holds with equality; 126 does not.
       {offer('a', "125", 1, 2000), offer('b', "126", 2, 2000), offer('c', "1000000", 3, 10001)},
       {0, 1, 2},
       {},
       100,
       {0, 1},
       {addr('a'), addr('c')}},
      {"a negative or oversized tolerance counts as none",
       {offer('a', "101", 1, -5), offer('b', "101", 2, 1LL << 40), offer('c', "100", 3, -5)},
       {0},
       {},
       100,
       {0},
       {addr('c')}},
      {"offers that cannot take the shard are not eligible",
       {big, passive, offer('e', "50")},
       {0, 1},
       {},
       100,
       {0},
       {addr('e')}},
      {"an offer whose host has no room left for the shard is passed over for the next equal one",
       {full, offer('b', "10", 2), offer('c', "10", 3), offer('d', "10", 4)},
       {0, 1},
       {},
       10,
       {0, 1},
       {addr('b'), addr('c')}},
      {"no free slot, no pick", {offer('a', "1")}, {}, {}, 100, {}, {}},
  };
  for (const Case& c : cases) {
    // All rows share the same expectations, so the row's name is what tells a failing one apart.
    SCOPED_TRACE(c.name);
    // The shard is 4096 bytes: one more than the offer named full has left, and far more than the
    // 10 bytes of big.
    const auto picks = plan_assignments(c.offers, c.free, c.excluded, c.price, 4096, 100);
    std::vector<std::string> hosts;
    // This call also fills hosts, so it has to come before the comparison of hosts.
    EXPECT_EQ(providers_to_slots(picks, &hosts), c.want_slots);
    EXPECT_EQ(hosts, c.want_hosts);
    for (const auto& p : picks) {
      // The endpoint must come from the same offer as the provider. Lower-casing the last digit
      // allows for an address like that of upper, whose endpoint is still "peer-b".
      EXPECT_EQ(p.endpoint, std::string("peer-") + static_cast<char>(std::tolower(p.provider.back())));
    }
  }
}

// The expected values follow step * period / 144, held between 180 and 1800: 144 * 300 gives 300,
// 1 * 300 gives 2 and is raised to 180, and 288 * 1000 gives 2000 and is cut to 1800. Zero and
// negative steps land on the lower bound. The last row would overflow 64 bits if multiplied
// directly and must still give 1800.
TEST(MatchWindow, ClampsTheStepShareOfThePeriod) {
  struct Case {
    std::int64_t step;
    std::uint64_t period;
    std::int64_t want;
  };
  const Case cases[] = {
      {1, 300, 180},      {144, 300, 300},   {0, 300, 180},      {-7, 300, 180},
      {1000, 300, 1800},  {144, 1799, 1799}, {288, 1000, 1800},  {INT64_MAX, UINT64_MAX, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.step) + " x " + std::to_string(c.period));
    EXPECT_EQ(match_window(c.step, c.period), c.want);
  }
}

// The defaults give 15 seconds plus 1 second for each started MiB. One byte and exactly 1 MiB both
// cost one share, while 64 MiB plus one byte starts a 65th and gives 15 + 65 = 80.
TEST(PutLimit, BaseAndOneShareForEveryStartedMiB) {
  const MatchOptions defaults;
  EXPECT_EQ(put_limit(defaults, 0), std::chrono::seconds(15));
  EXPECT_EQ(put_limit(defaults, 1), std::chrono::seconds(16));
  EXPECT_EQ(put_limit(defaults, 1u << 20), std::chrono::seconds(16));
  EXPECT_EQ(put_limit(defaults, (64u << 20) + 1), std::chrono::seconds(80));
  // Both the base and the share are already the largest duration, so any plain addition or
  // multiplication would overflow. The result has to stay at the maximum.
  const MatchOptions huge{std::chrono::milliseconds::max(), std::chrono::milliseconds::max()};
  EXPECT_EQ(put_limit(huge, UINT64_MAX), std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace velnar::node::orders
