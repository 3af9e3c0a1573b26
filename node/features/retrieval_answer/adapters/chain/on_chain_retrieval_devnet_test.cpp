// OnChainRetrieval against the development chain: challenges opened by an
// owner against two hosts, each host finding only its own, and an answer
// that is sent once through the outbox.
#include <gtest/gtest.h>

#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/retrieval_answer/adapters/chain/on_chain_retrieval.hpp"

namespace velnar::node::retrieval_answer {
namespace {

namespace market = chain::market;

// Adds to the host chain fixture a way to open challenges, so that a test can play the owner as
// well as the hosts.
class OnChainRetrievalDevnet : public offers::testing::HostChainTest {
 protected:
  // Opens a challenge as `owner` and returns its id.
  std::uint64_t open_challenge(std::size_t owner, const market::OpenRetrieval& call) {
    const chain::Chain c = chain(fast_sender(owner), chain::ChainOptions{kFastWait, {}});
    auto receipt = run(c.send_market(call));
    EXPECT_OK(receipt);
    if (receipt) {
      for (const auto& log : receipt->logs) {
        // A transaction may emit other logs, and a log may have no topics at all, so the size is
        // checked before the first topic is compared.
        if (!log.topics.empty() && log.topics[0] == market::RetrievalOpened::topic()) {
          return market::RetrievalOpened::decode(log.topics, log.data)->challenge_id;
        }
      }
    }
    // Reached when the send failed or no matching log was found. The failure is recorded but does
    // not stop the test, which goes on with id 0.
    ADD_FAILURE() << "no RetrievalOpened log";
    return 0;
  }
};

// Two hosts hold slots 0 and 1 of the same order, and each gets one challenge. The test then
// follows the first host's challenge from discovery to a confirmed answer, and checks that a
// repeat sends nothing.
TEST_F(OnChainRetrievalDevnet, HostFindsItsChallengesAndAnswersOnce) {
  const std::size_t owner = 1;
  const std::size_t host = 5;
  const std::size_t other = 6;
  const auto order = place_order(owner, 4);
  auto on = on_chain(host);
  auto on_other = on_chain(other);
  match(*on, host, order, 0);
  match(*on_other, other, order, 1);
  auto port = retrieval_chain(on);
  auto other_port = retrieval_chain(on_other);
  EXPECT_EQ(port->me(), address(host));

  // The head is taken after both matches and before either challenge, so the range from here to
  // the later head covers both openings.
  auto from = run(port->head_block());
  ASSERT_OK(from);
  // The arguments after the order are the slot, the first leaf and the leaf count: slot 0 is asked
  // for leaves 0 and 1, slot 1 for leaf 1 alone.
  const std::uint64_t mine = open_challenge(owner, market::OpenRetrieval{order.id, 0, 0, 2});
  const std::uint64_t theirs = open_challenge(owner, market::OpenRetrieval{order.id, 1, 1, 1});
  auto head = run(port->head_block());
  ASSERT_OK(head);
  EXPECT_EQ(*head, std::stoull(rpc("eth_blockNumber", nlohmann::json::array()).get<std::string>(), nullptr, 16));

  EXPECT_EQ(run(port->opened_challenges(address(host), *from, *head)), std::vector<std::uint64_t>{mine});
  EXPECT_EQ(run(other_port->opened_challenges(address(other), *from, *head)), std::vector<std::uint64_t>{theirs});
  // The range holds only the block before the challenges were opened, so it must come back empty
  // rather than as an error.
  EXPECT_EQ(run(port->opened_challenges(address(host), *from, *from)), std::vector<std::uint64_t>{});

  auto challenge = run(port->get_challenge(mine));
  ASSERT_OK(challenge);
  ASSERT_TRUE(challenge->has_value());
  EXPECT_EQ((*challenge)->order_id, order.id);
  EXPECT_EQ((*challenge)->slot, 0u);
  EXPECT_EQ((*challenge)->leaf_start, 0u);
  EXPECT_EQ((*challenge)->leaf_count, 2u);
  EXPECT_GT((*challenge)->deadline, head_timestamp());
  EXPECT_EQ((*challenge)->status, 0);
  // No challenge has this id yet, and the port must report that as an empty value, not as a
  // failure.
  auto unknown = run(port->get_challenge(theirs + 100));
  ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->has_value());

  // The challenged leaves in multiproof order, and the multiproof's hashes.
  const std::vector<std::uint64_t> indices{0, 1};
  core::SliceSource source(order.shards[0].bytes);
  auto proof = order.shards[0].tree.multiproof(source, indices);
  ASSERT_TRUE(proof.has_value());
  // The contract call takes the leaves as one run of bytes, so they are joined in the order the
  // multiproof lists them.
  std::vector<std::uint8_t> leaves;
  for (const auto& leaf : proof->leaves) {
    leaves.insert(leaves.end(), leaf.begin(), leaf.end());
  }
  // The challenge id makes the key unique per challenge. The locked attempt, the real one and the
  // repeat all share it, and so share one outbox row.
  const std::string key = "answer_retrieval:" + std::to_string(mine);

  // Without a wallet the row records why nothing was sent.
  auto locked = run(retrieval_chain(on_chain(std::nullopt))->answer_retrieval(key, mine, leaves, proof->proof));
  EXPECT_ERR(locked, ErrorCode::Locked);
  EXPECT_EQ(row(key).state, "failed");
  EXPECT_EQ(row(key).error, std::string(chain::kNoWalletMessage));

  // The same key already has a failed row. A failure does not block the key: this attempt sends
  // and moves the row to confirmed.
  auto answered = run(port->answer_retrieval(key, mine, leaves, proof->proof));
  ASSERT_OK(answered);
  EXPECT_EQ(row(key).state, "confirmed");
  EXPECT_EQ(row(key).kind, "answer_retrieval");
  auto after = run(port->get_challenge(mine));
  ASSERT_OK(after);
  EXPECT_EQ((*after)->status, 1);

  // The nonce is read after the confirmed answer. If it is unchanged after the repeat, no second
  // transaction was sent, and the repeat returns the stored result of the first.
  const std::uint64_t nonce = pending_nonce(host);
  auto again = run(port->answer_retrieval(key, mine, leaves, proof->proof));
  ASSERT_OK(again);
  EXPECT_EQ(*again, *answered);
  EXPECT_EQ(pending_nonce(host), nonce);

  // A wrong answer is refused by the contract and recorded as failed.
  std::vector<std::uint8_t> wrong(32, 0);
  // This key belongs to the other challenge, so the outbox has no earlier result for it and the
  // wrong leaf really reaches the contract.
  auto refused = run(other_port->answer_retrieval("answer_retrieval:" + std::to_string(theirs), theirs, wrong, {}));
  EXPECT_ERR(refused, AppError::Kind::Chain);
  EXPECT_EQ(row("answer_retrieval:" + std::to_string(theirs)).state, "failed");
}

}  // namespace
}  // namespace velnar::node::retrieval_answer
