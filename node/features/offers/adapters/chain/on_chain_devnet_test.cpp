// OnChain against the development chain: offers, orders, slots and matches on
// real contract state, a transaction left pending, a reverted match, and the
// outbox keeping every host call to one send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"

namespace velnar::node::offers {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The tests count sends through pending_nonce, which rises by one for each transaction the account
// has in a block or waiting, so an unchanged nonce shows that nothing was sent.
class OnChainDevnet : public testing::HostChainTest {};

// Each step relies on the state left by the one before: the repeated post needs a confirmed row,
// and the refused withdrawal needs an offer that is already inactive.
TEST_F(OnChainDevnet, OfferIsPostedReadAndWithdrawnOnce) {
  const std::size_t host = 2;
  auto on = on_chain(host);
  EXPECT_EQ(on->me(), address(host));
  EXPECT_EQ(on->chain_id(), net().chain_id());
  EXPECT_EQ(on->market(), net().market());

  // The numbers all differ, so two fields swapped in encoding or decoding would show in the offer
  // read back.
  const OfferInput input{1234, 1 << 20, 500, 250, true};
  auto posted = run(on->post_offer("post_offer:1:0badcafe", input, R"({"iroh":"a"})"));
  ASSERT_OK(posted);
  EXPECT_THAT(*posted, MatchesRegex("0x[0-9a-f]{64}"));
  auto offer = run(on->get_offer(address(host)));
  ASSERT_OK(offer);
  // The second true is the active flag, which the input does not carry; the contract sets it when
  // the offer is posted.
  EXPECT_EQ(*offer, (ChainOffer{1234, 1 << 20, 500, 250, true, true, R"({"iroh":"a"})"}));

  // The same key again sends nothing, even with another offer.
  const std::uint64_t nonce = pending_nonce(host);
  auto again = run(on->post_offer("post_offer:1:0badcafe", OfferInput{1, 1, 1, 0, false}, "other"));
  ASSERT_OK(again);
  EXPECT_EQ(*again, *posted);
  EXPECT_EQ(pending_nonce(host), nonce);
  const auto stored = row("post_offer:1:0badcafe");
  EXPECT_EQ(stored.kind, "post_offer");
  EXPECT_EQ(stored.state, "confirmed");
  EXPECT_EQ(stored.tx_hash, *posted);
  // The first try is not counted, so a call that succeeds at once leaves 0.
  EXPECT_EQ(stored.attempts, 0);
  // The payload is still the calldata of the first offer, so the repeat with "other" did not
  // overwrite the row.
  EXPECT_EQ(stored.payload, chain::to_hex(chain::market::encode(chain::market::PostOffer{
                                chain::U256(core::U128{1234}), 1 << 20, 500, 250, true, R"({"iroh":"a"})"})));

  auto withdrawn = run(on->withdraw_offer("withdraw_offer:1"));
  ASSERT_OK(withdrawn);
  auto after = run(on->get_offer(address(host)));
  ASSERT_OK(after);
  // A withdrawn offer can still be read; only its active flag changes.
  EXPECT_FALSE(after->active);
  // The stored hash comes back without a new call. Had this reached the contract, it would be
  // refused like the one under the next key.
  EXPECT_EQ(run(on->withdraw_offer("withdraw_offer:1")), *withdrawn);

  // A second withdrawal under a new key is refused by the contract; the row says why.
  auto refused = run(on->withdraw_offer("withdraw_offer:2"));
  EXPECT_ERR(refused, AppError::Kind::Chain);
  EXPECT_EQ(refused.error().public_message(), "This provider has no active offer.");
  EXPECT_EQ(row("withdraw_offer:2").state, "failed");
}

TEST_F(OnChainDevnet, PendingCallIsSettledOnRetryWithoutASecondSend) {
  const std::size_t host = 3;
  chain::ChainOptions options;
  // A short receipt wait, so that a call whose transaction is not mined ends quickly with an error
  // instead of stalling the test.
  options.receipt_wait = chain::ReceiptWait{3, std::chrono::milliseconds(20)};
  auto on = on_chain(host, options);
  const std::uint64_t nonce = pending_nonce(host);

  // Held in an optional so the pause can end before the scope does: it must start before the first
  // post and be over by the last retry.
  std::optional<ManualMining> manual(this);
  auto waited = run(on->post_offer("post_offer:2:00000001", offer_input(), "pending"));
  EXPECT_ERR(waited, AppError::Kind::Chain);
  const auto pending = row("post_offer:2:00000001");
  // The state says failed although the transaction reached the node, as the nonce shows. The kept
  // hash is what lets a retry wait for that transaction and not send another.
  EXPECT_EQ(pending.state, "failed");
  ASSERT_TRUE(pending.tx_hash.has_value());
  EXPECT_EQ(pending_nonce(host), nonce + 1);

  // Still pending: the retry waits for the same transaction again.
  auto still = run(on->post_offer("post_offer:2:00000001", offer_input(), "pending"));
  EXPECT_ERR(still, AppError::Kind::Chain);
  EXPECT_EQ(pending_nonce(host), nonce + 1);

  // Puts the waiting transaction into a block, so the third call finds its receipt and settles the
  // row.
  rpc("evm_mine", nlohmann::json::array());
  manual.reset();
  auto settled = run(on->post_offer("post_offer:2:00000001", offer_input(), "pending"));
  ASSERT_OK(settled);
  EXPECT_EQ(*settled, *pending.tx_hash);
  EXPECT_EQ(pending_nonce(host), nonce + 1);
  const auto done = row("post_offer:2:00000001");
  EXPECT_EQ(done.state, "confirmed");
  // Settling clears the error that the two timed-out waits left behind.
  EXPECT_EQ(done.error, std::nullopt);
  auto offer = run(on->get_offer(address(host)));
  ASSERT_OK(offer);
  EXPECT_EQ(offer->endpoint, "pending");
}

// Only a kept hash that the chain has not shown reverted or dropped makes a
// later send wait; a row without one sends at once.
TEST_F(OnChainDevnet, BroadcastMayLandOnlyForAKeptHash) {
  const std::size_t host = 5;
  chain::ChainOptions options;
  options.receipt_wait = chain::ReceiptWait{3, std::chrono::milliseconds(20)};
  auto on = on_chain(host, options);
  const std::string key = "post_offer:3:00000001";
  auto lands = [&](const std::string& k) {
    auto r = run(on->broadcast_may_land(k));
    EXPECT_OK(r);
    // EXPECT_OK does not leave the lambda on failure, so the value is read only if there is one.
    return r && *r;
  };
  // No row exists for this key yet, which answers false without asking the chain.
  EXPECT_FALSE(lands(key));

  const std::string unsent = "post_offer:3:00000002";
  // Writes by hand a row that is marked sent but has no transaction hash, a state the calls in
  // this test do not leave behind.
  ASSERT_OK(run(pool_->run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute("INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) "
                         "VALUES (?, 'post_offer', '0x', 'sent', 0, 0)",
                         {unsent}));
    return {};
  })));
  EXPECT_FALSE(lands(unsent));
  // The same row gets the opposite answer here: without a hash, nothing rules out that the send
  // went through.
  auto may = run(on->may_still_land(unsent));
  ASSERT_OK(may);
  EXPECT_TRUE(*may);

  {
    // The question has to be put while mining is paused, since the hash must belong to a
    // transaction that is still waiting.
    ManualMining paused(this);
    EXPECT_ERR(run(on->post_offer(key, offer_input(), "late")), AppError::Kind::Chain);
    ASSERT_TRUE(row(key).tx_hash.has_value());
    EXPECT_TRUE(lands(key));
    rpc("evm_mine", nlohmann::json::array());
  }
  // The repeat finds the mined transaction and confirms the row. From then on the confirmed state
  // gives false, although the row had a hash.
  ASSERT_OK(run(on->post_offer(key, offer_input(), "late")));
  EXPECT_EQ(row(key).state, "confirmed");
  EXPECT_FALSE(lands(key));
}

