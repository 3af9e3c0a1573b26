// ReceiptsService over a real node.db and a real in-node wallet: points per
// host and check, the check a receipt can name, the period cache, the
// signature, concurrent credits, and the digest against the market contract.
#include "node/features/receipts/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/receipt.hpp"
#include "node/features/receipts/ports/receipt_on_chain.hpp"
#include "node/features/receipts/testing/fake_receipt_ports.hpp"
#include "node/features/wallet/service.hpp"
#include "node/features/wallet/testing/wallet_fixture.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"

namespace velnar::node::receipts {
namespace {

using testing::FixedReceiptChain;
using testing::RecordingReceiptTransport;

constexpr std::uint64_t kGenesis = 1'700'000'000;
constexpr std::uint64_t kPeriodLen = 60;
constexpr const char* kHost = "0x00000000000000000000000000000000000000Ab";
// Checks fall at periods 100, 110 and 120: a first period, a step and a count. Only the first two
// can be named by a receipt, since 120 is the last.
const core::Schedule kSchedule{100, 10, 3};

// Each test gets its own temporary database, a wallet that starts without a signer, and a service
// wired to fakes for the market parameters and the host end. The tests steer the service through
// clock_, chain_ and transport_, which it shares with the fixture, so a change made after SetUp
// still reaches it.
class ReceiptsTest : public chain::testing::DevnetTest {
 protected:
  void SetUp() override {
    // The pool comes first because both the wallet and the service are built over it.
    pool_.emplace(db::testing::run_blocking(db::connect(dir_.path() / "node.db")).value());
    wallet_ = wallet::WalletService::build(*pool_, dir_.path(), clock_,
                                           wallet::WalletOptions{wallet::keystore::ScryptParams{1024, 8, 1}});
    chain_ = std::make_shared<FixedReceiptChain>(kGenesis, kPeriodLen, 412346,
                                                 *chain::parse_address("0x00000000000000000000000000000000000000a1"));
    service_ = build(*pool_, wallet_, chain_, transport_, clock_);
  }
  // The service is dropped before the pool closes, so the fixture no longer holds a service over a
  // closed pool.
  void TearDown() override {
    service_.reset();
    db::testing::run_blocking(pool_->close());
  }

  // Stores the signing key that credits need. Tests that expect a receipt call this first; without
  // it a credit ends in NotReady.
  void unlock_wallet() {
    wallet::LocalSigner signer(*chain::SecretKey::from_hex(wallet::testing::kAnvilKey));
    ASSERT_OK(run(wallet_->store_local(std::move(signer), "pw")));
  }
  // Sets the clock 7 seconds into the period, so the service must round down. Period 105 gives
  // genesis + 6307 seconds, and 6307 / 60 is 105 with 7 left over.
  void at_period(std::uint64_t period) { clock_->set(kGenesis + period * kPeriodLen + 7); }

  Result<void> credit(std::string provider, core::Schedule schedule = kSchedule) {
    return run(service_->credit(std::move(provider), "peer-a", schedule));
  }

  // The stored (points, signature) rows, by provider.
  std::vector<db::Row> rows() {
    // Column order matters to the callers, which read by index: 0 is the provider, 3 the points
    // and 4 the signature.
    return run(pool_->run([](db::Connection& c) {
                 return c.query("SELECT provider, period, step, points, signature FROM receipts_signed ORDER BY provider");
               }))
        .value();
  }

