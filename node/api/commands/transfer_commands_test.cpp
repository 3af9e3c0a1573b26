/*
 * Checks the transfer commands in two ways. The first test sends real transactions through the
 * devnet fixture and compares balances and paid gas with values read back from the chain. The
 * others put a counting or scripted transport under the chain, so they can also check how many
 * requests went out, including none for a refused transfer. The scripted answers cover failed
 * estimates, missing or unreadable receipts, and products beyond 128 bits.
 */
#include "node/api/commands/transfer_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "node/api/commands/requests.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::api::commands {
namespace {

using nlohmann::json;

// Given to both local_sender() and address(), so the account that signs and the wallet address
// passed to the commands are the same.
constexpr std::size_t kSender = 6;

// Addresses differ only in the last byte, and each test uses its own tags, so one transfer cannot
// disturb another's balance check. The 0xee in front puts letters into the hex text, which gives
// the upper-case check something to change.
core::Address fresh_address(std::uint8_t tag) {
  core::Address a{};
  a.fill(0x42);
  a[0] = 0xee;
  a[19] = tag;
  return a;
}

class TransferCommands : public chain::testing::DevnetTest {
 protected:
  // A failed read is recorded and answered with "?", which equals no decimal balance, so the
  // comparison in the test fails too.
  std::string zodi_of(const core::Address& who) {
    auto held = run(chain().token_view(chain::token::BalanceOf{who}));
    EXPECT_TRUE(held.has_value());
    return held ? held->to_decimal() : "?";
  }

