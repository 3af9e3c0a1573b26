#include "node/shared/integrations/chain/market_abi.hpp"

namespace velnar::node::chain::market {
namespace {

// Selectors are hashed once per signature, on first use (thread-safe statics).
template <typename T>
const Selector& selector() {
  static const Selector kSelector = selector_of(T::kSignature);
  return kSelector;
}

template <typename T, typename Fill>
AbiResult<T> decode_answer(std::string_view signature, ByteView data, std::size_t head_words, DecodeRules rules,
                           Fill&& fill) {
  AbiReader r(data, head_words, rules);
  T value = fill(r);
  if (auto done = r.finish(); !done) {
    return tl::unexpected(AbiError{AbiError::Kind::Data, std::string(signature), std::move(done).error()});
  }
  return value;
}

}  // namespace

Bytes PlaceOrder::encode() const {
  return AbiWriter()
      .uint(price)
      .uint(duration)
      .uint(shard_bytes)
      .uint(std::uint64_t{k})
      .bytes32_array(roots)
      .uint64_array(leaf_counts)
      .bytes(manifest)
      .calldata(selector<PlaceOrder>());
}

Bytes PostOffer::encode() const {
  return AbiWriter()
      .uint(price)
      .uint(capacity_bytes)
      .uint(max_duration)
      .uint(std::uint64_t{tolerance_bps})
      .boolean(auto_match)
      .string(endpoint)
      .calldata(selector<PostOffer>());
}

Bytes WithdrawOffer::encode() const { return AbiWriter().calldata(selector<WithdrawOffer>()); }

Bytes MatchSlot::encode() const {
  return AbiWriter()
      .uint(order_id)
      .uint(std::uint64_t{slot})
      .uint(collateral)
      .uint(block_number)
      .bytes32_array(leaves)
      .bytes32_array(proof)
      .calldata(selector<MatchSlot>());
}

Bytes OpenPeriod::encode() const { return AbiWriter().uint(period).calldata(selector<OpenPeriod>()); }

Bytes SubmitProof::encode() const {
  return AbiWriter()
      .address(owner)
      .uint(period)
      .uint(step)
      .bytes(proof)
      .uint(receipt_points)
      .bytes(receipt_signature)
      .calldata(selector<SubmitProof>());
}

Bytes SettleRewards::encode() const {
  return AbiWriter().uint(order_id).uint(check).calldata(selector<SettleRewards>());
}

Bytes ReportMissedProof::encode() const {
  return AbiWriter().address(owner).address(provider).uint(period).uint(step).calldata(selector<ReportMissedProof>());
}

Bytes WithdrawCollateral::encode() const {
  return AbiWriter().uint(order_id).uint(std::uint64_t{slot}).calldata(selector<WithdrawCollateral>());
}

Bytes AnswerRetrieval::encode() const {
  return AbiWriter().uint(challenge_id).bytes(data).bytes32_array(proof).calldata(selector<AnswerRetrieval>());
}

Bytes MarkPublic::encode() const { return AbiWriter().uint(order_id).bytes32(key).calldata(selector<MarkPublic>()); }

Bytes CancelUnmatched::encode() const { return AbiWriter().uint(order_id).calldata(selector<CancelUnmatched>()); }

Bytes OpenRetrieval::encode() const {
  return AbiWriter()
      .uint(order_id)
      .uint(std::uint64_t{slot})
      .uint(leaf_start)
      .uint(std::uint64_t{leaf_count})
      .calldata(selector<OpenRetrieval>());
}

AbiResult<std::uint64_t> OpenRetrieval::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<std::uint64_t>(kSignature, answer, 1, rules, [](AbiReader& r) { return r.uint64(); });
}

Bytes ReportMissedRetrieval::encode() const {
  return AbiWriter().uint(challenge_id).calldata(selector<ReportMissedRetrieval>());
}

Bytes encode(const MarketCall& call) {
  return std::visit([](const auto& c) { return c.encode(); }, call);
}

std::string_view signature(const MarketCall& call) {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kSignature; }, call);
}

// ---- views ----

Bytes Genesis::encode() const { return AbiWriter().calldata(selector<Genesis>()); }
AbiResult<std::uint64_t> Genesis::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<std::uint64_t>(kSignature, answer, 1, rules, [](AbiReader& r) { return r.uint64(); });
}

Bytes PeriodLen::encode() const { return AbiWriter().calldata(selector<PeriodLen>()); }
AbiResult<std::uint64_t> PeriodLen::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<std::uint64_t>(kSignature, answer, 1, rules, [](AbiReader& r) { return r.uint64(); });
}

Bytes WindowLen::encode() const { return AbiWriter().calldata(selector<WindowLen>()); }
AbiResult<std::uint64_t> WindowLen::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<std::uint64_t>(kSignature, answer, 1, rules, [](AbiReader& r) { return r.uint64(); });
}

