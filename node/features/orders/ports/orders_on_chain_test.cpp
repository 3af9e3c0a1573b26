// OrdersOnChain against a scripted endpoint: what it asks, in which cases it
// asks nothing, and how it reads the answers.
#include "node/features/orders/ports/orders_on_chain.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/features/orders/ports/testing/fake_sender.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::orders {
namespace {

using chain::testing::FakeTransport;
using nlohmann::json;
using runtime::testing::run_task;
using testing::FakeSender;

// The three addresses differ because the tests tell contracts apart by them: a gas estimate sent
// to kToken is an approval's, and an event counts as the market's only when kFakeMarket emitted
// it.
const core::Address kFakeMarket = *chain::parse_address("0x00000000000000000000000000000000000000a1");
const core::Address kToken = *chain::parse_address("0x00000000000000000000000000000000000000a2");
const core::Address kWallet = *chain::parse_address("0x00000000000000000000000000000000000000a3");

// The transport hands back raw JSON text, so a string result needs its quotes, while the bare word
// null stands for a JSON null.
std::string quoted(const std::string& text) { return json(text).dump(); }
// eth_call returns ABI data, hence the big-endian word here; gas prices, balances and gas
// estimates go out as quantities through to_quantity instead.
std::string word_answer(const chain::U256& v) { return quoted(chain::to_hex(v.to_be())); }

// An order of n shards: roots and leaf_counts get the same length. The count also sets the
// fallback gas, 258000 + n * 68000, so three roots give 462000.
PlaceOrderCall call_with_roots(std::size_t n) {
  PlaceOrderCall call;
  call.price = 1000;
  call.duration = 20;
  call.shard_bytes = 64;
  call.k = 1;
  call.roots.assign(n, core::Bytes32{7});
  call.leaf_counts.assign(n, 2);
  return call;
}

// A scripted endpoint: each method's answer, and per contract the answers of
// eth_call and eth_estimateGas (none: the request fails as a revert would).
struct Script {
  // The one amount set by default, so an expected fee is simply gas times 1000. The other amounts
  // start unset and fail when asked for; a test has to fill in each one it wants answered.
  std::optional<chain::U256> gas_price = chain::U256(core::U128{1000});
  std::optional<chain::U256> allowance;
  std::optional<chain::U256> token_balance;
  std::optional<chain::U256> native_balance;
  std::optional<std::uint64_t> approve_estimate;
  std::optional<std::uint64_t> order_estimate;
  // Raw JSON, returned without quoting: null is how an endpoint says that it has no receipt for
  // the hash.
  std::string receipt = "null";

  Result<std::string> answer(const std::string& method, const std::string& params) const {
    const json p = json::parse(params);
    auto fail = [] { return Result<std::string>(AppError::chain("execution reverted")); };
    auto value = [&](const std::optional<chain::U256>& v) { return v ? Result<std::string>(quoted(v->to_quantity())) : fail(); };
    if (method == "eth_gasPrice") {
      return value(gas_price);
    }
    if (method == "eth_getBalance") {
      return value(native_balance);
    }
    if (method == "eth_getTransactionReceipt") {
      return receipt;
    }
    if (method == "eth_call") {
      // The call data starts with the function selector. This one gets the allowance; any other
      // eth_call gets the token balance, whichever contract it is addressed to, so a new view call
      // in the port needs its own branch here.
      const std::string data = p[0]["data"];
      const auto& v = data.starts_with("0xdd62ed3e") ? allowance : token_balance;
      return v ? Result<std::string>(word_answer(*v)) : fail();
    }
    if (method == "eth_estimateGas") {
      const auto to = chain::parse_address(p[0]["to"].get<std::string>());
      // An estimate is told apart by its destination alone: the token means the approval, any
      // other address the order.
      const auto& e = *to == kToken ? approve_estimate : order_estimate;
      return e ? Result<std::string>(quoted(chain::U256(core::U128{*e}).to_quantity())) : fail();
    }
    // Recorded as a test failure as well as returned as an error, since the port may absorb the
    // error: place_fee, for one, falls back to fixed gas when an estimate fails.
    ADD_FAILURE() << "unexpected " << method;
    return fail();
  }
};

class OrdersOnChainTest : public ::testing::Test {
 protected:
  // Builds a new transport and port, so the request counts start again from zero. The script is
  // copied: changing the caller's Script later has no effect until use is called again. Without a
  // wallet, sender_ keeps whatever an earlier call left in it.
  void use(Script script, bool wallet = true) {
    script_ = std::move(script);
    transport_ = std::make_shared<FakeTransport>(
        [this](const std::string& m, const std::string& p) { return script_.answer(m, p); });
    chain::ChainSettings settings;
    settings.chain_id = 31337;
    settings.market = kFakeMarket;
    settings.zodi = kToken;
    chain::Chain c = chain::Chain::over(settings, transport_);
    if (wallet) {
      sender_ = std::make_shared<FakeSender>(kWallet);
      c = c.with_sender(sender_);
    }
    port_ = std::make_shared<OrdersOnChain>(c);
  }
  std::size_t calls() const { return transport_->calls().size(); }

