/*
 * Runs send_once and may_still_land against a real database file, with a scripted wallet in place
 * of the signer and a fake endpoint in place of the chain. A test seeds outbox rows and the fate
 * of each transaction hash, runs one or more attempts, and then compares the returned result, the
 * stored row and the list of calls the wallet received. The wallet hands back only hashes, never a
 * signed transaction, so sends here take the path where the hash is recorded after the broadcast.
 * Fates must be set before the attempt that asks for them, because the endpoint answers from that
 * table while the attempt runs.
 */
#include "node/shared/outbox/send_once.hpp"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/outbox/broadcast_origins.hpp"
#include "node/shared/outbox/outbox_table.hpp"

namespace velnar::node::outbox {
namespace {

using chain::testing::FakeTransport;
using db::Connection;
using db::testing::run_blocking;
using nlohmann::json;
using ::testing::HasSubstr;

// Every byte is `n`, so different values give different hashes and 0xab reads as "0xabab…" in a
// failure message.
core::Hash hash_of(std::uint8_t n) {
  core::Hash h{};
  h.fill(n);
  return h;
}

// A sender whose broadcasts are scripted; it never waits itself.
class ScriptedSender final : public chain::TxSender {
 public:
  core::Address address() const override { return address_; }
  // An error instead of a receipt, so a change that routed the outbox through this method would
  // make the tests fail.
  Task<Result<chain::TxReceipt>> send(core::Address, chain::Bytes, chain::U256) const override {
    co_return AppError::chain("send is not used by the outbox");
  }
  Task<Result<core::Hash>> submit(core::Address to, chain::Bytes data, chain::U256) const override {
    // Recorded before the reply is chosen, so a refused submission counts as a send attempt too.
    sent.push_back({to, std::move(data)});
    // A submission the test did not script becomes a chain error; reading the front of an empty
    // queue would be undefined.
    if (replies.empty()) {
      co_return AppError::chain("no scripted reply");
    }
    Result<core::Hash> r = replies.front();
    replies.pop_front();
    co_return r;
  }
  Task<bool> needs_confirmation() const override { co_return false; }
  Task<Result<chain::Signature>> sign_message(chain::Bytes) const override { co_return AppError::chain("unused"); }

  core::Address address_ = core::Address{1};
  // Mutable because the interface declares submit const, while the script has to be consumed and
  // the calls recorded.
  mutable std::deque<Result<core::Hash>> replies;
  mutable std::vector<std::pair<core::Address, chain::Bytes>> sent;
};

// What the fake endpoint knows of each transaction.
struct TxFate {
  std::optional<bool> mined_success;  // none: no receipt
  bool known = true;
  int receipt_after = 0;  // receipt polls answered null before the receipt shows
  std::uint64_t nonce = 7;  // the nonce it was signed with
};

// Holds the state one test shares between its seeded rows, the endpoint and the wallet. The
// endpoint's callback reads the members on each request, so a test can change a fate, the mined
// count or the failure switch between two attempts.
class SendOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run_blocking(db::connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
    transport_ = std::make_shared<FakeTransport>([this](const std::string& m, const std::string& p) {
      return answer(m, p);
    });
    sender_ = std::make_shared<ScriptedSender>();
  }
  void TearDown() override {
    if (pool_) {
      run_blocking(pool_->close());
    }
  }

  // Plays the endpoint: picks the answer by method and, apart from the transaction count, by the
  // hash in the first parameter. A method it does not know is an error, so an unexpected request
  // shows up in the test.
  Result<std::string> answer(const std::string& method, const std::string& params) {
    // Answered first because its first parameter is an account, not a hash, and must not reach the
    // table of fates.
    if (method == "eth_getTransactionCount") {
      return json(chain::U256(core::U128{mined_nonce_}).to_quantity()).dump();
    }
    const std::string hash_text = json::parse(params).at(0).get<std::string>();
    // A hash the test never described gets a default entry here: known to the endpoint, without a
    // receipt, in other words still pending.
    TxFate& fate = fates_[hash_text];
    if (method == "eth_getTransactionByHash") {
      // The sender and nonce in this reply are what note_broadcast can learn about a transaction;
      // "null" means the endpoint has no trace of it.
      return fate.known ? json{{"hash", hash_text},
                               {"from", chain::to_hex(sender_->address_)},
                               {"nonce", chain::U256(core::U128{fate.nonce}).to_quantity()}}
                              .dump()
                        : std::string("null");
    }
    if (method == "eth_getTransactionReceipt") {
      // Only receipt requests fail, which is enough to leave the fate of a hash unreadable.
      if (failing_receipts_) {
        return AppError::chain("POST http://fake.invalid: connection refused");
      }
      // The countdown runs only for a transaction that has an outcome. With receipt_after at 2,
      // the first two polls see 2 and 1 and get null, and the third sees 0 and gets the receipt.
      // The fate is held by reference, so the count carries over between polls.
      if (!fate.mined_success || fate.receipt_after-- > 0) {
        return std::string("null");
      }
      return json{{"transactionHash", hash_text}, {"blockHash", hash_text},        {"blockNumber", "0x5"},
                  {"status", *fate.mined_success ? "0x1" : "0x0"}, {"from", chain::to_hex(sender_->address_)},
                  {"gasUsed", "0x5208"},           {"logs", json::array()}}
          .dump();
    }
    return AppError::chain("unexpected " + method);
  }