TEST_F(OnChainDevnet, OrdersSlotsAndBlocksOfRealState) {
  const std::size_t owner = 1;
  const auto order = place_order(owner, 1);
  // Built without an account: none of the reads below needs a wallet.
  auto reader = on_chain(std::nullopt);

  auto read = run(reader->get_order(order.id));
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->owner, address(owner));
  EXPECT_EQ((*read)->price, kPrice);
  EXPECT_EQ((*read)->duration, kDuration);
  EXPECT_EQ((*read)->shard_bytes, kShardBytes);
  EXPECT_EQ((*read)->k, 1u);
  EXPECT_EQ((*read)->n, 3u);
  EXPECT_EQ((*read)->per_check, kPerCheck);
  EXPECT_EQ((*read)->step, 1u);
  EXPECT_EQ((*read)->checks, 2u);
  // No order has an id this far past the one just placed; the contract's refusal must come back as
  // an empty value, not as an error.
  auto unknown = run(reader->get_order(order.id + 1000));
  ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->has_value());

  EXPECT_EQ(run(reader->is_public(order.id)), false);
  EXPECT_EQ(run(reader->period_len()), std::uint64_t{60});

  // Slots count from 0, so with n = 3 this is the last one, and slot 3 below is the first that
  // does not exist.
  auto slot = run(reader->get_slot(order.id, 2));
  ASSERT_OK(slot);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->root, order.shards[2].tree.root());
  EXPECT_EQ((*slot)->leaf_count, 2u);
  EXPECT_EQ((*slot)->status, SlotStatus::Open);
  EXPECT_EQ((*slot)->provider, core::Address{});
  auto past = run(reader->get_slot(order.id, 3));
  ASSERT_OK(past);
  EXPECT_FALSE(past->has_value());

  auto block = run(reader->latest_block());
  ASSERT_OK(block);
  // Asks the node directly for the same block. The comparison holds because nothing is mined
  // between the two reads.
  const auto head = rpc("eth_getBlockByNumber", {"latest", false});
  EXPECT_EQ(chain::to_hex(block->hash), head["hash"].get<std::string>());
  // With base 16, stoull accepts the "0x" prefix of the node's number.
  EXPECT_EQ(block->number, std::stoull(head["number"].get<std::string>(), nullptr, 16));
}

