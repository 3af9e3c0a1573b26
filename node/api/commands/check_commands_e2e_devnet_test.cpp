// End to end on the development chain: a file placed and matched with three
// hosts on 127.0.0.1, one host that stops serving, the download that lists it
// as failed, its provider check that opens a challenge on chain, and the
// deadline loop that reports the unanswered challenge once its deadline has
// passed, after which the index holds the market's Slashed event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "core/sampling.hpp"
#include "node/api/commands/check_commands.hpp"
#include "node/api/commands/download_commands.hpp"
#include "node/api/events/testing/recording_sink.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/download/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/offers/adapters/chain/on_chain.hpp"
#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/features/orders/testing/test_hosts.hpp"
#include "node/features/receipts/service.hpp"
#include "node/features/receipts/testing/fake_receipt_ports.hpp"
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"
#include "node/features/retrieval_challenge/service.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/features/upload/service.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::api::commands {
namespace {

using nlohmann::json;

// Positions in the development chain's account list. kHostAccounts[i] takes slot i of the order,
// so host account 7 holds slot 0, the slot whose host stops serving. The renter's position must
// differ from the hosts', because the Slashed event is later looked up by the host's address.
constexpr std::size_t kRenter = 4;
constexpr std::size_t kHostAccounts[] = {7, 8, 9};
// One price goes into both the order and each host's offer, so the two sides agree on it and a
// match is not refused over price. Changing it in one place alone would separate them.
constexpr core::U128 kPrice = 100'000'000'000'000'000;
constexpr core::U128 kCollateral = 1'000'000'000'000'000;

// Gives the renter a node built from real services on one database, while the hosts' chain
// adapters share a second one. Chain time and node time are separate here: clock_ stands still
// until catch_up copies the head block's time into it, so a test that moves the chain must call
// catch_up before the services can notice.
class CheckEndToEnd : public orders::testing::MarketDevnetTest {
 protected:
  void SetUp() override {
    // Both pools are filled before the first assertion below. A failed assertion in SetUp still
    // leads to TearDown, which dereferences both.
    pool_.emplace(db::testing::run_blocking(db::connect(dir_.path() / "renter.db")).value());
    host_pool_.emplace(db::testing::run_blocking(db::connect(dir_.path() / "hosts.db")).value());
    // Scrypt needs about 128 * N * r bytes, here 128 * 1024 * 8 = 1 MiB, so deriving the wallet
    // key takes little time in a test.
    wallet_ = wallet::WalletService::build(*pool_, dir_.path(), clock_,
                                           wallet::WalletOptions{wallet::keystore::ScryptParams{1024, 8, 1}});
    keys_ = keys::build(*pool_, dir_.path(), wallet_);
    const std::string key = net().accounts().at(kRenter).private_key;
    // The wallet gets the same key that later signs the order on chain, so the node's address and
    // the order's owner are one account. Downloading and challenging as the owner depend on that.
    ASSERT_OK(run(keys_->import_wallet(wallet::ImportWalletDto(key, "password1"))));
    auto head = run(chain().block_number());
    ASSERT_OK(head);
    // Hands the index the block after the current head: with a head of 12 it gets 13. What
    // happened on the chain before this test then stays out of its rows.
    sync_ = chain_sync::build(*pool_, clock_, *head + 1);
  }
  void TearDown() override {
    db::testing::run_blocking(host_pool_->close());
    db::testing::run_blocking(pool_->close());
  }

  // Indexes the chain up to its head and sets the node's clock to the head's time.
  Task<void> catch_up() {
    std::shared_ptr<const chain::SyncSource> source = chain::make_sync_source(chain());
    // A step that reports 0 means there is nothing left to read. A failed step is recorded and
    // ends the loop instead of being repeated, and the bound of 20 keeps a step that goes on
    // reporting progress from hanging the test.
    for (int i = 0; i < 20; ++i) {
      Result<std::uint64_t> advanced = co_await sync_->step(source);
      EXPECT_OK(advanced);
      if (!advanced || *advanced == 0) {
        break;
      }
    }
    // The timestamp arrives as hex text; stoull in base 16 accepts the 0x prefix, so "0x10"
    // becomes 16.
    const json block = rpc("eth_getBlockByNumber", {"latest", false});
    clock_->set(std::stoull(block["timestamp"].get<std::string>(), nullptr, 16));
  }

