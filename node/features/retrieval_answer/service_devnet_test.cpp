// The retrieval-answer service against the development chain: a renter opens
// a challenge on a matched slot, one tick records and answers it, the next
// sends nothing; a challenge left past its deadline closes as missed.
#include <gtest/gtest.h>

#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/retrieval_answer/adapters/chain/on_chain_retrieval.hpp"
#include "node/features/retrieval_answer/service.hpp"
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"

namespace velnar::node::retrieval_answer {
namespace {

// Plays both sides of a challenge: the helpers store the shard as the host and open or read the
// challenge from the renter's account.
class RetrievalAnswerDevnet : public offers::testing::HostChainTest {
 protected:
  // The host's storage holding `slot` of the order, matched.
  std::shared_ptr<storage::StorageService> hold(const offers::testing::SceneOrder& order, std::uint32_t slot,
                                                std::size_t owner) {
    auto built = storage::build(*pool_, dir_.path() / "velnar-storage", 1 << 20, clock_);
    EXPECT_OK(built);
    auto storage = *built;
    const auto& bytes = order.shards.at(slot).bytes;
    auto reservation = db::testing::run_blocking(storage->reserve(order.id, slot, bytes.size()));
    EXPECT_OK(reservation);
    transport::testing::StringReader reader(std::string(bytes.begin(), bytes.end()));
    auto received = run(storage->receive(*reservation, reader));
    EXPECT_OK(received);
    // The root computed while receiving must equal the root of the order's own tree, or a proof
    // built from the stored bytes would not fit the order.
    EXPECT_EQ(received->root, order.shards.at(slot).tree.root());
    storage::NewShard shard;
    shard.order_id = order.id;
    shard.slot = slot;
    shard.owner = chain::to_hex(address(owner));
    shard.root = received->root;
    shard.leaf_count = received->leaf_count;
    shard.size = bytes.size();
    shard.path = received->path;
    EXPECT_OK(run(storage->record(shard)));
    // The service loads shards through get_matched, so recording the shard is not enough; it must
    // also be marked as matched.
    EXPECT_OK(run(storage->mark_matched(order.id, slot, "0xtx", 1)));
    return storage;
  }

  // Returns 0 after a failed open; the failed expectation has already marked the test by then.
  std::uint64_t open_challenge(std::size_t owner, std::uint64_t order, std::uint32_t slot, std::uint64_t first,
                               std::uint32_t count) {
    retrieval_challenge::ChallengeOnChain renter(chain(fast_sender(owner), chain::ChainOptions{kFastWait, {}}));
    auto id = run(renter.open(order, slot, first, count));
    EXPECT_OK(id);
    return id ? *id : 0;
  }

  std::uint8_t status_of(std::size_t owner, std::uint64_t id) {
    retrieval_challenge::ChallengeOnChain renter(chain(fast_sender(owner), chain::ChainOptions{kFastWait, {}}));
    auto state = run(renter.challenge(id));
    EXPECT_OK(state);
    // 255 is none of the statuses 0, 1 or 2, so a failed read cannot pass for an answered
    // challenge.
    return state ? state->status : 255;
  }
};

// Covers the whole path on a real contract: log, row, multiproof, transaction, and the contract's
// acceptance as status 1.
TEST_F(RetrievalAnswerDevnet, OneTickRecordsAndAnswersAChallengeAndTheNextSendsNothing) {
  const std::size_t owner = 1;
  const std::size_t host = 5;
  const auto order = place_order(owner, 3);
  auto on = on_chain(host);
  match(*on, host, order, 1);
  auto storage = hold(order, 1, owner);
  const std::uint64_t id = open_challenge(owner, order.id, 1, 0, 2);
  // The service compares its clock with a deadline set on chain, so the clock is put on the head
  // block's time before the tick.
  clock_->set(head_timestamp());

  std::shared_ptr<const RetrievalChain> port = retrieval_chain(on);
  RetrievalAnswerService service = build(*pool_, storage, port, clock_, 0);
  auto first = run(service.tick());
  ASSERT_OK(first);
  EXPECT_EQ(first->opened, std::vector<std::uint64_t>{id});
  EXPECT_EQ(first->answered, std::vector<std::uint64_t>{id});
  EXPECT_EQ(status_of(owner, id), 1);
  // The outbox row is found under the same business key that answer_one builds from the id.
  EXPECT_EQ(row("answer_retrieval:" + std::to_string(id)).state, "confirmed");

  // Taken after the first answer. If the host's pending nonce is still the same after the second
  // tick, that tick sent no transaction.
  const std::uint64_t nonce = pending_nonce(host);
  auto second = run(service.tick());
  ASSERT_OK(second);
  EXPECT_EQ(*second, AnswerReport{});
  EXPECT_EQ(pending_nonce(host), nonce);
}

// The host holds the shard and could prove the leaf, so the passed deadline is the only reason
// left for not answering.
TEST_F(RetrievalAnswerDevnet, AChallengeLeftPastItsDeadlineClosesAsMissed) {
  const std::size_t owner = 2;
  const std::size_t host = 7;
  const auto order = place_order(owner, 4);
  auto on = on_chain(host);
  match(*on, host, order, 0);
  auto storage = hold(order, 0, owner);
  const std::uint64_t id = open_challenge(owner, order.id, 0, 1, 1);
  std::shared_ptr<const RetrievalChain> port = retrieval_chain(on);
  auto challenge = run(port->get_challenge(id));
  ASSERT_OK(challenge);
  ASSERT_TRUE(challenge->has_value());
  // Set to exactly the contract's deadline, the first moment at which answer_one treats the
  // challenge as missed.
  clock_->set((*challenge)->deadline);

  // Taken before the only tick here, so an answer sent in spite of the deadline would show as a
  // higher nonce.
  const std::uint64_t nonce = pending_nonce(host);
  RetrievalAnswerService service = build(*pool_, storage, port, clock_, 0);
  auto report = run(service.tick());
  ASSERT_OK(report);
  // The id is in both lists: discovery records the challenge and the answering pass of the same
  // tick closes it.
  EXPECT_EQ(report->opened, std::vector<std::uint64_t>{id});
  EXPECT_EQ(report->missed, std::vector<std::uint64_t>{id});
  EXPECT_TRUE(report->answered.empty());
  EXPECT_EQ(pending_nonce(host), nonce);
}

}  // namespace
}  // namespace velnar::node::retrieval_answer
