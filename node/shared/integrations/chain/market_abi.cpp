#include "node/shared/integrations/chain/market_abi.hpp"

#include "node/shared/integrations/chain/compiled_abi.hpp"

namespace velnar::node::chain::market {

// Every call and view against its signature and the compiled market.
static_assert(binding::check_calls<MarketCall, compiled::kMarket>());
static_assert(
    binding::check_views<compiled::kMarket, OpenRetrieval, Genesis, PeriodLen, WindowLen, StepTiming, GetOffer,
                         GetOrder, GetSlot, Proven, PublicKey, PeriodSeed, RewardPool, DatasetSlots, GetChallenge>());

VELNAR_ABI_DEFINE_CALL(PlaceOrder)
VELNAR_ABI_DEFINE_CALL(PostOffer)
VELNAR_ABI_DEFINE_CALL(WithdrawOffer)
VELNAR_ABI_DEFINE_CALL(MatchSlot)
VELNAR_ABI_DEFINE_CALL(OpenPeriod)
VELNAR_ABI_DEFINE_CALL(SubmitProof)
VELNAR_ABI_DEFINE_CALL(SettleRewards)
VELNAR_ABI_DEFINE_CALL(ReportMissedProof)
VELNAR_ABI_DEFINE_CALL(WithdrawCollateral)
VELNAR_ABI_DEFINE_CALL(AnswerRetrieval)
VELNAR_ABI_DEFINE_CALL(MarkPublic)
VELNAR_ABI_DEFINE_CALL(CancelUnmatched)
VELNAR_ABI_DEFINE_VIEW(OpenRetrieval)
VELNAR_ABI_DEFINE_CALL(ReportMissedRetrieval)

Bytes encode(const MarketCall& call) { return binding::encode_any(call); }
std::string_view signature(const MarketCall& call) { return binding::signature_of(call); }

// ---- views ----

// The public key's flag is read as the market's users read it: any non-zero
// word is public (its field list says so).

VELNAR_ABI_DEFINE_VIEW(Genesis)
VELNAR_ABI_DEFINE_VIEW(PeriodLen)
VELNAR_ABI_DEFINE_VIEW(WindowLen)
VELNAR_ABI_DEFINE_VIEW(StepTiming)
VELNAR_ABI_DEFINE_VIEW(GetOffer)
VELNAR_ABI_DEFINE_VIEW(GetOrder)
VELNAR_ABI_DEFINE_VIEW(GetSlot)
VELNAR_ABI_DEFINE_VIEW(Proven)
VELNAR_ABI_DEFINE_VIEW(PublicKey)
VELNAR_ABI_DEFINE_VIEW(PeriodSeed)
VELNAR_ABI_DEFINE_VIEW(RewardPool)
VELNAR_ABI_DEFINE_VIEW(DatasetSlots)
VELNAR_ABI_DEFINE_VIEW(GetChallenge)

}  // namespace velnar::node::chain::market
