// The market contract's events: one record per event with its signature
// text, topic 0 and a decoder of a log's topics and data. Indexed parameters
// come from the topics, the rest from the ABI-encoded data. Plain values and
// pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "node/shared/integrations/chain/abi.hpp"

namespace velnar::node::chain::market {

using Topics = std::span<const Bytes32>;

// Of the two offer events only the provider (topic 1) is read; the offer
// itself comes from getOffer. A log needs at least two topics.
struct OfferPosted {
  static constexpr std::string_view kSignature = "OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)";
  Address provider{};
  static const Hash& topic();
  static AbiResult<OfferPosted> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const OfferPosted&, const OfferPosted&) = default;
};

struct OfferWithdrawn {
  static constexpr std::string_view kSignature = "OfferWithdrawn(address)";
  Address provider{};
  static const Hash& topic();
  static AbiResult<OfferWithdrawn> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const OfferWithdrawn&, const OfferWithdrawn&) = default;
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
  static const Hash& topic();
  static AbiResult<OrderPlaced> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const OrderPlaced&, const OrderPlaced&) = default;
};

struct SlotMatched {
  static constexpr std::string_view kSignature = "SlotMatched(uint64,uint32,address,uint256,uint64)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  Address provider{};  // topic 2
  U256 collateral;
  std::uint64_t first_period = 0;
  static const Hash& topic();
  static AbiResult<SlotMatched> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const SlotMatched&, const SlotMatched&) = default;
};

struct OrderCancelled {
  static constexpr std::string_view kSignature = "OrderCancelled(uint64,address,uint32,uint256)";
  std::uint64_t order_id = 0;  // topic 1
  Address owner{};             // topic 2
  std::uint32_t slots = 0;
  U256 refund;
  static const Hash& topic();
  static AbiResult<OrderCancelled> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const OrderCancelled&, const OrderCancelled&) = default;
};

struct PeriodOpened {
  static constexpr std::string_view kSignature = "PeriodOpened(uint64,bytes32)";
  std::uint64_t period = 0;  // topic 1
  Bytes32 seed{};
  static const Hash& topic();
  static AbiResult<PeriodOpened> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const PeriodOpened&, const PeriodOpened&) = default;
};

struct ProofAccepted {
  static constexpr std::string_view kSignature = "ProofAccepted(address,address,uint64,uint64)";
  Address owner{};           // topic 1
  Address provider{};        // topic 2
  std::uint64_t period = 0;  // topic 3
  std::uint64_t step = 0;
  static const Hash& topic();
  static AbiResult<ProofAccepted> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const ProofAccepted&, const ProofAccepted&) = default;
};

struct ReceiptAccepted {
  static constexpr std::string_view kSignature = "ReceiptAccepted(address,address,uint64,uint64,uint64)";
  Address owner{};           // topic 1
  Address provider{};        // topic 2
  std::uint64_t period = 0;  // topic 3
  std::uint64_t step = 0;
  std::uint64_t points = 0;
  static const Hash& topic();
  static AbiResult<ReceiptAccepted> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const ReceiptAccepted&, const ReceiptAccepted&) = default;
};

struct Slashed {
  static constexpr std::string_view kSignature =
      "Slashed(uint64,uint32,address,address,uint64,uint8,uint8,uint256,uint256)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  Address provider{};  // topic 2
  Address owner{};     // topic 3
  std::uint64_t period = 0;
  std::uint8_t miss_number = 0;
  std::uint8_t cause = 0;
  U256 amount_to_owner;
  U256 refund_to_owner;
  static const Hash& topic();
  static AbiResult<Slashed> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const Slashed&, const Slashed&) = default;
};

struct RewardsSettled {
  static constexpr std::string_view kSignature = "RewardsSettled(uint64,uint64,uint256,uint32)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint64_t check = 0;     // topic 2
  U256 pool;
  std::uint32_t winners = 0;
  static const Hash& topic();
  static AbiResult<RewardsSettled> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const RewardsSettled&, const RewardsSettled&) = default;
};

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
  static const Hash& topic();
  static AbiResult<RetrievalOpened> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const RetrievalOpened&, const RetrievalOpened&) = default;
};

struct RetrievalAnswered {
  static constexpr std::string_view kSignature = "RetrievalAnswered(uint64,bytes)";
  std::uint64_t challenge_id = 0;  // topic 1
  Bytes data;
  static const Hash& topic();
  static AbiResult<RetrievalAnswered> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const RetrievalAnswered&, const RetrievalAnswered&) = default;
};

struct MarkedPublic {
  static constexpr std::string_view kSignature = "MarkedPublic(uint64,bytes32)";
  std::uint64_t order_id = 0;  // topic 1
  Bytes32 file_key{};
  static const Hash& topic();
  static AbiResult<MarkedPublic> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const MarkedPublic&, const MarkedPublic&) = default;
};

struct CollateralWithdrawn {
  static constexpr std::string_view kSignature = "CollateralWithdrawn(uint64,uint32,address,uint256,uint256)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  Address provider{};  // topic 2
  U256 collateral;
  U256 unpaid;
  static const Hash& topic();
  static AbiResult<CollateralWithdrawn> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const CollateralWithdrawn&, const CollateralWithdrawn&) = default;
};

struct PaymentReleased {
  static constexpr std::string_view kSignature = "PaymentReleased(uint64,uint32,address,uint64,uint256,uint8)";
  std::uint64_t order_id = 0;  // topic 1
  std::uint32_t slot = 0;
  Address provider{};  // topic 2
  std::uint64_t period = 0;
  U256 amount;
  std::uint8_t kind = 0;
  static const Hash& topic();
  static AbiResult<PaymentReleased> decode(Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const PaymentReleased&, const PaymentReleased&) = default;
};

// The event name ("OrderPlaced", ...) of a market log's topic 0; none for a
// word that is no market event's topic.
std::optional<std::string_view> market_event_name(const Bytes32& topic0);

namespace internal {

// Reads indexed values out of a log's topics; sticky errors like AbiReader.
class TopicReader {
 public:
  TopicReader(Topics topics, bool exact_widths) : topics_(topics), exact_widths_(exact_widths) {}
  std::uint64_t uint64(std::size_t index);
  Address address(std::size_t index);
  const std::optional<std::string>& error() const { return error_; }

 private:
  Topics topics_;
  bool exact_widths_;
  std::optional<std::string> error_;
};

// Checks the topic count (exactly `topic_count`, or at least it when
// `at_least`) and topic 0; none when both hold.
std::optional<AbiError> check_log_shape(std::string_view signature, const Hash& expected, Topics topics,
                                        std::size_t topic_count, bool at_least);

// The shared steps of every event decoder: shape, then `fill(topics, data)`
// over a reader of `data_words` head words, then the readers' errors.
template <typename E, typename Fill>
AbiResult<E> decode_log(Topics topics, ByteView data, std::size_t topic_count, std::size_t data_words,
                        DecodeRules rules, Fill&& fill) {
  if (auto shape = check_log_shape(E::kSignature, E::topic(), topics, topic_count, false)) {
    return tl::unexpected(std::move(*shape));
  }
  TopicReader t(topics, rules.exact_widths);
  AbiReader d(data, data_words, rules);
  E event = fill(t, d);
  if (t.error()) {
    return tl::unexpected(AbiError{AbiError::Kind::Data, std::string(E::kSignature), *t.error()});
  }
  if (auto done = d.finish(); !done) {
    return tl::unexpected(AbiError{AbiError::Kind::Data, std::string(E::kSignature), std::move(done).error()});
  }
  return event;
}

}  // namespace internal

}  // namespace velnar::node::chain::market
