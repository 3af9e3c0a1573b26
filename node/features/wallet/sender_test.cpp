/*
 * Checks how the wallet sender chooses between a local key, an attached bridge and neither, and
 * that unlocking leaves the caller's thread free. The signer test walks through the wallet's
 * states in sequence, each step building on the one before, with a fake bridge that counts what
 * reaches it. The devnet test instead sends transactions with a local key to a test chain and
 * looks at the receipt. Scrypt settings are picked per test: costly where the unlock has to take
 * time, cheap where it only has to work.
 */
#include "node/features/wallet/sender.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "node/features/wallet/testing/wallet_fixture.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"

namespace velnar::node::wallet {
namespace {

using testing::kAnvilKey;

// Both addresses are non-zero, so neither can be mistaken for the default address that stands for
// no wallet.
const core::Address kMetamask = *chain::parse_address("0x00000000000000000000000000000000000000aa");
const core::Address kTarget = *chain::parse_address("0x00000000000000000000000000000000000000bb");

// A MetaMask stand-in at the sender seam: records calls, answers fixed values.
class FakeBridge final : public chain::TxSender {
 public:
  core::Address address() const override { return kMetamask; }
  Task<Result<chain::TxReceipt>> send(core::Address, chain::Bytes, chain::U256) const override {
    ++sends;
    chain::TxReceipt r;
    r.success = true;
    // Lets a test see that the receipt came from the bridge.
    r.from = kMetamask;
    co_return r;
  }
  Task<Result<core::Hash>> submit(core::Address, chain::Bytes, chain::U256) const override {
    ++sends;
    co_return core::Hash{1};
  }
  Task<bool> needs_confirmation() const override { co_return true; }
  Task<Result<chain::Signature>> sign_message(chain::Bytes) const override {
    co_return AppError::rule(ErrorCode::Internal, "unused");
  }
  // Counts send and submit together; mutable because both methods are const.
  mutable std::atomic<int> sends{0};
};

class WalletSenderTest : public testing::WalletFixture {
 protected:
  std::shared_ptr<WalletSender> sender() {
    chain::ChainSettings chain;
    chain.rpc_url = "http://127.0.0.1:1";  // never reached in these cases
    chain.chain_id = 31337;
    return std::make_shared<WalletSender>(chain, wallet_);
  }
};

TEST_F(WalletSenderTest, ChoosesTheSignerPerCall) {
  std::shared_ptr<WalletSender> s = sender();
  // The state shared by every case with no usable signer: both ways of sending fail as locked, and
  // no confirmation is announced.
  auto expect_locked = [&](const char* state) {
    SCOPED_TRACE(state);
    auto sent = run(s->send(kTarget, {}, chain::U256()));
    EXPECT_ERR(sent, ErrorCode::Locked);
    EXPECT_EQ(sent.error().text(), "The wallet is locked or not connected.");
    EXPECT_ERR(run(s->submit(kTarget, {}, chain::U256())), ErrorCode::Locked);
    EXPECT_FALSE(run(s->needs_confirmation()));
  };
  // No wallet.
  EXPECT_EQ(s->address(), core::Address{});
  expect_locked("no wallet");

  // MetaMask after a restart: the address, but no sender attached.
  ASSERT_OK(run(wallet_->connect_metamask(kMetamask)));
  wallet_ = make_wallet();
  ASSERT_OK(run(wallet_->restore()));
  // The earlier sender still holds the replaced service, so a new one is needed to see the
  // restored wallet.
  s = sender();
  EXPECT_EQ(s->address(), kMetamask);
  expect_locked("metamask, not reconnected");

  // MetaMask with its sender attached.
  auto bridge = std::make_shared<FakeBridge>();
  wallet_->set_bridge(bridge);
  EXPECT_TRUE(run(s->needs_confirmation()));
  auto receipt = run(s->send(kTarget, {}, chain::U256()));
  ASSERT_OK(receipt);
  EXPECT_EQ(receipt->from, kMetamask);
  ASSERT_OK(run(s->submit(kTarget, {}, chain::U256())));
  // One send plus one submit.
  EXPECT_EQ(bridge->sends.load(), 2);

  // A local wallet wins over the attached bridge.
  ASSERT_OK(run(wallet_->import_wallet(ImportWalletDto(kAnvilKey, "correct horse"))));
  EXPECT_EQ(chain::to_hex(s->address()), testing::kAnvilAddress);
  EXPECT_FALSE(run(s->needs_confirmation()));

  // The local sender is built from the settings: a bad URL is its error, unchanged.
  chain::ChainSettings bad;
  bad.rpc_url = "not a url";
  bad.chain_id = 31337;
  WalletSender broken(bad, wallet_);
  // The failure comes from building the local sender. The bridge is still attached, and its count
  // staying at 2 shows that a local error does not fall back to it.
  auto failed = run(broken.send(kTarget, {}, chain::U256()));
  EXPECT_ERR(failed, AppError::Kind::Config);
  EXPECT_EQ(bridge->sends.load(), 2);

  // sign_message never signs.
  auto signed_message = run(s->sign_message({1, 2, 3}));
  EXPECT_ERR(signed_message, ErrorCode::NotReady);
  EXPECT_EQ(signed_message.error().text(), "This wallet cannot sign messages.");

  // A local wallet that is locked again after a restart, with nothing attached.
  wallet_ = make_wallet();
  ASSERT_OK(run(wallet_->restore()));
  s = sender();
  // Unlike the MetaMask wallet restored above, which kept its address, a locked local wallet
  // reports the zero address.
  EXPECT_EQ(s->address(), core::Address{});
  expect_locked("local, locked");
}

// Unlocking decrypts on the blocking pool: a timer on the caller's only thread keeps ticking.
TEST_F(WalletSenderTest, UnlockLeavesTheRuntimeFree) {
  // Deliberately costly: with n = 32,768 and r = 8 the scrypt table takes 128 * 8 * 32,768 bytes,
  // or 32 MiB, giving the 1 ms timer time to fire.
  wallet_ = WalletService::build(*pool_, dir_.path(), clock_, WalletOptions{keystore::ScryptParams{1 << 15, 8, 1}});
  ASSERT_OK(run(wallet_->import_wallet(ImportWalletDto(kAnvilKey, "correct horse"))));
  // A new service holds no unlocked key, so unlock() has to derive it from the password again.
  wallet_ = WalletService::build(*pool_, dir_.path(), clock_, WalletOptions{keystore::ScryptParams{1 << 15, 8, 1}});

  boost::asio::io_context io;
  std::atomic<bool> done{false};
  int ticks_while_unlocking = 0;
  // Starts as an error, so the test fails if the unlock never assigns a result.
  Result<WalletOut> outcome = AppError::invalid("not run");
  // Both coroutine lambdas are named locals because their bodies reach the captures through the
  // closure, which must therefore outlive io.run().
  auto ticker = [&]() -> Task<void> {
    boost::asio::steady_timer timer(io);
    while (!done) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
      // Looked at again after the wait, so a tick that arrives once the unlock has ended is not
      // counted.
      if (!done) {
        ++ticks_while_unlocking;
      }
    }
  };
  auto unlocker = [&]() -> Task<void> {
    outcome = co_await wallet_->unlock("correct horse");
    done = true;
  };
  boost::asio::co_spawn(io, ticker(), boost::asio::detached);
  boost::asio::co_spawn(io, unlocker(), boost::asio::detached);
  io.run();
  ASSERT_OK(outcome);
  // Both coroutines share the thread inside io.run(); decrypting there would hold up the timer
  // until it was done.
  EXPECT_GT(ticks_while_unlocking, 0);
}

class WalletSenderDevnetTest : public chain::testing::DevnetTest {};

TEST_F(WalletSenderDevnetTest, LocalSendIsMined) {
  db::testing::TempDir dir;
  auto pool = db::testing::run_blocking(db::connect(dir.path() / "node.db")).value();
  auto clock = std::make_shared<clock::testing::ManualClock>(1);
  // A small n keeps the key derivation quick, as its cost does not matter here.
  auto wallet = WalletService::build(pool, dir.path(), clock, WalletOptions{keystore::ScryptParams{1024, 8, 1}});
  const auto& account = net().accounts().at(7);
  ASSERT_OK(db::testing::run_blocking(wallet->import_wallet(ImportWalletDto(account.private_key, "correct horse"))));

  auto sender = std::make_shared<WalletSender>(settings(), wallet);
  EXPECT_EQ(sender->address(), account.address);
  auto receipt = run(sender->send(kTarget, {}, chain::U256(1000)));
  ASSERT_OK(receipt);
  EXPECT_TRUE(receipt->success);
  EXPECT_EQ(receipt->from, account.address);
  EXPECT_GT(receipt->block_number, 0U);
  // submit yields only a hash, so there is no receipt to inspect and the check is just that it is
  // not zero.
  auto hash = run(sender->submit(kTarget, {}, chain::U256(1)));
  ASSERT_OK(hash);
  EXPECT_NE(*hash, core::Hash{});
  // Closes the database while dir is still in scope.
  db::testing::run_blocking(pool.close());
}

}  // namespace
}  // namespace velnar::node::wallet
