// WatchOnChain against the development chain: a host's check with a matched
// slot, before and after its proof window, reported once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/features/slashing_watch/watch_on_chain.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::slashing_watch {
namespace {

class WatchDevnet : public orders::testing::MarketDevnetTest {};

TEST_F(WatchDevnet, FindsAndReportsAMissedCheck) {
  const std::size_t owner = 1;
  const std::size_t host = 5;
  const std::uint64_t order = matched_order(owner, host, 21);
  const WatchOnChain watch(chain_of(owner));

  auto timing = run(watch.timing());
  ASSERT_OK(timing);
  EXPECT_EQ(*timing, (Timing{net().genesis(), 60, 30}));
  EXPECT_EQ(run(watch.my_address()), address_text(owner));

  auto slot = run(chain().market_view(chain::market::GetSlot{order, 0}));
  ASSERT_OK(slot);
  const std::uint64_t period = slot->first_period;
  const std::uint64_t step = 2;  // the order's step
  const std::string o = address_text(owner);
  const std::string h = address_text(host);
  // Upper-case digits and no prefix name the same accounts.
  std::string h_upper = h.substr(2);
  for (char& ch : h_upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  EXPECT_EQ(run(watch.due_slots(o, h_upper, period, step)), std::uint64_t{1});
  EXPECT_EQ(run(watch.due_slots(o, address_text(6), period, step)), std::uint64_t{0});  // another host
  EXPECT_EQ(run(watch.due_slots(o, h, period + 1, step)), std::uint64_t{0});            // not a check period
  EXPECT_EQ(run(watch.proven(o, h, period, step)), false);

  // The window is still open: the market refuses the report.
  EXPECT_ERR(run(watch.report_missed(o, h, period, step)), AppError::Kind::Chain);

  auto head = run(chain().block_by_number(*run(chain().block_number())));
  ASSERT_TRUE(head && head->has_value());
  const std::uint64_t closes = timing->genesis + period * timing->period_len + timing->window;
  advance(closes > (*head)->timestamp ? closes - (*head)->timestamp + 1 : 1);

  auto reported = run(watch.report_missed(o, h, period, step));
  ASSERT_OK(reported);
  EXPECT_THAT(*reported, ::testing::MatchesRegex("0x[0-9a-f]{64}"));
  auto after = run(chain().market_view(chain::market::GetSlot{order, 0}));
  ASSERT_OK(after);
  EXPECT_EQ(after->last_miss_period, period);
  // A check is reported once.
  EXPECT_ERR(run(watch.report_missed(o, h, period, step)), AppError::Kind::Chain);
}

}  // namespace
}  // namespace velnar::node::slashing_watch