Bytes StepTiming::encode() const { return AbiWriter().uint(step).calldata(selector<StepTiming>()); }
AbiResult<StepTimingAnswer> StepTiming::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<StepTimingAnswer>(kSignature, answer, 3, rules, [](AbiReader& r) {
    StepTimingAnswer a;
    a.first = r.uint64();
    a.retrieval_deadline = r.uint64();
    a.retrieval_cooldown = r.uint64();
    return a;
  });
}

Bytes GetOffer::encode() const { return AbiWriter().address(provider).calldata(selector<GetOffer>()); }
AbiResult<OfferAnswer> GetOffer::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<OfferAnswer>(kSignature, answer, 7, rules, [](AbiReader& r) {
    OfferAnswer a;
    a.price = r.uint256();
    a.capacity_bytes = r.uint64();
    a.max_duration = r.uint64();
    a.tolerance_bps = r.uint32();
    a.auto_match = r.boolean();
    a.active = r.boolean();
    a.endpoint = r.string();
    return a;
  });
}

Bytes GetOrder::encode() const { return AbiWriter().uint(order_id).calldata(selector<GetOrder>()); }
AbiResult<OrderAnswer> GetOrder::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<OrderAnswer>(kSignature, answer, 9, rules, [](AbiReader& r) {
    OrderAnswer a;
    a.owner = r.address();
    a.price = r.uint256();
    a.duration = r.uint64();
    a.shard_bytes = r.uint64();
    a.k = r.uint32();
    a.n = r.uint32();
    a.per_check = r.uint256();
    a.step = r.uint64();
    a.checks = r.uint64();
    return a;
  });
}

Bytes GetSlot::encode() const {
  return AbiWriter().uint(order_id).uint(std::uint64_t{slot}).calldata(selector<GetSlot>());
}
AbiResult<SlotAnswer> GetSlot::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<SlotAnswer>(kSignature, answer, 8, rules, [](AbiReader& r) {
    SlotAnswer a;
    a.root = r.bytes32();
    a.leaf_count = r.uint64();
    a.provider = r.address();
    a.status = r.uint8();
    a.collateral = r.uint256();
    a.first_period = r.uint64();
    a.last_proof_period = r.uint64();
    a.last_miss_period = r.uint64();
    return a;
  });
}

Bytes Proven::encode() const {
  return AbiWriter().address(owner).address(provider).uint(period).uint(step).calldata(selector<Proven>());
}
AbiResult<bool> Proven::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<bool>(kSignature, answer, 1, rules, [](AbiReader& r) { return r.boolean(); });
}

Bytes PublicKey::encode() const { return AbiWriter().uint(order_id).calldata(selector<PublicKey>()); }
AbiResult<PublicKeyAnswer> PublicKey::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<PublicKeyAnswer>(kSignature, answer, 2, rules, [](AbiReader& r) {
    PublicKeyAnswer a;
    // The flag is read as the market's users read it: any non-zero word is public.
    a.is_public = r.any_nonzero();
    a.key = r.bytes32();
    return a;
  });
}

Bytes PeriodSeed::encode() const { return AbiWriter().uint(period).calldata(selector<PeriodSeed>()); }
AbiResult<Bytes32> PeriodSeed::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<Bytes32>(kSignature, answer, 1, rules, [](AbiReader& r) { return r.bytes32(); });
}

Bytes RewardPool::encode() const { return AbiWriter().uint(order_id).uint(check).calldata(selector<RewardPool>()); }
AbiResult<U256> RewardPool::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<U256>(kSignature, answer, 1, rules, [](AbiReader& r) { return r.uint256(); });
}

Bytes DatasetSlots::encode() const {
  return AbiWriter().address(owner).address(provider).uint(period).uint(step).calldata(selector<DatasetSlots>());
}
AbiResult<DatasetSlotsAnswer> DatasetSlots::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<DatasetSlotsAnswer>(kSignature, answer, 2, rules, [](AbiReader& r) {
    DatasetSlotsAnswer a;
    a.order_ids = r.uint64_array();
    a.slots = r.uint32_array();
    return a;
  });
}

Bytes GetChallenge::encode() const { return AbiWriter().uint(challenge_id).calldata(selector<GetChallenge>()); }
AbiResult<ChallengeAnswer> GetChallenge::decode(ByteView answer, DecodeRules rules) {
  return decode_answer<ChallengeAnswer>(kSignature, answer, 6, rules, [](AbiReader& r) {
    ChallengeAnswer a;
    a.order_id = r.uint64();
    a.slot = r.uint32();
    a.leaf_start = r.uint64();
    a.leaf_count = r.uint32();
    a.deadline = r.uint64();
    a.status = r.uint8();
    return a;
  });
}

}  // namespace velnar::node::chain::market