  // Waits until the challenge rows are exactly one in `state`, for up to ten seconds.
  static Task<bool> wait_for_state(std::shared_ptr<retrieval_challenge::RetrievalChallengeService> s,
                                   std::string state) {
    for (int i = 0; i < 200; ++i) {
      Task<Result<std::vector<retrieval_challenge::ChallengeRecord>>> listing = s->list();
      Result<std::vector<retrieval_challenge::ChallengeRecord>> listed = co_await std::move(listing);
      // A failed listing counts as not there yet and is tried again. A second row makes the wait
      // fail even if one row has the wanted state, so a duplicate challenge does not pass
      // unnoticed.
      if (listed && listed->size() == 1 && (*listed)[0].state == state) {
        co_return true;
      }
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
    }
    co_return false;
  }

  // Matches `slot` of the order from `account` for real, offering `endpoint`.
  Task<bool> match(std::size_t account, std::uint64_t order_id, std::uint32_t slot, const std::string& shard,
                   std::uint64_t leaf_count, std::string endpoint) {
    auto host = offers::OnChain::build(chain_of(account), *host_pool_, clock_);
    // Keeps the operation names apart per slot: order 3, slot 1 gives "post_offer:e2e:3:1" and
    // "match_slot:e2e:3:1". The hosts share one database, so equal names would collide there.
    const std::string tag = std::to_string(order_id) + ":" + std::to_string(slot);
    Result<std::string> posted =
        co_await host->post_offer("post_offer:e2e:" + tag, offers::OfferInput{kPrice, 1 << 30, 1000, 5000, false},
                                  std::move(endpoint));
    EXPECT_OK(posted);
    Result<void> collateral = co_await host->ensure_collateral(kCollateral);
    EXPECT_OK(collateral);
    // Read after the offer and the collateral are done. The hash chooses the leaves to prove and
    // the number travels in the match call, so both must come from this same block.
    Result<offers::LatestBlock> block = co_await host->latest_block();
    EXPECT_OK(block);
    // The ASSERT macros use a plain return, which a coroutine may not contain. Failures are
    // therefore recorded with EXPECT and the coroutine leaves by hand with false.
    if (!posted || !collateral || !block) {
      co_return false;
    }
    const std::vector<std::uint8_t> bytes(shard.begin(), shard.end());
    core::SliceSource leaves(bytes);
    auto tree = core::Tree::build(leaves, leaf_count, 0);
    EXPECT_TRUE(tree.has_value());
    if (!tree) {
      co_return false;
    }
    // The leaves to open follow from the block hash, order, slot and leaf count. A proof made for
    // one slot or block therefore does not serve for another.
    auto proof = tree->multiproof(leaves, core::first_proof_indices(block->hash, order_id, slot, leaf_count));
    EXPECT_TRUE(proof.has_value());
    if (!proof) {
      co_return false;
    }
    offers::MatchCall call{order_id, slot, kCollateral, block->number, proof->leaves, proof->proof};
    Result<std::string> matched = co_await host->match_slot("match_slot:e2e:" + tag, std::move(call));
    EXPECT_OK(matched);
    co_return matched.has_value();
  }