TEST_F(OnChainDevnet, RevertedMatchIsSentAgainWithTheCurrentArguments) {
  const std::size_t owner = 1;
  const std::size_t host = 4;
  const auto order = place_order(owner, 2);
  auto on = on_chain(host);
  // The offer and the collateral are in place before the first match, so its refusal comes from
  // the leaves and not from a missing precondition.
  post_offer(*on, "post_offer:3:00000000");
  ASSERT_OK(run(on->ensure_collateral(kCollateral)));
  const std::string key = "match_slot:" + std::to_string(order.id) + ":0";

  // Leaves that do not hash to the slot's root: refused by the contract.
  MatchCall wrong = match_call(*on, order, 0);
  // The number of leaves stays the same and only their content changes, so the refusal is about
  // the hash, not the length.
  wrong.leaves.assign(wrong.leaves.size(), core::Bytes32{});
  auto refused = run(on->match_slot(key, wrong));
  EXPECT_ERR(refused, AppError::Kind::Chain);
  // The error text carries the revert data, which begins with the four-byte selector of the
  // contract's error, so the cause can be recognised by its hex.
  EXPECT_THAT(refused.error().text(), HasSubstr(chain::to_hex(chain::selector_of("InvalidFirstProof()"))));
  const auto failed = row(key);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.kind, "match_slot");
  EXPECT_EQ(failed.attempts, 0);

  // Builds the arguments afresh. The retry must send these and not the recorded payload, or the
  // contract would refuse it again.
  auto matched = run(on->match_slot(key, match_call(*on, order, 0)));
  ASSERT_OK(matched);
  const auto confirmed = row(key);
  EXPECT_EQ(confirmed.state, "confirmed");
  EXPECT_EQ(confirmed.attempts, 1);
  EXPECT_EQ(confirmed.payload, failed.payload);  // the first attempt's call stays recorded
  EXPECT_EQ(confirmed.error, std::nullopt);

  auto slot = run(on->get_slot(order.id, 0));
  ASSERT_OK(slot);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->status, SlotStatus::Matched);
  EXPECT_EQ((*slot)->provider, address(host));
  EXPECT_EQ((*slot)->collateral, kCollateral);
  EXPECT_GT((*slot)->first_period, 0u);

  const std::uint64_t nonce = pending_nonce(host);
  // The slot is already matched, so a real second call could not give this result; the hash comes
  // from the row.
  EXPECT_EQ(run(on->match_slot(key, match_call(*on, order, 0))), *matched);
  EXPECT_EQ(pending_nonce(host), nonce);
}