  chain::Chain chain(bool with_sender = true) {
    chain::ChainSettings settings;
    settings.chain_id = 412346;
    settings.market = core::Address{0x9f};
    chain::ChainOptions options;
    // Three polls 1 ms apart keep unmined cases fast, yet are enough for the case whose receipt
    // shows on the third.
    options.receipt_wait = chain::ReceiptWait{3, std::chrono::milliseconds(1)};
    auto c = chain::Chain::over(settings, transport_, options);
    return with_sender ? c.with_sender(sender_) : c;
  }

  Result<std::string> send(const std::string& key, chain::market::MarketCall call, std::int64_t now,
                           bool with_sender = true) {
    return run_blocking(send_once(*pool_, chain(with_sender), key, "open_period", std::move(call), now));
  }

  // A missing row yields a default one without a failure of its own; the caller's comparisons are
  // what reveal it. Only a failed read is reported here.
  OutboxRow row(const std::string& key) {
    auto r = run_blocking(find(*pool_, key));
    EXPECT_OK(r);
    return r && r->has_value() ? **r : OutboxRow{};
  }

  // Seeds the row an earlier attempt would have left. The error text 'earlier' and the time 10 act
  // as markers: a confirmation must clear the first, and a row nobody wrote to still shows the
  // second.
  void put(const std::string& key, const std::string& state, std::optional<std::string> hash,
           std::int64_t attempts = 0) {
    auto r = run_blocking(pool_->run([&](Connection& c) -> Result<std::int64_t> {
      return c.execute(
          "INSERT INTO outbox (business_key, kind, payload, state, tx_hash, error, attempts, created_at, updated_at) "
          "VALUES (?, 'open_period', '0x01', ?, ?, 'earlier', ?, 10, 10)",
          {key, state, hash, attempts});
    }));
    ASSERT_OK(r);
  }

  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<ScriptedSender> sender_;
  // Keyed by the text chain::to_hex gives, the same form in which the hash arrives in a request.
  std::map<std::string, TxFate> fates_;
  bool failing_receipts_ = false;
  // A count of 7 means nonces 0 to 6 are used, so a transaction with the default nonce 7 can still
  // be mined. At 8 that nonce is taken, and a transaction without a receipt can no longer land.
  std::uint64_t mined_nonce_ = 0;  // every account's mined transaction count
};

const chain::market::OpenPeriod kCall{42};

TEST_F(SendOnceTest, FirstAttemptIsRecordedAndConfirmedRepeatsSendNothing) {
  const core::Hash h = hash_of(0xab);
  sender_->replies.push_back(h);
  fates_[chain::to_hex(h)].mined_success = true;
  auto r = send("open_period:42", kCall, 1000);
  ASSERT_OK(r);
  EXPECT_EQ(*r, chain::to_hex(h));
  const OutboxRow first = row("open_period:42");
  EXPECT_EQ(first.kind, "open_period");
  EXPECT_EQ(first.payload, chain::to_hex(chain::market::encode(kCall)));
  EXPECT_EQ(first.state, "confirmed");
  EXPECT_EQ(first.tx_hash, chain::to_hex(h));
  EXPECT_EQ(first.error, std::nullopt);
  // The count covers repeats, not sends: the insert leaves it at 0 and only a conflict on the key
  // raises it.
  EXPECT_EQ(first.attempts, 0);
  EXPECT_EQ(first.created_at, 1000);
  EXPECT_EQ(first.updated_at, 1000);
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(sender_->sent[0].first, core::Address{0x9f});
  EXPECT_EQ(sender_->sent[0].second, chain::market::encode(kCall));

  // Again, even with other arguments: the stored hash, nothing sent or written.
  const std::size_t calls = transport_->calls().size();
  // The key alone decides, so the different call is neither sent nor stored.
  auto again = send("open_period:42", chain::market::OpenPeriod{43}, 2000);
  ASSERT_OK(again);
  EXPECT_EQ(*again, chain::to_hex(h));
  // The comparison covers the whole row, so even a refreshed updated_at, 2000 instead of 1000,
  // would fail it.
  EXPECT_EQ(row("open_period:42"), first);
  EXPECT_EQ(sender_->sent.size(), 1u);
  // A confirmed key is answered from the database alone, without a request to the endpoint.
  EXPECT_EQ(transport_->calls().size(), calls);

  // A confirmed row is final even without a hash: the caller gets an empty string and nothing goes
  // out.
  put("no_hash", "confirmed", std::nullopt);
  auto empty = send("no_hash", kCall, 3000);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(sender_->sent.size(), 1u);
}

TEST_F(SendOnceTest, FailedAttemptIsSentAgainWithTheCurrentCall) {
  // Refused at submission, so no hash exists. The row fails without one, and the next attempt has
  // nothing to settle and sends at once.
  sender_->replies.push_back(AppError::chain("rpc error 3: execution reverted (data 0x12345678)"));
  auto r = send("k", kCall, 100);
  EXPECT_ERR(r, AppError::Kind::Chain);
  OutboxRow failed = row("k");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "chain: rpc error 3: execution reverted (data 0x12345678)");
  EXPECT_EQ(failed.tx_hash, std::nullopt);
  EXPECT_EQ(failed.attempts, 0);

