// PublicOnChain against the development chain: the owner publishes an
// order's key once; others and a missing wallet are refused.
#include "node/features/public_read/public_on_chain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::public_read {
namespace {

using runtime::testing::run_task;

class PublicDevnet : public orders::testing::MarketDevnetTest {};

TEST_F(PublicDevnet, TheOwnerPublishesTheKeyOnce) {
  const std::size_t owner = 1;
  const std::uint64_t order = place(owner, orders::testing::small_order(31).call);
  const PublicOnChain port(chain_of(owner));
  EXPECT_EQ(run(port.my_address()), address_text(owner));

  core::Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  // Someone else's wallet may not publish the owner's file.
  EXPECT_ERR(run(PublicOnChain(chain_of(2)).mark_public(order, key)), AppError::Kind::Chain);

  auto hash = run(port.mark_public(order, key));
  ASSERT_OK(hash);
  EXPECT_THAT(*hash, ::testing::MatchesRegex("0x[0-9a-f]{64}"));
  auto published = run(chain().market_view(chain::market::PublicKey{order}));
  ASSERT_OK(published);
  EXPECT_TRUE(published->is_public);
  EXPECT_EQ(published->key, key);  // the 32 bytes as given

  // The second time the market refuses, and the sender's error comes back.
  auto again = run(port.mark_public(order, core::Bytes32{}));
  EXPECT_ERR(again, AppError::Kind::Chain);
  EXPECT_EQ(run(chain().market_view(chain::market::PublicKey{order}))->key, key);
}

TEST(PublicOnChain, WithoutAWalletNothingIsSent) {
  auto transport = std::make_shared<chain::testing::FakeTransport>(
      [](const std::string& method, const std::string&) -> Result<std::string> {
        return AppError::chain("unexpected " + method);
      });
  const PublicOnChain port(chain::Chain::over(chain::ChainSettings{}, transport));
  EXPECT_ERR(run_task(port.my_address()), ErrorCode::Locked);
  auto marked = run_task(port.mark_public(1, core::Bytes32{}));
  EXPECT_ERR(marked, ErrorCode::Locked);
  EXPECT_EQ(marked.error().text(), chain::kNoWalletMessage);
  EXPECT_TRUE(transport->calls().empty());
}

}  // namespace
}  // namespace velnar::node::public_read
