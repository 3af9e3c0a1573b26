// OnChainRetrieval over a scripted endpoint: the log query it sends, logs
// that do not decode, and challenge reads (reverts, zero deadlines, statuses).
#include "node/features/retrieval_answer/adapters/chain/on_chain_retrieval.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/features/offers/adapters/chain/testing/scripted_market.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::retrieval_answer {
namespace {

using chain::AbiWriter;
using chain::U256;
using db::testing::run_blocking;
using nlohmann::json;
using offers::testing::hex_result;
using offers::testing::revert_error;
using offers::testing::ScriptedMarket;
using offers::testing::selector;
namespace market = chain::market;

constexpr std::string_view kTarget = "velnar_node::features::retrieval_answer::adapters::chain";

// The adapter runs over a real outbox database, but its endpoint answers from a script held by
// each test, so no chain is needed.
class OnChainRetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run_blocking(db::connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
  }
  void TearDown() override { run_blocking(pool_->close()); }

  // Each call builds a new adapter and replaces transport_, so the recorded requests a test
  // inspects belong to the most recently built port.
  std::shared_ptr<RetrievalChain> port(ScriptedMarket& market) {
    transport_ = market.transport();
    auto on = offers::OnChain::build(chain::Chain::over(offers::testing::scripted_settings(), transport_), *pool_,
                                     std::make_shared<clock::testing::ManualClock>(5));
    return retrieval_chain(std::move(on));
  }

  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
  std::shared_ptr<chain::testing::FakeTransport> transport_;
};

// Encodes a number as a 32-byte big-endian word, the form an integer takes as an indexed topic.
std::string word_hex(std::uint64_t value) { return chain::to_hex(U256(core::U128{value}).to_be()); }

// Builds a log as the node would return it: the indexed fields (challenge id, order 7, host) go in
// the topics and the other five in the data. The full data is 5 * 32 = 160 bytes; the malformed
// form drops the last word and keeps 128.
json opened_log(std::uint64_t challenge_id, const core::Address& host, bool well_formed) {
  const chain::Bytes data = AbiWriter()
                                .uint(std::uint64_t{2})
                                .uint(std::uint64_t{0})
                                .uint(std::uint64_t{4})
                                .uint(std::uint64_t{999})
                                .uint(std::uint64_t{1})
                                .encode();
  return json{{"address", chain::to_hex(offers::testing::scripted_settings().market)},
              {"topics",
               {chain::to_hex(market::RetrievalOpened::topic()), word_hex(challenge_id), word_hex(7),
                chain::to_hex(core::address_word(host))}},
              // A malformed log lacks the refund word.
              {"data", chain::to_hex(well_formed ? data : chain::Bytes(data.begin(), data.end() - 32))},
              {"blockNumber", "0x10"},
              {"logIndex", "0x0"}};
}

// The bad log sits between two good ones, so the result shows that the scan carries on after a
// skip and keeps the order of the logs.
TEST_F(OnChainRetrievalTest, UndecodableLogsAreSkippedWithAWarning) {
  const core::Address host = *chain::parse_address("0x5555555555555555555555555555555555555555");
  ScriptedMarket market;
  market.others.emplace("eth_getLogs",
                        json::array({opened_log(1, host, true), opened_log(2, host, false), opened_log(3, host, true)})
                            .dump());
  // The capture has to exist before the query runs, or the warning would be missed.
  telemetry::LogCapture capture;
  auto ids = run_blocking(port(market)->opened_challenges(host, 16, 20));
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{1, 3}));
  const auto warnings = capture.events(telemetry::Level::Warn, kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "log RetrievalOpened sai định dạng");
  // The error names the event signature, so a reader of the log can tell which event failed to
  // decode.
  EXPECT_NE(warnings[0].field("error").find(market::RetrievalOpened::kSignature), std::string::npos);

  // One query: the market, the event, any challenge and order, this host, both ends.
  ASSERT_EQ(transport_->count("eth_getLogs"), 1u);
  // The first recorded call is the log query itself, and the filter is the first element of its
  // parameter array.
  const json filter = json::parse(transport_->calls().at(0).params).at(0);
  EXPECT_EQ(filter["address"], chain::to_hex(offers::testing::scripted_settings().market));
  // Block numbers travel as hex: 16 is 0x10 and 20 is 0x14. Both ends are passed through
  // unchanged.
  EXPECT_EQ(filter["fromBlock"], "0x10");
  EXPECT_EQ(filter["toBlock"], "0x14");
  EXPECT_EQ(filter["topics"], (json{chain::to_hex(market::RetrievalOpened::topic()), nullptr, nullptr,
                                    chain::to_hex(core::address_word(host))}));

  // Assignment is needed here because emplace would keep the answer already stored under this key.
  // An error from the node must reach the caller instead of passing for an empty list.
  market.others["eth_getLogs"] = AppError::chain("rpc error -32005: query returned more than 10000 results");
  EXPECT_ERR(run_blocking(port(market)->opened_challenges(host, 1, 2)), AppError::Kind::Chain);
}

// Each case scripts one answer to the challenge view and states which status should come out, or
// none when the challenge should be reported as absent.
TEST_F(OnChainRetrievalTest, ChallengeReads) {
  // The words follow the order of the view's result: order 4, slot 1, first leaf 8, leaf count 2,
  // then the deadline and status that vary by case.
  auto words = [](std::uint64_t deadline, std::uint64_t status) {
    return hex_result(AbiWriter()
                          .uint(std::uint64_t{4})
                          .uint(std::uint64_t{1})
                          .uint(std::uint64_t{8})
                          .uint(std::uint64_t{2})
                          .uint(deadline)
                          .uint(status)
                          .encode());
  };
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::optional<std::uint8_t> status;  // none: no challenge
  };
  // Status 9 is unknown and must come out as 2. The zero deadline comes with status 1, which shows
  // that the deadline alone decides whether the challenge exists. A revert gives the same empty
  // value without an error.
  const std::vector<Case> cases = {
      {"open", words(500, 0), 0},          {"answered", words(500, 1), 1}, {"missed", words(500, 2), 2},
      {"status 9", words(500, 9), 2},      {"zero deadline", words(0, 1), std::nullopt},
      {"reverted", revert_error(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMarket market;
    market.calls.emplace(selector<market::GetChallenge>(), c.answer);
    auto challenge = run_blocking(port(market)->get_challenge(3));
    ASSERT_OK(challenge);
    if (!c.status) {
      EXPECT_FALSE(challenge->has_value());
      continue;
    }
    ASSERT_TRUE(challenge->has_value());
    EXPECT_EQ(**challenge, (ChainChallenge{4, 1, 8, 2, 500, *c.status}));
  }
  // Nothing is scripted here, so the endpoint has no answer to give. Unlike a revert, that must
  // surface as a chain error and not as an absent challenge.
  ScriptedMarket down;
  EXPECT_ERR(run_blocking(port(down)->get_challenge(3)), AppError::Kind::Chain);
  EXPECT_ERR(run_blocking(port(down)->head_block()), AppError::Kind::Chain);
}

}  // namespace
}  // namespace velnar::node::retrieval_answer
