// Speed receipts on the host: the signature checks, the canonical form kept,
// the keep-max rule under concurrency and reading the best receipt back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "core/receipt.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/offers/testing/offers_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"

namespace velnar::node::offers {
namespace {

// Signs receipts with two fixed keys, sends them through OfferService and compares the answers
// with the rows of receipts_received. The tests that send receipts call hold_shard first, because
// an owner without a matched shard is refused even when the signature is good. sign and send must
// be given the same period and points for a receipt to pass, as both are part of the signed
// digest; the step is kStep throughout. Different periods give a test separate rows, since the row
// is keyed by owner, period and step.
const char* const kOwnerKey = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
const char* const kOtherKey = "5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a";
constexpr std::uint64_t kStep = 3;
constexpr std::uint64_t kI64Max = std::uint64_t{1} << 63;  // one above the signed maximum

// n - s for the secp256k1 order n.
core::Bytes32 negate_s(const core::Bytes32& s) {
  static constexpr core::Bytes32 kN = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                       0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  core::Bytes32 out{};
  int borrow = 0;
  // Subtracts from the last byte, the least significant, towards the first. A byte that goes below
  // zero borrows from the next: 0x41 - 0x42 is -1, stored as 0xFF with a borrow of 1. For s up to
  // n no borrow is left at the end.
  for (int i = 31; i >= 0; --i) {
    const int d = int{kN[i]} - int{s[i]} - borrow;
    borrow = d < 0;
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

// r || s || v as hex.
std::string sig_hex(const core::Bytes32& r, const core::Bytes32& s, std::uint8_t v) {
  std::vector<std::uint8_t> bytes(r.begin(), r.end());
  bytes.insert(bytes.end(), s.begin(), s.end());
  bytes.push_back(v);
  return chain::to_hex(bytes);
}

class ReceiptsTest : public ::testing::Test, protected testing::OffersFixture {
 protected:
  ReceiptsTest()
      : owner_key_(chain::SecretKey::from_hex(kOwnerKey).value()),
        other_key_(chain::SecretKey::from_hex(kOtherKey).value()) {
    service_ = offers();
  }

  std::string owner_text() const { return chain::to_hex(owner_key_.address()); }

  // Gives the owner a matched shard here (or only a matching one).
  void hold_shard(bool matched = true) {
    store_shard(0, kOrder);
    // The contract lookup goes by owner text, so the row must carry the address of the key that
    // signs the receipts.
    exec("UPDATE stored_shards SET owner = '" + owner_text() + "'");
    if (matched) {
      EXPECT_OK(run(store()->mark_matched(kOrder, 0, "0xtx", 5)));
    }
  }

  // The receipt names the address of owner_key_ even when another key signs, which gives a
  // well-formed signature from the wrong signer. The provider, chain id and market are those the
  // service itself puts into the digest.
  chain::Signature sign(std::uint64_t period, std::uint64_t points, const chain::SecretKey* key = nullptr) const {
    const core::SpeedReceipt receipt{owner_key_.address(), chain_->me_addr, period, kStep, points};
    auto sig = chain::sign_speed_receipt(key ? *key : owner_key_, chain_->chain_id(), chain_->market(), receipt);
    EXPECT_TRUE(sig.has_value());
    return sig.value_or(chain::Signature{});
  }

  Result<void> send(std::string owner, std::uint64_t period, std::uint64_t points, std::string signature) {
    return run(service_->receipt(owner, period, kStep, points, signature));
  }

  std::vector<db::Row> stored() {
    return rows("SELECT owner, period, step, points, signature FROM receipts_received ORDER BY period");
  }

  chain::SecretKey owner_key_;
  chain::SecretKey other_key_;
  std::shared_ptr<OfferService> service_;
};

TEST_F(ReceiptsTest, EveryRecoverableFormIsStoredCanonical) {
  hold_shard();
  // The v of each case and whether the parity it names is met by the low or
  // the high s of the same signature.
  const std::vector<std::uint8_t> vs = {0, 1, 27, 28, 35, 36};
  for (std::size_t i = 0; i < vs.size(); ++i) {
    const std::uint8_t v = vs[i];
    SCOPED_TRACE(int{v});
    // A period of its own gives each v its own row; in a shared row the equal points would keep
    // the first signature and hide the later ones.
    const std::uint64_t period = 100 + i;
    const chain::Signature sig = sign(period, 50);
    // 0 and 1 are the parity itself, 27 and 28 are 27 plus the parity, and from 35 on the EIP-155
    // rule v = 35 + 2 * chain id + parity applies: 35 gives 0 and 36 gives 1.
    const std::uint8_t wanted = v <= 1 ? v : (v >= 35 ? (v % 2 == 0 ? 1 : 0) : v - 27);
    // Negating s flips the parity, so when v names the other parity, n - s makes a signature that
    // still recovers the owner.
    const bool high = wanted != sig.y_parity;
    const std::string text = sig_hex(sig.r, high ? negate_s(sig.s) : sig.s, v);
    ASSERT_OK(send(owner_text(), period, 50, text));
    auto best = run(service_->best_receipt(owner_text(), period, kStep));
    ASSERT_OK(best);
    ASSERT_TRUE(best->has_value());
    EXPECT_EQ((*best)->points, 50u);
    // Whichever form was sent, the stored bytes equal the signer's own low-s output.
    EXPECT_EQ(chain::to_hex((*best)->signature), sig.to_hex());
  }
  ASSERT_EQ(stored().size(), vs.size());
  EXPECT_EQ(stored()[0][4], db::Value(sign(100, 50).to_hex()));
}

TEST_F(ReceiptsTest, RefusalsInOrder) {
  hold_shard();
  const chain::Signature good = sign(1, 10);
  // "0x" and 128 digits: r and s without the v byte, 64 bytes where 65 are needed.
  const std::string body = sig_hex(good.r, good.s, 0).substr(0, 2 + 128);
  struct Case {
    std::string name;
    std::string owner;
    std::uint64_t points;
    std::string signature;
    std::string text;
  };
  std::vector<Case> cases;
  // 29 to 34 lie between the 27/28 pair and the EIP-155 values, so they name no parity.
  for (std::uint8_t v = 29; v <= 34; ++v) {
    cases.push_back({"v " + std::to_string(v), owner_text(), 10, sig_hex(good.r, good.s, v),
                     "Invalid receipt signature."});
  }
  cases.push_back({"64 bytes", owner_text(), 10, body, "Invalid receipt signature."});
  cases.push_back({"foreign signer", owner_text(), 10, sign(1, 10, &other_key_).to_hex(),
                   "The receipt was not signed by the data owner."});
  // Changed points give another digest, from which recovery yields some other address instead of
  // failing.
  cases.push_back({"other points than signed", owner_text(), 11, good.to_hex(),
                   "The receipt was not signed by the data owner."});
  cases.push_back({"owner not an address", "0x1234", 10, good.to_hex(), "The receipt owner is not a valid address."});
  // 65 bytes are 130 digits, and one more makes the count odd.
  cases.push_back({"odd hex", owner_text(), 10, good.to_hex() + "0", "The signature is not hex."});
  cases.push_back({"not hex", owner_text(), 10, "0xzz", "The signature is not hex."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = send(c.owner, 1, c.points, c.signature);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().public_message(), c.text);
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(ReceiptsTest, NumbersAboveTheSignedRangeAreRefusedAfterTheSignature) {
  hold_shard();
  // The signature covers 2^63 and passes; the refusal comes from the later conversion to the
  // signed number that is stored. 2^63 - 1, sent below, is the largest that fits.
  Result<void> big = send(owner_text(), 1, kI64Max, sign(1, kI64Max).to_hex());
  EXPECT_ERR(big, AppError::Kind::Invalid);
  EXPECT_EQ(big.error().public_message(), "The number is too large.");
  // The same points with a bad signature: the signature is refused first.
  Result<void> forged = send(owner_text(), 1, kI64Max, sign(1, 1).to_hex());
  EXPECT_EQ(forged.error().public_message(), "The receipt was not signed by the data owner.");
  ASSERT_OK(send(owner_text(), 1, kI64Max - 1, sign(1, kI64Max - 1).to_hex()));
  auto best = run(service_->best_receipt(owner_text(), 1, kStep));
  ASSERT_OK(best);
  EXPECT_EQ((*best)->points, kI64Max - 1);
}

TEST_F(ReceiptsTest, AnOwnerWithoutAMatchedShardIsRefused) {
  hold_shard(false);
  Result<void> r = send(owner_text(), 1, 10, sign(1, 10).to_hex());
  EXPECT_ERR(r, ErrorCode::Unauthorized);
  EXPECT_EQ(r.error().public_message(), "The data owner has no contract with this provider.");
}

TEST_F(ReceiptsTest, OwnerAndSignatureTextsAreStoredInOneForm) {
  hold_shard();
  // Only the digits are put in upper case; the prefix is added again as "0X" below.
  std::string upper = owner_text().substr(2);
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  const chain::Signature sig = sign(4, 9);
  // The owner may have one prefix in either case, while the signature loses every leading "0x",
  // here the added one and the one to_hex writes. Outer white space is trimmed from both.
  ASSERT_OK(send("  0X" + upper + " ", 4, 9, " 0x" + sig.to_hex() + "\n"));
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], db::Value(owner_text()));
  EXPECT_EQ(rows[0][4], db::Value(sig.to_hex()));
}

TEST_F(ReceiptsTest, NoDatabaseIsTouchedBeforeTheSignatureIsChecked) {
  hold_shard();
  // A closed pool turns any query into a Db error, so the kind of error shows how far a receipt
  // came: v of 30 is refused before a query, and the good signature gets as far as the contract
  // lookup.
  run(pool().close());
  Result<void> forged = send(owner_text(), 1, 10, sig_hex(sign(1, 10).r, sign(1, 10).s, 30));
  EXPECT_EQ(forged.error().public_message(), "Invalid receipt signature.");
  Result<void> good = send(owner_text(), 1, 10, sign(1, 10).to_hex());
  EXPECT_ERR(good, AppError::Kind::Db);
}

TEST_F(ReceiptsTest, TheMostPointsWinAndEqualPointsKeepTheFirst) {
  hold_shard();
  // Many receipts of one check at once: the row ends at the highest.
  std::vector<std::string> sigs;
  for (std::uint64_t p = 1; p <= 24; ++p) {
    sigs.push_back(sign(7, p).to_hex());
  }
  boost::asio::io_context io;
  std::atomic<int> ok{0};
  for (std::uint64_t p = 1; p <= 24; ++p) {
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine frame. Captures would live in the closure, which is gone before io.run() starts
    // the work.
    auto one = [](std::shared_ptr<OfferService> s, std::string owner, std::uint64_t points, std::string sig,
                  std::atomic<int>* count) -> Task<void> {
      Result<void> r = co_await s->accept_receipt(owner, 7, kStep, points, sig);
      if (r) {
        ++*count;
      }
    };
    boost::asio::co_spawn(io, one(service_, owner_text(), p, sigs[p - 1], &ok), boost::asio::detached);
  }
  io.run();
  // A receipt that comes after a higher one changes no row, and that still counts as success.
  EXPECT_EQ(ok.load(), 24);
  auto best = run(service_->best_receipt(owner_text(), 7, kStep));
  ASSERT_OK(best);
  EXPECT_EQ((*best)->points, 24u);
  EXPECT_EQ(chain::to_hex((*best)->signature), sigs[23]);

  // Equal points: the first stays; fewer: nothing changes, and both succeed.
  const chain::Signature first = sign(8, 5);
  ASSERT_OK(send(owner_text(), 8, 5, first.to_hex()));
  // The same signature with n - s and the opposite parity, so it passes the signer check and
  // reaches the equal-points case.
  const std::string again = sig_hex(first.r, negate_s(first.s), first.y_parity ? 0 : 1);
  ASSERT_OK(send(owner_text(), 8, 5, again));
  ASSERT_OK(send(owner_text(), 8, 4, sign(8, 4).to_hex()));
  auto kept = run(service_->best_receipt(owner_text(), 8, kStep));
  ASSERT_OK(kept);
  EXPECT_EQ((*kept)->points, 5u);
  EXPECT_EQ(chain::to_hex((*kept)->signature), first.to_hex());
}

TEST_F(ReceiptsTest, BestReceiptReadsWhatIsStored) {
  auto none = run(service_->best_receipt(owner_text(), 1, kStep));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // Written with SQL, because accept_receipt lets neither negative points nor a text that is not
  // hex through.
  exec("INSERT INTO receipts_received VALUES ('" + owner_text() + "', 2, 3, -5, 'nothex')");
  auto odd = run(service_->best_receipt(owner_text(), 2, kStep));
  ASSERT_OK(odd);
  ASSERT_TRUE(odd->has_value());
  EXPECT_EQ((*odd)->points, 0u);
  EXPECT_TRUE((*odd)->signature.empty());
  EXPECT_ERR(run(service_->best_receipt(owner_text(), kI64Max, kStep)), AppError::Kind::Invalid);

  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  // Every leading "0x" is dropped, so "0x0x0aFF" gives two bytes. "0X" is not taken as a prefix:
  // the X stays, is no hex digit, and the result is empty.
  const std::vector<Case> cases = {
      {"0x0x0aFF", {0x0a, 0xff}}, {"0aff", {0x0a, 0xff}}, {"0x", {}}, {"0xabc", {}}, {"0xgg", {}}, {"0X0a", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_sig(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace velnar::node::offers
