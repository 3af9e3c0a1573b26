// OnChain's reads and checks over a scripted endpoint: answers beyond 128
// bits, slot statuses, reverted and failed reads, the collateral check and
// the no-wallet paths.
#include "node/features/offers/adapters/chain/on_chain.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/local_sender.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/features/offers/adapters/chain/testing/scripted_market.hpp"

namespace velnar::node::offers {
namespace {

using chain::AbiWriter;
using chain::U256;
using chain::testing::FakeTransport;
using db::testing::run_blocking;
using nlohmann::json;
using testing::hex_result;
using testing::revert_error;
using testing::ScriptedMarket;
using testing::selector;

// The two sides of the 128-bit limit: the largest amount that fits, and the smallest that does
// not, written as high half 1 and low half 0.
const core::U128 kTwo128Minus1 = core::kU128Max;
const U256 kTwo128(core::U128{1}, core::U128{0});

class OnChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run_blocking(db::connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
  }
  // Closes the pool while the directory holding its file still exists, since the members are
  // destroyed after TearDown.
  void TearDown() override { run_blocking(pool_->close()); }

  chain::ChainSettings settings() { return testing::scripted_settings(); }
  // An adapter over `transport`, signing with a fixed key when `wallet`.
  std::shared_ptr<OnChain> adapter(std::shared_ptr<FakeTransport> transport, bool wallet) {
    // The client and the signer share one transport, so its call counts cover the requests of
    // both.
    chain::Chain c = chain::Chain::over(settings(), transport);
    if (wallet) {
      auto key = chain::SecretKey::from_hex("0x5fbf707d52a2593bdc3dd1b5d1c8248f05baba57d9e8a3537887c2ba95df48f5");
      // The signer's chain id equals the one in the scripted settings. with_sender returns the
      // client that has the signer, so its result must be kept.
      c = c.with_sender(chain::LocalSender::create(transport, std::move(*key), chain::LocalSenderOptions{412346}));
    }
    return OnChain::build(std::move(c), *pool_, clock_);
  }

  // Declared before the pool so that it is destroyed after it.
  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(1'700'000'000);
};

// The words stand in the order in which GetOrder decodes them, and the fixed ones return in the
// expected ChainOrder below. The two amounts are 256-bit so that a case can go past 128 bits.
chain::Bytes order_words(core::Address owner, U256 price, U256 per_check) {
  return AbiWriter()
      .address(owner)
      .uint(price)
      .uint(std::uint64_t{20})
      .uint(std::uint64_t{64})
      .uint(std::uint64_t{1})
      .uint(std::uint64_t{3})
      .uint(per_check)
      .uint(std::uint64_t{2})
      .uint(std::uint64_t{10})
      .encode();
}

// The status is a raw number, not a SlotStatus, so a test can also pass values that the enum does
// not name.
chain::Bytes slot_words(std::uint64_t status, U256 collateral) {
  core::Bytes32 root{};
  root[31] = 7;
  core::Address provider{};
  provider[19] = 9;
  return AbiWriter()
      .bytes32(root)
      .uint(std::uint64_t{2})
      .address(provider)
      .uint(status)
      .uint(collateral)
      .uint(std::uint64_t{5})
      .uint(std::uint64_t{6})
      .uint(std::uint64_t{0})
      .encode();
}

// The two flags differ, auto_match true and active false, so mixing them up would show.
chain::Bytes offer_words(U256 price) {
  return AbiWriter()
      .uint(price)
      .uint(std::uint64_t{1 << 20})
      .uint(std::uint64_t{100})
      .uint(std::uint64_t{50})
      .boolean(true)
      .boolean(false)
      .string("relay:x")
      .encode();
}

TEST_F(OnChainTest, WithoutWalletNothingReachesTheEndpoint) {
  ScriptedMarket market;
  auto transport = market.transport();
  auto host = adapter(transport, false);
  // Identity and settings answer at once, even with the endpoint down.
  EXPECT_EQ(host->chain_id(), 412346u);
  EXPECT_EQ(host->market(), settings().market);
  // The wallet checks come before any read: after me and ensure_collateral the transport has still
  // seen no call.
  auto me = host->me();
  EXPECT_ERR(me, ErrorCode::Locked);
  EXPECT_EQ(me.error().public_message(), chain::kNoWalletMessage);
  EXPECT_ERR(run_blocking(host->ensure_collateral(1)), ErrorCode::Locked);
  EXPECT_TRUE(transport->calls().empty());

  // A host call leaves its row failed with the sentence, and counts each retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sent = run_blocking(host->withdraw_offer("withdraw_offer:5"));
    EXPECT_ERR(sent, ErrorCode::Locked);
  }
  auto row = run_blocking(outbox::find(*pool_, "withdraw_offer:5"));
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->kind, "withdraw_offer");
  // A call without arguments is its four-byte selector alone. It is recorded even though there was
  // no wallet to sign it.
  EXPECT_EQ((*row)->payload, "0xaa352ca4");
  EXPECT_EQ((*row)->state, "failed");
  EXPECT_EQ((*row)->error, std::string(chain::kNoWalletMessage));
  EXPECT_EQ((*row)->attempts, 1);
  EXPECT_TRUE(transport->calls().empty());
}

