// Recording placed orders with the real chain port against the development
// chain: what the node records is what the index later reads from the chain.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/features/orders/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/integrations/chain/tx_sender.hpp"
#include "node/features/orders/repo.hpp"

namespace velnar::node::orders {
namespace {

// A browser wallet that signed a placement and never passed it on (the user
// left it in the wallet, or replaced it there): the endpoint never sees it
// until `release` broadcasts it.
class HeldWalletSender final : public chain::TxSender {
 public:
  explicit HeldWalletSender(std::shared_ptr<const chain::TxSender> inner) : inner_(std::move(inner)) {}
  core::Address address() const override { return inner_->address(); }
  Task<Result<chain::TxReceipt>> send(core::Address to, chain::Bytes data, chain::U256 value) const override {
    return inner_->send(to, std::move(data), value);
  }
  Task<Result<core::Hash>> submit(core::Address to, chain::Bytes data, chain::U256 value) const override {
    return hold(inner_, held_, to, std::move(data), value);
  }
  Task<bool> needs_confirmation() const override { co_return true; }
  Task<Result<chain::Signature>> sign_message(chain::Bytes message) const override {
    return inner_->sign_message(std::move(message));
  }
  const chain::Bytes& held_raw() const { return held_->raw; }

 private:
  static Task<Result<core::Hash>> hold(std::shared_ptr<const chain::TxSender> inner,
                                       std::shared_ptr<chain::SignedBroadcast> held, core::Address to,
                                       chain::Bytes data, chain::U256 value) {
    chain::BeforeBroadcast keep = [held](chain::SignedBroadcast signed_tx) -> Task<Result<void>> {
      *held = std::move(signed_tx);
      co_return AppError::chain("held in the wallet");
    };
    auto refused = co_await inner->submit_noted(to, std::move(data), value, std::move(keep));
    (void)refused;
    co_return held->hash;
  }
  std::shared_ptr<const chain::TxSender> inner_;
  std::shared_ptr<chain::SignedBroadcast> held_ = std::make_shared<chain::SignedBroadcast>();
};

class RecordingDevnet : public testing::MarketDevnetTest {
 protected:
  // The order service over `chain` and a fresh index that starts at the next block.
  std::shared_ptr<OrdersService> service_over(chain::Chain chain) {
    return service_with(std::make_shared<OrdersOnChain>(chain), chain);
  }
  std::shared_ptr<OrdersService> service_with(std::shared_ptr<const OrdersChain> port, const chain::Chain& chain) {
    auto head = run(chain.block_number());
    EXPECT_OK(head);
    index_ = chain_sync::build(db_.pool(), clock_, head.value_or(0) + 1);
    auto keys = std::make_shared<keys::KeysService>(db_.pool(), dir_.path(), nullptr);
    return build(OrdersDeps{db_.pool(), index_, keys, port, nullptr, clock_, dir_.path() / "staging"});
  }

  // Steps the index until its cursor reaches the head.
  void catch_up(const chain::Chain& chain) {
    const std::shared_ptr<const chain::SyncSource> source = chain::make_sync_source(chain);
    for (int i = 0; i < 10; ++i) {
      auto advanced = run(index_->step(source));
      ASSERT_OK(advanced);
      if (*advanced == 0) {
        return;
      }
    }
    FAIL() << "the index did not catch up";
  }

  chain_sync::OrderRow order_row(std::uint64_t id) {
    auto row = run(index_->order(id));
    EXPECT_OK(row);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : chain_sync::OrderRow{};
  }

  // The prepared upload of a placed small order: one data shard of 32 bytes, three shards.
  static Ready ready_of_order(const testing::SmallOrder& order, std::filesystem::path staging) {
    Ready r;
    r.name = "notes.txt";
    r.roots = order.call.roots;
    r.leaf_counts = order.call.leaf_counts;
    r.manifest = order.call.manifest;
    r.staging = std::move(staging);
    r.plaintext_len = 4;
    r.layout = codec::Layout{1, 3, 32, 32};
    return r;
  }
  static PendingRow row_of_order(std::int64_t id) {
    PendingRow p;
    p.id = id;
    p.name = "notes.txt";
    p.price = "+1000000000";
    p.duration = 20;
    return p;
  }

