// The market contract's events: one record per event with its signature
// text, its members in declaration order (`kFields`, indexed ones marked),
// topic 0 and a decoder of a log's topics and data. Indexed parameters come
// from the topics, the rest from the ABI-encoded data. Plain values and pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "node/shared/integrations/chain/abi_binding.hpp"

namespace velnar::node::chain::market {

using Topics = binding::Topics;

// Of the two offer events only the provider (topic 1) is read; the offer
// itself comes from getOffer. A log needs at least two topics.
struct OfferPosted {
  // The whole parameter list is needed although one value is read: topic 0 is the hash of this
  // full text. Whether a parameter is indexed does not enter the hash, so it is not visible here.
  static constexpr std::string_view kSignature = "OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)";
  Address provider{};
  VELNAR_ABI_EVENT(OfferPosted);
};

struct OfferWithdrawn {
  // The provider is the sole parameter, so the log's topics hold all there is to read.
  static constexpr std::string_view kSignature = "OfferWithdrawn(address)";
  Address provider{};
  VELNAR_ABI_EVENT(OfferWithdrawn);
};

struct OrderPlaced {
  static constexpr std::string_view kSignature =
      "OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)";
  std::uint64_t order_id = 0;  // topic 1
  Address owner{};             // topic 2
  U256 price;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  Bytes manifest;
  // The two indexed members come from topics 1 and 2, and the other eight are decoded from the
  // data as if they were the only parameters. Their head is 8 * 32 = 256 bytes, so `manifest`, the
  // one dynamic value, has its tail at offset 256.
  static constexpr auto kFields =
      binding::fields(binding::indexed(&OrderPlaced::order_id), binding::indexed(&OrderPlaced::owner),
                      &OrderPlaced::price, &OrderPlaced::duration, &OrderPlaced::step, &OrderPlaced::checks,
                      &OrderPlaced::shard_bytes, &OrderPlaced::k, &OrderPlaced::n, &OrderPlaced::manifest);
  VELNAR_ABI_EVENT(OrderPlaced);
};

struct SlotMatched {
  static constexpr std::string_view kSignature = "SlotMatched(uint64,uint32,address,uint256,uint64)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  Address provider{};  // topic 2
  U256 collateral;
  std::uint64_t first_period = 0;
  // Members stay in declaration order even where topics and data alternate. `slot` is the second
  // parameter but the first data word, and `provider` is the third parameter but topic 2. Moving
  // the indexed members together would break the match with the signature.
  static constexpr auto kFields =
      binding::fields(binding::indexed(&SlotMatched::order_id), &SlotMatched::slot,
                      binding::indexed(&SlotMatched::provider), &SlotMatched::collateral, &SlotMatched::first_period);
  VELNAR_ABI_EVENT(SlotMatched);
};

struct OrderCancelled {
  static constexpr std::string_view kSignature = "OrderCancelled(uint64,address,uint32,uint256)";
  std::uint64_t order_id = 0;  // topic 1
  Address owner{};             // topic 2
  // A single number, unlike the list of the same name in `DatasetSlotsAnswer`.
  std::uint32_t slots = 0;
  U256 refund;
  // The data is two words: `slots`, then `refund`.
  static constexpr auto kFields =
      binding::fields(binding::indexed(&OrderCancelled::order_id), binding::indexed(&OrderCancelled::owner),
                      &OrderCancelled::slots, &OrderCancelled::refund);
  VELNAR_ABI_EVENT(OrderCancelled);
};

struct PeriodOpened {
  static constexpr std::string_view kSignature = "PeriodOpened(uint64,bytes32)";
  std::uint64_t period = 0;  // topic 1
  Bytes32 seed{};
  // The seed is not indexed, so it is the whole of the data, one 32-byte word.
  static constexpr auto kFields = binding::fields(binding::indexed(&PeriodOpened::period), &PeriodOpened::seed);
  VELNAR_ABI_EVENT(PeriodOpened);
};

// Uses all three topics the EVM leaves for indexed parameters after topic 0. `step` therefore
// travels in the data, and a topic filter on owner, provider and period still matches logs of
// different steps.
struct ProofAccepted {
  static constexpr std::string_view kSignature = "ProofAccepted(address,address,uint64,uint64)";
  Address owner{};           // topic 1
  Address provider{};        // topic 2
  std::uint64_t period = 0;  // topic 3
  std::uint64_t step = 0;
  static constexpr auto kFields =
      binding::fields(binding::indexed(&ProofAccepted::owner), binding::indexed(&ProofAccepted::provider),
                      binding::indexed(&ProofAccepted::period), &ProofAccepted::step);
  VELNAR_ABI_EVENT(ProofAccepted);
};

// Starts with the same four parameters as `ProofAccepted`, then adds `points` as the second data
// word. The longer signature gives it a different topic 0, so the two are not confused.
struct ReceiptAccepted {
  static constexpr std::string_view kSignature = "ReceiptAccepted(address,address,uint64,uint64,uint64)";
  Address owner{};           // topic 1
  Address provider{};        // topic 2
  std::uint64_t period = 0;  // topic 3
  std::uint64_t step = 0;
  std::uint64_t points = 0;
  static constexpr auto kFields =
      binding::fields(binding::indexed(&ReceiptAccepted::owner), binding::indexed(&ReceiptAccepted::provider),
                      binding::indexed(&ReceiptAccepted::period), &ReceiptAccepted::step, &ReceiptAccepted::points);
  VELNAR_ABI_EVENT(ReceiptAccepted);
};

struct Slashed {
  static constexpr std::string_view kSignature =
      "Slashed(uint64,uint32,address,address,uint64,uint8,uint8,uint256,uint256)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  // Provider comes before owner here, the reverse of `ProofAccepted` and `ReceiptAccepted`. Both
  // are addresses, so a swap would decode without an error and exchange the parties.
  Address provider{};  // topic 2
  Address owner{};     // topic 3
  std::uint64_t period = 0;
  std::uint8_t miss_number = 0;
  std::uint8_t cause = 0;
  U256 amount_to_owner;
  U256 refund_to_owner;
  // Three members come from topics; the remaining six fill 6 * 32 = 192 bytes of data in this
  // order: slot, period, miss number, cause, then the two amounts.
  static constexpr auto kFields =
      binding::fields(binding::indexed(&Slashed::order_id), &Slashed::slot, binding::indexed(&Slashed::provider),
                      binding::indexed(&Slashed::owner), &Slashed::period, &Slashed::miss_number, &Slashed::cause,
                      &Slashed::amount_to_owner, &Slashed::refund_to_owner);
  VELNAR_ABI_EVENT(Slashed);
};

// The topics hold the same order and check pair that `SettleRewards` takes, so a settlement can be
// looked up by either one.
struct RewardsSettled {
  static constexpr std::string_view kSignature = "RewardsSettled(uint64,uint64,uint256,uint32)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint64_t check = 0;     // topic 2
  U256 pool;
  std::uint32_t winners = 0;
  static constexpr auto kFields =
      binding::fields(binding::indexed(&RewardsSettled::order_id), binding::indexed(&RewardsSettled::check),
                      &RewardsSettled::pool, &RewardsSettled::winners);
  VELNAR_ABI_EVENT(RewardsSettled);
};

// Repeats the values that `ChallengeAnswer` holds, apart from the status, and adds the provider
// and the refund.
struct RetrievalOpened {
  static constexpr std::string_view kSignature =
      "RetrievalOpened(uint64,uint64,address,uint32,uint64,uint32,uint64,uint256)";
  std::uint64_t challenge_id = 0;  // topic 1
  std::uint64_t order_id = 0;      // topic 2
  Address provider{};              // topic 3
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  U256 refund;
  // The topics are challenge, order and provider. The data is five words, 160 bytes, beginning
  // with `slot`, the fourth parameter.
  static constexpr auto kFields = binding::fields(
      binding::indexed(&RetrievalOpened::challenge_id), binding::indexed(&RetrievalOpened::order_id),
      binding::indexed(&RetrievalOpened::provider), &RetrievalOpened::slot, &RetrievalOpened::leaf_start,
      &RetrievalOpened::leaf_count, &RetrievalOpened::deadline, &RetrievalOpened::refund);
  VELNAR_ABI_EVENT(RetrievalOpened);
};

struct RetrievalAnswered {
  static constexpr std::string_view kSignature = "RetrievalAnswered(uint64,bytes)";
  std::uint64_t challenge_id = 0;  // topic 1
  // Dynamic, so even as the only data value it sits behind an offset word of 32 and a length word.
  // An answer of 40 bytes makes 32 + 32 + 64 = 128 bytes of log data.
  Bytes data;
  static constexpr auto kFields =
      binding::fields(binding::indexed(&RetrievalAnswered::challenge_id), &RetrievalAnswered::data);
  VELNAR_ABI_EVENT(RetrievalAnswered);
};

struct MarkedPublic {
  static constexpr std::string_view kSignature = "MarkedPublic(uint64,bytes32)";
  std::uint64_t order_id = 0;  // topic 1
  Bytes32 file_key{};
  // `file_key` is static and is read directly from the single data word, with no offset or length.
  static constexpr auto kFields = binding::fields(binding::indexed(&MarkedPublic::order_id), &MarkedPublic::file_key);
  VELNAR_ABI_EVENT(MarkedPublic);
};

// As in `SlotMatched`, `slot` lies between the two indexed parameters and is the first data word;
// `collateral` and `unpaid` follow as separate amounts.
struct CollateralWithdrawn {
  static constexpr std::string_view kSignature = "CollateralWithdrawn(uint64,uint32,address,uint256,uint256)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  Address provider{};  // topic 2
  U256 collateral;
  U256 unpaid;
  static constexpr auto kFields = binding::fields(
      binding::indexed(&CollateralWithdrawn::order_id), &CollateralWithdrawn::slot,
      binding::indexed(&CollateralWithdrawn::provider), &CollateralWithdrawn::collateral, &CollateralWithdrawn::unpaid);
  VELNAR_ABI_EVENT(CollateralWithdrawn);
};

struct PaymentReleased {
  static constexpr std::string_view kSignature = "PaymentReleased(uint64,uint32,address,uint64,uint256,uint8)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  Address provider{};  // topic 2
  std::uint64_t period = 0;
  U256 amount;
  // The contract's raw code, to which this record gives no names. As a `uint8` it still takes a
  // full word, the last of the four in the data.
  std::uint8_t kind = 0;
  static constexpr auto kFields =
      binding::fields(binding::indexed(&PaymentReleased::order_id), &PaymentReleased::slot,
                      binding::indexed(&PaymentReleased::provider), &PaymentReleased::period, &PaymentReleased::amount,
                      &PaymentReleased::kind);
  VELNAR_ABI_EVENT(PaymentReleased);
};

// The event name ("OrderPlaced", ...) of a market log's topic 0; none for a
// word that is no market event's topic.
std::optional<std::string_view> market_event_name(const Bytes32& topic0);

}  // namespace velnar::node::chain::market
