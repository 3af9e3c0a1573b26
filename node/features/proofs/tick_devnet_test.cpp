// A host's proof life on the development chain, cycle by cycle: a shard taken
// through the intake, proved at its first two checks with the fake prover
// (the second carrying the renter's receipt for the first), the third check
// missed, then the own miss reported, rewards settled, collateral withdrawn
// and the shard released; the same end after the endpoint dropped those
// calls. The manual clock follows the chain's time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"
#include "node/features/proofs/adapters/storage/storage_shards.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/proofs/testing/scripted_proof_chain.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/integrations/prover/process_prover.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::proofs {
namespace {

constexpr std::size_t kHostAccount = 5;
constexpr std::size_t kOwnerAccount = 6;
constexpr std::uint32_t kSlot = 1;
constexpr std::uint64_t kPoints = 77;

std::string owner_text(const core::Address& a) {
  std::string hex = chain::to_hex(a);
  return hex;
}

// A 32-byte ABI word of `v` as 64 hex digits.
std::string word(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(48, '0') + buf;
}

class ProofLifeDevnet : public offers::testing::HostChainTest {
 protected:
  // Takes `slot` of a new three-check order of `kOwnerAccount` through the intake;
  // returns the order and the slot's first period.
  std::pair<offers::testing::SceneOrder, std::uint64_t> take_slot(std::shared_ptr<offers::OnChain> market,
                                                                  std::uint8_t tag, std::uint32_t slot) {
    post_offer(*market, "post_offer:devnet:proofs:" + std::to_string(tag));
    offers::testing::SceneOrder order = place_order(kOwnerAccount, tag, 3);
    move_to(head_timestamp());
    std::shared_ptr<const offers::OfferChain> offer_chain = market;
    auto intake = offers::OfferService::build(*pool_, store_, std::move(offer_chain), clock_);
    const auto& bytes = order.shards.at(slot).bytes;
    transport::testing::StringReader reader(std::string(bytes.begin(), bytes.end()));
    EXPECT_OK(run(intake->accept_shard(order.id, slot, kShardBytes, reader)));
    auto matched = run(market->get_slot(order.id, slot));
    EXPECT_OK(matched);
    const std::uint64_t first = matched && *matched ? (*matched)->first_period : 0;
    EXPECT_NE(first, 0u);
    return {std::move(order), first};
  }

  void SetUp() override {
    HostChainTest::SetUp();
    auto store = storage::build(*pool_, dir_.path() / "velnar-storage", 1 << 20, clock_);
    ASSERT_OK(store);
    store_ = *store;
    std::filesystem::create_directories(dir_.path() / "prover");
  }

  std::shared_ptr<prover::Prover> fake_prover(std::vector<std::string> faults = {}) {
    prover::ProcessProverOptions native;
    native.binary = VELNAR_FAKE_PROVER_BIN;
    if (!faults.empty()) {
      native.prefix.push_back(VELNAR_FAKE_PROVER_BIN);
      native.prefix.insert(native.prefix.end(), faults.begin(), faults.end());
    }
    return std::make_shared<prover::ProcessProver>(native, dir_.path() / "prover");
  }

  std::shared_ptr<storage::StorageService> store_;

  // The chain and the node's clock both at `t`.
  void move_to(std::uint64_t t) {
    mine_at(t);
    clock_->set(t);
  }

