// ChallengeOnChain against the development chain: opening a challenge while
// another one is mined in the same block, reading and reporting it, and
// refused challenges.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::retrieval_challenge {
namespace {

using ::testing::HasSubstr;

// Sends through an inner sender, with hooks around the hand-over: the test
// slips a rival transaction in before it and mines after it.
class HookedSender final : public chain::TxSender {
 public:
  HookedSender(std::shared_ptr<const chain::TxSender> inner, chain::EthRpc rpc, std::function<void()> before,
               std::function<void()> after, bool strip_logs = false)
      : inner_(std::move(inner)),
        rpc_(std::move(rpc)),
        before_(std::move(before)),
        after_(std::move(after)),
        strip_logs_(strip_logs) {}

  core::Address address() const override { return inner_->address(); }
  Task<Result<chain::TxReceipt>> send(core::Address to, chain::Bytes data, chain::U256 value) const override {
    before_();
    auto inner = inner_;
    auto hash = co_await inner->submit(to, std::move(data), value);
    if (!hash) {
      co_return hash.error();
    }
    after_();
    chain::EthRpc rpc = rpc_;
    const chain::ReceiptWait wait{500, std::chrono::milliseconds(20)};
    auto receipt = co_await rpc.wait_for_receipt(*hash, wait);
    if (receipt && strip_logs_) {
      receipt->logs.clear();  // as a wallet that hands back a bare receipt
    }
    co_return receipt;
  }
  Task<Result<core::Hash>> submit(core::Address to, chain::Bytes data, chain::U256 value) const override {
    auto inner = inner_;
    auto out = co_await inner->submit(to, std::move(data), value);
    co_return out;
  }
  Task<bool> needs_confirmation() const override { co_return false; }
  Task<Result<chain::Signature>> sign_message(chain::Bytes) const override {
    co_return AppError::rule(ErrorCode::Internal, "not used here");
  }

