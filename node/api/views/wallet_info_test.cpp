/*
 * Runs wallet_info on a real node over wallet rows written straight to its database. Good rows are
 * compared with balances read past the node, both as JSON values and as exact text. For bad
 * addresses and a chain that is down, the probe's counts show which requests were made before the
 * answer.
 */
#include "node/api/views/wallet_info.hpp"

#include <nlohmann/json.hpp>

#include "node/api/views/testing/views_fixture.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::views {
namespace {

using nlohmann::json;

class WalletInfoTest : public testing::ViewsTest {
 protected:
  // The address's balances as the chain reports them, read past the node.
  std::pair<std::string, std::string> balances(const core::Address& a) {
    chain::token::BalanceOf q{a};
    auto token = run(chain().token_view(q));
    auto eth = run(chain().balance(a));
    EXPECT_TRUE(token && eth);
    // A failed read gives empty text here, which cannot be mistaken for the "0" that wallet_info
    // answers.
    return {token ? token->to_decimal() : "", eth ? eth->to_decimal() : ""};
  }
};

TEST_F(WalletInfoTest, AnswersBothKindsWithTheirBalances) {
  auto node = start();
  ASSERT_TRUE(node);
  // Account 3 gets tokens so that both balances are non-zero.
  chain::token::Mint mint{address(3), chain::U256(123'456)};
  // The mint has to succeed before balances() runs below, because the same two figures are
  // expected in every case.
  ASSERT_OK(run(chain(local_sender(0)).send_token(mint)));

  struct Case {
    std::string kind;
    std::string stored;
    std::string want_kind;
  };
  const std::string lower = wallet::address_text(address(3));
  std::string upper = "0X" + lower.substr(2);
  for (char& c : upper) {
    // std::toupper takes an int that must fit an unsigned char, hence the inner cast. The "0X"
    // prefix passes through unchanged.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The three spellings name one address, so a single pair of balances serves all the cases.
  const Case cases[] = {
      {"metamask", lower, "metamask"},
      {"local", lower, "in_node"},
      {"local", upper, "in_node"},
      {"metamask", lower.substr(2), "metamask"},
  };
  const auto [zodi, eth] = balances(address(3));
  EXPECT_NE(zodi, "0");
  EXPECT_NE(eth, "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_wallet(c.kind, c.stored);
    auto info = call(wallet_info(node));
    ASSERT_OK(info);
    const json want = {{"address", c.stored}, {"chain_id", net().chain_id()}, {"eth", eth},
                       {"kind", c.want_kind}, {"zodi", zodi}};
    // Equal JSON values say nothing of the text, so the dumps below also pin the key order and
    // spacing.
    EXPECT_EQ(*info, want);
    EXPECT_EQ(info->dump().substr(0, 12), R"({"address":")");
    // The bytes the interface reads, as the pump sends them.
    EXPECT_EQ(info->dump(), R"({"address":")" + c.stored + R"(","chain_id":)" + std::to_string(net().chain_id()) +
                                R"(,"eth":")" + eth + R"(","kind":")" + c.want_kind + R"(","zodi":")" + zodi + R"("})");
  }
}

TEST_F(WalletInfoTest, RefusesABadAddressBeforeAnyChainRequest) {
  auto node = start();
  ASSERT_TRUE(node);
  const std::string digits = "1234567890abcdef1234567890abcdef12345678";
  // After any prefix these have 39 digits, 41 digits, 40 characters ending in "g", 40 ending in
  // "zz", and none, so both the length check and the digit check are reached.
  const std::string cases[] = {"0x" + digits.substr(1), "0x" + digits + "9", digits.substr(0, 39) + "g",
                               "0x" + digits.substr(0, 38) + "zz", ""};
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored);
    // Written without store_wallet, which would also parse the text and hand the result to the
    // wallet service.
    auto r = call(wallet::repo::upsert(node->db, "local", stored, std::nullopt, 1));
    ASSERT_OK(r);
    // Clears what was counted up to here, so that reads() starts from zero for each case.
    probe->clear();
    auto info = call(wallet_info(node));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), AppError::invalid("Invalid wallet address."));
    EXPECT_EQ(probe->reads(), 0u);
  }
}

TEST_F(WalletInfoTest, NoWalletIsNotReady) {
  // The data folder is fresh and no row is stored, so the call ends before an address is decoded.
  auto node = start();
  ASSERT_TRUE(node);
  auto info = call(wallet_info(node));
  EXPECT_ERR(info, ErrorCode::NotReady);
  EXPECT_EQ(info.error().text(), "No wallet yet: create, import or connect one first.");
}

TEST_F(WalletInfoTest, ChainDownAnswersZeroBalances) {
  auto node = start(false);
  ASSERT_TRUE(node);
  store_wallet("metamask", wallet::address_text(address(1)));
  auto info = call(wallet_info(node));
  ASSERT_OK(info);
  EXPECT_EQ((*info)["zodi"], "0");
  EXPECT_EQ((*info)["eth"], "0");
  // One request of each kind shows that the failed token read did not keep the ether read from
  // being tried.
  EXPECT_EQ(probe->count("eth_call"), 1u);
  EXPECT_EQ(probe->count("eth_getBalance"), 1u);
}

}  // namespace
}  // namespace velnar::node::api::views
