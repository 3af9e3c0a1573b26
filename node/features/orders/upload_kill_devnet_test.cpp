// A kill -9 at each named point of the upload path loses no paid order: a
// child process runs the upload on the development chain and is killed at
// the point; the restarted service on the same data folder finds the order,
// and the chain holds exactly one placement of that manifest.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/kill_points.hpp"
#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/local_sender.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"

namespace velnar::node::orders {
namespace {

constexpr const char* kPassword = "correct horse";
// Index into the development chain's accounts. The imported wallet, the sender's key and the owner
// looked up at the end have to be the same account.
constexpr std::size_t kAccount = 8;

// A sender that asks the user to confirm, like the browser wallet.
class ConfirmingSender final : public chain::TxSender {
 public:
  explicit ConfirmingSender(std::shared_ptr<const chain::TxSender> inner) : inner_(std::move(inner)) {}
  core::Address address() const override { return inner_->address(); }
  Task<Result<chain::TxReceipt>> send(core::Address to, chain::Bytes data, chain::U256 value) const override {
    return inner_->send(to, std::move(data), value);
  }
  Task<Result<core::Hash>> submit(core::Address to, chain::Bytes data, chain::U256 value) const override {
    return inner_->submit(to, std::move(data), value);
  }
  // The one answer that differs from the wrapped sender. It sends the upload down the browser
  // wallet's path, while the inner sender still signs locally and nobody has to click.
  Task<bool> needs_confirmation() const override { co_return true; }
  Task<Result<chain::Signature>> sign_message(chain::Bytes message) const override {
    return inner_->sign_message(std::move(message));
  }

