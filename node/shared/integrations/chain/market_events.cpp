#include "node/shared/integrations/chain/market_events.hpp"

#include <array>
#include <utility>

namespace velnar::node::chain::market {

namespace internal {

std::uint64_t TopicReader::uint64(std::size_t index) {
  if (error_) {
    return 0;
  }
  auto v = topic_uint64(topics_[index], exact_widths_);
  if (!v) {
    error_ = "topic " + std::to_string(index) + " does not fit uint64";
    return 0;
  }
  return *v;
}

Address TopicReader::address(std::size_t index) {
  if (error_) {
    return {};
  }
  auto v = topic_address(topics_[index], exact_widths_);
  if (!v) {
    error_ = "topic " + std::to_string(index) + " is not an address";
    return {};
  }
  return *v;
}

std::optional<AbiError> check_log_shape(std::string_view signature, const Hash& expected, Topics topics,
                                        std::size_t topic_count, bool at_least) {
  const bool count_ok = at_least ? topics.size() >= topic_count : topics.size() == topic_count;
  if (!count_ok) {
    return AbiError{AbiError::Kind::TopicCount, std::string(signature),
                    (at_least ? "at least " : "expected ") + std::to_string(topic_count) + ", got " +
                        std::to_string(topics.size())};
  }
  if (topics[0] != expected) {
    return AbiError{AbiError::Kind::SignatureMismatch, std::string(signature),
                    "expected " + to_hex(expected) + ", got " + to_hex(topics[0])};
  }
  return std::nullopt;
}

}  // namespace internal

namespace {

using internal::decode_log;
using internal::TopicReader;

template <typename E>
const Hash& topic_of() {
  static const Hash kTopic = event_topic(E::kSignature);
  return kTopic;
}

template <typename E>
AbiResult<E> decode_provider_only(Topics topics, DecodeRules rules) {
  if (auto shape = internal::check_log_shape(E::kSignature, E::topic(), topics, 2, true)) {
    return tl::unexpected(std::move(*shape));
  }
  // Only topic 1 is read: the data and further topics are not the node's.
  TopicReader t(topics, rules.exact_widths);
  E event;
  event.provider = t.address(1);
  if (t.error()) {
    return tl::unexpected(AbiError{AbiError::Kind::Data, std::string(E::kSignature), *t.error()});
  }
  return event;
}

}  // namespace

const Hash& OfferPosted::topic() { return topic_of<OfferPosted>(); }
AbiResult<OfferPosted> OfferPosted::decode(Topics topics, ByteView /*data*/, DecodeRules rules) {
  return decode_provider_only<OfferPosted>(topics, rules);
}

const Hash& OfferWithdrawn::topic() { return topic_of<OfferWithdrawn>(); }
AbiResult<OfferWithdrawn> OfferWithdrawn::decode(Topics topics, ByteView /*data*/, DecodeRules rules) {
  return decode_provider_only<OfferWithdrawn>(topics, rules);
}

const Hash& OrderPlaced::topic() { return topic_of<OrderPlaced>(); }
AbiResult<OrderPlaced> OrderPlaced::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<OrderPlaced>(topics, data, 3, 8, rules, [](TopicReader& t, AbiReader& d) {
    OrderPlaced e;
    e.order_id = t.uint64(1);
    e.owner = t.address(2);
    e.price = d.uint256();
    e.duration = d.uint64();
    e.step = d.uint64();
    e.checks = d.uint64();
    e.shard_bytes = d.uint64();
    e.k = d.uint32();
    e.n = d.uint32();
    e.manifest = d.bytes();
    return e;
  });
}

const Hash& SlotMatched::topic() { return topic_of<SlotMatched>(); }
AbiResult<SlotMatched> SlotMatched::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<SlotMatched>(topics, data, 3, 3, rules, [](TopicReader& t, AbiReader& d) {
    SlotMatched e;
    e.order_id = t.uint64(1);
    e.provider = t.address(2);
    e.slot = d.uint32();
    e.collateral = d.uint256();
    e.first_period = d.uint64();
    return e;
  });
}

const Hash& OrderCancelled::topic() { return topic_of<OrderCancelled>(); }
AbiResult<OrderCancelled> OrderCancelled::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<OrderCancelled>(topics, data, 3, 2, rules, [](TopicReader& t, AbiReader& d) {
    OrderCancelled e;
    e.order_id = t.uint64(1);
    e.owner = t.address(2);
    e.slots = d.uint32();
    e.refund = d.uint256();
    return e;
  });
}

const Hash& PeriodOpened::topic() { return topic_of<PeriodOpened>(); }
AbiResult<PeriodOpened> PeriodOpened::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<PeriodOpened>(topics, data, 2, 1, rules, [](TopicReader& t, AbiReader& d) {
    PeriodOpened e;
    e.period = t.uint64(1);
    e.seed = d.bytes32();
    return e;
  });
}

const Hash& ProofAccepted::topic() { return topic_of<ProofAccepted>(); }
AbiResult<ProofAccepted> ProofAccepted::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<ProofAccepted>(topics, data, 4, 1, rules, [](TopicReader& t, AbiReader& d) {
    ProofAccepted e;
    e.owner = t.address(1);
    e.provider = t.address(2);
    e.period = t.uint64(3);
    e.step = d.uint64();
    return e;
  });
}