  // Declared first, so it is destroyed last: the folder outlives the pools and services that keep
  // files in it.
  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
  std::optional<db::Pool> host_pool_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(0);
  std::shared_ptr<wallet::WalletService> wallet_;
  std::shared_ptr<keys::KeysService> keys_;
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
};

// Runs the story in one coroutine and judges it afterwards: values are collected by reference
// inside the task, and the fatal assertions follow once the endpoints are closed.
TEST_F(CheckEndToEnd, AHostThatStopsServingIsChallengedAfterADownloadAndSlashedPastItsDeadline) {
  // The file, prepared for upload under the wallet's root key.
  const std::filesystem::path source = dir_.path() / "source" / "notes.txt";
  std::filesystem::create_directories(source.parent_path());
  // Writes 700 + 3 = 703 bytes. The temporary stream is closed at the end of this statement, so
  // the whole file is on disk before prepare_file reads it.
  std::ofstream(source, std::ios::binary) << std::string(700, 'v') << "end";
  auto root = run(keys_->root_key());
  ASSERT_OK(root);
  upload::PrepareControl control;
  auto prepared = upload::prepare_file(source, dir_.path() / "staging", *root, 1, 0, control);
  ASSERT_OK(prepared);
  // Shard i is matched by kHostAccounts[i], so a fourth shard would read past the array.
  ASSERT_LE(prepared->shards.size(), std::size(kHostAccounts));

  // Placed on chain by the renter.
  chain::market::PlaceOrder call;
  call.price = chain::U256(kPrice);
  call.duration = 20;
  call.shard_bytes = prepared->shard_bytes;
  call.k = prepared->k;
  std::vector<std::string> shards;
  // Roots, leaf counts and shard bytes are filled in the same order. Index i means slot i in all
  // three, and the matching loop below relies on it.
  for (const upload::PreparedShard& s : prepared->shards) {
    call.roots.push_back(s.root);
    call.leaf_counts.push_back(s.leaf_count);
    shards.push_back(db::testing::read_file(s.path));
  }
  call.manifest = prepared->manifest;
  const chain::Chain renter = chain_of(kRenter);
  ASSERT_OK(run(renter.ensure_allowance(chain::U256::max())));
  auto placed = run(renter.send_market(call));
  ASSERT_OK(placed);
  // The receipt can carry logs of other events, so the first topic is compared before decoding. An
  // order id still at 0 means no OrderPlaced log was found, which the assertion below catches.
  std::uint64_t order_id = 0;
  for (const auto& log : placed->logs) {
    if (!log.topics.empty() && log.topics[0] == chain::market::OrderPlaced::topic()) {
      order_id = chain::market::OrderPlaced::decode(log.topics, log.data)->order_id;
    }
  }
  ASSERT_NE(order_id, 0u);

  // The endpoints keep the context busy, so everything that talks to them
  // runs in one task that closes them at its end.
  telemetry::LogCapture logs;
  std::optional<json> event;
  std::vector<retrieval_challenge::ChallengeRecord> opened;
  bool missed = false;
  // The closure is a temporary that lives until the end of this full statement, and run returns
  // after the coroutine has finished, so the captured references stay valid throughout. Starting
  // the task here and awaiting it later would break that.
  run([&]() -> Task<bool> {
    // The client passes 90 and host i passes 91 + i, so no two endpoints share a number. The
    // client has no shard server because it serves nothing.
    std::shared_ptr<transport::Net> client = co_await orders::testing::start_loopback_net(90, nullptr);
    std::vector<std::shared_ptr<transport::Net>> hosts;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      // The data shard's host takes its slot but stops serving it: it no
      // longer holds the shard.
      auto server = std::make_shared<transport::testing::MemoryShardServer>();
      if (i != 0) {
        server->store(order_id, static_cast<std::uint32_t>(i), shards[i]);
      }
      std::shared_ptr<transport::ShardServer> serving = server;
      hosts.push_back(co_await orders::testing::start_loopback_net(static_cast<std::uint8_t>(91 + i), serving));
    }
    // A failed start or match clears this flag and skips the rest, but control still reaches the
    // closing code at the end. An early co_return would leave endpoints open.
    bool ready = client != nullptr;
    for (std::size_t i = 0; ready && i < shards.size(); ++i) {
      ready = hosts[i] != nullptr;
      if (ready) {
        Task<bool> matching = match(kHostAccounts[i], order_id, static_cast<std::uint32_t>(i), shards[i],
                                    call.leaf_counts[i], hosts[i]->addr_json().value_or(""));
        ready = co_await std::move(matching);
      }
    }
    if (ready) {
      // The index must know the order and its matched hosts before the download asks for them.
      co_await catch_up();
      // The renter's download and checks over its own endpoint.
      auto receipt_chain = std::make_shared<receipts::testing::FixedReceiptChain>(
          net().genesis(), 60, net().chain_id(), net().market());
      auto receipts = receipts::build(*pool_, wallet_, receipt_chain, client, clock_);
      auto downloads = download::build(sync_, keys_, receipts, client, wallet_);
      std::shared_ptr<const retrieval_challenge::ChallengeChain> challenge_chain =
          std::make_shared<retrieval_challenge::ChallengeOnChain>(renter);
      auto challenges = retrieval_challenge::build(*pool_, sync_, challenge_chain, client, wallet_, clock_,
                                                   {.retry_pause = false, .probe_timeout = std::chrono::seconds(3)});

      // The download rebuilds the file from the other hosts, and its
      // follow-up challenges the one that failed.
      auto sink = std::make_shared<events::testing::RecordingSink>();
      DownloadDeps deps{downloads, dir_.path(), provider_check_followup(challenges)};
      co_await download_job(deps, sink, "e2e", order_id, dir_.path() / "out");
      if (!sink->events().empty()) {
        event = sink->events()[0].payload;
      }
      // The follow-up check can still be running when download_job returns, hence the polling.
      const bool challenged = co_await wait_for_state(challenges, "open");
      EXPECT_TRUE(challenged);
      // Copied while the challenge is still open, since the same row changes to "missed" below.
      Result<std::vector<retrieval_challenge::ChallengeRecord>> rows = co_await challenges->list();
      opened = rows.value_or(std::vector<retrieval_challenge::ChallengeRecord>{});

      // Past the deadline the loop reports the miss.
      advance(1900);
      co_await catch_up();
      runtime::CancelToken token;
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor,
                            retrieval_challenge::run_deadlines(challenges, std::chrono::milliseconds(20), token),
                            boost::asio::detached);
      missed = co_await wait_for_state(challenges, "missed");
      // The loop was started detached, so nothing awaits it; the token is what tells it to stop
      // before the endpoints close.
      token.cancel();
      // The report of the miss is a new transaction. Without this pass the index would not yet
      // hold its Slashed event.
      co_await catch_up();
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // A host that failed to start sits in the list as null.
      if (hosts[i]) {
        co_await hosts[i]->close();
      }
    }
    if (client) {
      co_await client->close();
    }
    co_return true;
  }());

  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE((*event)["error"].is_null()) << event->dump();
  bool failed_listed = false;
  // If slot 0 is absent from the list the flag stays false, so the test also fails when the lost
  // host is left out.
  for (const json& p : (*event)["providers"]) {
    if (p["slot"] == 0) {
      failed_listed = p["state"] != "delivered";
    }
  }
  EXPECT_TRUE(failed_listed) << event->dump();
  // The streamed text is built when the assertion fails; it then prints the captured log, which
  // tells why no challenge was opened.
  ASSERT_EQ(opened.size(), 1u) << [&logs] {
    std::string out;
    for (const auto& e : logs.events()) {
      out += e.target + ": " + e.message + " " + e.field("error") + "\n";
    }
    return out;
  }();
  EXPECT_EQ(opened[0].order_id, static_cast<std::int64_t>(order_id));
  EXPECT_EQ(opened[0].slot, 0);
  EXPECT_GT(opened[0].deadline, 0);
  EXPECT_TRUE(missed);
  // Filtered by the address of slot 0's host; exactly one event means the miss was charged a
  // single time.
  auto slashed = run(sync_->events(std::string("Slashed"), address_text(kHostAccounts[0]), 0, 10));
  ASSERT_OK(slashed);
  ASSERT_EQ(slashed->size(), 1u);
  EXPECT_EQ((*slashed)[0].order_id, static_cast<std::int64_t>(order_id));
  EXPECT_EQ(json::parse((*slashed)[0].data)["cause"], 1);
}

}  // namespace
}  // namespace velnar::node::api::commands
