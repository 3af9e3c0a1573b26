// ReceiptOnChain: the signing domain without a network or wallet, and the
// period parameters read from the development chain and from a script.
#include "node/features/receipts/ports/receipt_on_chain.hpp"

#include <gtest/gtest.h>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::receipts {
namespace {

using runtime::testing::run_task;

TEST(ReceiptOnChain, DomainNeedsNoNetworkAndPeriodsAreReadAsIs) {
  std::vector<std::uint64_t> words = {1'700'000'000, 0};
  std::size_t next = 0;
  bool fail = false;
  auto transport = std::make_shared<chain::testing::FakeTransport>(
      [&](const std::string& method, const std::string&) -> Result<std::string> {
        if (method != "eth_call" || fail) {
          return AppError::chain("execution reverted");
        }
        chain::AbiWriter w;
        w.uint(words.at(next++));
        return "\"" + chain::to_hex(w.encode()) + "\"";
      });
  chain::ChainSettings settings;
  settings.chain_id = 8453;
  settings.market = *chain::parse_address("0x00000000000000000000000000000000000000a1");
  const ReceiptOnChain port(chain::Chain::over(settings, transport));

  EXPECT_EQ(port.chain_id(), 8453u);
  EXPECT_EQ(port.market(), settings.market);
  EXPECT_TRUE(transport->calls().empty());

  // A period length of zero is the receipt signer's to refuse, not ours.
  EXPECT_EQ(run_task(port.period_params()), (std::pair<std::uint64_t, std::uint64_t>(1'700'000'000, 0)));
  fail = true;
  auto failed = run_task(port.period_params());
  EXPECT_ERR(failed, AppError::Kind::Chain);
  EXPECT_EQ(transport->calls().size(), 3u);  // the first failure ends the call
}

class ReceiptDevnet : public chain::testing::DevnetTest {};

TEST_F(ReceiptDevnet, PeriodParamsAreTheMarketsOwn) {
  const ReceiptOnChain port(chain());
  EXPECT_EQ(run(port.period_params()), (std::pair<std::uint64_t, std::uint64_t>(net().genesis(), 60)));
  EXPECT_EQ(port.chain_id(), net().chain_id());
  EXPECT_EQ(port.market(), net().market());
}

}  // namespace
}  // namespace velnar::node::receipts
