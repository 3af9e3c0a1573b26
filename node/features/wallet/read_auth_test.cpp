/*
 * Exercises the wallet service's read permit: who signs it, how long it is reused and when it is
 * signed anew. The tests call read_auth() through read(), on a clock they set by hand, with either
 * a local key or a fake bridge as the signer. The fake counts its prompts, which is how a test
 * tells a cached permit from a newly signed one. The connected account and the fake's signing key
 * are chosen separately, so a test can also produce a signature from the wrong key.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "node/features/wallet/service.hpp"
#include "node/features/wallet/testing/wallet_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/tx_sender.hpp"

namespace velnar::node::wallet {
namespace {

namespace asio = boost::asio;
using testing::kAnvilAddress;
using testing::kAnvilKey;

// Anvil's second development key stands in for a MetaMask account.
constexpr const char* kMetamaskKey = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
constexpr const char* kOtherKey = "0x5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdf41a2d";

// The MetaMask side of read_auth: signs with its key after yielding a few
// times (as the browser round trip would), counting its prompts.
class FakeMetamask final : public chain::TxSender {
 public:
  // The parse result is dereferenced unchecked, so the text must be a valid key.
  explicit FakeMetamask(const char* key) : key_(*chain::SecretKey::from_hex(key)) {}

  core::Address address() const override { return key_.address(); }
  Task<Result<chain::TxReceipt>> send(core::Address, chain::Bytes, chain::U256) const override {
    co_return AppError::chain("unused");
  }
  Task<Result<core::Hash>> submit(core::Address, chain::Bytes, chain::U256) const override {
    co_return AppError::chain("unused");
  }
  Task<bool> needs_confirmation() const override { co_return true; }
  Task<Result<chain::Signature>> sign_message(chain::Bytes message) const override {
    // Counted before the first suspension, so a refused prompt counts too and overlapping calls
    // would each show up.
    prompts.fetch_add(1);
    for (int i = 0; i < 20; ++i) {
      // Each post suspends this coroutine and queues it again on its own executor, so other tasks
      // there can run while the signature is pending. Without these gaps the concurrent test would
      // have little overlap to exercise.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (refuse) {
      co_return AppError::rule(ErrorCode::Unauthorized, "Cancelled by user");
    }
    co_return chain::sign_personal_message(key_, message);
  }

  // Mutable because sign_message is const.
  mutable std::atomic<int> prompts{0};
  bool refuse = false;

 private:
  chain::SecretKey key_;
};

class ReadAuthTest : public testing::WalletFixture {
 protected:
  void use_local_key() {
    auto signer = LocalSigner(*chain::SecretKey::from_hex(kAnvilKey));
    ASSERT_OK(run(wallet_->store_local(std::move(signer), "pw")));
  }
  // Equal keys give a permit signed by its owner; different keys give a signature from someone
  // else. The fake is returned so that a test can read its prompts or set refuse after attaching
  // it.
  std::shared_ptr<FakeMetamask> use_metamask(const char* account_key, const char* signing_key) {
    auto account = chain::SecretKey::from_hex(account_key)->address();
    EXPECT_OK(run(wallet_->connect_metamask(account)));
    auto fake = std::make_shared<FakeMetamask>(signing_key);
    wallet_->set_bridge(fake);
    return fake;
  }
  Result<transport::ReadAuth> read() { return run(wallet_->read_auth()); }
  // Must match the time at which the fixture's clock starts, because the expiry checks add to it:
  // 1,700,000,000 + 86,400 = 1,700,086,400.
  std::uint64_t t0() const { return 1'700'000'000; }
};

TEST_F(ReadAuthTest, LocalPermitIsCachedUntilAnHourIsLeft) {
  use_local_key();
  auto first = read();
  ASSERT_OK(first);
  EXPECT_EQ(first->owner, kAnvilAddress);
  EXPECT_EQ(first->expiry, t0() + 86'400);
  // A 65-byte signature in hex: 2 characters of "0x" plus 130 digits. The last byte therefore
  // starts at offset 130 and is the recovery value, 27 (1b) or 28 (1c).
  ASSERT_EQ(first->sig.size(), 132u);
  const std::string v = first->sig.substr(130);
  EXPECT_TRUE(v == "1b" || v == "1c") << first->sig;
  EXPECT_OK(transport::verify(*first, kAnvilAddress, t0()));

  struct Case {
    std::uint64_t at;
    bool same;
  };
  // The renewing case has to stay last, since it replaces the cached permit that the others are
  // compared with. It reads at t0 + 82,800 and so expects the new expiry t0 + 169,200.
  const Case cases[] = {
      {t0() + 60, true},
      {first->expiry - 3'601, true},   // 3,601 s left: still handed out
      {first->expiry - 3'600, false},  // 3,600 s left: renewed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    clock_->set(c.at);
    auto again = read();
    ASSERT_OK(again);
    EXPECT_EQ(*again == *first, c.same);
    if (!c.same) {
      EXPECT_EQ(again->expiry, c.at + 86'400);
    }
  }
}

TEST_F(ReadAuthTest, RefusesWithoutAWalletOrASigner) {
  EXPECT_EQ(read().error().text(), kNoWallet);
  EXPECT_ERR(read(), ErrorCode::Locked);

  // An account is now known but no bridge is attached. The error code is the same as with no
  // wallet, so only the text tells the two states apart.
  auto account = chain::SecretKey::from_hex(kMetamaskKey)->address();
  ASSERT_OK(run(wallet_->connect_metamask(account)));
  auto locked = read();
  EXPECT_ERR(locked, ErrorCode::Locked);
  EXPECT_EQ(locked.error().text(), kWalletLocked);
}

TEST_F(ReadAuthTest, MetamaskPermitIsVerifiedCachedAndKeptOnAFailedRenewal) {
  auto metamask = use_metamask(kMetamaskKey, kMetamaskKey);
  auto first = read();
  ASSERT_OK(first);
  const std::string owner = chain::to_hex(metamask->address());
  EXPECT_EQ(first->owner, owner);
  EXPECT_OK(transport::verify(*first, owner, t0()));
  EXPECT_EQ(metamask->prompts.load(), 1);

  // A fresh permit is handed out with no signer attached at all.
  wallet_->set_bridge(nullptr);
  auto cached = read();
  ASSERT_OK(cached);
  EXPECT_EQ(*cached, *first);

  // Renewal refused: the error comes back, the old permit stays cached.
  wallet_->set_bridge(metamask);
  metamask->refuse = true;
  // With 100 s left the permit is inside its last hour, so this read has to ask for a new
  // signature.
  clock_->set(first->expiry - 100);
  auto refused = read();
  EXPECT_ERR(refused, ErrorCode::Unauthorized);
  EXPECT_EQ(refused.error().text(), "Cancelled by user");
  // Back at t0 the first permit has its full day left, so it is returned if the refusal did not
  // evict it.
  clock_->set(t0());
  auto kept = read();
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, *first);
  // One prompt for the first permit and one for the refused renewal; the last read added none.
  EXPECT_EQ(metamask->prompts.load(), 2);
}

TEST_F(ReadAuthTest, UnverifiableMetamaskSignatureIsAnErrorAndNotCached) {
  // The account belongs to one key and the signature comes from the other.
  auto wrong = use_metamask(kMetamaskKey, kOtherKey);
  auto refused = read();
  EXPECT_ERR(refused, ErrorCode::Unauthorized);
  EXPECT_EQ(refused.error().text(), "The read permit was not signed by the data owner.");

  auto right = std::make_shared<FakeMetamask>(kMetamaskKey);
  wallet_->set_bridge(right);
  auto permit = read();
  ASSERT_OK(permit);
  EXPECT_EQ(right->prompts.load(), 1);  // nothing was cached from the bad answer
}

TEST_F(ReadAuthTest, ChangedWalletGetsItsOwnPermit) {
  use_metamask(kMetamaskKey, kMetamaskKey);
  auto first = read();
  ASSERT_OK(first);
  // The clock has not moved, so the first permit is still fresh by time; only the change of owner
  // can force a new one.
  auto other = use_metamask(kOtherKey, kOtherKey);
  auto second = read();
  ASSERT_OK(second);
  EXPECT_EQ(second->owner, chain::to_hex(other->address()));
  EXPECT_OK(transport::verify(*second, second->owner, t0()));
  EXPECT_EQ(other->prompts.load(), 1);
}

TEST_F(ReadAuthTest, TenConcurrentCallsMakeOnePrompt) {
  auto metamask = use_metamask(kMetamaskKey, kMetamaskKey);
  asio::io_context io;
  // Sized before the loop because each handler keeps a reference to its slot, which a growing
  // vector would invalidate.
  std::vector<std::optional<Result<transport::ReadAuth>>> results(10);
  for (auto& slot : results) {
    asio::co_spawn(io, wallet_->read_auth(), [&slot](std::exception_ptr e, Result<transport::ReadAuth> r) {
      // A failed assertion here only leaves the handler; the slot then stays empty and the
      // has_value() check below reports it.
      ASSERT_FALSE(e);
      slot.emplace(std::move(r));
    });
  }
  // The ten coroutines start only here, and run() returns once all of them have finished.
  io.run();
  EXPECT_EQ(metamask->prompts.load(), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_OK(*r);
    EXPECT_EQ(**r, **results.front());
  }
}

TEST_F(ReadAuthTest, RestartSignsAgain) {
  use_local_key();
  auto first = read();
  ASSERT_OK(first);
  wallet_ = make_wallet();
  // The restarted node's local wallet is locked until unlocked again.
  ASSERT_OK(run(wallet_->unlock("pw")));
  // Moves the clock so that a new signature is visible: a permit surviving the restart would still
  // carry the old expiry.
  clock_->advance(10);
  auto second = read();
  ASSERT_OK(second);
  EXPECT_EQ(second->expiry, first->expiry + 10);
}

}  // namespace
}  // namespace velnar::node::wallet