  const core::Hash h = hash_of(0x02);
  sender_->replies.push_back(h);
  fates_[chain::to_hex(h)].mined_success = true;
  const chain::market::OpenPeriod later{99};
  auto ok = send("k", later, 200);
  ASSERT_OK(ok);
  // The second attempt meets the existing key: the upsert raises the count to 1 and leaves kind,
  // payload and created_at alone, while the confirmation stores the hash, clears the error and
  // stamps 200.
  const OutboxRow done = row("k");
  EXPECT_EQ(done.state, "confirmed");
  EXPECT_EQ(done.tx_hash, chain::to_hex(h));
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.attempts, 1);
  EXPECT_EQ(done.payload, failed.payload);  // the first call's encoding stays
  EXPECT_EQ(done.kind, failed.kind);
  EXPECT_EQ(done.created_at, 100);
  EXPECT_EQ(done.updated_at, 200);
  // What goes out is the call passed this time, although the row still shows the first one's
  // encoding.
  EXPECT_EQ(sender_->sent.back().second, chain::market::encode(later));
}

TEST_F(SendOnceTest, WithoutWalletEveryAttemptFailsLocked) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = send("k", kCall, 10 + attempt, false);
    EXPECT_ERR(r, ErrorCode::Locked);
    const OutboxRow now = row("k");
    EXPECT_EQ(now.state, "failed");
    EXPECT_EQ(now.error, std::string(chain::kNoWalletMessage));
    // The first round inserts the row and the two later ones hit the conflict, so the count equals
    // the loop index: 0, 1, 2.
    EXPECT_EQ(now.attempts, attempt);
  }
  // No hash is ever stored, so there is no fate to ask for, and the missing wallet stops each
  // attempt before any request.
  EXPECT_TRUE(transport_->calls().empty());
}

TEST_F(SendOnceTest, RevertedTransactionFailsAndKeepsItsHash) {
  const core::Hash h = hash_of(0x03);
  sender_->replies.push_back(h);
  fates_[chain::to_hex(h)].mined_success = false;
  auto r = send("k", kCall, 5);
  EXPECT_ERR(r, AppError::Kind::Chain);
  EXPECT_EQ(r.error().text(), "The transaction was reverted (" + chain::to_hex(h) + ").");
  const OutboxRow failed = row("k");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "chain: The transaction was reverted (" + chain::to_hex(h) + ").");
  // Recording a failure writes only state, error and time. The hash has to stay, because the retry
  // below learns from its receipt that the call may go out again.
  EXPECT_EQ(failed.tx_hash, chain::to_hex(h));
  // A retry finds the reverted receipt and sends the call anew.
  const core::Hash next = hash_of(0x04);
  sender_->replies.push_back(next);
  fates_[chain::to_hex(next)].mined_success = true;
  auto ok = send("k", kCall, 6);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, chain::to_hex(next));
  EXPECT_EQ(sender_->sent.size(), 2u);
}