  db::testing::TempDir dir_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(kGenesis);
  std::optional<db::Pool> pool_;
  std::shared_ptr<wallet::WalletService> wallet_;
  std::shared_ptr<FixedReceiptChain> chain_;
  std::shared_ptr<RecordingReceiptTransport> transport_ = std::make_shared<RecordingReceiptTransport>();
  std::shared_ptr<ReceiptsService> service_;
};

// Two spellings of one address must count as one host. Period 105 lies between the checks at 100
// and 110, so both credits name check 100 and the second raises the same row from 1 to 2.
TEST_F(ReceiptsTest, PointsRiseByOnePerCreditAndLetterCaseSharesTheRow) {
  unlock_wallet();
  at_period(105);
  ASSERT_OK(credit(kHost));
  ASSERT_OK(credit("0X00000000000000000000000000000000000000AB"));

  const std::vector<RecordingReceiptTransport::Sent> sent = transport_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].points, 1u);
  EXPECT_EQ(sent[1].points, 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.peer, "peer-a");
    EXPECT_EQ(s.owner, wallet::testing::kAnvilAddress);
    EXPECT_EQ(s.period, 100u);
    EXPECT_EQ(s.step, 10u);
  }
  const std::vector<db::Row> stored = rows();
  // One row means the second credit updated the first. The row holds the lower-case address and
  // the signature of the latest receipt, not the first.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text(0).value(), "0x00000000000000000000000000000000000000ab");
  EXPECT_EQ(stored[0].integer(3).value(), 2);
  EXPECT_EQ(stored[0].text(4).value(), sent[1].signature);

  // The signature is r || s || v over the receipt's digest, by the wallet.
  const std::string& text = sent[1].signature;
  // 65 signature bytes make 130 hex digits, plus two characters for the 0x prefix.
  ASSERT_EQ(text.size(), 132u);
  EXPECT_EQ(text, [&] {
    std::string l = text;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    return l;
  }());
  auto bytes = chain::from_hex(text).value();
  // Byte 64 is v, after 32 bytes each of r and s. It uses the 27/28 convention rather than 0/1.
  EXPECT_TRUE(bytes[64] == 27 || bytes[64] == 28);
  auto signature = chain::Signature::from_bytes65(bytes).value();
  // The receipt is rebuilt from the values the second credit should have signed: check 100, step
  // 10, 2 points. If the service had signed any other field, recovery would give a different
  // address.
  const core::SpeedReceipt receipt{*chain::parse_address(wallet::testing::kAnvilAddress), addr20(kHost).value(), 100,
                                   10, 2};
  const core::Hash digest = core::check_receipt_digest(chain_->chain_id(), chain_->market(), receipt);
  EXPECT_EQ(chain::recover_address(digest, signature), receipt.owner);
}