TEST_F(OnChainDevnet, MatchRevertedWhenMinedIsSentAnewUnderTheSameKey) {
  const std::size_t owner = 1;
  const std::size_t host = 7;
  const std::size_t spender = 8;
  const auto order = place_order(owner, 5);
  auto on = on_chain(host);
  post_offer(*on, "post_offer:4:00000000");
  ASSERT_OK(run(on->ensure_collateral(kCollateral)));
  const chain::Chain c = on->chain();
  auto held = run(c.token_view(chain::token::BalanceOf{address(host)}));
  ASSERT_OK(held);
  // Lets the spender take everything the host holds. It has to be mined before mining is paused,
  // or it would shift the nonce that the wait below counts from.
  ASSERT_OK(run(c.send_token(chain::token::Approve{address(spender), *held})));
  const std::string key = "match_slot:" + std::to_string(order.id) + ":1";

  // The match passes estimation; then a transfer with a higher tip takes the
  // host's tokens first in the same block, and the match reverts when mined.
  std::optional<Result<std::string>> sent;
  {
    ManualMining manual(this);
    const std::uint64_t base = pending_nonce(host);
    // Spawned and not run to its end, because the match cannot finish until a block is mined, and
    // the test must act in between.
    boost::asio::co_spawn(io_, on->match_slot(key, match_call(*on, order, 1)),
                          [&sent](std::exception_ptr, Result<std::string> r) { sent.emplace(std::move(r)); });
    std::optional<bool> queued;
    // Reports once the host's pending nonce has reached base + 1, that is, once the match is
    // waiting at the node.
    boost::asio::co_spawn(io_, until_pending(c.rpc(), address(host), base + 1),
                          [&queued](std::exception_ptr, bool q) { queued = q; });
    // An io_context that has run out of work stays stopped until it is restarted; without this,
    // run_one would return 0 at once.
    io_.restart();
    // Handles one event at a time and stops as soon as the match is waiting. If the work runs out
    // first, run_one returns 0 and the assertion below fails instead of the loop hanging.
    while (!queued && io_.run_one() > 0) {
    }
    ASSERT_EQ(queued, true);
    chain::AbiWriter take;
    take.address(address(host)).address(address(spender)).uint(*held);
    const auto data = take.calldata(chain::selector_of("transferFrom(address,address,uint256)"));
    // The tip is 100 gwei under a fee cap of 200 gwei, which places this transfer ahead of the
    // match in the block.
    rpc("eth_sendTransaction", nlohmann::json::array({{{"from", chain::to_hex(address(spender))},
                                                       {"to", chain::to_hex(net().zodi())},
                                                       {"data", chain::to_hex(data)},
                                                       {"gas", "0x30000"},
                                                       {"maxPriorityFeePerGas", "0x174876e800"},
                                                       {"maxFeePerGas", "0x2e90edd000"}}}));
    rpc("evm_mine", nlohmann::json::array());
  }
  // Lets the suspended match go on: it reads the receipt of the mined transaction and reports
  // through the handler.
  io_.restart();
  io_.run();
  ASSERT_TRUE(sent.has_value());
  EXPECT_ERR(*sent, AppError::Kind::Chain);
  const auto reverted = row(key);
  ASSERT_TRUE(reverted.tx_hash.has_value());
  // A revert found in a receipt names the hash and has no revert data, so reverted_by_contract
  // would answer false for this error.
  EXPECT_EQ(sent->error().text(), "The transaction was reverted (" + *reverted.tx_hash + ").");
  EXPECT_EQ(reverted.state, "failed");
  EXPECT_EQ(reverted.error, sent->error().display());

  // With the tokens back, the same key sends a new transaction.
  ASSERT_OK(run(c.send_token(chain::token::Mint{address(host), *held})));
  auto matched = run(on->match_slot(key, match_call(*on, order, 1)));
  ASSERT_OK(matched);
  // The first transaction is known to have reverted, so its hash is replaced in the row by that of
  // a new one.
  EXPECT_NE(*matched, *reverted.tx_hash);
  const auto confirmed = row(key);
  EXPECT_EQ(confirmed.state, "confirmed");
  EXPECT_EQ(confirmed.tx_hash, *matched);
  EXPECT_EQ(confirmed.attempts, 1);
  auto slot = run(on->get_slot(order.id, 1));
  ASSERT_OK(slot);
  EXPECT_EQ((*slot)->provider, address(host));
}

TEST_F(OnChainDevnet, CollateralApprovesTheMarketOnlyWhenNeeded) {
  const std::size_t host = 5;
  auto on = on_chain(host);
  const chain::Chain c = on->chain();
  auto balance = run(c.token_view(chain::token::BalanceOf{address(host)}));
  ASSERT_OK(balance);
  const core::U128 all = *balance->to_u128();

  auto short_by_one = run(on->ensure_collateral(all + 1));
  EXPECT_ERR(short_by_one, ErrorCode::InsufficientFunds);
  const std::uint64_t nonce = pending_nonce(host);
  // The amount equals the balance, so the check passes, and the missing allowance costs one
  // transaction.
  ASSERT_OK(run(on->ensure_collateral(all)));
  EXPECT_EQ(pending_nonce(host), nonce + 1);  // the approval
  // The approval is for the largest value and not for the amount asked, so the second call finds
  // enough allowance and sends nothing.
  EXPECT_EQ(run(c.token_view(chain::token::Allowance{address(host), net().market()})), chain::U256::max());
  ASSERT_OK(run(on->ensure_collateral(all)));
  EXPECT_EQ(pending_nonce(host), nonce + 1);
}

}  // namespace
}  // namespace velnar::node::offers