  // The logs of the transaction sent under `key` with `topic`.
  std::vector<nlohmann::json> logs_of(const std::string& key, const core::Hash& topic) {
    const auto tx = row(key).tx_hash;
    EXPECT_TRUE(tx.has_value()) << key;
    std::vector<nlohmann::json> out;
    if (!tx) {
      return out;
    }
    const auto receipt = rpc("eth_getTransactionReceipt", {*tx});
    for (const auto& log : receipt["logs"]) {
      if (log["topics"][0].get<std::string>() == chain::to_hex(topic)) {
        out.push_back(log);
      }
    }
    return out;
  }
};

TEST_F(ProofLifeDevnet, ProvesTwoChecksMissesTheThirdAndWithdrawsAtTheEnd) {
  // The host takes slot 1 of a three-check order through the intake.
  auto market = on_chain(kHostAccount);
  const auto [order, first] = take_slot(market, 9, kSlot);
  auto& store = store_;
  const std::string owner = owner_text(address(kOwnerAccount));

  // The renter's receipt for the first check, as the host would keep it.
  auto receipts = std::make_shared<testing::FixedReceipts>();
  const core::SpeedReceipt credit{address(kOwnerAccount), address(kHostAccount), first, 1, kPoints};
  auto signature = chain::sign_speed_receipt(key(kOwnerAccount), net().chain_id(), net().market(), credit);
  ASSERT_OK(signature);
  const auto sig65 = signature->to_bytes65();
  receipts->receipts[{owner, first, 1}] = BestReceipt{kPoints, {sig65.begin(), sig65.end()}};

  auto chain_port = proof_chain(market);
  const ProofService service = build(*pool_, shard_source(store), receipts, chain_port, fake_prover(), clock_);
  const core::Address me = address(kHostAccount);

  // Checks 0 and 1: each opens its period and is proven with a record.
  for (std::uint64_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("check " + std::to_string(k));
    const std::uint64_t p = first + k;
    move_to(period_start(p) + 1);
    const auto report = run(service.tick());
    ASSERT_OK(report);
    EXPECT_EQ(report->period, std::optional<std::uint64_t>(p));
    EXPECT_TRUE(report->due);
    EXPECT_TRUE(report->opened);
    EXPECT_EQ(report->submitted, (std::vector<OwnerCheck>{{owner, p, 1}}));
    EXPECT_TRUE(report->failed.empty());
    auto proven = run(chain_port->proven(address(kOwnerAccount), me, p, 1));
    ASSERT_OK(proven);
    EXPECT_TRUE(*proven);
    auto rec = run(repo::get(*pool_, owner, p, 1));
    ASSERT_OK(rec);
    ASSERT_TRUE(rec->has_value());
    EXPECT_EQ((*rec)->state, ProofState::Accepted);
    EXPECT_EQ((*rec)->receipt_points, k == 0 ? 0u : kPoints);
    EXPECT_EQ(row("open_period:" + std::to_string(p)).state, "confirmed");
  }
  // The second proof carried the receipt for the first check.
  const auto credited = logs_of("submit_proof:" + owner + ":" + std::to_string(first + 1) + ":1",
                                chain::market::ReceiptAccepted::topic());
  ASSERT_EQ(credited.size(), 1u);
  EXPECT_EQ(credited[0]["topics"][3].get<std::string>(), "0x" + word(first));
  EXPECT_EQ(credited[0]["data"].get<std::string>(), "0x" + word(1) + word(kPoints));

  // Check 2 passes unproven; after the end one cycle closes the contract.
  move_to(window_end(Timing{net().genesis(), 60, 30}, first + 3, 1));
  const auto last = run(service.tick());
  ASSERT_OK(last);
  EXPECT_FALSE(last->due);
  EXPECT_EQ(last->reported_misses, (std::vector<OwnerCheck>{{owner, first + 2, 1}}));
  EXPECT_EQ(last->settled, (std::vector<OrderCheck>{{order.id, 0}, {order.id, 1}}));
  EXPECT_EQ(last->withdrawn, (std::vector<OrderSlot>{{order.id, kSlot}}));
  EXPECT_EQ(last->released, (std::vector<OrderSlot>{{order.id, kSlot}}));
  EXPECT_EQ(row("report_missed_proof:" + owner + ":" + std::to_string(first + 2) + ":1").state, "confirmed");
  EXPECT_EQ(row("withdraw_collateral:" + std::to_string(order.id) + ":" + std::to_string(kSlot)).state,
            "confirmed");
  auto slot = run(market->get_slot(order.id, kSlot));
  ASSERT_OK(slot);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->status, offers::SlotStatus::Withdrawn);
  EXPECT_EQ((*slot)->last_miss_period, first + 2);
  auto record = run(store->get(order.id, kSlot));
  ASSERT_OK(record);
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->state, storage::ShardState::Released);
  EXPECT_EQ((*record)->error, std::optional<std::string>(kReleaseExpired));
  EXPECT_FALSE(std::filesystem::exists(store->shard_path(order.id, kSlot)));

  // The contract list counts the two accepted checks.
  const auto contracts = run(service.list_contracts());
  ASSERT_OK(contracts);
  ASSERT_EQ(contracts->size(), 1u);
  EXPECT_EQ(contracts->front().state, "released");
  EXPECT_EQ(contracts->front().earned, core::u128_to_decimal(earned(kPerCheck, 2)));
  auto accepted = run(repo::count_accepted(*pool_, owner, first, 1, first + 3));
  ASSERT_OK(accepted);
  EXPECT_EQ(*accepted, 2);

  // A further cycle has nothing left to do.
  const auto idle = run(service.tick());
  ASSERT_OK(idle);
  EXPECT_TRUE(idle->released.empty());
  EXPECT_TRUE(idle->settled.empty());
}

