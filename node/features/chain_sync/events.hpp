// The market's events as the chain index reads them: the topic-0 word of every
// known event, naming a log by its topic 0, and lenient decoders of a log's
// topics and data into the event records. Pure functions over plain values;
// safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "node/shared/integrations/chain/abi.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::chain_sync::events {

using core::Bytes32;
using core::ByteView;
using chain::market::Topics;

// Why a log did not decode: the wrong number of topics, a topic 0 that is not
// the event's (with the signature text, expected and found words in the
// detail), or data too short for its words or its bytes tail.
using DecodeError = chain::AbiError;
template <typename E>
using Decoded = chain::AbiResult<E>;

namespace internal {
constexpr std::uint8_t hex_nibble(char c) {
  return static_cast<std::uint8_t>(c >= '0' && c <= '9' ? c - '0' : c - 'a' + 10);
}
// 64 lower-case hex digits as a 32-byte word.
consteval Bytes32 topic_word(const char (&hex)[65]) {
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(hex_nibble(hex[2 * i]) << 4 | hex_nibble(hex[2 * i + 1]));
  }
  return out;
}
}  // namespace internal

// keccak256 of each signature text (the event records carry the texts).
inline constexpr Bytes32 kOfferPostedTopic = internal::topic_word("df89769dce1b3b79ec4675f0d72fb9e02bed7baff29aa60cdfcbf0d6019f32ab");
inline constexpr Bytes32 kOfferWithdrawnTopic = internal::topic_word("40828a4550534dd587ed582cc5a8f00a179fd2ffca2da74e90a1a2f956c4d732");
inline constexpr Bytes32 kOrderPlacedTopic = internal::topic_word("7b85c968a5a8e8ef0b902af38aa934852847daef5a76b8dad3a9145724baa5fa");
inline constexpr Bytes32 kSlotMatchedTopic = internal::topic_word("b0adecfbeb577911dfe62ef5dcabea9684fff41b4489d881075006151af0074e");
inline constexpr Bytes32 kOrderCancelledTopic = internal::topic_word("34c221d2a119d487b881079cedd61acd80534daf4ddb782d81a0adb4dd418278");
inline constexpr Bytes32 kPeriodOpenedTopic = internal::topic_word("930d277ab0300323ecfdb58b9d8a4bb1be89c3066d219cdcf7ebca261855591a");
inline constexpr Bytes32 kProofAcceptedTopic = internal::topic_word("181402bb75727221fe347254842b6aeb3012ef20c211473c9243e1d009173ac9");
inline constexpr Bytes32 kReceiptAcceptedTopic = internal::topic_word("c1d45f9c7bfb4743a184920e5e4137c54665e300e2e1867fd22270a8a7ca430e");
inline constexpr Bytes32 kSlashedTopic = internal::topic_word("a46b69352ce27d00635364264ad60101d49ca26fdad77cc6787e1e1bf2577054");
inline constexpr Bytes32 kRewardsSettledTopic = internal::topic_word("107906e3dfb31a17dc5927fdf4aa9b72ef9c6f9290db2089239d1440d4b5339e");
inline constexpr Bytes32 kRetrievalOpenedTopic = internal::topic_word("b18b05a6ea5eaf3eb52bccf0dd22200b549014e7103067bcb1a79005c3e53505");
inline constexpr Bytes32 kRetrievalAnsweredTopic = internal::topic_word("3fc2dec6d02125917fa1161b716bb34b875bf1538627e344729d9978d99155fb");
inline constexpr Bytes32 kMarkedPublicTopic = internal::topic_word("cc80697687a2f19b58cf20a7db00133af31f07261bbfad70e507c63603bf45ce");
inline constexpr Bytes32 kCollateralWithdrawnTopic = internal::topic_word("aa79370f4c2e99baf20b50a4a06beff7719e5ee86ed7ea4c77aef66cfb3b5edb");
inline constexpr Bytes32 kPaymentReleasedTopic = internal::topic_word("402e51ab2ae9a50d5e7949718a670cb60dccdcef7fb6c90b7c1c812a281575e8");
inline constexpr Bytes32 kTransferTopic = internal::topic_word("ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");

// The event records, one per decoded event, with every parameter of its
// signature (indexed ones included).
using OrderPlaced = chain::market::OrderPlaced;
using SlotMatched = chain::market::SlotMatched;
using OrderCancelled = chain::market::OrderCancelled;
using PeriodOpened = chain::market::PeriodOpened;
using ProofAccepted = chain::market::ProofAccepted;
using ReceiptAccepted = chain::market::ReceiptAccepted;
using Slashed = chain::market::Slashed;
using RewardsSettled = chain::market::RewardsSettled;
using RetrievalOpened = chain::market::RetrievalOpened;
using RetrievalAnswered = chain::market::RetrievalAnswered;
using MarkedPublic = chain::market::MarkedPublic;
using CollateralWithdrawn = chain::market::CollateralWithdrawn;
using PaymentReleased = chain::market::PaymentReleased;
using Transfer = chain::token::TransferEvent;

// The name of a market log ("OrderPlaced", ...) from its topic 0; none for
// any other word (the token's Transfer included).
std::optional<std::string_view> name_of(const Bytes32& topic0);

// Bytes 12..31 of a topic as "0x" and 40 lower-case hex digits; the leading
// twelve bytes are not looked at.
std::string topic_addr(const Bytes32& topic);

// Decodes a log as event E leniently: exactly E's topic count, E's topic 0,
// integers and addresses from the low-order bytes of their words, a bytes
// tail bounds-checked, data beyond the tuple ignored. Never throws.
template <typename E>
Decoded<E> decode(Topics topics, ByteView data) {
  return E::decode(topics, data, chain::kLenient);
}

// OrderPlaced out of a raw log with the caller's codec settings (the order
// placement passes chain::kLenient).
Decoded<OrderPlaced> decode_order_placed(Topics topics, ByteView data, chain::DecodeRules rules);

}  // namespace velnar::node::chain_sync::events
