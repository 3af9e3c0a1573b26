// OfferChain: the offer service's port to the market contract (offers, orders,
// slots, the latest block, the host's collateral, and the host's offer and
// match transactions), with the records that cross it. Implementations are
// shared by the offer service's tasks and must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/u128.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::offers {

// An offer as the contract holds it.
struct ChainOffer {
  core::U128 price = 0;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;  // base periods
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  std::string endpoint;
  friend bool operator==(const ChainOffer&, const ChainOffer&) = default;
};

// An order as the contract holds it.
struct ChainOrder {
  core::Address owner{};
  core::U128 price = 0;
  std::uint64_t duration = 0;  // base periods
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  core::U128 per_check = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  friend bool operator==(const ChainOrder&, const ChainOrder&) = default;
};

enum class SlotStatus : std::uint8_t { Open = 0, Matched = 1, Terminated = 2, Cancelled = 3, Withdrawn = 4, Unknown = 5 };

// The status of a raw status byte: 0..4 by number, anything above Unknown.
constexpr SlotStatus slot_status(std::uint8_t raw) {
  return raw < 5 ? static_cast<SlotStatus>(raw) : SlotStatus::Unknown;
}

// A slot as the contract holds it.
struct ChainSlot {
  core::Bytes32 root{};
  std::uint64_t leaf_count = 0;
  core::Address provider{};
  SlotStatus status = SlotStatus::Open;
  core::U128 collateral = 0;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;
  friend bool operator==(const ChainSlot&, const ChainSlot&) = default;
};

// The chain's latest block.
struct LatestBlock {
  std::uint64_t number = 0;
  core::Hash hash{};
  friend bool operator==(const LatestBlock&, const LatestBlock&) = default;
};

// The offer to post.
struct OfferInput {
  core::U128 price = 0;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  friend bool operator==(const OfferInput&, const OfferInput&) = default;
};

// The arguments of a slot match: `collateral` is the amount passed to
// ensure_collateral before, `block` the block whose hash chose the sampled
// leaves, `leaves` and `proof` their multiproof.
struct MatchCall {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  core::U128 collateral = 0;
  std::uint64_t block = 0;
  std::vector<core::Bytes32> leaves;
  std::vector<core::Bytes32> proof;
  friend bool operator==(const MatchCall&, const MatchCall&) = default;
};

class OfferChain {
 public:
  virtual ~OfferChain() = default;

  // The host's signing address; Locked without a wallet. Immediate.
  virtual Result<core::Address> me() const = 0;
  // The configured chain id and market address. Immediate, never fail.
  virtual std::uint64_t chain_id() const = 0;
  virtual core::Address market() const = 0;

  virtual Task<Result<std::uint64_t>> period_len() const = 0;
  virtual Task<Result<ChainOffer>> get_offer(core::Address provider) const = 0;
  // None for an unknown order.
  virtual Task<Result<std::optional<ChainOrder>>> get_order(std::uint64_t order_id) const = 0;
  virtual Task<Result<bool>> is_public(std::uint64_t order_id) const = 0;
  // None for a slot that does not exist.
  virtual Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t order_id, std::uint32_t slot) const = 0;
  virtual Task<Result<LatestBlock>> latest_block() const = 0;
  // Checks the host's balance covers `amount` and that the market may take it.
  virtual Task<Result<void>> ensure_collateral(core::U128 amount) const = 0;

  // State-changing calls, sent at most once per business key; each answers
  // the transaction hash ("0x" and 64 lower-case hex digits).
  virtual Task<Result<std::string>> post_offer(std::string business_key, OfferInput offer,
                                               std::string endpoint) const = 0;
  virtual Task<Result<std::string>> withdraw_offer(std::string business_key) const = 0;
  virtual Task<Result<std::string>> match_slot(std::string business_key, MatchCall call) const = 0;
  // Whether the last transaction sent under the key may still be mined (not
  // known to be reverted, nor dropped by its nonce); false when none was sent.
  virtual Task<Result<bool>> may_still_land(std::string business_key) const = 0;
  // Whether a transaction broadcast under the key (its hash kept) may still be
  // mined, so that sending under the key again would first wait for it; false
  // when no hash was kept or the key is confirmed. At most one chain read.
  virtual Task<Result<bool>> broadcast_may_land(std::string business_key) const = 0;
};

}  // namespace velnar::node::offers
