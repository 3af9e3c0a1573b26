// OffersFixture: a real node.db and storage folder (StorageFixture), a scripted
// chain with one open order of `kSlots` slots whose shards are known, and the
// offer service over them. Test thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/offers/testing/scripted_offer_chain.hpp"
#include "node/features/storage/testing/storage_fixture.hpp"

namespace velnar::node::offers::testing {

// Storage does not exist until offers() is called, so record() and store_shard() must come after
// it. The chain is ready from the constructor on.
class OffersFixture : public storage::testing::StorageFixture {
 public:
  static constexpr std::uint64_t kOrder = 9;
  static constexpr std::uint32_t kSlots = 3;
  static constexpr std::uint64_t kLen = 4096;  // 128 leaves

  OffersFixture() : chain_(std::make_shared<ScriptedOfferChain>()) {
    chain_->offer = ChainOffer{100, std::uint64_t{1} << 30, 1000, 0, true, true, R"({"iroh":"old"})"};
    add_order(kOrder);
  }

  // Adds the order, or overwrites one with the same id, and opens all its slots with the roots of
  // the very bytes store_shard later writes, so chain and storage agree.
  void add_order(std::uint64_t order_id) {
    ChainOrder order;
    // A filler address. Tests that need a valid read permit put the address of a key they hold
    // here.
    order.owner.fill(0xAB);
    order.price = 100;
    order.duration = 30;
    order.shard_bytes = kLen;
    order.k = 1;
    order.n = kSlots;
    order.per_check = 7;
    order.step = 3;
    order.checks = 10;
    chain_->orders[order_id] = order;
    for (std::uint32_t s = 0; s < kSlots; ++s) {
      const std::string bytes = shard_bytes(order_id, s);
      ChainSlot slot;
      slot.root = root_of(bytes);
      slot.leaf_count = kLen / 32;
      slot.status = SlotStatus::Open;
      chain_->slots[{order_id, s}] = slot;
    }
  }

  // The seed makes the bytes repeatable, so a test can recompute them instead of keeping them.
  // Order 9, slot 2 uses seed 902; seeds stay distinct between orders as long as slots are below
  // 100.
  static std::string shard_bytes(std::uint64_t order_id, std::uint32_t slot) {
    return storage::testing::random_bytes(kLen, order_id * 100 + slot);
  }
  // Builds the tree over 32-byte leaves. The division rounds down, so bytes past the last whole
  // leaf would not count. A failed build gives a zero hash.
  static core::Hash root_of(const std::string& bytes) {
    core::SliceSource source(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto tree = core::Tree::build(source, bytes.size() / 32, 0);
    return tree ? tree->root() : core::Hash{};
  }

  std::shared_ptr<OfferService> offers(OfferOptions options = {}, std::uint64_t capacity = std::uint64_t{1} << 40) {
    // The storage is created once and shared, so a later call builds a new service over the same
    // shards and its capacity argument has no effect.
    if (!storage_) {
      storage_ = service(capacity);
    }
    if (!options.transfer_limit) {
      options.transfer_limit = std::chrono::seconds(600);
    }
    return OfferService::build(pool(), storage_, chain_, shared_clock(), options);
  }
  // The aliasing constructor with an empty owner gives a pointer that counts no references and
  // deletes nothing. A service built with it must therefore not outlive the fixture.
  std::shared_ptr<const clock::Clock> shared_clock() {
    // The fixture's clock lives as long as the fixture.
    return std::shared_ptr<const clock::Clock>(std::shared_ptr<void>(), &clock());
  }

  ScriptedOfferChain& chain() { return *chain_; }
  std::shared_ptr<const OfferChain> chain_ptr() const { return chain_; }

  // A failed read and an absent record both return nullopt, but the failed read also fails the
  // test.
  std::optional<storage::StoredShard> record(std::uint32_t slot, std::uint64_t order = kOrder) {
    auto got = run(storage_->get(order, slot));
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }
  // Stores slot's known bytes and records them in state matching, as the
  // intake leaves a shard before its match.
  storage::StoredShard store_shard(std::uint32_t slot, std::uint64_t order) {
    const std::string bytes = shard_bytes(order, slot);
    // Storage takes a shard in this order: reserve the space, receive the bytes, then record the
    // result, whose root and leaf count come from the receive.
    auto reservation = run(storage_->reserve(order, slot, bytes.size()));
    EXPECT_TRUE(reservation.has_value());
    transport::testing::StringReader reader(bytes);
    auto received = run(storage_->receive(*reservation, reader));
    EXPECT_TRUE(received.has_value());
    auto shard = new_shard(order, slot, bytes.size(), received->root, received->leaf_count, received->path);
    shard.collateral = 70;
    EXPECT_TRUE(run(storage_->record(shard)).has_value());
    // Returns what the database holds rather than the local struct, so fields set by storage are
    // included.
    return record(slot, order).value_or(storage::StoredShard{});
  }
  std::shared_ptr<storage::StorageService>& store() { return storage_; }

 protected:
  std::shared_ptr<ScriptedOfferChain> chain_;
  std::shared_ptr<storage::StorageService> storage_;
};

}  // namespace velnar::node::offers::testing