  // gas used × effective price of the hash's receipt, read back independently.
  std::string paid_of(const std::string& hash) {
    auto receipt = run(chain().receipt(*chain::parse_bytes32(hash)));
    EXPECT_TRUE(receipt && *receipt);
    const auto& r = **receipt;
    // Multiplies without saturation, unlike tx_result, so the product must fit in 128 bits; the
    // amounts paid on the devnet are expected to.
    return core::u128_to_decimal(core::U128{r.gas_used} * r.effective_gas_price.saturate_u128());
  }
};

// Covers the whole path from JSON argument to mined transaction, and three spellings the parsers
// accept: an address without a prefix, one in upper case, and an amount with spaces around it.
TEST_F(TransferCommands, SendsEthAndZodiExactlyAndMintsToTheWallet) {
  chain::Chain c = chain(local_sender(kSender));
  const core::Address me = address(kSender);

  // Mint first, so the wallet holds ZODI to send.
  const std::string before = zodi_of(me);
  Result<json> minted = run(faucet_zodi(c, me, json{{"amount", "5000000"}}));
  ASSERT_OK(minted);
  EXPECT_EQ((*minted)["gas_paid"], paid_of((*minted)["tx_hash"]));
  // The difference is exact because gas is paid in ether and so takes nothing from the token
  // balance.
  EXPECT_EQ(core::u128_to_decimal(*core::u128_from_decimal(before) + 5'000'000), zodi_of(me));

  const core::Address eth_to = fresh_address(1);
  const std::string to_text = chain::to_hex(eth_to).substr(2);  // no "0x": accepted
  Result<json> eth = run(send_token(c, json{{"token", "ETH"}, {"to", to_text}, {"amount", "123456789"}}));
  ASSERT_OK(eth);
  // The address was unused until now, so its whole balance must be the amount sent.
  EXPECT_EQ(run(c.balance(eth_to))->to_decimal(), "123456789");
  const std::string eth_hash = (*eth)["tx_hash"];
  // "0x" and 64 hex digits for 32 bytes make 66 characters.
  EXPECT_EQ(eth_hash.size(), 66u);
  EXPECT_EQ(eth_hash, chain::to_hex(*chain::parse_bytes32(eth_hash)));  // lower-case hex
  EXPECT_EQ((*eth)["gas_paid"], paid_of(eth_hash));
  // tx_result answers "0" when it cannot read a receipt; this shows that the fallback was not what
  // came back.
  EXPECT_NE((*eth)["gas_paid"], "0");

  const core::Address zodi_to = fresh_address(2);
  std::string upper = "0X" + chain::to_hex(zodi_to).substr(2);
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  Result<json> zodi = run(send_token(c, json{{"token", "ZODI"}, {"to", upper}, {"amount", " 1234567 "}}));
  ASSERT_OK(zodi);
  EXPECT_EQ(zodi_of(zodi_to), "1234567");
  EXPECT_EQ((*zodi)["gas_paid"], paid_of((*zodi)["tx_hash"]));
  // A token transfer carries no ether, so the recipient's ether balance stays at zero.
  EXPECT_EQ(run(c.balance(zodi_to))->to_decimal(), "0");
}

// The first row has all three fields wrong and must name the recipient; the second has a wrong
// token and amount and must name the amount. Together they fix the order of the checks.
TEST_F(TransferCommands, RefusalsComeInRecipientAmountTokenOrderAndSendNothing) {
  const std::string to = chain::to_hex(fresh_address(3));
  // The edge rows are one step off a valid value: an address one digit short, one digit long, and
  // 2^128, the first amount that no longer fits. The token is matched by exact case, so "eth" and
  // "zodi" are refused.
  const struct {
    json args;
    std::string message;
  } cases[] = {
      {{{"token", "DOGE"}, {"to", "0x123"}, {"amount", "x"}}, "Invalid recipient address."},
      {{{"token", "DOGE"}, {"to", to}, {"amount", "-1"}}, "Invalid amount."},
      {{{"token", "eth"}, {"to", to}, {"amount", "1"}}, "The token must be ZODI or ETH."},
      {{{"token", "zodi"}, {"to", to}, {"amount", "1"}}, "The token must be ZODI or ETH."},
      {{{"token", "ETH"}, {"to", to.substr(0, 41)}, {"amount", "1"}}, "Invalid recipient address."},
      {{{"token", "ETH"}, {"to", to + "0"}, {"amount", "1"}}, "Invalid recipient address."},
      {{{"token", "ETH"}, {"to", to}, {"amount", "340282366920938463463374607431768211456"}}, "Invalid amount."},
      {json(nullptr), "Invalid request: invalid type: null, expected struct SendReq."},
  };
  // Wraps the fixture's transport and records the methods called through it, which is how the test
  // proves that a refusal costs no request.
  auto counting = std::make_shared<chain::testing::CountingTransport>(transport());
  chain::Chain c = chain::Chain::over(settings(), counting).with_sender(local_sender(kSender));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.args.dump());
    Result<json> sent = run(send_token(c, cs.args));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), cs.message);
    // The same message is expected from both commands because both build their call with
    // send_call.
    Result<json> estimated = run(estimate_send(c, address(kSender), cs.args));
    ASSERT_FALSE(estimated.has_value());
    EXPECT_EQ(estimated.error().text(), cs.message);
  }
  EXPECT_TRUE(counting->methods().empty());

  // A bad request is named before the missing wallet; then the wallet.
  const json good{{"token", "ETH"}, {"to", to}, {"amount", "0"}};
  Result<json> no_wallet = run(estimate_send(c, std::nullopt, good));
  EXPECT_ERR(no_wallet, ErrorCode::Locked);
  EXPECT_EQ(no_wallet.error().text(), "No wallet yet: create, import or connect one first.");
  // The amount is bad as well, yet the answer is Locked: the faucet looks for the wallet before it
  // parses the amount.
  Result<json> faucet = run(faucet_zodi(c, std::nullopt, json{{"amount", "bad"}}));
  EXPECT_ERR(faucet, ErrorCode::Locked);
  // The request is good, but this chain has no sender attached, so the refusal comes from the
  // sending step.
  Result<json> unsigned_send = run(send_token(chain(), good));
  EXPECT_ERR(unsigned_send, ErrorCode::Locked);
  EXPECT_TRUE(counting->methods().empty());
}

// A chain whose answers the test scripts.
struct ScriptedChain {
  std::string gas_price = "0x3b9aca00";  // 1 gwei
  // Fails unless a row says otherwise, so the rows with an empty script exercise the fallback gas.
  bool estimate_fails = true;
  // Raw JSON text, returned without added quotes; null is the node's answer for a transaction it
  // has no receipt for.
  std::string receipt = "null";

  // Returns the chain and, through out, the transport under it, so the test can count requests.
  // The lambda captures a copy of the script, so the chain does not depend on this object staying
  // alive. A method with no scripted answer gives an error, which exposes an unexpected request.
  chain::Chain make(std::shared_ptr<chain::testing::FakeTransport>* out, chain::ChainSettings settings) const {
    auto t = std::make_shared<chain::testing::FakeTransport>(
        [s = *this](const std::string& method, const std::string&) -> Result<std::string> {
          if (method == "eth_gasPrice") {
            return "\"" + s.gas_price + "\"";
          }
          if (method == "eth_estimateGas") {
            if (s.estimate_fails) {
              return AppError::chain("execution reverted");
            }
            // 0x5208 is 21000, below the fixed 25000, so a row shows which of the two gas figures
            // was used.
            return std::string("\"0x5208\"");
          }
          if (method == "eth_getTransactionReceipt") {
            return s.receipt;
          }
          return AppError::chain("unexpected " + method);
        });
    *out = t;
    return chain::Chain::over(std::move(settings), t);
  }
};

