// send_once against the local development chain.
#include <gtest/gtest.h>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/shared/outbox/send_once.hpp"

namespace velnar::node::outbox {
namespace {

using db::Connection;
using nlohmann::json;

// Each test gets its own database file in a temporary directory, while accounts and transactions
// live on the development chain. Whether something was sent is judged from the account's nonce: it
// is read before and after an attempt, and the difference is the number of transactions that went
// out. The tests use different accounts (2, 3, 7 and 8), so one test's transactions do not move
// another's count.
class SendOnceDevnet : public chain::testing::DevnetTest {
 protected:
  void SetUp() override {
    auto pool = db::testing::run_blocking(db::connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and then there is no pool to close.
    if (pool_) {
      db::testing::run_blocking(pool_->close());
    }
  }
  // The "pending" tag also counts transactions that wait in the pool, so a broadcast raises the
  // number before it is mined and a dropped one lowers it again. The answer is a hex quantity such
  // as "0x1f", whose prefix the base-16 parse accepts.
  std::uint64_t pending_nonce(std::size_t account) {
    return std::stoull(rpc("eth_getTransactionCount", {chain::to_hex(address(account)), "pending"}).get<std::string>(),
                       nullptr, 16);
  }
  OutboxRow row(const std::string& key) {
    auto r = run(find(*pool_, key));
    EXPECT_OK(r);
    return r && r->has_value() ? **r : OutboxRow{};
  }
  // The 100 ms pause lets send_once find the hash without a receipt first, so that the transaction
  // is mined during its wait and not before it.
  static Task<bool> mine_later(chain::EthRpc rpc) {
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    auto mined = co_await rpc.raw_call("evm_mine", "[]");
    co_return mined.has_value();
  }

  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
};

const chain::market::PostOffer kOffer{chain::U256(chain::U128{1000}), 1 << 20, 1000, 100, true, "relay:x"};

TEST_F(SendOnceDevnet, HostCallIsConfirmedOnceAndNeverSentAgain) {
  const std::size_t host = 2;
  const chain::Chain c = chain(local_sender(host));
  auto hash = run(send_once(*pool_, c, "post_offer:1:abcd0123", "post_offer", kOffer, 1));
  ASSERT_OK(hash);
  auto receipt = run(c.receipt(*chain::parse_bytes32(*hash)));
  ASSERT_OK(receipt);
  ASSERT_TRUE(receipt->has_value());
  EXPECT_TRUE((*receipt)->success);
  EXPECT_EQ(row("post_offer:1:abcd0123").state, "confirmed");

  // Read after the first send, so an equal count after the second call shows that the confirmed
  // key sent nothing.
  const std::uint64_t nonce = pending_nonce(host);
  auto again = run(send_once(*pool_, c, "post_offer:1:abcd0123", "post_offer", kOffer, 2));
  ASSERT_OK(again);
  EXPECT_EQ(*again, *hash);
  EXPECT_EQ(pending_nonce(host), nonce);
}

TEST_F(SendOnceDevnet, CrashBetweenBroadcastAndReceiptDoesNotSendTwice) {
  const std::size_t host = 3;
  chain::ChainOptions options;
  // 200 polls 20 ms apart give about 4 s, well beyond the 100 ms after which mine_later mines the
  // block.
  options.receipt_wait = chain::ReceiptWait{200, std::chrono::milliseconds(20)};
  auto sender = local_sender(host);
  const chain::Chain c = chain(sender, options);
  // Without automine the broadcast below stays pending, which is the state a stopped node leaves
  // behind.
  rpc("evm_setAutomine", {false});
  const std::uint64_t base = pending_nonce(host);

  // What a node that stopped after the broadcast leaves behind: the row sent,
  // with the hash of a transaction that is still pending.
  auto broadcast = run(sender->submit(net().market(), chain::market::encode(kOffer), chain::U256()));
  ASSERT_OK(broadcast);
  const std::string hash = chain::to_hex(*broadcast);
  auto put = run(pool_->run([&](Connection& conn) -> Result<std::int64_t> {
    return conn.execute(
        "INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
        "VALUES ('post_offer:9:00000000', 'post_offer', ?, 'sent', ?, 9, 9)",
        {chain::to_hex(chain::market::encode(kOffer)), hash});
  }));
  ASSERT_OK(put);

  // The restarted node asks again while the transaction is mined.
  std::optional<bool> mined;
  // Started before send_once so that both run in the same stretch of time. `mined` stays empty
  // until the coroutine has ended, so the later comparison with true also proves that the mining
  // request was made and succeeded.
  boost::asio::co_spawn(io_, mine_later(c.rpc()), [&](std::exception_ptr, bool m) { mined = m; });
  auto again = run(send_once(*pool_, c, "post_offer:9:00000000", "post_offer", kOffer, 20));
  // Switched back before the assertions, since a failing one leaves the test at once and would
  // skip it.
  rpc("evm_setAutomine", {true});
  ASSERT_OK(again);
  EXPECT_EQ(*again, hash);
  EXPECT_EQ(mined, true);
  EXPECT_EQ(pending_nonce(host), base + 1);
  const OutboxRow after = row("post_offer:9:00000000");
  EXPECT_EQ(after.state, "confirmed");
  EXPECT_EQ(after.tx_hash, hash);
  // The row was inserted without a count, and only the upsert before a new send raises it; zero
  // means that path was not taken.
  EXPECT_EQ(after.attempts, 0);
}

// A host call whose transaction the endpoint dropped is sent again once, and
// only once: unchanged when its signer and nonce were kept at signing (same
// hash, same nonce), anew for a row that kept nothing of it.
TEST_F(SendOnceDevnet, DroppedHostCallIsSentAgainOnce) {
  struct Case {
    const char* name;
    std::size_t host;
    bool legacy;  // the row holds a hash and nothing else is kept of it
  };
  const std::vector<Case> cases = {
      {"noted at signing", 7, false},
      {"nothing kept", 8, true},
  };
  std::uint32_t stamp = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain::ChainOptions options;
    // Five polls 10 ms apart: with automine off, the first attempt ends after about 50 ms without
    // a receipt.
    options.receipt_wait = chain::ReceiptWait{5, std::chrono::milliseconds(10)};
    auto sender = local_sender(c.host);
    const chain::Chain ch = chain(sender, options);
    const std::string key = "post_offer:" + std::to_string(++stamp) + ":0000abcd";
    const std::uint64_t base = pending_nonce(c.host);
    std::string dropped;
    rpc("evm_setAutomine", {false});
    // The broadcast goes around send_once and the row is written by hand, so no signer or nonce is
    // kept for the hash.
    if (c.legacy) {
      auto broadcast = run(sender->submit(net().market(), chain::market::encode(kOffer), chain::U256()));
      ASSERT_OK(broadcast);
      dropped = chain::to_hex(*broadcast);
      auto put = run(pool_->run([&](Connection& conn) -> Result<std::int64_t> {
        return conn.execute(
            "INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
            "VALUES (?, 'post_offer', ?, 'sent', ?, 9, 9)",
            {key, chain::to_hex(chain::market::encode(kOffer)), dropped});
      }));
      ASSERT_OK(put);
    } else {
      // This attempt signs, notes and broadcasts, then fails because nothing is mined. Marking the
      // row failed leaves its hash in place, and the retry depends on that hash.
      auto first = run(send_once(*pool_, ch, key, "post_offer", kOffer, 10));
      EXPECT_ERR(first, AppError::Kind::Chain);
      ASSERT_TRUE(row(key).tx_hash.has_value());
      dropped = *row(key).tx_hash;
    }
    rpc("anvil_dropTransaction", {dropped});
    // A count back at the base proves that the drop took effect; otherwise the retry could just
    // find the old transaction still pending.
    ASSERT_EQ(pending_nonce(c.host), base);
    rpc("evm_setAutomine", {true});

    auto again = run(send_once(*pool_, ch, key, "post_offer", kOffer, 20));
    ASSERT_OK(again);
    EXPECT_EQ(pending_nonce(c.host), base + 1);
    const OutboxRow after = row(key);
    EXPECT_EQ(after.state, "confirmed");
    EXPECT_EQ(after.tx_hash, *again);
    // The noted transaction is broadcast again unchanged while the earlier attempt is being
    // settled, so the upsert is not reached and the count stays 0. The legacy row has no known
    // nonce, falls through to a new send and is counted once.
    EXPECT_EQ(after.attempts, c.legacy ? 1 : 0);

    // Confirmed: nothing more is sent.
    auto once_more = run(send_once(*pool_, ch, key, "post_offer", kOffer, 30));
    ASSERT_OK(once_more);
    EXPECT_EQ(pending_nonce(c.host), base + 1);
  }
}

}  // namespace
}  // namespace velnar::node::outbox