 private:
  std::shared_ptr<const chain::TxSender> inner_;
};

// An unset variable and an empty one both give an empty string, which is how the child test knows
// that it was not started by the parent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Global because the hook is a plain function pointer and cannot carry state of its own.
std::string kill_at;
// SIGKILL cannot be caught, so no destructor runs and no buffer is flushed: what the restart finds
// is what had been written by then.
void kill_here(std::string_view point) {
  if (point == kill_at) {
    ::raise(SIGKILL);
  }
}

// The node's services over one data folder.
struct Renter {
  db::Pool pool;
  std::shared_ptr<chain_sync::ChainSyncService> sync;
  std::shared_ptr<keys::KeysService> keys;
  std::shared_ptr<OrdersService> orders;
  chain::Chain chain;
};

// Parent and child build their services here, so the restarted service has the same parts and the
// same folders as the killed one. A database that cannot be opened ends it with that error.
Task<Result<std::shared_ptr<Renter>>> open_renter(std::filesystem::path data, chain::Chain base, chain::SecretKey key,
                                 std::uint64_t chain_id, bool confirm) {
  VELNAR_CO_TRY_ASSIGN(db::Pool pool, co_await db::connect(data / "node.db"));
  std::shared_ptr<const clock::Clock> clock = std::make_shared<clock::SystemClock>();
  auto sync = chain_sync::build(pool, clock, 0);
  wallet::WalletOptions cheap;
  // A low scrypt cost keeps importing and unlocking the wallet fast, as both happen in each case.
  cheap.scrypt = wallet::keystore::ScryptParams{1024, 8, 1};
  auto wallet = wallet::WalletService::build(pool, data, clock, cheap);
  auto keys = std::make_shared<keys::KeysService>(pool, data, wallet);
  chain::LocalSenderOptions options;
  options.chain_id = chain_id;
  std::shared_ptr<const chain::TxSender> sender = chain::LocalSender::create(base.rpc().transport(), std::move(key), options);
  if (confirm) {
    // The wrapper goes in before the chain and the port are built, so both see the confirming
    // sender.
    sender = std::make_shared<ConfirmingSender>(sender);
  }
  chain::Chain c = base.with_sender(sender);
  std::shared_ptr<const OrdersChain> port =
      std::make_shared<OrdersOnChain>(c, chain::ReceiptWait{20, std::chrono::milliseconds(100)});
  UploadWaits waits;
  waits.quiet_pause = std::chrono::milliseconds(50);
  // The staging folder hangs off the data folder, so a second service opened on the same path
  // finds the shards the first one wrote.
  auto orders = build(OrdersDeps{pool, sync, keys, port, nullptr, clock, data / "staging"}, waits);
  co_return std::make_shared<Renter>(Renter{pool, sync, keys, orders, c});
}

// Closes the pool inside a task that returns a value, so run() can wait for the end of it before
// the caller goes on.
Task<bool> closed(db::Pool pool) {
  co_await pool.close();
  co_return true;
}

// The name is repeated as text in the filter handed to the child process; renaming the class or
// the Child test without it would start a child that runs nothing.
class UploadKillDevnet : public chain::testing::DevnetTest {};

// The child's part: runs the upload until the hook kills the process.
TEST_F(UploadKillDevnet, Child) {
  // An ordinary run of the test binary comes through here as well and has no kill point set.
  if (env("VELNAR_KILL_AT").empty()) {
    GTEST_SKIP() << "run by the kill tests";
  }
  // Set before the hook is installed, so the hook cannot be called with an empty name to compare
  // with.
  kill_at = env("VELNAR_KILL_AT");
  set_point_hook(&kill_here);
  const std::int64_t id = std::stoll(env("VELNAR_KILL_UPLOAD"));
  // The parent's chain, not one of this process's own.
  chain::ChainSettings parent;
  parent.rpc_url = env("VELNAR_KILL_RPC");
  parent.chain_id = std::stoull(env("VELNAR_KILL_CHAIN_ID"));
  parent.market = *chain::parse_address(env("VELNAR_KILL_MARKET"));
  parent.zodi = *chain::parse_address(env("VELNAR_KILL_ZODI"));
  auto transport = chain::http_transport(parent.rpc_url, io_.get_executor());
  ASSERT_OK(transport);
  const chain::Chain base = chain::Chain::over(parent, *transport);
  auto renter = run(open_renter(env("VELNAR_KILL_DATA"), base, *chain::SecretKey::from_hex(env("VELNAR_KILL_KEY")),
                                parent.chain_id, env("VELNAR_KILL_CONFIRM") == "1"));
  ASSERT_OK(renter);
  // The unlocked keys lived in the memory of the parent, so the new process has to unlock them
  // from the data folder.
  ASSERT_OK(run((*renter)->keys->unlock(kPassword)));
  auto row = run(repo::pending((*renter)->pool, id));
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  auto out = run((*renter)->orders->run_upload(**row, Job(), runtime::CancelToken()));
  // Reached when the upload ended without passing the named point. The process then exits
  // normally, and the parent's check for SIGKILL fails too.
  ADD_FAILURE() << "not killed: " << (out ? "placed" : out.error().display());
}

TEST_F(UploadKillDevnet, NoPaidOrderIsLostAtAnyPoint) {
  struct Case {
    const char* point;
    bool confirm;
  };
  // The last point lies on the path of a wallet that asks for confirmation, so that case alone
  // turns confirm on.
  const Case cases[] = {{"broadcast", false}, {"hash_stored", false}, {"record_order", false}, {"metamask_hash", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    db::testing::TempDir dir;
    const auto data = dir.path();
    const auto source = data / "report.bin";
    {
      std::ofstream out(source, std::ios::binary);
      for (int i = 0; i < 9000; ++i) {
        // The cast keeps the low byte: i = 20 gives 260 and so 4, or 5 with confirm on. The
        // content thus differs between the two kinds of sender.
        out.put(static_cast<char>(i * 13 + c.confirm));
      }
    }
    std::int64_t id = 0;
    {
      auto renter = run(open_renter(data, chain(), key(kAccount), net().chain_id(), c.confirm));
      ASSERT_OK(renter);
      ASSERT_OK(run((*renter)->keys->import_wallet(wallet::ImportWalletDto(net().accounts().at(kAccount).private_key,
                                                                        kPassword))));
      ASSERT_OK(run((*renter)->keys->save_backup(keys::Backup::confirmed_record())));
      // Inserted straight into the table with 9000 bytes, the size of the file above, and k 2. No
      // service picks it up here, so the child is the first to run it.
      auto inserted = run(repo::insert_pending((*renter)->pool, source.string(), "report.bin", false, 9000, 2,
                                               "1000000000", 600, "waiting", 1));
      ASSERT_OK(inserted);
      id = *inserted;
      // Closed before the fork: an SQLite connection must not be carried into a child process.
      run(closed((*renter)->pool));
    }

    // The child runs the upload and is killed at the point.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child passes its settings through the environment and then replaces itself with the same
    // binary, which gives it fresh threads and a chain connection of its own. execl returns only
    // on failure; _exit then leaves without running the parent's destructors or test teardown in
    // the copy, and 127 fails the signal check below.
    if (pid == 0) {
      ::setenv("VELNAR_KILL_AT", c.point, 1);
      ::setenv("VELNAR_KILL_DATA", data.c_str(), 1);
      ::setenv("VELNAR_KILL_UPLOAD", std::to_string(id).c_str(), 1);
      ::setenv("VELNAR_KILL_CONFIRM", c.confirm ? "1" : "0", 1);
      ::setenv("VELNAR_KILL_RPC", net().rpc_url().c_str(), 1);
      ::setenv("VELNAR_KILL_CHAIN_ID", std::to_string(net().chain_id()).c_str(), 1);
      ::setenv("VELNAR_KILL_MARKET", chain::to_hex(net().market()).c_str(), 1);
      ::setenv("VELNAR_KILL_ZODI", chain::to_hex(net().zodi()).c_str(), 1);
      ::setenv("VELNAR_KILL_KEY", net().accounts().at(kAccount).private_key.c_str(), 1);
      ::execl("/proc/self/exe", "upload-kill-child", "--gtest_filter=UploadKillDevnet.Child", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits by itself, with whatever code, is a failed case: the point was not
    // reached and the recovery below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    // The restart on the same data folder.
    auto renter = run(open_renter(data, chain(), key(kAccount), net().chain_id(), c.confirm));
    ASSERT_OK(renter);
    ASSERT_OK(run((*renter)->keys->unlock(kPassword)));
    auto left = run(repo::pending((*renter)->pool, id));
    ASSERT_OK(left);
    ASSERT_TRUE(left->has_value());
    ASSERT_TRUE((*left)->manifest.has_value());
    // Copied out now, because recovery is expected to delete the row and the manifest is the key
    // for counting orders afterwards.
    const std::vector<std::uint8_t> manifest = *(*left)->manifest;
    // The order matters: first the row left by the dead process is marked as interrupted, then the
    // index catches up with the chain, and then recovery can match the row with an order that was
    // placed.
    ASSERT_OK(run((*renter)->orders->interrupt_unfinished_uploads()));
    auto source_of_logs = std::make_shared<chain::ChainSyncSource>((*renter)->chain);
    for (int i = 0; i < 1000; ++i) {
      auto moved = run((*renter)->sync->step(source_of_logs));
      ASSERT_OK(moved);
      // A step that moves nothing means the index has caught up; the limit of 1000 ends the loop
      // if that does not happen.
      if (*moved == 0) {
        break;
      }
    }
    ASSERT_OK(run((*renter)->orders->recover_placing(runtime::CancelToken())));

    auto after = run(repo::pending((*renter)->pool, id));
    ASSERT_OK(after);
    EXPECT_FALSE(after->has_value()) << (*after ? (*after)->status + " " + (*after)->error.value_or("") : "");
    auto mine = run((*renter)->sync->orders_by_owner(chain::to_hex(address(kAccount))));
    ASSERT_OK(mine);
    std::vector<std::int64_t> placed;
    for (const auto& order : *mine) {
      // Orders are counted by manifest and not by owner, since the cases share one account and the
      // chain keeps the orders of the earlier ones. Zero would be a lost order, two a double
      // payment.
      if (order.manifest == manifest) {
        placed.push_back(order.order_id);
      }
    }
    ASSERT_EQ(placed.size(), 1u) << mine->size() << " orders of the wallet";
    auto file = run(repo::file((*renter)->pool, placed[0]));
    ASSERT_OK(file);
    ASSERT_TRUE(file->has_value());
    EXPECT_EQ((*file)->staging_dir, (*renter)->orders->staging_of(id).string());
    EXPECT_TRUE(std::filesystem::exists((*renter)->orders->staging_of(id) / "0.shard"));
    // Closed while the temporary folder still exists, as the database file lies in it.
    run(closed((*renter)->pool));
  }
}

}  // namespace
}  // namespace velnar::node::orders
