// OnChainProofs against the development chain: one slot's whole life as the
// proof service drives it (open the period, prove, report a miss, settle,
// withdraw), each host call sent once through the outbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"

namespace velnar::node::proofs {
namespace {

using ::testing::HasSubstr;
namespace market = chain::market;

class OnChainProofsDevnet : public offers::testing::HostChainTest {};

// The steps build on each other: the slot must be matched before it has a first period, the period
// opened before there is a seed to prove against, and the collateral is withdrawn last.
TEST_F(OnChainProofsDevnet, SlotIsProvedReportedSettledAndWithdrawn) {
  const std::size_t owner = 1;
  const std::size_t host = 6;
  const auto order = place_order(owner, 3);
  auto on = on_chain(host);
  match(*on, host, order, 0);
  auto proofs = proof_chain(on);
  EXPECT_EQ(run(proofs->me()), address(host));

  auto timing = run(proofs->timing());
  ASSERT_OK(timing);
  // The period is 60 and the window 30. The later jump to 30 past a period's start relies on these
  // values.
  EXPECT_EQ(*timing, (Timing{net().genesis(), 60, 30}));

  auto slot = run(proofs->get_slot(order.id, 0));
  ASSERT_OK(slot);
  ASSERT_TRUE(slot->has_value());
  const std::uint64_t first = (*slot)->first_period;
  const std::uint64_t step = 1;
  // Reading beyond the order's slots succeeds with an empty optional, so absence is told apart
  // from a failed read.
  auto past = run(proofs->get_slot(order.id, 3));
  ASSERT_OK(past);
  EXPECT_FALSE(past->has_value());

  // Too early to open: refused, and the key stays open for a retry.
  const std::string open_key = "open_period:" + std::to_string(first);
  // The zero seed shows the period is not open yet, which makes the refusal below one of timing
  // and not of repetition.
  EXPECT_EQ(run(proofs->period_seed(first)), core::Bytes32{});
  auto early = run(proofs->open_period(open_key, first));
  EXPECT_ERR(early, AppError::Kind::Chain);
  // The revert data begins with the four-byte selector of the contract's error, so its hex must
  // appear in the error text.
  EXPECT_THAT(early.error().text(), HasSubstr(chain::to_hex(chain::selector_of("TooEarly()"))));
  EXPECT_EQ(row(open_key).state, "failed");

  // Moves the chain to the start of the period. Without this the retry would be refused just like
  // the first try.
  mine_at(period_start(first));
  auto opened = run(proofs->open_period(open_key, first));
  ASSERT_OK(opened);
  // Two calls were made under this key but one attempt is counted: the refused one does not add to
  // it.
  EXPECT_EQ(row(open_key).attempts, 1);
  auto seed = run(proofs->period_seed(first));
  ASSERT_OK(seed);
  EXPECT_NE(*seed, core::Bytes32{});
  const std::uint64_t nonce = pending_nonce(host);
  // The period differs on purpose. The same hash and an unchanged nonce show that the key alone
  // decides whether anything is sent.
  EXPECT_EQ(run(proofs->open_period(open_key, first + 5)), *opened);  // confirmed: nothing sent
  EXPECT_EQ(pending_nonce(host), nonce);

  auto dataset = run(proofs->dataset_slots(address(owner), address(host), first, step));
  ASSERT_OK(dataset);
  EXPECT_EQ(*dataset, (std::vector<DatasetSlot>{{order.id, 0}}));
  EXPECT_EQ(run(proofs->proven(address(owner), address(host), first, step)), false);

  // The mock verifier's proof: keccak of the public values.
  const core::ShardCommit shard{order.shards[0].tree.root(), 2};
  // The public values join the period's seed with the commitment of the dataset, here a single
  // shard. A proof made for another seed or another dataset would have a different digest.
  const auto values = core::public_values(*seed, core::dataset_commitment(std::span(&shard, 1)));
  const core::Hash digest = core::TinyKeccak::hash_parts({core::ByteView(values)});
  const std::vector<std::uint8_t> proof(digest.begin(), digest.end());
  const std::string owner_text = chain::to_hex(address(owner));
  const std::string proof_key = "submit_proof:" + owner_text + ":" + std::to_string(first) + ":1";
  auto submitted = run(proofs->submit_proof(proof_key, address(owner), first, step, proof, 0, {}));
  ASSERT_OK(submitted);
  // The outbox row keeps the encoded call as hex, so the stored payload can be compared byte for
  // byte with a fresh encoding.
  EXPECT_EQ(row(proof_key).payload,
            chain::to_hex(market::encode(market::SubmitProof{address(owner), first, step, proof, 0, {}})));
  EXPECT_EQ(run(proofs->proven(address(owner), address(host), first, step)), true);
  auto pool = run(proofs->reward_pool(order.id, 0));
  ASSERT_OK(pool);
  EXPECT_EQ(*pool, kPerCheck / 10);

  // Check 1 passes unproved: the host reports its own miss once its window closed.
  mine_at(period_start(first + 1) + 30);
  // The chain now stands 30 past the start of the next period, exactly the window length. The key
  // names that period, so it cannot clash with one for the first.
  const std::string miss_key = "report_missed_proof:" + owner_text + ":" + std::to_string(first + 1) + ":1";
  ASSERT_OK(run(proofs->report_missed_proof(miss_key, address(owner), address(host), first + 1, step)));
  auto missed = run(proofs->get_slot(order.id, 0));
  ASSERT_OK(missed);
  EXPECT_EQ((*missed)->last_miss_period, first + 1);
  // Reporting a miss leaves the last proved period as it was and moves only the last missed one.
  // The collateral drops to half.
  EXPECT_EQ((*missed)->last_proof_period, first);
  EXPECT_EQ((*missed)->collateral, kCollateral / 2);

  // The key ends with the period, so settling the same check again in a later one would count as
  // new work.
  const std::string settle_key = "settle_rewards:" + std::to_string(order.id) + ":0:" + std::to_string(first);
  ASSERT_OK(run(proofs->settle_rewards(settle_key, order.id, 0)));
  // Settling pays out the whole pool of this check, so the next read gives zero.
  EXPECT_EQ(run(proofs->reward_pool(order.id, 0)), core::U128{0});

  const std::string withdraw_key = "withdraw_collateral:" + std::to_string(order.id) + ":0";
  auto withdrawn = run(proofs->withdraw_collateral(withdraw_key, order.id, 0));
  ASSERT_OK(withdrawn);
  auto ended = run(proofs->get_slot(order.id, 0));
  ASSERT_OK(ended);
  EXPECT_EQ((*ended)->status, offers::SlotStatus::Withdrawn);
  // Repeating a finished withdrawal returns the first hash. A second transaction would have a hash
  // of its own.
  EXPECT_EQ(run(proofs->withdraw_collateral(withdraw_key, order.id, 0)), *withdrawn);

  // The opening key is in the list although it was "failed" earlier, so this also shows that a
  // retry moves the same row on to "confirmed".
  for (const auto& [key, kind] : std::vector<std::pair<std::string, std::string>>{
           {open_key, "open_period"},
           {proof_key, "submit_proof"},
           {miss_key, "report_missed_proof"},
           {settle_key, "settle_rewards"},
           {withdraw_key, "withdraw_collateral"}}) {
    SCOPED_TRACE(key);
    const auto stored = row(key);
    EXPECT_EQ(stored.kind, kind);
    EXPECT_EQ(stored.state, "confirmed");
  }
}

}  // namespace
}  // namespace velnar::node::proofs
