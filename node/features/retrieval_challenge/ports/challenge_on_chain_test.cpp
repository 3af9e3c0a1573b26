// ChallengeOnChain without a chain: reading the opened challenge's id out of
// a receipt's logs, what the view passes on, and the missing wallet.
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"

#include <gtest/gtest.h>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::retrieval_challenge {
namespace {

using chain::LogEntry;
using runtime::testing::run_task;

// Checks the adapter's log scan and its chain calls on hand-built bytes. The first test feeds
// lists of forged, foreign and malformed logs to the scan and compares both the id found and the
// warnings captured. The second puts the adapter over a fake transport whose reply the test swaps
// between reads, then shows that writes without a wallet fail before reaching that transport.
const core::Address kMarket = *chain::parse_address("0x00000000000000000000000000000000000000a1");
const core::Address kOther = *chain::parse_address("0x00000000000000000000000000000000000000b2");
// Must equal the target the adapter logs under, or the warning filter below would match nothing.
constexpr std::string_view kTarget = "velnar_node::features::retrieval_challenge::ports";

// The ids and an address travel as topics after the event's own topic, while the slot is the first
// of five 32-byte data words, 160 bytes in all.
LogEntry opened_log(const core::Address& from, std::uint64_t challenge_id, std::uint64_t order_id, std::uint32_t slot) {
  LogEntry log;
  log.address = from;
  log.topics = {chain::market::RetrievalOpened::topic(), core::u256_be(challenge_id), core::u256_be(order_id),
                core::address_word(kOther)};
  chain::AbiWriter w;
  w.uint(slot).uint(0).uint(1).uint(1000).uint(5);
  log.data = w.encode();
  return log;
}

TEST(OpenedChallengeId, TakesTheMarketsLogForTheChallengedSlot) {
  LogEntry truncated = opened_log(kMarket, 8, 4, 0);
  // 40 bytes keep the slot word and only 8 bytes of the next one, so decoding fails even though
  // address and topic match.
  truncated.data.resize(40);
  LogEntry three_topics = opened_log(kMarket, 8, 4, 0);
  // Leaves three of the four topics; the event's own topic stays in front, so the log passes the
  // filter and fails only in decoding.
  three_topics.topics.pop_back();
  struct Case {
    const char* name;
    std::vector<LogEntry> logs;
    std::optional<std::uint64_t> id;
    int warnings;
  };
  // Each case looks for order 4, slot 0 of kMarket. Logs from another address, slot or order are
  // passed over silently; only logs of the market that fail to decode warn, hence 2 for the
  // malformed pair.
  const std::vector<Case> cases = {
      {"the market's log", {opened_log(kMarket, 12, 4, 0)}, 12, 0},
      {"a forged log first", {opened_log(kOther, 99, 4, 0), opened_log(kMarket, 13, 4, 0)}, 13, 0},
      {"another slot's log first", {opened_log(kMarket, 20, 4, 1), opened_log(kMarket, 21, 4, 0)}, 21, 0},
      {"another order's log", {opened_log(kMarket, 20, 5, 0)}, std::nullopt, 0},
      {"malformed logs first", {truncated, three_topics, opened_log(kMarket, 14, 4, 0)}, 14, 2},
      {"no logs", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps one case's warnings out of the next one's count.
    telemetry::LogCapture capture;
    auto id = opened_challenge_id(c.logs, kMarket, 4, 0);
    if (c.id) {
      ASSERT_OK(id);
      EXPECT_EQ(*id, *c.id);
    } else {
      EXPECT_ERR(id, AppError::Kind::Chain);
      EXPECT_EQ(id.error().text(), kNoRetrievalOpenedMessage);
    }
    const auto warnings = capture.events(telemetry::Level::Warn, kTarget);
    ASSERT_EQ(static_cast<int>(warnings.size()), c.warnings);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.message, "log RetrievalOpened sai định dạng");
      EXPECT_TRUE(w.has_field("error"));
    }
  }
}

TEST(ChallengeOnChain, PassesTheViewOnAndNeedsAWalletToWrite) {
  chain::Bytes answer;
  auto transport = std::make_shared<chain::testing::FakeTransport>(
      [&answer](const std::string& method, const std::string&) -> Result<std::string> {
        if (method != "eth_call") {
          return AppError::chain("unexpected " + method);
        }
        // The quotes turn the hex text into a JSON string.
        return "\"" + chain::to_hex(answer) + "\"";
      });
  chain::ChainSettings settings;
  settings.market = kMarket;
  const ChallengeOnChain port(chain::Chain::over(settings, transport));

  // A status other than answered or missed comes back as the market wrote it.
  chain::AbiWriter w;
  // The last two of the six words come back as the deadline and the status.
  w.uint(4).uint(1).uint(0).uint(2).uint(1'700'000'000).uint(7);
  answer = w.encode();
  EXPECT_EQ(run_task(port.challenge(3)), (ChallengeState{1'700'000'000, 7}));
  chain::AbiWriter zero_period;
  zero_period.uint(0);
  answer = zero_period.encode();
  EXPECT_EQ(run_task(port.period_len()), std::uint64_t{0});
  // Taken after both reads, as the baseline for the final check: open asks for the sender before
  // its read-only call, so a missing wallet must add no transport call.
  const std::size_t reads = transport->calls().size();

  auto opened = run_task(port.open(4, 0, 0, 1));
  EXPECT_ERR(opened, ErrorCode::Locked);
  EXPECT_EQ(opened.error().text(), chain::kNoWalletMessage);
  EXPECT_ERR(run_task(port.report_missed(3)), ErrorCode::Locked);
  EXPECT_EQ(transport->calls().size(), reads);  // nothing simulated, nothing sent
}

}  // namespace
}  // namespace velnar::node::retrieval_challenge