// Rows an earlier attempt left with the hash of its broadcast, and what a new
// attempt does with them.
TEST_F(SendOnceTest, UnrecordedOutcomeIsAskedForBeforeSendingAgain) {
  struct Case {
    const char* name;
    const char* state;
    TxFate fate;
    bool noted;          // its signer and nonce were kept while the endpoint knew it
    std::uint64_t mined; // the signer's mined count (the earlier one's nonce is 7)
    bool sends_again;
    bool ok;
  };
  // Fates list outcome, known and receipt_after, with the nonce left at 7. The two rows gone from
  // the pool with a kept nonce show the rule: at count 7 it could still be mined, so the attempt
  // fails without sending; at 8 it cannot, so the call goes out anew. A receipt settles the matter
  // whatever the count says.
  const std::vector<Case> cases = {
      {"mined after the crash", "sent", {true, true, 0}, false, 0, false, true},
      {"mined, recorded as failed by an ended wait", "failed", {true, true, 0}, false, 0, false, true},
      {"still pending, mined while waited for", "sent", {true, true, 2}, false, 0, false, true},
      {"still pending beyond the wait", "sent", {std::nullopt, true, 0}, false, 7, false, false},
      {"failed by an ended wait, still pending", "failed", {std::nullopt, true, 0}, false, 7, false, false},
      {"reverted", "sent", {false, true, 0}, false, 8, true, true},
      {"pending, its nonce taken by another", "failed", {std::nullopt, true, 0}, false, 8, true, true},
      // Unknown to the endpoint for the whole wait, nothing tells its nonce:
      // an outcome never recorded, sent again.
      {"gone from the pool, nothing kept of it", "failed", {std::nullopt, false, 0}, false, 7, true, true},
      {"gone from the pool, its nonce not yet used", "failed", {std::nullopt, false, 0}, true, 7, false, false},
      {"gone from the pool, its nonce used by another", "failed", {std::nullopt, false, 0}, true, 8, true, true},
  };
  // Two values per case, so no hash repeats: the table of fates and the database are shared by the
  // whole loop.
  std::uint8_t n = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("key:") + c.name;
    const core::Hash earlier = hash_of(n++);
    const core::Hash fresh = hash_of(n++);
    fates_[chain::to_hex(earlier)] = c.fate;
    if (c.noted) {
      // note_broadcast learns signer and nonce from the endpoint, so the transaction has to be
      // known for that moment; afterwards the case's own value is restored.
      fates_[chain::to_hex(earlier)].known = true;
      ASSERT_OK(run_blocking(note_broadcast(*pool_, chain(), earlier)));
      fates_[chain::to_hex(earlier)].known = c.fate.known;
    }
    mined_nonce_ = c.mined;
    // The new transaction would always succeed, so a send that should not happen is caught by the
    // count and not hidden behind an error.
    fates_[chain::to_hex(fresh)].mined_success = true;
    put(key, c.state, chain::to_hex(earlier), 2);
    // A case that sends nothing leaves its reply in the queue, and the next one would otherwise be
    // handed the wrong hash.
    sender_->replies.clear();
    sender_->replies.push_back(fresh);
    // The list grows over all cases, so only the difference belongs to this one.
    const std::size_t before = sender_->sent.size();
    auto r = send(key, kCall, 50);
    EXPECT_EQ(sender_->sent.size() - before, c.sends_again ? 1u : 0u);
    const OutboxRow after = row(key);
    if (c.ok) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, chain::to_hex(c.sends_again ? fresh : earlier));
      EXPECT_EQ(after.state, "confirmed");
      EXPECT_EQ(after.tx_hash, *r);
      EXPECT_EQ(after.error, std::nullopt);
    } else {
      EXPECT_ERR(r, AppError::Kind::Chain);
      EXPECT_THAT(r.error().text(), HasSubstr("not mined"));
      EXPECT_EQ(after.state, "failed");
      // The earlier hash must survive the failure, or a later attempt could not ask for it and
      // would send a second transaction.
      EXPECT_EQ(after.tx_hash, chain::to_hex(earlier));
    }
    // Only a new send counts as an attempt.
    EXPECT_EQ(after.attempts, c.sends_again ? 3 : 2);
  }
}