  // The transport's callback reads this member at each request through the captured fixture, so it
  // is declared first and destroyed after the transport and the port.
  Script script_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<FakeSender> sender_;
  std::shared_ptr<OrdersChain> port_;
};

// Each row gives what the endpoint would answer, the total gas expected before the price is
// applied, and the number of eth_estimateGas requests expected.
TEST_F(OrdersOnChainTest, PlaceFeePricesTheTransactionsThatWillBeSent) {
  const core::U128 price = 1000;
  const core::U128 need = 500;
  struct Case {
    const char* name;
    bool wallet;
    std::optional<chain::U256> allowance;
    std::optional<std::uint64_t> approve_estimate;
    std::optional<std::uint64_t> order_estimate;
    std::uint64_t gas;
    std::size_t estimates;
  };
  // 462000 for the three shards. The numbers are written out instead of taken from the header's
  // constants, so a change to those constants shows up here.
  const std::uint64_t fallback = 258000 + 68000 * 3;
  // With an allowance of 499 against a need of 500, the approval is estimated at 51000 but the
  // order is taken at the fallback, even though the script holds 300000 for it: 513000 gas, and a
  // single estimate. An unreadable allowance is priced the same way, as if an approval were
  // needed.
  const std::vector<Case> cases = {
      {"no wallet: fixed amounts, token untouched", false, std::nullopt, std::nullopt, std::nullopt, 62000 + fallback,
       0},
      {"allowance covers need", true, chain::U256(need), 51000, 300000, 300000, 1},
      {"allowance covers need, estimate fails", true, chain::U256(need), 51000, std::nullopt, fallback, 1},
      {"allowance one below need", true, chain::U256(need - 1), 51000, 300000, 51000 + fallback, 1},
      {"approval estimate fails", true, chain::U256(core::U128{0}), std::nullopt, 300000, 62000 + fallback, 1},
      {"allowance unreadable", true, std::nullopt, 51000, 300000, 51000 + fallback, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.allowance = c.allowance;
    s.approve_estimate = c.approve_estimate;
    s.order_estimate = c.order_estimate;
    use(s, c.wallet);
    auto fee = run_task(port_->place_fee(call_with_roots(3), need));
    ASSERT_OK(fee);
    EXPECT_EQ(*fee, core::U128{c.gas} * price);
    EXPECT_EQ(transport_->count("eth_estimateGas"), c.estimates);
    // The single eth_call is the allowance read; without a wallet there is no owner whose
    // allowance could be read.
    EXPECT_EQ(transport_->count("eth_call"), c.wallet ? 1u : 0u);
  }
}

TEST_F(OrdersOnChainTest, PlaceFeeSaturatesAndFailsOnlyOnTheGasPrice) {
  Script s;
  // Without a wallet the gas is 62000 + 462000 = 524000, so the product is about 524 times the
  // largest 128-bit amount and has to clamp.
  s.gas_price = chain::U256(core::kU128Max / 1000);
  use(s, false);
  auto fee = run_task(port_->place_fee(call_with_roots(3), 1));
  ASSERT_OK(fee);
  EXPECT_EQ(*fee, core::kU128Max);

  s.gas_price = std::nullopt;
  use(s, true);
  EXPECT_ERR(run_task(port_->place_fee(call_with_roots(3), 1)), AppError::Kind::Chain);
  EXPECT_EQ(calls(), 1u);  // nothing after the failed gas price

  // A gas price of 2^128 does not fit an amount: an error, not a wrapped value.
  s.gas_price = chain::U256(core::U128{1}, core::U128{0});
  use(s, false);
  EXPECT_ERR(run_task(port_->place_fee(call_with_roots(3), 1)), AppError::Kind::Chain);
}

TEST_F(OrdersOnChainTest, BalancesSaturateAt128Bits) {
  Script s;
  // The constructor takes the high half first: 2^72 there is worth 2^(72 + 128).
  s.token_balance = chain::U256(core::U128{1} << 72, core::U128{0});  // 2^200
  s.native_balance = chain::U256(core::U128{12345});
  use(s);
  auto b = run_task(port_->balances());
  ASSERT_OK(b);
  EXPECT_EQ(b->first, core::kU128Max);
  EXPECT_EQ(b->second, core::U128{12345});

  // The two sides of the limit: the largest 128-bit value passes unchanged, and one more is
  // clamped to that same value.
  s.token_balance = chain::U256(core::kU128Max);
  s.native_balance = chain::U256(core::U128{1}, core::U128{0});  // exactly 2^128
  use(s);
  b = run_task(port_->balances());
  ASSERT_OK(b);
  EXPECT_EQ(b->first, core::kU128Max);
  EXPECT_EQ(b->second, core::kU128Max);

  s.native_balance = std::nullopt;  // the second read fails: nothing is reported
  use(s);
  EXPECT_ERR(run_task(port_->balances()), AppError::Kind::Chain);
}

TEST_F(OrdersOnChainTest, WithoutAWalletNothingIsSent) {
  use(Script{}, false);
  // Generic because the calls return results of different types; only the error is compared.
  auto expect_locked = [&](const auto& r, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_ERR(r, ErrorCode::Locked);
    EXPECT_EQ(r.error().text(), chain::kNoWalletMessage);
  };
  expect_locked(run_task(port_->my_address()), "my_address");
  expect_locked(run_task(port_->ensure_allowance(1)), "ensure_allowance");
  expect_locked(run_task(port_->place_order(call_with_roots(3))), "place_order");
  expect_locked(run_task(port_->submit_place_order(call_with_roots(3))), "submit_place_order");
  expect_locked(run_task(port_->cancel_unmatched(1)), "cancel_unmatched");
  expect_locked(run_task(port_->balances()), "balances");
  // The answer is a plain bool with no room for an error, so a missing wallet reads as false, not
  // as locked.
  EXPECT_FALSE(run_task(port_->needs_confirmation()));
  // The refusal comes before any request, even for balances, which would otherwise read from the
  // endpoint.
  EXPECT_EQ(calls(), 0u);
}

TEST_F(OrdersOnChainTest, WalletOperationsUseTheSender) {
  use(Script{});
  // The remaining 30 bytes are zero, which gives the 60 zeros expected in the text below; the hash
  // is written in lower case.
  sender_->receipt.transaction_hash = core::Hash{0xAB, 0xCD};
  sender_->confirms = true;
  EXPECT_EQ(run_task(port_->my_address()), std::string("0x00000000000000000000000000000000000000a3"));
  EXPECT_TRUE(run_task(port_->needs_confirmation()));

  auto hash = run_task(port_->submit_place_order(call_with_roots(3)));
  ASSERT_OK(hash);
  EXPECT_EQ(*hash, "0xabcd" + std::string(60, '0'));
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(sender_->sent[0].to, kFakeMarket);
  EXPECT_EQ(sender_->sent[0].data, place_call(call_with_roots(3)).encode());

  // A mined order whose receipt carries no OrderPlaced of the market.
  auto placed = run_task(port_->place_order(call_with_roots(3)));
  EXPECT_ERR(placed, AppError::Kind::Chain);
  EXPECT_EQ(placed.error().text(), kNoOrderPlacedMessage);

  sender_->failure = AppError::chain("The transaction was reverted (0x12).");
  auto cancelled = run_task(port_->cancel_unmatched(9));
  EXPECT_ERR(cancelled, AppError::Kind::Chain);
  EXPECT_EQ(cancelled.error().text(), "The transaction was reverted (0x12).");
  // The fake sender records a call even when it is set to fail, so the last entry is the
  // cancellation.
  EXPECT_EQ(sender_->sent.back().data, chain::market::CancelUnmatched{9}.encode());
  // Sending and waiting go wholly through the sender here; the scripted endpoint sees nothing.
  EXPECT_EQ(calls(), 0u);
}

// A receipt as the endpoint writes it.
json receipt_json(const std::string& status, const json& logs) {
  // The same hash that PlacedOrderReadsTheReceipt asks for and that placed_log_json puts in its
  // log; keep the three equal.
  return {{"transactionHash", chain::to_hex(core::Hash{1})},
          {"blockHash", chain::to_hex(core::Hash{2})},
          {"blockNumber", "0x10"},
          {"status", status},
          {"from", chain::to_hex(kWallet)},
          {"to", chain::to_hex(kFakeMarket)},
          {"gasUsed", "0x5208"},
          {"effectiveGasPrice", "0x1"},
          {"logs", logs}};
}

// The same receipt in the older form: a post-state root and no status flag.
json root_receipt_json(const json& logs) {
  json r = receipt_json("0x1", logs);
  r.erase("status");
  r["root"] = chain::to_hex(core::Hash{3});
  return r;
}

// The log of an order with this id, emitted by the given contract. The event signature, the id and
// the wallet are indexed and travel as topics; everything else is ABI data, whose order must match
// what OrderPlaced decodes.
json placed_log_json(const core::Address& from, std::uint64_t id) {
  chain::AbiWriter w;
  const chain::Bytes manifest{1};
  w.uint(1).uint(20).uint(2).uint(10).uint(64).uint(1).uint(3).bytes(manifest);
  return {{"address", chain::to_hex(from)},
          {"topics",
           {chain::to_hex(chain::market::OrderPlaced::topic()), chain::to_hex(core::u256_be(id)),
            chain::to_hex(core::address_word(kWallet))}},
          {"data", chain::to_hex(w.encode())},
          {"blockNumber", "0x10"},
          {"transactionHash", chain::to_hex(core::Hash{1})},
          {"logIndex", "0x0"}};
}

TEST_F(OrdersOnChainTest, PlacedOrderReadsTheReceipt) {
  const std::string hash = chain::to_hex(core::Hash{1});
  struct Case {
    const char* name;
    std::string receipt;
    // Empty where an error is expected: the receipt is not a revert, yet holds no OrderPlaced from
    // the market.
    std::optional<PlaceStatus> status;
  };
  // The forged row differs from the placed one only in the emitting address, kToken instead of
  // kFakeMarket, so it fails if the port stops checking who emitted the event.
  const std::vector<Case> cases = {
      {"no receipt yet", "null", PlaceStatus::pending()},
      {"reverted", receipt_json("0x0", json::array()).dump(), PlaceStatus::reverted()},
      {"placed", receipt_json("0x1", json::array({placed_log_json(kFakeMarket, 17)})).dump(), PlaceStatus::placed(17)},
      {"only a forged event", receipt_json("0x1", json::array({placed_log_json(kToken, 17)})).dump(), std::nullopt},
      {"no event", receipt_json("0x1", json::array()).dump(), std::nullopt},
      {"placed, state root", root_receipt_json(json::array({placed_log_json(kFakeMarket, 17)})).dump(),
       PlaceStatus::placed(17)},
      {"no event, state root", root_receipt_json(json::array()).dump(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.receipt = c.receipt;
    use(s, false);  // reading needs no wallet
    auto status = run_task(port_->placed_order(hash));
    if (c.status) {
      ASSERT_OK(status);
      EXPECT_EQ(*status, *c.status);
    } else {
      EXPECT_ERR(status, AppError::Kind::Chain);
      EXPECT_EQ(status.error().text(), kNoOrderPlacedMessage);
    }
  }
}

TEST_F(OrdersOnChainTest, PlacedOrderChecksTheHashTextFirst) {
  // 2 + 60 + 2 = 64 digits, in both cases of letters, so the valid rows also show that upper case
  // is accepted.
  const std::string digits = "ab" + std::string(60, '0') + "CD";
  struct Case {
    std::string text;
    bool valid;
  };
  // The rows with a bad character first drop two digits and then add two characters, and the
  // second prefix likewise replaces two digits. Their length stays right, so only a check of each
  // character can refuse them.
  const std::vector<Case> cases = {
      {"0x" + digits, true},
      {"0X" + digits, true},
      {digits, true},
      {"0x" + digits.substr(1), false},           // 63 digits
      {"0x" + digits + "0", false},               // 65 digits
      {"0x" + digits.substr(2) + "g0", false},    // not a hex digit
      {"0x" + digits.substr(2) + " 0", false},    // a blank
      {"0x0x" + digits.substr(2), false},         // a second prefix
      {"", false},
      {"0x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    use(Script{}, false);
    auto status = run_task(port_->placed_order(c.text));
    if (c.valid) {
      ASSERT_OK(status);
      EXPECT_EQ(*status, PlaceStatus::pending());
      // Valid text leads to exactly one receipt request, answered with null and so pending;
      // invalid text is refused before the endpoint is asked.
      EXPECT_EQ(transport_->count("eth_getTransactionReceipt"), 1u);
    } else {
      EXPECT_ERR(status, AppError::Kind::Invalid);
      EXPECT_EQ(status.error().text(), kInvalidTxHashMessage);
      EXPECT_EQ(calls(), 0u);
    }
  }
}

}  // namespace
}  // namespace velnar::node::orders