// The end of a contract whose calls the endpoint dropped: the pass after the
// drop sends each of them again once and settles, reports, withdraws and
// releases. Calls noted at signing go out unchanged at their nonces without a
// receipt wait; calls of which nothing was kept, after one wait each.
TEST_F(ProofLifeDevnet, DroppedEndOfContractCallsAreSentAgainOnceInTheNextPass) {
  struct Case {
    const char* name;
    std::uint8_t tag;
    bool forget;  // nothing kept of the dropped transactions but their hashes
  };
  const std::vector<Case> cases = {
      {"noted at signing", 21, false},
      {"nothing kept", 22, true},
  };
  constexpr int kAttempts = 20;
  const Timing timing{net().genesis(), 60, 30};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<chain::testing::CountingTransport>(transport());
    const chain::Chain client =
        chain::Chain::over(settings(), counting, {chain::ReceiptWait{kAttempts, std::chrono::milliseconds(5)}, {}})
            .with_sender(fast_sender(kHostAccount));
    auto market = offers::OnChain::build(client, *pool_, clock_);
    const auto [order, first] = take_slot(market, c.tag, kSlot);
    const ProofService service = build(*pool_, shard_source(store_), std::make_shared<testing::FixedReceipts>(),
                                       proof_chain(market), fake_prover(), clock_);
    for (std::uint64_t k = 0; k < 2; ++k) {
      move_to(period_start(first + k) + 1);
      const auto proved = run(service.tick());
      ASSERT_OK(proved);
      ASSERT_EQ(proved->submitted.size(), 1u);
    }

    // The end: two settlements, the own miss and the withdrawal go out and
    // are dropped unmined.
    move_to(window_end(timing, first + 3, 1));
    const std::uint64_t base = pending_nonce(kHostAccount);
    std::map<std::string, std::string> dropped;  // business key -> hash
    {
      ManualMining manual(this);
      const auto ended = run(service.tick());
      ASSERT_OK(ended);
      EXPECT_TRUE(ended->withdrawn.empty());
      ASSERT_EQ(pending_nonce(kHostAccount), base + 4);
      auto sent = run(pool_->run([&](db::Connection& conn) -> Result<void> {
        VELNAR_TRY_ASSIGN(auto rows, conn.query("SELECT business_key, tx_hash FROM outbox WHERE state != 'confirmed'"));
        for (const auto& r : rows) {
          VELNAR_TRY_ASSIGN(const std::string key, r.text(0));
          VELNAR_TRY_ASSIGN(dropped[key], r.text(1));
        }
        return {};
      }));
      ASSERT_OK(sent);
      for (const auto& [key, hash] : dropped) {
        rpc("anvil_dropTransaction", {hash});
      }
      ASSERT_EQ(dropped.size(), 4u);
      ASSERT_EQ(pending_nonce(kHostAccount), base);
      if (c.forget) {
        ASSERT_OK(run(pool_->run([](db::Connection& conn) -> Result<std::int64_t> {
          return conn.execute("DELETE FROM kv WHERE key LIKE 'tx_origin.%' OR key LIKE 'tx_raw.%'");
        })));
      }
    }

    // The next period's pass sends each call again once and reaches the end.
    move_to(period_start(first + 4) + 1);
    const std::size_t reads = counting->count("eth_getTransactionReceipt");
    const auto again = run(service.tick());
    ASSERT_OK(again);
    EXPECT_EQ(again->settled, (std::vector<OrderCheck>{{order.id, 0}, {order.id, 1}}));
    EXPECT_EQ(again->reported_misses.size(), 1u);
    EXPECT_EQ(again->withdrawn, (std::vector<OrderSlot>{{order.id, kSlot}}));
    EXPECT_EQ(again->released, (std::vector<OrderSlot>{{order.id, kSlot}}));
    EXPECT_EQ(pending_nonce(kHostAccount), base + 4);
    for (const auto& [key, hash] : dropped) {
      SCOPED_TRACE(key);
      const outbox::OutboxRow sent = row(key);
      EXPECT_EQ(sent.state, "confirmed");
      EXPECT_EQ(sent.tx_hash == hash, !c.forget);
    }
    // The receipt reads of the pass: a few per call when noted, a whole wait
    // per call before sending anew otherwise.
    const std::size_t waited = counting->count("eth_getTransactionReceipt") - reads;
    if (c.forget) {
      EXPECT_GE(waited, 4u * kAttempts);
    } else {
      EXPECT_LT(waited, static_cast<std::size_t>(kAttempts));
    }
    auto slot = run(market->get_slot(order.id, kSlot));
    ASSERT_OK(slot);
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->status, offers::SlotStatus::Withdrawn);

    // Nothing is left to send.
    const auto idle = run(service.tick());
    ASSERT_OK(idle);
    EXPECT_TRUE(idle->settled.empty());
    EXPECT_EQ(pending_nonce(kHostAccount), base + 4);
  }
}

