// Against the local development chain (anvil with the deployed contracts).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/hash.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/chain/local_sender.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/integrations/chain/transaction.hpp"

namespace velnar::node::chain {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Adds what the tests need to catch a transaction between broadcast and mining: starting a send
// without waiting for it, polling until the node has queued it, and holding blocks back meanwhile.
class ChainDevnet : public testing::DevnetTest {
 protected:
  // Counts queued transactions as well as mined ones, so a rise shows that something was broadcast
  // even while mining is off. The answer is a hex string and is parsed in base 16, where the 0x
  // prefix is accepted: "0x1a" gives 26.
  std::uint64_t pending_nonce(std::size_t account) {
    return std::stoull(rpc("eth_getTransactionCount", {to_hex(address(account)), "pending"}).get<std::string>(),
                       nullptr, 16);
  }
  // Spawns a task on the fixture's context; its outcome lands in `out`.
  template <typename T>
  void spawn(Task<T> task, std::optional<T>& out) {
    // The task makes progress only while io_ runs, and `out` is held by reference, so it must stay
    // in place until the task has finished. An exception is rethrown in the handler and so leaves
    // through the call that runs the context.
    boost::asio::co_spawn(io_, std::move(task), [&out](std::exception_ptr e, T v) {
      if (e) {
        std::rethrow_exception(e);
      }
      out.emplace(std::move(v));
    });
  }
  // Polls (on the fixture's context) until the account's pending count reaches `count`.
  Task<bool> until_pending(EthRpc rpc, core::Address account, std::uint64_t count) {
    // Gives up after 400 polls, which is four seconds of sleeping plus the time of the requests.
    for (int i = 0; i < 400; ++i) {
      auto n = co_await rpc.transaction_count(account, true);
      // A failed request counts as "not yet" and is simply tried again.
      if (n && *n >= count) {
        co_return true;
      }
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    co_return false;
  }
  void set_automine(bool on) { rpc("evm_setAutomine", {on}); }
  // Mining off for one test; back on at its end, pass or fail.
  struct ManualMining {
    explicit ManualMining(ChainDevnet* t) : test(t) { test->set_automine(false); }
    ~ManualMining() { test->set_automine(true); }
    ChainDevnet* test;
  };
};

// The smallest useful order for these tests: three slots, of which k is 1. The roots differ in
// their first byte (1, 2, 3), so a slot read back can be matched to its index, and each root has
// its own entry in leaf_counts.
market::PlaceOrder small_order() {
  market::PlaceOrder order;
  order.price = U256(U128{1'000'000'000});
  order.duration = 20;
  order.shard_bytes = 64;
  order.k = 1;
  for (std::uint8_t i = 0; i < 3; ++i) {
    core::Bytes32 root{};
    root[0] = static_cast<std::uint8_t>(i + 1);
    order.roots.push_back(root);
    order.leaf_counts.push_back(2);
  }
  order.manifest = Bytes{0xde, 0xad};
  return order;
}

TEST_F(ChainDevnet, ReadsAndViewsDecodeRealState) {
  const Chain c = chain();
  EXPECT_EQ(run(c.chain_id()), net().chain_id());
  auto head = run(c.block_number());
  ASSERT_OK(head);
  EXPECT_GT(*head, 0u);
  auto price = run(c.gas_price());
  ASSERT_OK(price);
  EXPECT_GT(*price, U128{0});
  auto balance = run(c.balance(address(0)));
  ASSERT_OK(balance);
  EXPECT_GT(*balance, U256(U128{0}));

  auto genesis = run(c.market_view(market::Genesis{}));
  ASSERT_OK(genesis);
  EXPECT_EQ(*genesis, net().genesis());
  // These lengths belong to the contracts as deployed on the devnet; a deployment with others
  // fails here.
  EXPECT_EQ(run(c.market_view(market::PeriodLen{})), 60u);
  EXPECT_EQ(run(c.market_view(market::WindowLen{})), 30u);
  auto offer = run(c.market_view(market::GetOffer{address(9)}));
  ASSERT_OK(offer);
  EXPECT_EQ(*offer, market::OfferAnswer{});  // unknown offers read as zeros
  // Only the decoding is checked, since the balance itself depends on what ran on the chain
  // before.
  auto zodi = run(c.token_view(token::BalanceOf{address(9)}));
  ASSERT_OK(zodi);

  auto block = run(c.block_by_number(*head));
  ASSERT_OK(block);
  ASSERT_TRUE(block->has_value());
  EXPECT_EQ((*block)->number, *head);
  // A block far beyond the head is a successful answer holding no block, not an error.
  auto future = run(c.block_by_number(*head + 1000));
  ASSERT_OK(future);
  EXPECT_FALSE(future->has_value());

  // An unknown order reverts with the custom error, which reaches the user by its selector.
  auto order = run(c.market_view(market::GetOrder{999999}));
  // The error text keeps the raw selector, while public_message turns the same selector into a
  // sentence for the user.
  EXPECT_ERR(order, AppError::Kind::Chain);
  EXPECT_THAT(order.error().text(), HasSubstr(to_hex(selector_of("OrderNotFound()"))));
  EXPECT_EQ(order.error().public_message(), "Order not found on chain.");

  // A call that reverts gives no estimate.
  EXPECT_EQ(run(c.estimate_gas(address(9), net().market(), market::WithdrawOffer{}.encode())), std::nullopt);
  // The counterpart of the line above: a call that succeeds does get an estimate, so the missing
  // one there comes from the revert and not from a client that never estimates.
  EXPECT_TRUE(run(c.estimate_gas(address(9), net().zodi(), token::BalanceOf{address(9)}.encode())).has_value());
}

TEST_F(ChainDevnet, SignaturesAndRawTransactionsEqualAnvilsOwn) {
  // anvil holds the development keys unlocked and signs with them itself.
  auto sender = local_sender(0);
  const std::string text = "velnar proves storage";
  const Bytes message(text.begin(), text.end());
  auto mine = run(sender->sign_message(message));
  ASSERT_OK(mine);
  EXPECT_EQ(mine->to_hex(), rpc("personal_sign", {to_hex(message), to_hex(address(0))}).get<std::string>());

  const token::Mint mint{address(0), U256(U128{5})};
  // submit returns the hash without waiting for a receipt; the node is then asked for the raw
  // bytes it accepted under that hash.
  auto hash = run(sender->submit(net().zodi(), mint.encode(), U256()));
  ASSERT_OK(hash);
  const auto raw = from_hex(rpc("eth_getRawTransactionByHash", {to_hex(*hash)}).get<std::string>());
  ASSERT_TRUE(raw.has_value());
  // A transaction's hash is the Keccak-256 of its signed bytes, so this ties the returned hash to
  // exactly what was broadcast.
  EXPECT_EQ(core::keccak256(*raw), *hash);
  auto ours = decode_signed_transaction(*raw);
  ASSERT_OK(ours);
  const Eip1559Transaction& tx = ours->tx;
  EXPECT_EQ(tx.chain_id, net().chain_id());
  EXPECT_EQ(tx.to, net().zodi());
  EXPECT_EQ(tx.data, mint.encode());
  // The signer is not a field of the transaction; it is recovered from the signature, which must
  // lead back to the key's address.
  EXPECT_EQ(transaction_sender(*ours), address(0));
  // The request repeats the decoded fields, including the nonce, gas limit and fees the sender
  // chose itself. One differing field would change the signed hash, and equal bytes also need both
  // sides to sign deterministically.
  const json request = {{"from", to_hex(address(0))},
                        {"to", to_hex(*tx.to)},
                        {"data", to_hex(tx.data)},
                        {"value", tx.value.to_quantity()},
                        {"gas", U256(U128{tx.gas_limit}).to_quantity()},
                        {"nonce", U256(U128{tx.nonce}).to_quantity()},
                        {"maxFeePerGas", tx.max_fee_per_gas.to_quantity()},
                        {"maxPriorityFeePerGas", tx.max_priority_fee_per_gas.to_quantity()},
                        {"chainId", U256(U128{tx.chain_id}).to_quantity()},
                        {"type", "0x2"}};
  EXPECT_EQ(rpc("eth_signTransaction", json::array({request})).get<std::string>(), to_hex(*raw));
}

TEST_F(ChainDevnet, RenterAndHostCallsAreSentAndConfirmed) {
  const std::size_t renter = 1;
  const std::size_t host = 2;
  const Chain c = chain(local_sender(renter));

  const U256 funds(U128{1} << 80);
  auto minted = run(c.send_token(token::Mint{address(renter), funds}));
  ASSERT_OK(minted);
  EXPECT_TRUE(minted->success);
  // A mint is expected to emit one log, the Transfer to the receiver.
  ASSERT_EQ(minted->logs.size(), 1u);
  auto transfer = token::TransferEvent::decode(minted->logs[0].topics, minted->logs[0].data);
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(transfer->to, address(renter));
  EXPECT_EQ(transfer->value, funds);

  // An allowance equal to the need sends nothing; one unit short approves the maximum once.
  const U256 exact(U128{1'000'000});
  ASSERT_OK(run(c.send_token(token::Approve{net().market(), exact})));
  // Read after the exact approval has been confirmed, so only transactions sent by
  // ensure_allowance can move the count from here on.
  const std::uint64_t before = pending_nonce(renter);
  ASSERT_OK(run(c.ensure_allowance(exact)));
  EXPECT_EQ(pending_nonce(renter), before);
  // One unit above the allowance of 1000000 is enough to trigger the approval, which shows as
  // exactly one more nonce.
  ASSERT_OK(run(c.ensure_allowance(U256(U128{1'000'001}))));
  EXPECT_EQ(pending_nonce(renter), before + 1);
  EXPECT_EQ(run(c.token_view(token::Allowance{address(renter), net().market()})), U256::max());

  const market::PlaceOrder order = small_order();
  auto placed = run(c.send_market(order));
  ASSERT_OK(placed);
  std::optional<market::OrderPlaced> event;
  for (const auto& log : placed->logs) {
    // The receipt may hold logs of other events, so the order is found by its first topic. The
    // empty check comes first because a log can have no topics.
    if (!log.topics.empty() && log.topics[0] == market::OrderPlaced::topic()) {
      auto e = market::OrderPlaced::decode(log.topics, log.data);
      ASSERT_TRUE(e.has_value()) << e.error().text();
      event = *e;
    }
  }
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->owner, address(renter));
  EXPECT_EQ(event->manifest, order.manifest);
  auto stored = run(c.market_view(market::GetOrder{event->order_id}));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->owner, address(renter));
  EXPECT_EQ(stored->k, 1u);
  EXPECT_EQ(stored->n, 3u);
  EXPECT_EQ(stored->price, order.price);
  // Index 2 is the last of the three slots, whose root starts with byte 3, so a mix-up of the
  // slots would show.
  auto slot = run(c.market_view(market::GetSlot{event->order_id, 2}));
  ASSERT_OK(slot);
  EXPECT_EQ(slot->root, order.roots[2]);
  EXPECT_EQ(slot->leaf_count, 2u);

  // The host's call, and its event found again through the log filter.
  const Chain h = chain(local_sender(host));
  const market::PostOffer post{U256(U128{1'000}), 1 << 20, 1000, 500, true, "relay:abc"};
  auto posted = run(h.send_market(post));
  ASSERT_OK(posted);
  auto offer = run(h.market_view(market::GetOffer{address(host)}));
  ASSERT_OK(offer);
  EXPECT_TRUE(offer->active);
  EXPECT_EQ(offer->endpoint, "relay:abc");
  EXPECT_EQ(offer->capacity_bytes, 1u << 20);
  // The range is the single block of the receipt, which keeps offers posted in other blocks out of
  // the result.
  LogFilter filter;
  filter.from_block = posted->block_number;
  filter.to_block = posted->block_number;
  filter.addresses = {net().market()};
  filter.topics = {{market::OfferPosted::topic()}};
  auto logs = run(h.logs(filter));
  ASSERT_OK(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].transaction_hash, posted->transaction_hash);
  auto decoded = market::OfferPosted::decode((*logs)[0].topics, (*logs)[0].data);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->provider, address(host));
}

TEST_F(ChainDevnet, RevertsBecomeChainErrorsWithTheirSentence) {
  const std::size_t host = 3;
  const Chain c = chain(local_sender(host));
  // Refused at estimation: the custom error reaches the user by its selector.
  auto refused = run(c.send_market(market::WithdrawOffer{}));
  // Nothing is mined for this call, so the error carries the contract's selector and not a
  // transaction hash.
  EXPECT_ERR(refused, AppError::Kind::Chain);
  EXPECT_THAT(refused.error().text(), HasSubstr(to_hex(selector_of("NoOffer()"))));
  EXPECT_EQ(refused.error().public_message(), "This provider has no active offer.");

  // Mined and reverted: the host's transfer passes estimation, then a
  // transferFrom with a higher tip, sent after the estimate, takes the
  // host's tokens first in the same block.
  const std::size_t spender = 7;
  ASSERT_OK(run(c.send_token(token::Mint{address(host), U256(U128{1000})})));
  auto held = run(c.token_view(token::BalanceOf{address(host)}));
  ASSERT_OK(held);
  // The whole balance is used rather than the 1000 just minted, since the account may hold tokens
  // from before. Once the spender has taken this amount, nothing is left for the host's transfer.
  const U256 amount = *held;
  ASSERT_OK(run(c.send_token(token::Approve{address(spender), amount})));
  // Mining stops only now: the mint and the approval above wait for their receipts and would not
  // finish without blocks.
  std::optional<ManualMining> manual(this);
  const std::uint64_t base = pending_nonce(host);
  std::optional<Result<TxReceipt>> sent;
  spawn(c.send_token(token::Transfer{address(8), amount}), sent);
  std::optional<bool> queued;
  spawn(until_pending(c.rpc(), address(host), base + 1), queued);
  // An io_context that has run out of work stays stopped, and run_one would return at once without
  // this.
  io_.restart();
  // Steps both tasks one handler at a time and stops as soon as the poll has its answer, which
  // leaves the send suspended while it waits for its receipt.
  while (!queued && io_.run_one() > 0) {
  }
  // On failure the message shows the send's own error, if it ended before reaching the pool.
  ASSERT_TRUE(*queued) << (sent && !*sent ? sent->error().display() : "");
  AbiWriter take;
  take.address(address(host)).address(address(spender)).uint(amount);
  // The tip is 100 gwei under a fee cap of 200 gwei, meant to place this ahead of the host's
  // transfer. The node signs it for the spender, whose approval was given above.
  rpc("eth_sendTransaction", json::array({{{"from", to_hex(address(spender))},
                                           {"to", to_hex(net().zodi())},
                                           {"data", to_hex(take.calldata(selector_of("transferFrom(address,address,uint256)")))},
                                           {"gas", "0x30000"},
                                           {"maxPriorityFeePerGas", "0x174876e800"},
                                           {"maxFeePerGas", "0x2e90edd000"}}}));
  // Puts both queued transactions into one block, which the order check below relies on.
  rpc("evm_mine", json::array());
  manual.reset();
  io_.restart();
  // Resumes the suspended send, which now finds its receipt and turns the failed status into an
  // error.
  io_.run();
  ASSERT_TRUE(sent.has_value());
  EXPECT_ERR(*sent, AppError::Kind::Chain);
  EXPECT_THAT(sent->error().text(), MatchesRegex("The transaction was reverted \\(0x[0-9a-f]{64}\\)\\."));
  EXPECT_EQ(sent->error().public_message(), sent->error().text());
  const json block = rpc("eth_getBlockByNumber", {"latest", false});
  // Exactly two transactions prove that the transfer and the transferFrom shared the block;
  // otherwise index 1 below would not be the host's.
  ASSERT_EQ(block["transactions"].size(), 2u);
  // The spender's transaction went first; the host's is the reverted one.
  EXPECT_EQ(sent->error().text(), "The transaction was reverted (" + block["transactions"][1].get<std::string>() + ").");
  EXPECT_EQ(run(c.token_view(token::BalanceOf{address(host)})), U256());
}

TEST_F(ChainDevnet, TenConcurrentSendsFromOneKeyAreAllConfirmed) {
  const std::size_t account = 4;
  const std::uint64_t before = pending_nonce(account);
  // Sized before the first spawn, because each task writes into its element by reference and a
  // growing vector would move them.
  std::vector<std::optional<Result<TxReceipt>>> results(10);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A new sender per transaction, as the wallet builds them.
    const Chain c = chain(local_sender(account));
    // The client goes away at the end of each pass while its task has yet to finish, so the task
    // itself has to keep the sender alive. The amounts run from 1 to 10, which makes the calls
    // differ.
    spawn(c.send_token(token::Mint{address(account), U256(U128{i + 1})}), results[i]);
  }
  io_.restart();
  // All ten sends interleave here on one key, so they compete for nonces; run returns once the
  // last has its receipt.
  io_.run();
  std::set<core::Hash> hashes;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_OK(*r);
    EXPECT_TRUE((*r)->success);
    hashes.insert((*r)->transaction_hash);
  }
  // Ten distinct hashes show that no send reported another's receipt, and the nonce rising by
  // exactly ten shows that none was repeated or skipped.
  EXPECT_EQ(hashes.size(), 10u);
  EXPECT_EQ(pending_nonce(account), before + 10);
}

TEST_F(ChainDevnet, DroppedTransactionEndsWithAChainErrorWithinTheBound) {
  const std::size_t account = 5;
  LocalSenderOptions options;
  // The bound is set on the sender, not in ChainOptions, because send waits for the receipt inside
  // the sender.
  options.receipt_wait = ReceiptWait{40, std::chrono::milliseconds(25)};
  const Chain c = chain(local_sender(account, options));
  std::optional<ManualMining> manual(this);
  const std::uint64_t base = pending_nonce(account);
  std::optional<Result<TxReceipt>> sent;
  spawn(c.send_token(token::Mint{address(account), U256(U128{7})}), sent);
  std::optional<bool> queued;
  spawn(until_pending(c.rpc(), address(account), base + 1), queued);
  io_.restart();
  // Runs until the mint is seen in the pool; dropping it earlier would find nothing to drop.
  while (!queued && io_.run_one() > 0) {
  }
  ASSERT_TRUE(*queued);
  const json pool = rpc("txpool_content", json::array());
  std::string hash;
  // The pool is grouped by sender and then by nonce. With mining off and one send started, the
  // mint is expected to be the only entry, so the loop keeps the last hash it sees.
  for (const auto& [sender, txs] : pool["pending"].items()) {
    for (const auto& [nonce, tx] : txs.items()) {
      hash = tx["hash"].get<std::string>();
    }
  }
  ASSERT_FALSE(hash.empty());
  rpc("anvil_dropTransaction", {hash});
  io_.restart();
  // Lets the send go on waiting for a transaction that no longer exists, until it gives up with an
  // error naming the hash.
  io_.run();
  manual.reset();
  ASSERT_TRUE(sent.has_value());
  EXPECT_ERR(*sent, AppError::Kind::Chain);
  EXPECT_THAT(sent->error().text(), HasSubstr(hash));
  EXPECT_THAT(sent->error().text(), HasSubstr("dropped"));
  // The nonce was freed: the next transaction goes through.
  EXPECT_EQ(pending_nonce(account), base);
  EXPECT_OK(run(c.send_token(token::Mint{address(account), U256(U128{8})})));
}

TEST_F(ChainDevnet, ChainIdMismatchSendsNothing) {
  const std::size_t account = 6;
  // Wraps the real transport and counts requests by method, so the test can tell a refusal before
  // broadcast from a rejection by the node.
  auto counting = std::make_shared<testing::CountingTransport>(transport());
  LocalSenderOptions options;
  // One above the real chain id, so the sender's expectation cannot match what the endpoint
  // reports.
  options.chain_id = net().chain_id() + 1;
  auto sender = LocalSender::create(counting, key(account), options);
  const std::uint64_t before = pending_nonce(account);
  auto r = run(sender->send(net().zodi(), token::Mint{address(account), U256(U128{1})}.encode(), U256()));
  // The kind is Config rather than Chain: the refusal is about the setup, and no transaction has
  // failed.
  EXPECT_ERR(r, AppError::Kind::Config);
  EXPECT_THAT(r.error().public_message(), HasSubstr("refusing to sign"));
  // Checked from both sides: the client issued no broadcast, and the node's pending count for the
  // account did not move.
  EXPECT_EQ(counting->count("eth_sendRawTransaction"), 0u);
  EXPECT_EQ(pending_nonce(account), before);
}

}  // namespace
}  // namespace velnar::node::chain
