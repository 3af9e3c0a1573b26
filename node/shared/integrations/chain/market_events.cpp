/*
 * Turns market contract logs into event records and maps a log's topic 0 to an event name. Most
 * events go through the generated decoders, driven by each record's `kFields`; the two offer
 * events take a shorter path that reads the provider topic and ignores the data. Compile-time
 * checks hold both groups against the compiled contract, so a changed event stops the build.
 */
#include "node/shared/integrations/chain/market_events.hpp"

#include <utility>

#include "node/shared/integrations/chain/compiled_abi.hpp"

namespace velnar::node::chain::market {

namespace {

template <typename E>
AbiResult<E> decode_provider_only(Topics topics, DecodeRules rules) {
  // The shape check comes first, so that topic 1 is known to exist before it is read. It is given
  // 2 as the topic count: topic 0 and the provider.
  if (auto shape = binding::check_log_shape(E::kSignature, E::topic(), topics, 2, true)) {
    return tl::unexpected(std::move(*shape));
  }
  // Only topic 1 is read: the data and further topics are not the node's.
  binding::TopicReader t(topics, rules.exact_widths);
  E event;
  event.provider = t.address(1);
  // The reader keeps its error instead of returning it from `address`, so it has to be asked
  // before the event is handed out.
  if (t.error()) {
    return tl::unexpected(binding::data_error(E::kSignature, *t.error()));
  }
  return event;
}

// The offer events are read for their provider alone: the compiled event
// must still exist and carry the provider, its first parameter, as topic 1.
template <typename E>
constexpr bool provider_first_and_indexed() {
  constexpr std::optional<AbiEntry> entry = find_abi_entry(compiled::kMarket, AbiEntry::Kind::Event, E::kSignature);
  // Bit 0 of `indexed` stands for the first parameter. The lookup uses the full signature, so a
  // changed parameter type also makes it come back empty and fails the assertion below.
  return entry.has_value() && (entry->indexed & 1u) != 0 && binding::params_of(E::kSignature).starts_with("address");
}
static_assert(provider_first_and_indexed<OfferPosted>() && provider_first_and_indexed<OfferWithdrawn>(),
              "an offer event's provider is not the indexed first parameter of the compiled event");

// The event name of the first of E whose topic 0 is `topic0`.
template <typename... E>
std::optional<std::string_view> name_of(const Bytes32& topic0) {
  std::optional<std::string_view> name;
  const auto match = [&](std::string_view signature, const Hash& topic) {
    // The comma fold below visits every event without stopping early; testing `name` first keeps
    // the earliest match.
    if (!name && topic == topic0) {
      // Cuts at the parenthesis: "OrderCancelled(uint64,...)" gives "OrderCancelled". The view
      // points into the static signature text, so it outlives this call.
      name = signature.substr(0, signature.find('('));
    }
  };
  (match(E::kSignature, E::topic()), ...);
  return name;
}

}  // namespace

// The offer events are left out because they have no `kFields` to compare; the assertion above
// covers them.
static_assert(binding::check_events<compiled::kMarket, OrderPlaced, SlotMatched, OrderCancelled, PeriodOpened,
                                    ProofAccepted, ReceiptAccepted, Slashed, RewardsSettled, RetrievalOpened,
                                    RetrievalAnswered, MarkedPublic, CollateralWithdrawn, PaymentReleased>());

const Hash& OfferPosted::topic() { return binding::topic_of<OfferPosted>(); }
AbiResult<OfferPosted> OfferPosted::decode(Topics t, ByteView /*data*/, DecodeRules r) {
  return decode_provider_only<OfferPosted>(t, r);
}
const Hash& OfferWithdrawn::topic() { return binding::topic_of<OfferWithdrawn>(); }
AbiResult<OfferWithdrawn> OfferWithdrawn::decode(Topics t, ByteView /*data*/, DecodeRules r) {
  return decode_provider_only<OfferWithdrawn>(t, r);
}

VELNAR_ABI_DEFINE_EVENT(OrderPlaced)
VELNAR_ABI_DEFINE_EVENT(SlotMatched)
VELNAR_ABI_DEFINE_EVENT(OrderCancelled)
VELNAR_ABI_DEFINE_EVENT(PeriodOpened)
VELNAR_ABI_DEFINE_EVENT(ProofAccepted)
VELNAR_ABI_DEFINE_EVENT(ReceiptAccepted)
VELNAR_ABI_DEFINE_EVENT(Slashed)
VELNAR_ABI_DEFINE_EVENT(RewardsSettled)
VELNAR_ABI_DEFINE_EVENT(RetrievalOpened)
VELNAR_ABI_DEFINE_EVENT(RetrievalAnswered)
VELNAR_ABI_DEFINE_EVENT(MarkedPublic)
VELNAR_ABI_DEFINE_EVENT(CollateralWithdrawn)
VELNAR_ABI_DEFINE_EVENT(PaymentReleased)

std::optional<std::string_view> market_event_name(const Bytes32& topic0) {
  // A new event has to be added here as well, or its logs get no name.
  return name_of<OfferPosted, OfferWithdrawn, OrderPlaced, SlotMatched, OrderCancelled, PeriodOpened, ProofAccepted,
                 ReceiptAccepted, Slashed, RewardsSettled, RetrievalOpened, RetrievalAnswered, MarkedPublic,
                 CollateralWithdrawn, PaymentReleased>(topic0);
}

}  // namespace velnar::node::chain::market