// A credit names the latest check already reached, unless that is the slot's last. Each case pairs
// a current period and a schedule with the check expected, or none for a refusal.
TEST_F(ReceiptsTest, OnlyACheckThatIsNotTheSlotsLastCanCarryAReceipt) {
  unlock_wallet();
  struct Case {
    std::uint64_t now;
    core::Schedule schedule;
    std::optional<std::uint64_t> period;  // none: refused
  };
  // With checks at 100, 110 and 120, period 119 still names 110, while 125 has reached the last
  // check and is refused. Period 99 comes before the first check. The schedule {100, 1, 1} has a
  // single check, which is also its last, so even period 100 is refused.
  const Case cases[] = {
      {105, kSchedule, 100},         {115, kSchedule, 110},         {125, kSchedule, std::nullopt},
      {99, kSchedule, std::nullopt}, {100, {100, 1, 1}, std::nullopt}, {100, kSchedule, 100},
      {119, kSchedule, 110},         {5000, {100, 10, 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    at_period(c.now);
    // The transport keeps its records across cases, so each case compares against the count taken
    // just before its credit.
    const std::size_t before = transport_->sent().size();
    Result<void> r = credit(kHost, c.schedule);
    if (c.period) {
      ASSERT_OK(r);
      ASSERT_EQ(transport_->sent().size(), before + 1);
      EXPECT_EQ(transport_->sent().back().period, *c.period);
    } else {
      // A refusal must also leave the host untouched: the sent count stays where it was.
      EXPECT_ERR(r, ErrorCode::NotReady);
      EXPECT_EQ(r.error().text(), kNoReceiptCheck);
      EXPECT_EQ(transport_->sent().size(), before);
    }
  }
}

// The period would allow a receipt here, so the missing signer is the only reason for the refusal.
// No row may appear either, or points would be counted without a signature.
TEST_F(ReceiptsTest, WithoutAnUnlockedSignerNothingIsSignedOrSent) {
  at_period(105);
  Result<void> r = credit(kHost);
  EXPECT_ERR(r, ErrorCode::NotReady);
  EXPECT_EQ(r.error().text(), kNeedsUnlockedWallet);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(transport_->sent().empty());
}

// A successful read of the period parameters is cached for the life of the service, even when the
// length is zero; a failed read is not cached and the next call tries again.
TEST_F(ReceiptsTest, PeriodParametersAreReadOnceAndAZeroLengthStaysCached) {
  unlock_wallet();
  at_period(105);
  // This failed read is the first of the two counted below. Had the failure been cached, the
  // credits that follow would report it instead of the zero length.
  chain_->set_failing(true);
  EXPECT_ERR(run(service_->current_period()), AppError::Kind::Chain);
  chain_->set_failing(false);
  chain_->set_period_len(0);
  // The first pass reads the zero length and the second finds it in the cache. Both must return an
  // error rather than divide by zero.
  for (int i = 0; i < 2; ++i) {
    Result<void> r = credit(kHost);
    EXPECT_ERR(r, AppError::Kind::Chain);
    EXPECT_EQ(r.error().text(), kZeroPeriodLength);
  }
  chain_->set_period_len(kPeriodLen);
  EXPECT_ERR(credit(kHost), AppError::Kind::Chain);  // still the cached zero
  EXPECT_EQ(chain_->reads(), 2);                     // the failed read, then one

  // A fresh service reads again.
  service_ = build(*pool_, wallet_, chain_, transport_, clock_);
  EXPECT_EQ(run(service_->current_period()).value(), 105u);
  // A clock before genesis gives period 0 instead of wrapping below zero. This call is answered
  // from the cache, so the count stays at 3.
  clock_->set(kGenesis - 100);
  EXPECT_EQ(run(service_->current_period()).value(), 0u);
  EXPECT_EQ(chain_->reads(), 3);
}

// Points are stored before delivery, so a refused send loses nothing. The first credit leaves a
// row with 1 point, and the next one sends a receipt for 2 that covers both.
TEST_F(ReceiptsTest, AFailedDeliveryKeepsTheRowAndTheNextCreditSendsMore) {
  unlock_wallet();
  at_period(115);
  transport_->set_refusing(true);
  EXPECT_ERR(credit(kHost), AppError::Kind::Network);
  ASSERT_EQ(rows().size(), 1u);
  transport_->set_refusing(false);
  ASSERT_OK(credit(kHost));
  // The fake does not record refused sends, so the single entry is the second credit's receipt.
  ASSERT_EQ(transport_->sent().size(), 1u);
  EXPECT_EQ(transport_->sent()[0].points, 2u);
}

// Two credits for the same host and check overlap. If both read the old points before either
// wrote, they would sign the same number and one credit would be lost.
TEST_F(ReceiptsTest, ConcurrentCreditsSignConsecutivePoints) {
  unlock_wallet();
  at_period(105);
  using namespace boost::asio::experimental::awaitable_operators;
  // The service is a parameter, not a capture: a coroutine copies its parameters into its frame,
  // whereas captures stay in the lambda object and could dangle.
  auto both = [](std::shared_ptr<ReceiptsService> s) -> Task<std::tuple<Result<void>, Result<void>>> {
    Task<Result<void>> a = s->credit(kHost, "peer-a", kSchedule);
    Task<Result<void>> b = s->credit(kHost, "peer-a", kSchedule);
    // The && operator runs both tasks together and waits for both. Failures come back as Result
    // values, not exceptions, so one failed credit does not cancel the other.
    co_return co_await (std::move(a) && std::move(b));
  };
  auto [a, b] = run(both(service_));
  EXPECT_OK(a);
  EXPECT_OK(b);
  std::vector<std::uint64_t> points;
  for (const auto& s : transport_->sent()) {
    points.push_back(s.points);
  }
  // Either credit may be delivered first, so only the set of points is checked, not its order.
  std::sort(points.begin(), points.end());
  EXPECT_EQ(points, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(rows().at(0).integer(3).value(), 2);
}

// The prefix may be 0x, 0X or absent, but exactly 40 hex digits must follow. Only one prefix is
// skipped, so in the doubled case the second x is rejected as a non-hex character.
TEST(Addr20, ReadsFortyHexDigitsWithAnOptionalPrefix) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0x00000000000000000000000000000000000000Ab", true},
      {"0X00000000000000000000000000000000000000ab", true},
      {"00000000000000000000000000000000000000ab", true},
      {"0x0000000000000000000000000000000000000ab", false},  // 39 digits
      {"0x00000000000000000000000000000000000000abc", false},
      {"0x00000000000000000000000000000000000000ag", false},
      {"", false},
      {"0x0x000000000000000000000000000000000000ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<core::Address> r = addr20(c.text);
    if (c.ok) {
      ASSERT_OK(r);
      // Byte 19 is the last of the 20, so this catches input read in the wrong order or shifted,
      // and shows that Ab and ab read alike.
      EXPECT_EQ((*r)[19], 0xab);
    } else {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      EXPECT_EQ(r.error().text(), kInvalidAddress);
    }
  }
}

// Here the parameters come from the deployed market instead of the fake. The contract computes the
// digest itself, and the wallet's address must be recoverable from the service's signature over
// it.
TEST_F(ReceiptsTest, TheSignedDigestIsTheMarketsOwn) {
  unlock_wallet();
  auto on_chain = std::make_shared<ReceiptOnChain>(chain());
  service_ = build(*pool_, wallet_, on_chain, transport_, clock_);
  const std::uint64_t period = 7;
  clock_->set(net().genesis() + period * 60 + 1);
  // The checks fall at 5, 7, 9 and 11. Period 7 is exactly the second, so the receipt names 7.
  ASSERT_OK(credit(kHost, core::Schedule{5, 2, 4}));
  ASSERT_EQ(transport_->sent().size(), 1u);
  const RecordingReceiptTransport::Sent sent = transport_->sent()[0];
  EXPECT_EQ(sent.period, 7u);

  // receiptDigest(owner, provider, period, step, points) through eth_call.
  const core::SpeedReceipt receipt{*chain::parse_address(sent.owner), addr20(kHost).value(), sent.period, sent.step,
                                   sent.points};
  const std::string sig = "receiptDigest(address,address,uint64,uint64,uint64)";
  // The function selector is the first 4 bytes of the Keccak-256 hash of the signature text, which
  // must therefore have no spaces or parameter names.
  const core::Hash selector = core::keccak256({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
  std::vector<std::uint8_t> data(selector.begin(), selector.begin() + 4);
  // Each argument takes one 32-byte word in the order of the signature, so the call data is 4 + 5
  // * 32 = 164 bytes.
  for (const core::Bytes32& word : {core::address_word(receipt.owner), core::address_word(receipt.provider),
                                    core::u256_be(receipt.period), core::u256_be(receipt.step),
                                    core::u256_be(receipt.points)}) {
    data.insert(data.end(), word.begin(), word.end());
  }
  nlohmann::json call = {{"to", chain::to_hex(net().market())}, {"data", chain::to_hex(data)}};
  const auto answer = rpc("eth_call", {call, "latest"});
  const auto market_digest = chain::from_hex(answer.get<std::string>()).value();
  ASSERT_EQ(market_digest.size(), 32u);
  core::Hash digest{};
  std::copy(market_digest.begin(), market_digest.end(), digest.begin());
  auto signature = chain::Signature::from_bytes65(chain::from_hex(sent.signature).value()).value();
  // Recovery gives the owner only if the contract's digest equals the one the service signed. A
  // difference in chain id, market address, field order or encoding would give another address.
  EXPECT_EQ(chain::recover_address(digest, signature), receipt.owner);
}

}  // namespace
}  // namespace velnar::node::receipts
