// The market contract's calls: one record per transaction and per view, each
// with its signature text, its calldata encoder and, for views, the decoder
// of its answer. Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/shared/integrations/chain/abi.hpp"

namespace velnar::node::chain::market {

// ---- transactions ----

struct PlaceOrder {
  static constexpr std::string_view kSignature = "placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)";
  U256 price;
  std::uint64_t duration = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::vector<Bytes32> roots;
  std::vector<std::uint64_t> leaf_counts;
  Bytes manifest;
  Bytes encode() const;
};

struct PostOffer {
  static constexpr std::string_view kSignature = "postOffer(uint256,uint64,uint64,uint32,bool,string)";
  U256 price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  std::string endpoint;
  Bytes encode() const;
};

struct WithdrawOffer {
  static constexpr std::string_view kSignature = "withdrawOffer()";
  Bytes encode() const;
};

struct MatchSlot {
  static constexpr std::string_view kSignature = "matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])";
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  U256 collateral;
  std::uint64_t block_number = 0;
  std::vector<Bytes32> leaves;
  std::vector<Bytes32> proof;
  Bytes encode() const;
};

struct OpenPeriod {
  static constexpr std::string_view kSignature = "openPeriod(uint64)";
  std::uint64_t period = 0;
  Bytes encode() const;
};

struct SubmitProof {
  static constexpr std::string_view kSignature = "submitProof(address,uint64,uint64,bytes,uint64,bytes)";
  Address owner{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  Bytes proof;
  std::uint64_t receipt_points = 0;
  Bytes receipt_signature;
  Bytes encode() const;
};

struct SettleRewards {
  static constexpr std::string_view kSignature = "settleRewards(uint64,uint64)";
  std::uint64_t order_id = 0;
  std::uint64_t check = 0;
  Bytes encode() const;
};

struct ReportMissedProof {
  static constexpr std::string_view kSignature = "reportMissedProof(address,address,uint64,uint64)";
  Address owner{};
  Address provider{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  Bytes encode() const;
};

struct WithdrawCollateral {
  static constexpr std::string_view kSignature = "withdrawCollateral(uint64,uint32)";
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  Bytes encode() const;
};

struct AnswerRetrieval {
  static constexpr std::string_view kSignature = "answerRetrieval(uint64,bytes,bytes32[])";
  std::uint64_t challenge_id = 0;
  Bytes data;
  std::vector<Bytes32> proof;
  Bytes encode() const;
};

struct MarkPublic {
  static constexpr std::string_view kSignature = "markPublic(uint64,bytes32)";
  std::uint64_t order_id = 0;
  Bytes32 key{};
  Bytes encode() const;
};

struct CancelUnmatched {
  static constexpr std::string_view kSignature = "cancelUnmatched(uint64)";
  std::uint64_t order_id = 0;
  Bytes encode() const;
};

// Sent as a transaction, and first called read-only for the id it would open.
struct OpenRetrieval {
  static constexpr std::string_view kSignature = "openRetrieval(uint64,uint32,uint64,uint32)";
  using Answer = std::uint64_t;  // the challenge id
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct ReportMissedRetrieval {
  static constexpr std::string_view kSignature = "reportMissedRetrieval(uint64)";
  std::uint64_t challenge_id = 0;
  Bytes encode() const;
};

// Any state-changing call of the market contract.
using MarketCall = std::variant<PlaceOrder, PostOffer, WithdrawOffer, MatchSlot, OpenPeriod, SubmitProof,
                                SettleRewards, ReportMissedProof, WithdrawCollateral, AnswerRetrieval, MarkPublic,
                                CancelUnmatched, OpenRetrieval, ReportMissedRetrieval>;

// The call's calldata: its selector followed by its arguments.
Bytes encode(const MarketCall& call);
// The call's signature text, e.g. "openPeriod(uint64)".
std::string_view signature(const MarketCall& call);

// ---- views ----

struct Genesis {
  static constexpr std::string_view kSignature = "genesis()";
  using Answer = std::uint64_t;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct PeriodLen {
  static constexpr std::string_view kSignature = "periodLen()";
  using Answer = std::uint64_t;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct WindowLen {
  static constexpr std::string_view kSignature = "windowLen()";
  using Answer = std::uint64_t;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct StepTimingAnswer {
  std::uint64_t first = 0;
  std::uint64_t retrieval_deadline = 0;
  std::uint64_t retrieval_cooldown = 0;
  friend bool operator==(const StepTimingAnswer&, const StepTimingAnswer&) = default;
};
struct StepTiming {
  static constexpr std::string_view kSignature = "stepTiming(uint64)";
  using Answer = StepTimingAnswer;
  std::uint64_t step = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct OfferAnswer {
  U256 price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  std::string endpoint;
  friend bool operator==(const OfferAnswer&, const OfferAnswer&) = default;
};
struct GetOffer {
  static constexpr std::string_view kSignature = "getOffer(address)";
  using Answer = OfferAnswer;
  Address provider{};
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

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
  friend bool operator==(const OrderAnswer&, const OrderAnswer&) = default;
};
struct GetOrder {
  static constexpr std::string_view kSignature = "getOrder(uint64)";
  using Answer = OrderAnswer;
  std::uint64_t order_id = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct SlotAnswer {
  Bytes32 root{};
  std::uint64_t leaf_count = 0;
  Address provider{};
  std::uint8_t status = 0;
  U256 collateral;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;
  friend bool operator==(const SlotAnswer&, const SlotAnswer&) = default;
};
struct GetSlot {
  static constexpr std::string_view kSignature = "getSlot(uint64,uint32)";
  using Answer = SlotAnswer;
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct Proven {
  static constexpr std::string_view kSignature = "proven(address,address,uint64,uint64)";
  using Answer = bool;
  Address owner{};
  Address provider{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct PublicKeyAnswer {
  bool is_public = false;  // any non-zero first word
  Bytes32 key{};
  friend bool operator==(const PublicKeyAnswer&, const PublicKeyAnswer&) = default;
};
struct PublicKey {
  static constexpr std::string_view kSignature = "publicKey(uint64)";
  using Answer = PublicKeyAnswer;
  std::uint64_t order_id = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct PeriodSeed {
  static constexpr std::string_view kSignature = "periodSeed(uint64)";
  using Answer = Bytes32;
  std::uint64_t period = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct RewardPool {
  static constexpr std::string_view kSignature = "rewardPool(uint64,uint64)";
  using Answer = U256;
  std::uint64_t order_id = 0;
  std::uint64_t check = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

// The two lists as the contract answers them; pairing them is the caller's.
struct DatasetSlotsAnswer {
  std::vector<std::uint64_t> order_ids;
  std::vector<std::uint32_t> slots;
  friend bool operator==(const DatasetSlotsAnswer&, const DatasetSlotsAnswer&) = default;
};
struct DatasetSlots {
  static constexpr std::string_view kSignature = "datasetSlots(address,address,uint64,uint64)";
  using Answer = DatasetSlotsAnswer;
  Address owner{};
  Address provider{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct ChallengeAnswer {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  std::uint8_t status = 0;
  friend bool operator==(const ChallengeAnswer&, const ChallengeAnswer&) = default;
};
struct GetChallenge {
  static constexpr std::string_view kSignature = "getChallenge(uint64)";
  using Answer = ChallengeAnswer;
  std::uint64_t challenge_id = 0;
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

}  // namespace velnar::node::chain::market
