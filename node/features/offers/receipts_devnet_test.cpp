// Speed receipts against the development chain: the market's own digest
// equals the one the host checks, and a renter's receipt signed over it is
// accepted while one for another chain is not.
#include <gtest/gtest.h>

#include "core/receipt.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"

namespace velnar::node::offers {
namespace {

// Compares the receipt digest the market contract returns with the one core::check_receipt_digest
// gives, then takes signed receipts through the service on the same chain. market_digest builds
// the contract call itself, so the expected value comes from the chain. The test needs its order:
// accept_receipt refuses an owner without a matched shard, so one is stored and matched for the
// renter before the first receipt is sent.
class ReceiptsDevnet : public testing::HostChainTest {
 protected:
  // The market's receiptDigest view through eth_call.
  core::Hash market_digest(const core::SpeedReceipt& r) {
    const std::string sig = "receiptDigest(address,address,uint64,uint64,uint64)";
    // The first four bytes of this Keccak-256 hash pick the contract function, so the text must
    // hold the exact parameter types, without names or spaces.
    const core::Hash selector = core::keccak256({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
    std::vector<std::uint8_t> data(selector.begin(), selector.begin() + 4);
    // Each argument is a 32-byte word in parameter order, uint64 included: 4 + 5 * 32 = 164 bytes
    // of call data.
    for (const core::Bytes32& word : {core::address_word(r.owner), core::address_word(r.provider),
                                      core::u256_be(r.period), core::u256_be(r.step), core::u256_be(r.points)}) {
      data.insert(data.end(), word.begin(), word.end());
    }
    nlohmann::json call = {{"to", chain::to_hex(net().market())}, {"data", chain::to_hex(data)}};
    const auto answer = rpc("eth_call", {call, "latest"});
    auto bytes = chain::from_hex(answer.get<std::string>());
    core::Hash out{};
    // An answer of another size leaves the digest zero, and the comparison in the test fails.
    if (bytes && bytes->size() == 32) {
      std::copy(bytes->begin(), bytes->end(), out.begin());
    }
    return out;
  }
};

TEST_F(ReceiptsDevnet, TheMarketsDigestIsTheOneRenterReceiptsAreCheckedAgainst) {
  const std::size_t renter = 1;
  const std::size_t host = 5;
  auto on = on_chain(host);
  const core::SpeedReceipt receipt{address(renter), address(host), 12, 3, 40};
  EXPECT_EQ(market_digest(receipt), core::check_receipt_digest(on->chain_id(), on->market(), receipt));

  // The renter holds a matched shard here.
  auto storage = storage::build(*pool_, dir_.path() / "velnar-storage", 1 << 20, clock_);
  ASSERT_OK(storage);
  auto reservation = db::testing::run_blocking((*storage)->reserve(3, 0, 64));
  ASSERT_OK(reservation);
  transport::testing::StringReader reader(std::string(64, 'x'));
  auto received = run((*storage)->receive(*reservation, reader));
  ASSERT_OK(received);
  storage::NewShard shard;
  shard.order_id = 3;
  shard.owner = chain::to_hex(address(renter));
  shard.root = received->root;
  shard.leaf_count = received->leaf_count;
  shard.size = 64;
  shard.path = received->path;
  ASSERT_OK(run((*storage)->record(shard)));
  // The service looks for the contract in its own storage, so marking the record is enough and no
  // match goes to the chain.
  ASSERT_OK(run((*storage)->mark_matched(3, 0, "0xtx", 1)));
  std::shared_ptr<const OfferChain> port = on;
  auto service = OfferService::build(*pool_, *storage, port, clock_);

  auto signed_here = chain::sign_speed_receipt(key(renter), on->chain_id(), on->market(), receipt);
  ASSERT_OK(signed_here);
  ASSERT_OK(run(service->accept_receipt(shard.owner, 12, 3, 40, signed_here->to_hex())));
  auto best = run(service->best_receipt(shard.owner, 12, 3));
  ASSERT_OK(best);
  ASSERT_TRUE(best->has_value());
  EXPECT_EQ((*best)->points, 40u);

  core::SpeedReceipt more = receipt;
  // 41 points would replace the stored 40, so an unchanged row shows that the refusal came before
  // the write.
  more.points = 41;
  // Another chain id changes the digest. Recovery still yields an address, just not the renter's,
  // hence the message about the signer and not the one about an invalid signature.
  auto other_chain = chain::sign_speed_receipt(key(renter), on->chain_id() + 1, on->market(), more);
  ASSERT_OK(other_chain);
  auto refused = run(service->accept_receipt(shard.owner, 12, 3, 41, other_chain->to_hex()));
  EXPECT_ERR(refused, ErrorCode::Unauthorized);
  EXPECT_EQ(refused.error().public_message(), "The receipt was not signed by the data owner.");
  EXPECT_EQ((*run(service->best_receipt(shard.owner, 12, 3)))->points, 40u);
}

}  // namespace
}  // namespace velnar::node::offers