const Hash& ReceiptAccepted::topic() { return topic_of<ReceiptAccepted>(); }
AbiResult<ReceiptAccepted> ReceiptAccepted::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<ReceiptAccepted>(topics, data, 4, 2, rules, [](TopicReader& t, AbiReader& d) {
    ReceiptAccepted e;
    e.owner = t.address(1);
    e.provider = t.address(2);
    e.period = t.uint64(3);
    e.step = d.uint64();
    e.points = d.uint64();
    return e;
  });
}

const Hash& Slashed::topic() { return topic_of<Slashed>(); }
AbiResult<Slashed> Slashed::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<Slashed>(topics, data, 4, 6, rules, [](TopicReader& t, AbiReader& d) {
    Slashed e;
    e.order_id = t.uint64(1);
    e.provider = t.address(2);
    e.owner = t.address(3);
    e.slot = d.uint32();
    e.period = d.uint64();
    e.miss_number = d.uint8();
    e.cause = d.uint8();
    e.amount_to_owner = d.uint256();
    e.refund_to_owner = d.uint256();
    return e;
  });
}

const Hash& RewardsSettled::topic() { return topic_of<RewardsSettled>(); }
AbiResult<RewardsSettled> RewardsSettled::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<RewardsSettled>(topics, data, 3, 2, rules, [](TopicReader& t, AbiReader& d) {
    RewardsSettled e;
    e.order_id = t.uint64(1);
    e.check = t.uint64(2);
    e.pool = d.uint256();
    e.winners = d.uint32();
    return e;
  });
}

const Hash& RetrievalOpened::topic() { return topic_of<RetrievalOpened>(); }
AbiResult<RetrievalOpened> RetrievalOpened::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<RetrievalOpened>(topics, data, 4, 5, rules, [](TopicReader& t, AbiReader& d) {
    RetrievalOpened e;
    e.challenge_id = t.uint64(1);
    e.order_id = t.uint64(2);
    e.provider = t.address(3);
    e.slot = d.uint32();
    e.leaf_start = d.uint64();
    e.leaf_count = d.uint32();
    e.deadline = d.uint64();
    e.refund = d.uint256();
    return e;
  });
}

const Hash& RetrievalAnswered::topic() { return topic_of<RetrievalAnswered>(); }
AbiResult<RetrievalAnswered> RetrievalAnswered::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<RetrievalAnswered>(topics, data, 2, 1, rules, [](TopicReader& t, AbiReader& d) {
    RetrievalAnswered e;
    e.challenge_id = t.uint64(1);
    e.data = d.bytes();
    return e;
  });
}

const Hash& MarkedPublic::topic() { return topic_of<MarkedPublic>(); }
AbiResult<MarkedPublic> MarkedPublic::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<MarkedPublic>(topics, data, 2, 1, rules, [](TopicReader& t, AbiReader& d) {
    MarkedPublic e;
    e.order_id = t.uint64(1);
    e.file_key = d.bytes32();
    return e;
  });
}

const Hash& CollateralWithdrawn::topic() { return topic_of<CollateralWithdrawn>(); }
AbiResult<CollateralWithdrawn> CollateralWithdrawn::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<CollateralWithdrawn>(topics, data, 3, 3, rules, [](TopicReader& t, AbiReader& d) {
    CollateralWithdrawn e;
    e.order_id = t.uint64(1);
    e.provider = t.address(2);
    e.slot = d.uint32();
    e.collateral = d.uint256();
    e.unpaid = d.uint256();
    return e;
  });
}

const Hash& PaymentReleased::topic() { return topic_of<PaymentReleased>(); }
AbiResult<PaymentReleased> PaymentReleased::decode(Topics topics, ByteView data, DecodeRules rules) {
  return decode_log<PaymentReleased>(topics, data, 3, 4, rules, [](TopicReader& t, AbiReader& d) {
    PaymentReleased e;
    e.order_id = t.uint64(1);
    e.provider = t.address(2);
    e.slot = d.uint32();
    e.period = d.uint64();
    e.amount = d.uint256();
    e.kind = d.uint8();
    return e;
  });
}

std::optional<std::string_view> market_event_name(const Bytes32& topic0) {
  struct Entry {
    std::string_view name;
    const Hash& (*topic)();
  };
  static constexpr std::array<Entry, 15> kEvents = {{
      {"OfferPosted", &OfferPosted::topic},
      {"OfferWithdrawn", &OfferWithdrawn::topic},
      {"OrderPlaced", &OrderPlaced::topic},
      {"SlotMatched", &SlotMatched::topic},
      {"OrderCancelled", &OrderCancelled::topic},
      {"PeriodOpened", &PeriodOpened::topic},
      {"ProofAccepted", &ProofAccepted::topic},
      {"ReceiptAccepted", &ReceiptAccepted::topic},
      {"Slashed", &Slashed::topic},
      {"RewardsSettled", &RewardsSettled::topic},
      {"RetrievalOpened", &RetrievalOpened::topic},
      {"RetrievalAnswered", &RetrievalAnswered::topic},
      {"MarkedPublic", &MarkedPublic::topic},
      {"CollateralWithdrawn", &CollateralWithdrawn::topic},
      {"PaymentReleased", &PaymentReleased::topic},
  }};
  for (const Entry& e : kEvents) {
    if (e.topic() == topic0) {
      return e.name;
    }
  }
  return std::nullopt;
}

}  // namespace velnar::node::chain::market
