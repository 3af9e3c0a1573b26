// SyncSource: the chain as the chain index sees it (head, the market's logs,
// block times, the market's present view of one order, slot or offer, and
// the payment token's transfers of one account), and its implementation over
// the chain client. Implementations keep no state between calls: any number
// of tasks may call one shared source at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain {

// One log object of eth_getLogs as the endpoint sent it. Block number,
// transaction hash and log index are absent when the endpoint gave none
// (null or missing).
struct SyncLog {
  core::Address address{};
  std::vector<core::Bytes32> topics;
  Bytes data;
  std::optional<std::uint64_t> block_number;
  std::optional<core::Hash> transaction_hash;
  std::optional<std::uint64_t> log_index;
  bool removed = false;
  friend bool operator==(const SyncLog&, const SyncLog&) = default;
};

// The market's view of one order (getOrder). Addresses are "0x" + 40
// lower-case hex digits; amounts are decimal text without leading zeros.
struct OrderView {
  std::string owner;
  std::string price;
  std::uint64_t duration = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::string per_check;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  friend bool operator==(const OrderView&, const OrderView&) = default;
};

// The market's view of one slot (getSlot). `root` is "0x" + 64 lower-case
// hex digits; `provider` is absent when the market reports the zero address.
struct SlotView {
  std::string root;
  std::uint64_t leaf_count = 0;
  std::optional<std::string> provider;
  std::uint8_t status = 0;
  std::string collateral;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;
  friend bool operator==(const SlotView&, const SlotView&) = default;
};

// The market's view of one host's offer (getOffer).
struct OfferView {
  std::string price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  std::string endpoint;
  friend bool operator==(const OfferView&, const OfferView&) = default;
};

// The chain as the index's data source. Every failure is a Chain error; no
// operation retries or logs.
class SyncSource {
 public:
  virtual ~SyncSource() = default;

  // The chain's current block number.
  virtual Task<Result<std::uint64_t>> head() const = 0;
  // Every log of the market contract in blocks first..last (both included),
  // in the endpoint's order, unfiltered and unsorted.
  virtual Task<Result<std::vector<SyncLog>>> logs(std::uint64_t first, std::uint64_t last) const = 0;
  // The block's timestamp; Chain error "Block {n} not found." when the
  // endpoint has no such block.
  virtual Task<Result<std::uint64_t>> block_ts(std::uint64_t block) const = 0;
  virtual Task<Result<OrderView>> order(std::uint64_t order_id) const = 0;
  virtual Task<Result<SlotView>> slot(std::uint64_t order_id, std::uint32_t slot) const = 0;
  virtual Task<Result<OfferView>> offer(core::Address host) const = 0;
  // The token's Transfer logs in blocks first..last that `account` sent or
  // received, ordered by (block number, log index) with absent numbers
  // first, each key once (a self-transfer comes back once).
  virtual Task<Result<std::vector<SyncLog>>> transfer_logs(core::Address token, core::Address account,
                                                           std::uint64_t first, std::uint64_t last) const = 0;
};

// The source over the chain client: one JSON-RPC request per operation
// (transfer_logs: two), views decoded leniently.
class ChainSyncSource final : public SyncSource {
 public:
  explicit ChainSyncSource(Chain chain) : chain_(std::move(chain)) {}

  Task<Result<std::uint64_t>> head() const override;
  Task<Result<std::vector<SyncLog>>> logs(std::uint64_t first, std::uint64_t last) const override;
  Task<Result<std::uint64_t>> block_ts(std::uint64_t block) const override;
  Task<Result<OrderView>> order(std::uint64_t order_id) const override;
  Task<Result<SlotView>> slot(std::uint64_t order_id, std::uint32_t slot) const override;
  Task<Result<OfferView>> offer(core::Address host) const override;
  Task<Result<std::vector<SyncLog>>> transfer_logs(core::Address token, core::Address account, std::uint64_t first,
                                                   std::uint64_t last) const override;

 private:
  Chain chain_;
};

// A shared source over a copy of `chain`.
std::shared_ptr<const SyncSource> make_sync_source(Chain chain);

// Orders `merged` stably by (block number, log index), absent before present,
// and drops every entry whose key equals the one kept before it.
std::vector<SyncLog> sort_and_dedup_logs(std::vector<SyncLog> merged);

}  // namespace velnar::node::chain