// What a caller may drop once a send failed: nothing whose transaction may
// still be mined.
TEST_F(SendOnceTest, MayStillLandUntilTheChainSaysOtherwise) {
  struct Case {
    const char* name;
    std::optional<const char*> state;  // none: no row
    std::optional<TxFate> fate;        // none: no hash stored
    std::uint64_t mined;
    bool want;
  };
  // The last case differs from the one before it only in what the endpoint knows. Neither the
  // endpoint nor a kept note tells the nonce, so the count of 8 proves nothing and the answer
  // stays true. The confirmed case is false through its state alone, although its transaction was
  // mined.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, std::nullopt, 0, false},
      {"confirmed", "confirmed", TxFate{true, true, 0}, 0, false},
      {"pending, nothing broadcast yet", "pending", std::nullopt, 0, true},
      {"sent, hash never stored", "sent", std::nullopt, 0, true},
      {"failed before any broadcast", "failed", std::nullopt, 0, false},
      {"failed by an ended wait, still in the pool", "failed", TxFate{std::nullopt, true, 0}, 7, true},
      {"failed, mined since", "failed", TxFate{true, true, 0}, 8, true},
      {"failed, reverted", "failed", TxFate{false, true, 0}, 8, false},
      {"failed, its nonce taken by another", "failed", TxFate{std::nullopt, true, 0}, 8, false},
      {"failed, unknown to the endpoint", "failed", TxFate{std::nullopt, false, 0}, 8, true},
  };
  std::uint8_t n = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("may:") + c.name;
    const core::Hash h = hash_of(n++);
    if (c.fate) {
      fates_[chain::to_hex(h)] = *c.fate;
    }
    if (c.state) {
      // State and fate together choose the setup: no state means no row, a state without a fate a
      // row without a hash, and both a row with one.
      put(key, *c.state, c.fate ? std::optional<std::string>(chain::to_hex(h)) : std::nullopt);
    }
    mined_nonce_ = c.mined;
    auto lands = run_blocking(may_still_land(*pool_, chain(), key));
    ASSERT_OK(lands);
    EXPECT_EQ(*lands, c.want);
    // Asking must never submit a new call; the list is not cleared, so this covers the earlier
    // cases as well.
    EXPECT_TRUE(sender_->sent.empty());
  }
  // A hash whose fate cannot be read: nothing is known.
  put("may:unreachable", "failed", chain::to_hex(hash_of(0x7f)));
  // Set after the loop because it fails every receipt request from here on. The result must be an
  // error: false would let the caller drop something that may still be mined.
  failing_receipts_ = true;
  EXPECT_ERR(run_blocking(may_still_land(*pool_, chain(), "may:unreachable")), AppError::Kind::Chain);
}

TEST_F(SendOnceTest, UnreachableChainLeavesARecordedHashAlone) {
  const core::Hash earlier = hash_of(0x77);
  put("k", "sent", chain::to_hex(earlier), 1);
  failing_receipts_ = true;
  auto r = send("k", kCall, 60);
  EXPECT_ERR(r, AppError::Kind::Chain);
  EXPECT_TRUE(sender_->sent.empty());
  const OutboxRow after = row("k");
  // The attempt returns before the upsert, so state, count and time are those that were seeded:
  // updated_at is 10, not 60. The next attempt starts from the same hash.
  EXPECT_EQ(after.state, "sent");
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(after.updated_at, 10);
}

TEST_F(SendOnceTest, HashIsRecordedAtBroadcast) {
  // The endpoint never shows a receipt: the attempt ends with the bound, and
  // the row still names the transaction that went out.
  const core::Hash h = hash_of(0x05);
  // No fate is set for this hash, so the endpoint treats it as pending through all three polls.
  sender_->replies.push_back(h);
  auto r = send("k", kCall, 70);
  EXPECT_ERR(r, AppError::Kind::Chain);
  const OutboxRow after = row("k");
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.tx_hash, chain::to_hex(h));
  EXPECT_THAT(after.error.value_or(""), HasSubstr(chain::to_hex(h)));
}

}  // namespace
}  // namespace velnar::node::outbox