TEST_F(TransferCommands, EstimateFallsBackToTheTransferGasAndSaturates) {
  const std::string to = chain::to_hex(fresh_address(4));
  const core::U128 gwei = 1'000'000'000;
  // Expected values are gas times price: 25000 and 85000 when the estimate fails, 21000 when it
  // succeeds, each at 1 gwei. In the last row, 2^127 × 25000 is far above the limit, so the answer
  // stops at the largest 128-bit number.
  const struct {
    std::string token;
    ScriptedChain script;
    std::string gas;
  } cases[] = {
      {"ETH", {}, core::u128_to_decimal(25000 * gwei)},
      {"ZODI", {}, core::u128_to_decimal(85000 * gwei)},
      {"ETH", {.estimate_fails = false}, core::u128_to_decimal(21000 * gwei)},
      // 2^127 wei per gas: any gas makes the product overflow.
      {"ETH", {.gas_price = "0x80000000000000000000000000000000"}, core::u128_to_decimal(core::kU128Max)},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.token + " " + cs.script.gas_price);
    std::shared_ptr<chain::testing::FakeTransport> t;
    chain::Chain c = cs.script.make(&t, settings());
    Result<json> r = run(estimate_send(c, address(kSender), json{{"token", cs.token}, {"to", to}, {"amount", "7"}}));
    ASSERT_OK(r);
    EXPECT_EQ(*r, (json{{"gas", cs.gas}}));
    // One request even when it fails: the fallback is taken without a retry.
    EXPECT_EQ(t->count("eth_estimateGas"), 1u);
  }
  // A gas price the chain cannot give is the answer.
  ScriptedChain broken{.gas_price = "nonsense"};
  // The estimate fails here too and is covered by the fallback, so the error must come from the
  // unreadable gas price.
  std::shared_ptr<chain::testing::FakeTransport> t;
  Result<json> r = run(estimate_send(broken.make(&t, settings()), address(kSender),
                                     json{{"token", "ETH"}, {"to", to}, {"amount", "7"}}));
  EXPECT_ERR(r, AppError::Kind::Chain);
}

TEST_F(TransferCommands, TxResultNeverFails) {
  const std::string hash = "0x" + std::string(64, 'a');
  // The last column is the number of receipt requests: none for text that is not a 32-byte hash,
  // one otherwise, with no polling for a pending transaction. The readable receipts give 21000 × 2
  // = 42000 and, with a huge price, the 128-bit maximum.
  const struct {
    std::string hash;
    ScriptedChain script;
    std::string paid;
    std::size_t requests;
  } cases[] = {
      {"not a hash", {}, "0", 0},
      {"0x" + std::string(63, 'a'), {}, "0", 0},
      {hash, {}, "0", 1},  // not mined yet
      {hash, {.receipt = "oops"}, "0", 1},
      {hash,
       {.receipt = R"({"transactionHash":")" + hash + R"(","blockHash":")" + hash +
                   R"(","blockNumber":"0x1","status":"0x1","from":"0x0000000000000000000000000000000000000001",)"
                   R"("to":null,"contractAddress":null,"gasUsed":"0x5208","effectiveGasPrice":"0x2","logs":[]})"},
       "42000", 1},
      {hash,
       {.receipt = R"({"transactionHash":")" + hash + R"(","blockHash":")" + hash +
                   R"(","blockNumber":"0x1","status":"0x1","from":"0x0000000000000000000000000000000000000001",)"
                   R"("to":null,"contractAddress":null,"gasUsed":"0x5208",)"
                   R"("effectiveGasPrice":"0xffffffffffffffffffffffffffffffffff","logs":[]})"},
       core::u128_to_decimal(core::kU128Max), 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.hash + " " + cs.script.receipt);
    std::shared_ptr<chain::testing::FakeTransport> t;
    json out = run(tx_result(cs.script.make(&t, settings()), cs.hash));
    // The hash comes back exactly as given, even when it is not a valid one.
    EXPECT_EQ(out, (json{{"gas_paid", cs.paid}, {"tx_hash", cs.hash}}));
    EXPECT_EQ(t->count("eth_getTransactionReceipt"), cs.requests);
  }
}

}  // namespace
}  // namespace velnar::node::api::commands