TEST_F(OnChainTest, OrdersSlotsAndOffersFromTheirAnswers) {
  const core::Address owner = *chain::parse_address("0x1111111111111111111111111111111111111111");
  // The selector does two jobs: it keys the scripted answer, and it decides below which reader is
  // called.
  struct Case {
    const char* name;
    std::string selector;
    Result<std::string> answer;
    // What get_order / get_slot / get_offer must give: "none", "ok", an error text.
    std::string expect;
  };
  // The amounts sit on both sides of the limit: 2^128 - 1 is read in full, 2^128 is an error. The
  // same revert gives none for an order or a slot but an error for an offer. The two-byte answer
  // cannot be decoded and must stay an error, not count as a missing order.
  const std::vector<Case> cases = {
      {"order", selector<chain::market::GetOrder>(), hex_result(order_words(owner, U256(kTwo128Minus1), U256(3))),
       "ok"},
      {"order of zero owner", selector<chain::market::GetOrder>(), hex_result(order_words({}, U256(5), U256(3))),
       "none"},
      {"order reverted", selector<chain::market::GetOrder>(), revert_error(), "none"},
      {"order price 2^128", selector<chain::market::GetOrder>(), hex_result(order_words(owner, kTwo128, U256(3))),
       std::string(kAmountTooLarge)},
      {"order per check 2^128", selector<chain::market::GetOrder>(),
       hex_result(order_words(owner, U256(5), kTwo128)), std::string(kAmountTooLarge)},
      {"order endpoint down", selector<chain::market::GetOrder>(),
       AppError::chain("POST http://fake.invalid: connection refused"), "POST http://fake.invalid: connection refused"},
      {"order short answer", selector<chain::market::GetOrder>(), json("0x1234").dump(), "cannot decode"},
      {"slot", selector<chain::market::GetSlot>(), hex_result(slot_words(1, U256(kTwo128Minus1))), "ok"},
      {"slot reverted", selector<chain::market::GetSlot>(), revert_error(), "none"},
      {"slot collateral 2^128", selector<chain::market::GetSlot>(), hex_result(slot_words(1, kTwo128)),
       std::string(kAmountTooLarge)},
      // A node error that is not a revert (no revert data) stays an error.
      {"slot other node error", selector<chain::market::GetSlot>(), AppError::chain("rpc error -32000: header not found"),
       "header not found"},
      {"offer", selector<chain::market::GetOffer>(), hex_result(offer_words(U256(kTwo128Minus1))), "ok"},
      {"offer reverted", selector<chain::market::GetOffer>(), revert_error(), "execution reverted"},
      {"offer price 2^128", selector<chain::market::GetOffer>(), hex_result(offer_words(kTwo128)),
       std::string(kAmountTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMarket market;
    market.calls.emplace(c.selector, c.answer);
    auto host = adapter(market.transport(), false);
    // A failed ASSERT inside the lambda leaves only the lambda, so the remaining cases still run.
    auto check = [&](const auto& result, auto&& on_value) {
      if (c.expect == "none") {
        ASSERT_OK(result);
        EXPECT_FALSE(result->has_value());
      } else if (c.expect == "ok") {
        ASSERT_OK(result);
        on_value(*result);
      } else {
        EXPECT_ERR(result, AppError::Kind::Chain);
        // Looks for a part of the text, so a case need not spell out what the client adds around
        // it.
        EXPECT_NE(result.error().text().find(c.expect), std::string::npos) << result.error().text();
      }
    };
    if (c.selector == selector<chain::market::GetOrder>()) {
      check(run_blocking(host->get_order(4)), [&](const std::optional<ChainOrder>& order) {
        ASSERT_TRUE(order.has_value());
        // The price comes back whole at 2^128 - 1, and the rest are the fixed words of order_words
        // in their order.
        EXPECT_EQ(*order, (ChainOrder{owner, kTwo128Minus1, 20, 64, 1, 3, 3, 2, 10}));
      });
    } else if (c.selector == selector<chain::market::GetSlot>()) {
      check(run_blocking(host->get_slot(4, 1)), [&](const std::optional<ChainSlot>& slot) {
        ASSERT_TRUE(slot.has_value());
        EXPECT_EQ(slot->status, SlotStatus::Matched);
        EXPECT_EQ(slot->collateral, kTwo128Minus1);
        EXPECT_EQ(slot->leaf_count, 2u);
        EXPECT_EQ(slot->first_period, 5u);
        EXPECT_EQ(slot->last_proof_period, 6u);
      });
    } else {
      // Checked apart from the others because get_offer returns a plain value: the shared check
      // calls has_value on it, which a ChainOffer does not have.
      auto offer = run_blocking(host->get_offer(owner));
      if (c.expect == "ok") {
        ASSERT_OK(offer);
        EXPECT_EQ(*offer, (ChainOffer{kTwo128Minus1, 1 << 20, 100, 50, true, false, "relay:x"}));
      } else {
        EXPECT_ERR(offer, AppError::Kind::Chain);
        EXPECT_NE(offer.error().text().find(c.expect), std::string::npos) << offer.error().text();
      }
    }
  }
}

TEST_F(OnChainTest, SlotStatusBytes) {
  // 5 is the first value past the named ones and 200 lies far beyond. Both must read as Unknown
  // and not fail, so a status this code does not know leaves the slot readable.
  const std::vector<std::pair<std::uint64_t, SlotStatus>> cases = {
      {0, SlotStatus::Open},       {1, SlotStatus::Matched},   {2, SlotStatus::Terminated}, {3, SlotStatus::Cancelled},
      {4, SlotStatus::Withdrawn},  {5, SlotStatus::Unknown},   {200, SlotStatus::Unknown},
  };
  for (const auto& [raw, status] : cases) {
    SCOPED_TRACE(raw);
    ScriptedMarket market;
    market.calls.emplace(selector<chain::market::GetSlot>(), hex_result(slot_words(raw, U256(1))));
    auto slot = run_blocking(adapter(market.transport(), false)->get_slot(1, 0));
    ASSERT_OK(slot);
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->status, status);
  }
}

TEST_F(OnChainTest, LatestBlockNeedsABlock) {
  ScriptedMarket market;
  // The text null is valid JSON, so this reaches the missing-block message and not the malformed
  // one.
  market.others.emplace("eth_getBlockByNumber", std::string("null"));
  auto missing = run_blocking(adapter(market.transport(), false)->latest_block());
  EXPECT_ERR(missing, AppError::Kind::Chain);
  EXPECT_EQ(missing.error().text(), "Could not read the latest block.");

  // 62 zeros and two digits make 64, the 32 bytes a hash needs. The capital A checks that either
  // case is accepted, while to_hex writes lower case.
  const std::string hash = "0x" + std::string(62, '0') + "Ab";
  // Replaces the scripted answer. The next line takes a new transport from the market, so the
  // adapter sees the change. 0x1f is 31.
  market.others["eth_getBlockByNumber"] = json{{"number", "0x1f"}, {"hash", hash}}.dump();
  auto block = run_blocking(adapter(market.transport(), false)->latest_block());
  ASSERT_OK(block);
  EXPECT_EQ(block->number, 31u);
  EXPECT_EQ(chain::to_hex(block->hash), "0x" + std::string(62, '0') + "ab");

  // The number is good and the hash has one byte instead of 32, so the failure can come only from
  // the hash.
  market.others["eth_getBlockByNumber"] = json{{"number", "0x1f"}, {"hash", "0x12"}}.dump();
  EXPECT_ERR(run_blocking(adapter(market.transport(), false)->latest_block()), AppError::Kind::Chain);
}

TEST_F(OnChainTest, CollateralNeedsTheBalanceThenTheAllowance) {
  const core::U128 amount = 1'000'000;
  struct Case {
    const char* name;
    U256 balance;
    bool passes;
  };
  // The last balance has 2^72 in its high half, worth 2^72 * 2^128 = 2^200. It would fail if the
  // balance were narrowed to 128 bits before the comparison.
  const std::vector<Case> cases = {
      {"one token short", U256(amount - 1), false},
      {"exactly the amount", U256(amount), true},
      {"a balance of 2^200", U256(core::U128{1} << 72, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMarket market;
    market.calls.emplace(selector<chain::token::BalanceOf>(), hex_result(AbiWriter().uint(c.balance).encode()));
    // The allowance is already at its largest, so ensure_allowance has nothing to approve and no
    // transaction is expected in any case.
    market.calls.emplace(selector<chain::token::Allowance>(), hex_result(AbiWriter().uint(U256::max()).encode()));
    auto transport = market.transport();
    // Needs a wallet, because the balance read is that of the sender's address.
    auto done = run_blocking(adapter(transport, true)->ensure_collateral(amount));
    if (c.passes) {
      EXPECT_OK(done);
      EXPECT_EQ(transport->count("eth_call"), 2u);  // balance, then allowance
    } else {
      EXPECT_ERR(done, ErrorCode::InsufficientFunds);
      EXPECT_EQ(done.error().public_message(), kCollateralShort);
      EXPECT_EQ(transport->count("eth_call"), 1u);  // no allowance read, no approval
    }
    EXPECT_EQ(transport->count("eth_sendRawTransaction"), 0u);
  }
}

TEST(RevertedByContract, OnlyNodeRevertsWithData) {
  EXPECT_TRUE(reverted_by_contract(revert_error()));
  // Empty revert data still counts: the mark is the opening "(data 0x", not the bytes after it.
  EXPECT_TRUE(reverted_by_contract(AppError::chain("rpc error 3: execution reverted (data 0x)")));
  EXPECT_FALSE(reverted_by_contract(AppError::chain("rpc error 3: execution reverted")));
  // Has data but speaks of no revert, so the data alone is not enough.
  EXPECT_FALSE(reverted_by_contract(AppError::chain("rpc error -32000: out of gas (data 0x12)")));
  // The text has both marks, but the error is not of the Chain kind, which is checked first.
  EXPECT_FALSE(reverted_by_contract(AppError::invalid("execution reverted (data 0x12)")));
}

}  // namespace
}  // namespace velnar::node::offers
