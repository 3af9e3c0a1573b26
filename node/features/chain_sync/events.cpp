/*
 * Names market logs by comparing topic 0 with a fixed table, renders address topics as text, and
 * hands OrderPlaced logs to that record's own decoder.
 */
#include "node/features/chain_sync/events.hpp"

#include <array>

#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain_sync::events {

std::optional<std::string_view> name_of(const Bytes32& topic0) {
  struct Entry {
    std::string_view name;
    Bytes32 topic;
  };
  // The names are string literals, so a returned view stays valid after the call. A new event
  // stays unnamed until it has a row here, and the array size must grow with it.
  static constexpr std::array<Entry, 15> kMarket = {{
      {"OfferPosted", kOfferPostedTopic},
      {"OfferWithdrawn", kOfferWithdrawnTopic},
      {"OrderPlaced", kOrderPlacedTopic},
      {"SlotMatched", kSlotMatchedTopic},
      {"OrderCancelled", kOrderCancelledTopic},
      {"PeriodOpened", kPeriodOpenedTopic},
      {"ProofAccepted", kProofAcceptedTopic},
      {"ReceiptAccepted", kReceiptAcceptedTopic},
      {"Slashed", kSlashedTopic},
      {"RewardsSettled", kRewardsSettledTopic},
      {"RetrievalOpened", kRetrievalOpenedTopic},
      {"RetrievalAnswered", kRetrievalAnsweredTopic},
      {"MarkedPublic", kMarkedPublicTopic},
      {"CollateralWithdrawn", kCollateralWithdrawnTopic},
      {"PaymentReleased", kPaymentReleasedTopic},
  }};
  for (const Entry& e : kMarket) {
    if (e.topic == topic0) {
      return e.name;
    }
  }
  return std::nullopt;
}

// An address is the low 20 bytes of its 32-byte word, so the first 12 are skipped.
std::string topic_addr(const Bytes32& topic) { return chain::to_hex(ByteView(topic).subspan(12)); }

Decoded<OrderPlaced> decode_order_placed(Topics topics, ByteView data, chain::DecodeRules rules) {
  // The caller's rules pass through unchanged, unlike the decode template, which fixes
  // chain::kLenient.
  return OrderPlaced::decode(topics, data, rules);
}

}  // namespace velnar::node::chain_sync::events