 private:
  std::shared_ptr<const chain::TxSender> inner_;
  chain::EthRpc rpc_;
  std::function<void()> before_;
  std::function<void()> after_;
  bool strip_logs_;
};

class ChallengeDevnet : public orders::testing::MarketDevnetTest {
 protected:
  std::shared_ptr<ChallengeChain> port(std::size_t account) {
    return std::make_shared<ChallengeOnChain>(chain_of(account));
  }
  chain::market::ChallengeAnswer read(std::uint64_t id) {
    auto c = run(chain().market_view(chain::market::GetChallenge{id}));
    EXPECT_TRUE(c.has_value());
    return c.value_or(chain::market::ChallengeAnswer{});
  }
};

// The runs share one chain, and the market lets an owner challenge a host
// only once per answer time: each run takes its own accounts.
struct Opening {
  bool strip_logs;
  std::size_t renter;
  std::size_t rival;
  std::size_t host;
  std::uint8_t tag;
};

class ChallengeOpening : public ChallengeDevnet, public ::testing::WithParamInterface<Opening> {};

INSTANTIATE_TEST_SUITE_P(Receipts, ChallengeOpening,
                         ::testing::Values(Opening{false, 1, 2, 5, 11}, Opening{true, 4, 7, 9, 14}),
                         [](const auto& info) { return info.param.strip_logs ? "WithoutLogs" : "WithLog"; });

TEST_P(ChallengeOpening, OpenTakesTheIdOfItsOwnMinedChallenge) {
  const Opening& p = GetParam();
  const std::size_t renter = p.renter;
  const std::size_t rival = p.rival;
  const std::size_t host = p.host;
  const std::uint64_t mine = matched_order(renter, host, p.tag);
  const std::uint64_t theirs = matched_order(rival, host, p.tag + 1);

  std::string rival_hash;
  ManualMining paused(this);
  auto sender = std::make_shared<HookedSender>(
      fast_sender(renter), chain::EthRpc(transport()),
      [&] {
        // The rival's challenge enters the pool first, with a higher tip, so
        // it is mined ahead of ours in the same block.
        const chain::market::OpenRetrieval call{theirs, 0, 0, 1};
        rival_hash = rpc("eth_sendTransaction", {{{"from", address_text(rival)},
                                                  {"to", chain::to_hex(net().market())},
                                                  {"data", chain::to_hex(call.encode())},
                                                  {"gas", "0x100000"},
                                                  {"maxFeePerGas", "0xe8d4a51000"},
                                                  {"maxPriorityFeePerGas", "0x174876e800"}}})
                         .get<std::string>();
      },
      [&] { rpc("evm_mine", nlohmann::json::array()); }, GetParam().strip_logs);
  const ChallengeOnChain hooked(chain().with_sender(sender));

  // What the market would answer before the rival is mined: the id that the
  // rival then takes.
  chain::EthRpc eth(transport());
  auto announced = run(eth.call(chain::CallRequest{address(renter), net().market(),
                                                   chain::market::OpenRetrieval{mine, 0, 0, 1}.encode(), std::nullopt}));
  ASSERT_OK(announced);

  auto id = run(hooked.open(mine, 0, 0, 1));
  ASSERT_OK(id);
  const nlohmann::json rival_receipt = rpc("eth_getTransactionReceipt", {rival_hash});
  const nlohmann::json our_block = rpc("eth_getBlockByNumber", {"latest", false});
  ASSERT_EQ(rival_receipt["blockNumber"], our_block["number"]) << "both challenges share one block";
  ASSERT_EQ(rival_receipt["status"], "0x1");

  EXPECT_EQ(read(*id).order_id, mine);
  EXPECT_GT(read(*id).deadline, 0u);
  EXPECT_EQ(read(*id - 1).order_id, theirs);  // the rival went first
  EXPECT_EQ(chain::market::OpenRetrieval::decode(*announced), *id - 1);
}

TEST_F(ChallengeDevnet, ReadsReportsAndRefusesChallenges) {
  const std::size_t renter = 3;
  const std::uint64_t order = matched_order(renter, 6, 13);
  auto p = port(renter);
  EXPECT_EQ(run(p->period_len()), std::uint64_t{60});

  auto id = run(p->open(order, 0, 0, 1));
  ASSERT_OK(id);
  auto state = run(p->challenge(*id));
  ASSERT_OK(state);
  EXPECT_EQ(state->status, 0u);
  EXPECT_EQ(state->deadline, read(*id).deadline);
  EXPECT_GT(state->deadline, 0u);

  // Too early: the market refuses and the sender's error comes back.
  EXPECT_ERR(run(p->report_missed(*id)), AppError::Kind::Chain);

  advance(1900);  // past the longest answer time
  auto reported = run(p->report_missed(*id));
  ASSERT_OK(reported);
  EXPECT_THAT(*reported, ::testing::MatchesRegex("0x[0-9a-f]{64}"));
  EXPECT_EQ(run(p->challenge(*id)), (ChallengeState{state->deadline, 2}));

  // An id the market never gave reads as its empty record.
  EXPECT_EQ(run(p->challenge(*id + 1000)), (ChallengeState{0, 0}));

  // A challenge the market refuses sends nothing.
  const std::uint64_t nonce = pending_nonce(renter);
  struct Case {
    const char* name;
    std::uint32_t slot;
    std::uint64_t first_leaf;
    std::uint32_t leaf_count;
  };
  for (const Case& c : {Case{"unmatched slot", 1, 0, 1}, Case{"past the shard's leaves", 0, 1, 1},
                        Case{"no leaves", 0, 0, 0}, Case{"no such slot", 9, 0, 1}}) {
    SCOPED_TRACE(c.name);
    auto id = run(p->open(order, c.slot, c.first_leaf, c.leaf_count));
    EXPECT_ERR(id, AppError::Kind::Chain);
  }
  // Another owner may not challenge the order either.
  EXPECT_ERR(run(port(8)->open(order, 0, 0, 1)), AppError::Kind::Chain);
  EXPECT_EQ(pending_nonce(renter), nonce);
}

}  // namespace
}  // namespace velnar::node::retrieval_challenge