  db::testing::TempDir dir_;
  chain_sync::testing::IndexDb db_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(1'700'000'000);
  std::shared_ptr<chain_sync::ChainSyncService> index_;
};

TEST_F(RecordingDevnet, TheRecordedOrderIsTheOneTheIndexReadsFromTheChain) {
  const std::size_t renter = 1;
  const chain::Chain chain = chain_of(renter);
  auto service = service_over(chain);
  const testing::SmallOrder small = testing::small_order(41);
  const std::uint64_t id = place(renter, small.call);
  ASSERT_NE(id, 0u);

  ASSERT_OK(run(service->record_order(ready_of_order(small, service->staging_of(3)), row_of_order(3), id)));
  const chain_sync::OrderRow recorded = order_row(id);
  // The wallet's address in lower case and the terms of the chain's 60 s periods.
  const chain_sync::OrderRow want{static_cast<std::int64_t>(id), address_text(renter), "1000000000", 20, 2, 10, "1",
                                  32, 1, 3, small.call.manifest, std::nullopt, recorded.placed_at};
  EXPECT_EQ(recorded, want);
  auto file = run(repo::file(db_.pool(), static_cast<std::int64_t>(id)));
  ASSERT_OK(file);
  EXPECT_TRUE(file->has_value());

  // Reading the OrderPlaced event changes nothing but the placing time.
  catch_up(chain);
  chain_sync::OrderRow indexed = order_row(id);
  indexed.placed_at = recorded.placed_at;
  EXPECT_EQ(indexed, recorded);
  auto slots = run(index_->slots(id));
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 3u);
  for (const auto& slot : *slots) {
    SCOPED_TRACE(slot.slot);
    EXPECT_EQ(slot.status, 0);
    EXPECT_EQ(slot.root, chain::to_hex(small.call.roots.at(static_cast<std::size_t>(slot.slot))));
  }
}

TEST_F(RecordingDevnet, AFallbackRecordIsReplacedWhenTheIndexReadsTheOrder) {
  const std::size_t renter = 1;
  // Without its wallet the port cannot tell the owner: the record falls back.
  const chain::Chain no_wallet = chain();
  auto service = service_over(no_wallet);
  const testing::SmallOrder small = testing::small_order(42);
  const std::uint64_t id = place(renter, small.call);
  ASSERT_NE(id, 0u);

  ASSERT_OK(run(service->record_order(ready_of_order(small, service->staging_of(4)), row_of_order(4), id)));
  EXPECT_EQ(order_row(id).owner, "");

  catch_up(no_wallet);
  const chain_sync::OrderRow indexed = order_row(id);
  EXPECT_EQ(indexed.owner, address_text(renter));
  EXPECT_EQ(indexed.step, 2);
  EXPECT_EQ(indexed.checks, 10);
  EXPECT_EQ(indexed.per_check, "1");
  // The same record again, still without the wallet, keeps the chain's row.
  ASSERT_OK(run(service->record_order(ready_of_order(small, service->staging_of(4)), row_of_order(4), id)));
  EXPECT_EQ(order_row(id), indexed);
}

// A browser-wallet placement the chain never saw can be settled by no read:
// removing its upload answers that hash and keeps the row until the user accepts
// that it may land, and when it lands later the index lists the order as the
// wallet's own, so its unmatched part can be cancelled.
TEST_F(RecordingDevnet, AnUnseenBrowserWalletPlacementIsRemovedOnlyOnceConfirmed) {
  const std::size_t renter = 9;
  auto wallet = std::make_shared<HeldWalletSender>(fast_sender(renter));
  const chain::Chain chain = this->chain(wallet);
  auto port = std::make_shared<OrdersOnChain>(chain, chain::ReceiptWait{3, std::chrono::milliseconds(5)}, db_.pool());
  ASSERT_OK(run(port->ensure_allowance(30)));
  auto service = service_with(port, chain);
  const testing::SmallOrder small = testing::small_order(43);
  auto id = run(repo::insert_pending(db_.pool(), "/tmp/notes.txt", "notes.txt", false, 4, 1, "1000000000", 20,
                                     "failed", 1));
  ASSERT_OK(id);
  {
    ManualMining paused(this);
    auto hash = run(port->submit_place_order(small.call));
    ASSERT_OK(hash);
    ASSERT_TRUE(rpc("eth_getTransactionByHash", {*hash}).is_null());
    ASSERT_OK(run(repo::set_pending_tx(db_.pool(), *id, *hash, 1)));

    auto asked = run(service->remove_upload(*id));
    ASSERT_OK(asked);
    EXPECT_EQ(*asked, std::optional<std::string>(*hash));
    auto kept = run(repo::pending(db_.pool(), *id));
    ASSERT_OK(kept);
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->tx_hash, *hash);

    auto removed = run(service->remove_upload(*id, true));
    ASSERT_OK(removed);
    EXPECT_EQ(*removed, std::optional<std::string>());
    auto gone = run(repo::pending(db_.pool(), *id));
    ASSERT_OK(gone);
    EXPECT_FALSE(gone->has_value());
  }

  // The wallet passes it on after all.
  auto passed_on = run(chain.rebroadcast(wallet->held_raw()));
  ASSERT_OK(passed_on);
  // Automine answers before the block is in: the index must see it mined.
  const std::string landed = chain::to_hex(*passed_on);
  for (int i = 0; i < 200 && rpc("eth_getTransactionReceipt", {landed}).is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(rpc("eth_getTransactionReceipt", {landed}).is_null());
  catch_up(chain);
  auto files = run(service->list_files());
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().open_slots, 3);
}

}  // namespace
}  // namespace velnar::node::orders