// Runs the loop until the prover has started (its pid file exists), then
// cancels the token.
Task<bool> cancel_while_proving(ProofService service, std::filesystem::path pid_file) {
  runtime::CancelToken token;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, run_proofs(service, token, std::chrono::milliseconds(10)), boost::asio::detached);
  for (int i = 0; i < 3000 && !std::filesystem::exists(pid_file); ++i) {
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
  const bool started = std::filesystem::exists(pid_file);
  token.cancel();
  co_await runtime::sleep_for(std::chrono::milliseconds(50));
  co_return started;
}

TEST_F(ProofLifeDevnet, ACycleCancelledWhileProvingSendsOneProofWhenRunAgain) {
  auto market = on_chain(kHostAccount);
  const auto [order, first] = take_slot(market, 11, 0);
  const std::string owner = owner_text(address(kOwnerAccount));
  auto receipts = std::make_shared<testing::FixedReceipts>();
  auto chain_port = proof_chain(market);
  move_to(period_start(first) + 1);

  const auto pid_file = dir_.path() / "prover.pid";
  const ProofService stopped = build(*pool_, shard_source(store_), receipts, chain_port,
                                     fake_prover({"--pid-file", pid_file.string(), "--sleep", "2"}), clock_);
  ASSERT_TRUE(run(cancel_while_proving(stopped, pid_file)));
  const std::string key = "submit_proof:" + owner + ":" + std::to_string(first) + ":1";
  auto none = run(outbox::find(*pool_, key));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // The node starts again: a new service over the same database.
  const ProofService restarted = build(*pool_, shard_source(store_), receipts, chain_port, fake_prover(), clock_);
  const auto report = run(restarted.tick());
  ASSERT_OK(report);
  EXPECT_EQ(report->submitted, (std::vector<OwnerCheck>{{owner, first, 1}}));
  const outbox::OutboxRow sent = row(key);
  EXPECT_EQ(sent.state, "confirmed");
  ASSERT_TRUE(sent.tx_hash.has_value());
  EXPECT_EQ(logs_of(key, chain::market::ProofAccepted::topic()).size(), 1u);
  auto rec = run(repo::get(*pool_, owner, first, 1));
  ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->state, ProofState::Accepted);
  EXPECT_EQ((*rec)->attempts, 2u);

  // Run once more, the check is done: no second transaction.
  const auto again = run(restarted.tick());
  ASSERT_OK(again);
  EXPECT_TRUE(again->submitted.empty());
  EXPECT_EQ(row(key), sent);
}

}  // namespace
}  // namespace velnar::node::proofs
