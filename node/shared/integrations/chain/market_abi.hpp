// The market contract's calls: one record per transaction and per view, each
// with its signature text, its members in ABI order (`kFields`), its calldata
// encoder and, for views, the decoder of its answer, all through the one codec
// of abi_binding.hpp and checked against the compiled contract when built.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/shared/integrations/chain/abi_binding.hpp"

namespace velnar::node::chain::market {

// ---- transactions ----

struct PlaceOrder {
  // The selector is the first four bytes of the Keccak-256 hash of this exact text, so a space, a
  // parameter name or `uint` in place of `uint256` would address a different function.
  static constexpr std::string_view kSignature = "placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)";
  U256 price;
  std::uint64_t duration = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  // In calldata `roots` and `leaf_counts` are separate arrays, each with its own length word; the
  // types here do not tie the two lengths together.
  std::vector<Bytes32> roots;
  std::vector<std::uint64_t> leaf_counts;
  Bytes manifest;
  // Member order here is the argument order on the wire and has to follow `kSignature`. The head
  // is seven words (224 bytes); the last three hold offsets, because arrays and `bytes` are
  // dynamic. The tail of `roots` therefore starts at offset 224, counted from just after the
  // selector.
  static constexpr auto kFields =
      binding::fields(&PlaceOrder::price, &PlaceOrder::duration, &PlaceOrder::shard_bytes, &PlaceOrder::k,
                      &PlaceOrder::roots, &PlaceOrder::leaf_counts, &PlaceOrder::manifest);
  Bytes encode() const;
};

// `endpoint` is the one dynamic argument: the sixth head word holds its offset, 6 * 32 = 192, and
// the text follows there as a length word and padded bytes. `auto_match` still fills a whole word,
// as 0 or 1.
struct PostOffer {
  static constexpr std::string_view kSignature = "postOffer(uint256,uint64,uint64,uint32,bool,string)";
  U256 price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  std::string endpoint;
  static constexpr auto kFields =
      binding::fields(&PostOffer::price, &PostOffer::capacity_bytes, &PostOffer::max_duration,
                      &PostOffer::tolerance_bps, &PostOffer::auto_match, &PostOffer::endpoint);
  Bytes encode() const;
};

struct WithdrawOffer {
  static constexpr std::string_view kSignature = "withdrawOffer()";
  // With no fields the calldata is the four-byte selector alone.
  static constexpr auto kFields = binding::fields();
  Bytes encode() const;
};

// Both arrays follow a six-word head. With two leaves, `leaves` sits at offset 192 and takes 32 +
// 64 = 96 bytes, so `proof` starts at 288; the second offset thus depends on the length of the
// first array.
struct MatchSlot {
  static constexpr std::string_view kSignature = "matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])";
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  U256 collateral;
  std::uint64_t block_number = 0;
  std::vector<Bytes32> leaves;
  std::vector<Bytes32> proof;
  static constexpr auto kFields = binding::fields(&MatchSlot::order_id, &MatchSlot::slot, &MatchSlot::collateral,
                                                  &MatchSlot::block_number, &MatchSlot::leaves, &MatchSlot::proof);
  Bytes encode() const;
};

// One static argument gives calldata of 4 + 32 = 36 bytes.
struct OpenPeriod {
  static constexpr std::string_view kSignature = "openPeriod(uint64)";
  std::uint64_t period = 0;
  static constexpr auto kFields = binding::fields(&OpenPeriod::period);
  Bytes encode() const;
};

// The two `bytes` arguments are not neighbours: their offsets are head words four and six, with
// `receipt_points` in place between them. Each tail is a length word plus data padded to a
// multiple of 32, so 65 bytes of data take 32 + 96 = 128. An empty value still writes its zero
// length word.
struct SubmitProof {
  static constexpr std::string_view kSignature = "submitProof(address,uint64,uint64,bytes,uint64,bytes)";
  Address owner{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  Bytes proof;
  std::uint64_t receipt_points = 0;
  Bytes receipt_signature;
  static constexpr auto kFields =
      binding::fields(&SubmitProof::owner, &SubmitProof::period, &SubmitProof::step, &SubmitProof::proof,
                      &SubmitProof::receipt_points, &SubmitProof::receipt_signature);
  Bytes encode() const;
};

// Both arguments are `uint64`, so swapping them would leave the signature and selector unchanged.
// The order in `kFields` is what puts the order id first.
struct SettleRewards {
  static constexpr std::string_view kSignature = "settleRewards(uint64,uint64)";
  std::uint64_t order_id = 0;
  std::uint64_t check = 0;
  static constexpr auto kFields = binding::fields(&SettleRewards::order_id, &SettleRewards::check);
  Bytes encode() const;
};

// Takes the same four arguments, in the same order, as the `Proven` view. Owner comes before
// provider, and since both are addresses a swap would still encode without complaint from the
// types.
struct ReportMissedProof {
  static constexpr std::string_view kSignature = "reportMissedProof(address,address,uint64,uint64)";
  Address owner{};
  Address provider{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  static constexpr auto kFields = binding::fields(&ReportMissedProof::owner, &ReportMissedProof::provider,
                                                  &ReportMissedProof::period, &ReportMissedProof::step);
  Bytes encode() const;
};

// The narrower `slot` does not shorten the calldata: every static ABI argument fills 32 bytes,
// which makes 4 + 64 = 68 in total.
struct WithdrawCollateral {
  static constexpr std::string_view kSignature = "withdrawCollateral(uint64,uint32)";
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  static constexpr auto kFields = binding::fields(&WithdrawCollateral::order_id, &WithdrawCollateral::slot);
  Bytes encode() const;
};

// The head is three words. With 40 bytes of `data`, its tail at offset 96 takes a length word and
// 64 padded bytes, so `proof` begins at 96 + 96 = 192.
struct AnswerRetrieval {
  static constexpr std::string_view kSignature = "answerRetrieval(uint64,bytes,bytes32[])";
  std::uint64_t challenge_id = 0;
  Bytes data;
  std::vector<Bytes32> proof;
  static constexpr auto kFields =
      binding::fields(&AnswerRetrieval::challenge_id, &AnswerRetrieval::data, &AnswerRetrieval::proof);
  Bytes encode() const;
};

struct MarkPublic {
  static constexpr std::string_view kSignature = "markPublic(uint64,bytes32)";
  std::uint64_t order_id = 0;
  // As a `bytes32` this is static: it stands in its own head word with no offset or length, unlike
  // a `bytes` argument holding 32 bytes.
  Bytes32 key{};
  static constexpr auto kFields = binding::fields(&MarkPublic::order_id, &MarkPublic::key);
  Bytes encode() const;
};

struct CancelUnmatched {
  static constexpr std::string_view kSignature = "cancelUnmatched(uint64)";
  std::uint64_t order_id = 0;
  static constexpr auto kFields = binding::fields(&CancelUnmatched::order_id);
  Bytes encode() const;
};

// Sent as a transaction, and first called read-only for the id it would open.
struct OpenRetrieval {
  static constexpr std::string_view kSignature = "openRetrieval(uint64,uint32,uint64,uint32)";
  using Answer = std::uint64_t;  // the challenge id
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  // The leaves are named as a start and a count, not as a start and an end.
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  static constexpr auto kFields = binding::fields(&OpenRetrieval::order_id, &OpenRetrieval::slot,
                                                  &OpenRetrieval::leaf_start, &OpenRetrieval::leaf_count);
  // Declared like a view although it changes state, because it has an `Answer` to decode from the
  // read-only call. It is still an alternative of `MarketCall`, so it is also sent the way the
  // other transactions are.
  VELNAR_ABI_VIEW();
};

// Names the challenge by id alone; the order, slot and leaf range can be read back with
// `GetChallenge`.
struct ReportMissedRetrieval {
  static constexpr std::string_view kSignature = "reportMissedRetrieval(uint64)";
  std::uint64_t challenge_id = 0;
  static constexpr auto kFields = binding::fields(&ReportMissedRetrieval::challenge_id);
  Bytes encode() const;
};

// Any state-changing call of the market contract.
using MarketCall = std::variant<PlaceOrder, PostOffer, WithdrawOffer, MatchSlot, OpenPeriod, SubmitProof, SettleRewards,
                                ReportMissedProof, WithdrawCollateral, AnswerRetrieval, MarkPublic, CancelUnmatched,
                                OpenRetrieval, ReportMissedRetrieval>;

// The call's calldata: its selector followed by its arguments.
Bytes encode(const MarketCall& call);
// The call's signature text, e.g. "openPeriod(uint64)".
std::string_view signature(const MarketCall& call);

// ---- views ----

struct Genesis {
  static constexpr std::string_view kSignature = "genesis()";
  using Answer = std::uint64_t;
  // A view without arguments still needs its selector as calldata. Where a view returns one value,
  // `Answer` is that plain type; where it returns several, `Answer` is a record with its own
  // `kFields`.
  static constexpr auto kFields = binding::fields();
  VELNAR_ABI_VIEW();
};

struct PeriodLen {
  static constexpr std::string_view kSignature = "periodLen()";
  using Answer = std::uint64_t;
  static constexpr auto kFields = binding::fields();
  VELNAR_ABI_VIEW();
};

struct WindowLen {
  static constexpr std::string_view kSignature = "windowLen()";
  using Answer = std::uint64_t;
  static constexpr auto kFields = binding::fields();
  VELNAR_ABI_VIEW();
};

// The answer is three static words, 96 bytes. All three are `uint64`, so only their order in
// `kFields` tells a first value from a deadline or a cooldown.
struct StepTimingAnswer {
  std::uint64_t first = 0;
  std::uint64_t retrieval_deadline = 0;
  std::uint64_t retrieval_cooldown = 0;
  static constexpr auto kFields = binding::fields(&StepTimingAnswer::first, &StepTimingAnswer::retrieval_deadline,
                                                  &StepTimingAnswer::retrieval_cooldown);
  // The defaulted comparison goes member by member, so a member added to the record takes part in
  // equality without further work.
  friend bool operator==(const StepTimingAnswer&, const StepTimingAnswer&) = default;
};
struct StepTiming {
  static constexpr std::string_view kSignature = "stepTiming(uint64)";
  using Answer = StepTimingAnswer;
  std::uint64_t step = 0;
  static constexpr auto kFields = binding::fields(&StepTiming::step);
  VELNAR_ABI_VIEW();
};

// Close to the arguments of `PostOffer` but not the same layout: `active` stands between
// `auto_match` and `endpoint`, which makes the endpoint the seventh value here and the sixth
// there. The two `kFields` lists cannot be shared.
struct OfferAnswer {
  U256 price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  std::string endpoint;
  static constexpr auto kFields = binding::fields(
      &OfferAnswer::price, &OfferAnswer::capacity_bytes, &OfferAnswer::max_duration, &OfferAnswer::tolerance_bps,
      &OfferAnswer::auto_match, &OfferAnswer::active, &OfferAnswer::endpoint);
  friend bool operator==(const OfferAnswer&, const OfferAnswer&) = default;
};
struct GetOffer {
  static constexpr std::string_view kSignature = "getOffer(address)";
  using Answer = OfferAnswer;
  Address provider{};
  static constexpr auto kFields = binding::fields(&GetOffer::provider);
  VELNAR_ABI_VIEW();
};

// Nine static values, so the answer is 9 * 32 = 288 bytes with no offsets. The manifest is not
// among them, it is carried by the `OrderPlaced` event, and the roots are read slot by slot
// through `GetSlot`.
struct OrderAnswer {
  Address owner{};
  U256 price;
  std::uint64_t duration = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  U256 per_check;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  static constexpr auto kFields = binding::fields(&OrderAnswer::owner, &OrderAnswer::price, &OrderAnswer::duration,
                                                  &OrderAnswer::shard_bytes, &OrderAnswer::k, &OrderAnswer::n,
                                                  &OrderAnswer::per_check, &OrderAnswer::step, &OrderAnswer::checks);
  friend bool operator==(const OrderAnswer&, const OrderAnswer&) = default;
};
struct GetOrder {
  static constexpr std::string_view kSignature = "getOrder(uint64)";
  using Answer = OrderAnswer;
  std::uint64_t order_id = 0;
  static constexpr auto kFields = binding::fields(&GetOrder::order_id);
  VELNAR_ABI_VIEW();
};

// Eight static words, 256 bytes. The root is a whole `bytes32`, while the address and the small
// integers each occupy the low end of their word.
struct SlotAnswer {
  Bytes32 root{};
  std::uint64_t leaf_count = 0;
  Address provider{};
  // Kept as the contract's raw number; this record gives its values no names.
  std::uint8_t status = 0;
  U256 collateral;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;
  static constexpr auto kFields = binding::fields(
      &SlotAnswer::root, &SlotAnswer::leaf_count, &SlotAnswer::provider, &SlotAnswer::status, &SlotAnswer::collateral,
      &SlotAnswer::first_period, &SlotAnswer::last_proof_period, &SlotAnswer::last_miss_period);
  friend bool operator==(const SlotAnswer&, const SlotAnswer&) = default;
};
struct GetSlot {
  static constexpr std::string_view kSignature = "getSlot(uint64,uint32)";
  using Answer = SlotAnswer;
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  static constexpr auto kFields = binding::fields(&GetSlot::order_id, &GetSlot::slot);
  VELNAR_ABI_VIEW();
};

// The argument order matches `ReportMissedProof` and `DatasetSlots`: owner, provider, period,
// step. One set of values can be carried over to all three calls, provided the two addresses keep
// their places.
struct Proven {
  static constexpr std::string_view kSignature = "proven(address,address,uint64,uint64)";
  using Answer = bool;
  Address owner{};
  Address provider{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  static constexpr auto kFields = binding::fields(&Proven::owner, &Proven::provider, &Proven::period, &Proven::step);
  VELNAR_ABI_VIEW();
};

struct PublicKeyAnswer {
  bool is_public = false;  // any non-zero first word
  Bytes32 key{};
  // The marker applies to the first word only, so a first word of 2 reads as true just as 1 does.
  // The key is read from the second word whatever the flag says.
  static constexpr auto kFields =
      binding::fields(binding::any_nonzero(&PublicKeyAnswer::is_public), &PublicKeyAnswer::key);
  friend bool operator==(const PublicKeyAnswer&, const PublicKeyAnswer&) = default;
};
struct PublicKey {
  static constexpr std::string_view kSignature = "publicKey(uint64)";
  using Answer = PublicKeyAnswer;
  std::uint64_t order_id = 0;
  static constexpr auto kFields = binding::fields(&PublicKey::order_id);
  VELNAR_ABI_VIEW();
};

// The answer is a bare `bytes32`, one word taken whole with no length in front.
struct PeriodSeed {
  static constexpr std::string_view kSignature = "periodSeed(uint64)";
  using Answer = Bytes32;
  std::uint64_t period = 0;
  static constexpr auto kFields = binding::fields(&PeriodSeed::period);
  VELNAR_ABI_VIEW();
};

// Keyed by the same pair, in the same order, as `SettleRewards`.
struct RewardPool {
  static constexpr std::string_view kSignature = "rewardPool(uint64,uint64)";
  using Answer = U256;
  std::uint64_t order_id = 0;
  std::uint64_t check = 0;
  static constexpr auto kFields = binding::fields(&RewardPool::order_id, &RewardPool::check);
  VELNAR_ABI_VIEW();
};

// The two lists as the contract answers them; pairing them is the caller's.
struct DatasetSlotsAnswer {
  std::vector<std::uint64_t> order_ids;
  std::vector<std::uint32_t> slots;
  // Two dynamic lists give a head of two offsets, the first being 64. With two ids the first list
  // takes 32 + 64 = 96 bytes and the second starts at 160. Array elements are not packed, so a
  // `uint32` slot also takes 32 bytes.
  static constexpr auto kFields = binding::fields(&DatasetSlotsAnswer::order_ids, &DatasetSlotsAnswer::slots);
  friend bool operator==(const DatasetSlotsAnswer&, const DatasetSlotsAnswer&) = default;
};
struct DatasetSlots {
  static constexpr std::string_view kSignature = "datasetSlots(address,address,uint64,uint64)";
  using Answer = DatasetSlotsAnswer;
  Address owner{};
  Address provider{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  static constexpr auto kFields =
      binding::fields(&DatasetSlots::owner, &DatasetSlots::provider, &DatasetSlots::period, &DatasetSlots::step);
  VELNAR_ABI_VIEW();
};

// The first four members repeat the arguments of `OpenRetrieval` in type and order; the deadline
// and status follow. All six are static, so the answer is 192 bytes.
struct ChallengeAnswer {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  std::uint8_t status = 0;
  static constexpr auto kFields =
      binding::fields(&ChallengeAnswer::order_id, &ChallengeAnswer::slot, &ChallengeAnswer::leaf_start,
                      &ChallengeAnswer::leaf_count, &ChallengeAnswer::deadline, &ChallengeAnswer::status);
  friend bool operator==(const ChallengeAnswer&, const ChallengeAnswer&) = default;
};
struct GetChallenge {
  static constexpr std::string_view kSignature = "getChallenge(uint64)";
  using Answer = ChallengeAnswer;
  // The id is the one `OpenRetrieval` answers with and the `RetrievalOpened` event carries as
  // topic 1.
  std::uint64_t challenge_id = 0;
  static constexpr auto kFields = binding::fields(&GetChallenge::challenge_id);
  VELNAR_ABI_VIEW();
};

}  // namespace velnar::node::chain::market
