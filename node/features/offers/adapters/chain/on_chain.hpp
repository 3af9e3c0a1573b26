// OnChain: the host's chain adapter over the node's chain client, database
// pool and clock. It is the offer service's OfferChain, and the proof and
// retrieval-answer adapters build on its shared operations (me, read_slot, send).
// Holds no mutable state: one object is shared by every hosting task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/features/offers/ports/offer_chain.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/chain/market_abi.hpp"

namespace velnar::node::offers {

// "The amount is too large.": a 256-bit amount of an offer, order or slot
// beyond 128 bits.
inline constexpr std::string_view kAmountTooLarge = "The amount is too large.";
// "Not enough ZODI to lock the collateral."
inline constexpr std::string_view kCollateralShort = "Not enough ZODI to lock the collateral.";

// True when a read-only call failed because the contract reverted it: a chain
// error whose node message mentions a revert and that carries revert data.
// Transport failures, other node errors and undecodable answers are not.
bool reverted_by_contract(const AppError& error);

// A 256-bit amount narrowed to 128 bits, or the Chain error `too_large`.
Result<core::U128> narrow_amount(const chain::U256& value, std::string_view too_large = kAmountTooLarge);

class OnChain final : public OfferChain {
 public:
  OnChain(chain::Chain chain, db::Pool pool, std::shared_ptr<const clock::Clock> clock);

  // One adapter for the hosting services, shared by the three ports.
  static std::shared_ptr<OnChain> build(chain::Chain chain, db::Pool pool, std::shared_ptr<const clock::Clock> clock);

  const chain::Chain& chain() const { return chain_; }
  const db::Pool& pool() const { return pool_; }

  // The attached sender's address; Locked with the no-wallet sentence without one.
  Result<core::Address> me() const override;
  std::uint64_t chain_id() const override;
  core::Address market() const override;

  Task<Result<std::uint64_t>> period_len() const override;
  Task<Result<ChainOffer>> get_offer(core::Address provider) const override;
  Task<Result<std::optional<ChainOrder>>> get_order(std::uint64_t order_id) const override;
  Task<Result<bool>> is_public(std::uint64_t order_id) const override;
  Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override;
  // "Could not read the latest block." when the endpoint has none.
  Task<Result<LatestBlock>> latest_block() const override;
  // Locked without a wallet; InsufficientFunds with kCollateralShort when the
  // token balance is below `amount`; then the chain client's ensure_allowance.
  Task<Result<void>> ensure_collateral(core::U128 amount) const override;

  Task<Result<std::string>> post_offer(std::string business_key, OfferInput offer,
                                       std::string endpoint) const override;
  Task<Result<std::string>> withdraw_offer(std::string business_key) const override;
  Task<Result<std::string>> match_slot(std::string business_key, MatchCall call) const override;
  Task<Result<bool>> may_still_land(std::string business_key) const override;
  Task<Result<bool>> broadcast_may_land(std::string business_key) const override;

  // The slot reader shared by the offer and proof ports: none when the
  // contract reverts the read (no such slot).
  Task<Result<std::optional<ChainSlot>>> read_slot(std::uint64_t order_id, std::uint32_t slot) const;

  // Every state-changing market call of the three ports: the send-once
  // protocol under `business_key`, stamped with one clock reading.
  Task<Result<std::string>> send(std::string business_key, std::string kind, chain::market::MarketCall call) const;

 private:
  const chain::Chain chain_;
  const db::Pool pool_;
  const std::shared_ptr<const clock::Clock> clock_;
};

}  // namespace velnar::node::offers
