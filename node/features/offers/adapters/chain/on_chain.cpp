/*
 * Turns the market contract's answers into the offer service's values and sends the host's
 * state-changing calls. A read copies the chain client into a coroutine, issues a typed view,
 * narrows 256-bit amounts to 128 bits and returns a value, nothing or an error. A write builds a
 * typed call and ends in send, which hands the pool, the client and one clock stamp to the
 * outbox's send-once protocol under the caller's business key. The two landing queries look up the
 * same outbox, so they need the key the call was sent with.
 */
#include "node/features/offers/adapters/chain/on_chain.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/shared/outbox/send_once.hpp"

namespace velnar::node::offers {
namespace {

namespace market = chain::market;
using chain::U256;

// Each coroutine takes the client by value: a Task may be awaited after the
// adapter that made it is gone.

Task<Result<std::uint64_t>> period_len_of(chain::Chain c) {
  market::PeriodLen view;
  auto answer = co_await c.market_view(view);
  if (!answer) {
    co_return chain::chain_err(answer.error());
  }
  co_return *answer;
}

Task<Result<ChainOffer>> offer_of(chain::Chain c, core::Address provider) {
  market::GetOffer view{provider};
  auto answer = co_await c.market_view(view);
  // A revert gets no special treatment here, unlike in order_of and slot_of: the caller sees an
  // error, not an empty offer.
  if (!answer) {
    co_return chain::chain_err(answer.error());
  }
  auto price = narrow_amount(answer->price);
  if (!price) {
    co_return price.error();
  }
  co_return ChainOffer{*price,
                       answer->capacity_bytes,
                       answer->max_duration,
                       answer->tolerance_bps,
                       answer->auto_match,
                       answer->active,
                       std::move(answer->endpoint)};
}

Task<Result<std::optional<ChainOrder>>> order_of(chain::Chain c, std::uint64_t order_id) {
  market::GetOrder view{order_id};
  auto answer = co_await c.market_view(view);
  if (!answer) {
    // A revert with data means there is no such order. A dead endpoint or an undecodable answer
    // falls through to the error, so an outage is not mistaken for a missing order.
    if (reverted_by_contract(answer.error())) {
      co_return std::optional<ChainOrder>();
    }
    co_return chain::chain_err(answer.error());
  }
  // A zero owner also means no order. The test comes before the amounts are narrowed, so such an
  // answer gives none even if its price is too large.
  if (answer->owner == core::Address{}) {
    co_return std::optional<ChainOrder>();
  }
  auto price = narrow_amount(answer->price);
  if (!price) {
    co_return price.error();
  }
  auto per_check = narrow_amount(answer->per_check);
  if (!per_check) {
    co_return per_check.error();
  }
  co_return std::optional<ChainOrder>(ChainOrder{answer->owner, *price, answer->duration, answer->shard_bytes,
                                                 answer->k, answer->n, *per_check, answer->step, answer->checks});
}

Task<Result<bool>> public_of(chain::Chain c, std::uint64_t order_id) {
  market::PublicKey view{order_id};
  auto answer = co_await c.market_view(view);
  if (!answer) {
    co_return chain::chain_err(answer.error());
  }
  co_return answer->is_public;
}

Task<Result<std::optional<ChainSlot>>> slot_of(chain::Chain c, std::uint64_t order_id, std::uint32_t slot) {
  market::GetSlot view{order_id, slot};
  auto answer = co_await c.market_view(view);
  if (!answer) {
    // The revert is the one sign of a missing slot. A zero provider cannot serve as one, because
    // an open slot that nobody has matched has exactly that.
    if (reverted_by_contract(answer.error())) {
      co_return std::optional<ChainSlot>();
    }
    co_return chain::chain_err(answer.error());
  }
  auto collateral = narrow_amount(answer->collateral);
  if (!collateral) {
    co_return collateral.error();
  }
  co_return std::optional<ChainSlot>(ChainSlot{answer->root, answer->leaf_count, answer->provider,
                                               slot_status(answer->status), *collateral, answer->first_period,
                                               answer->last_proof_period, answer->last_miss_period});
}

Result<LatestBlock> read_latest(const std::string& text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so it ends as an error
  // result and not as a throw.
  const nlohmann::json block = nlohmann::json::parse(text, nullptr, false);
  if (block.is_discarded()) {
    return AppError::chain("eth_getBlockByNumber: malformed answer (not JSON)");
  }
  // JSON null is a well-formed answer meaning the endpoint has no block, so it gets its own
  // message before the shape checks.
  if (block.is_null()) {
    return AppError::chain("Could not read the latest block.");
  }
  // On a value that is not an object find returns end(), so the lookups may precede the is_object
  // test. The order of the || terms below keeps a missing field from being dereferenced.
  const auto number = block.find("number");
  const auto hash = block.find("hash");
  if (!block.is_object() || number == block.end() || hash == block.end() || !number->is_string() ||
      !hash->is_string()) {
    return AppError::chain("eth_getBlockByNumber: malformed answer (no number or hash)");
  }
  const auto n = U256::from_quantity(number->get<std::string>());
  const auto h = chain::parse_bytes32(hash->get<std::string>());
  // The number must fit 64 bits, which makes the cast of the low half lossless: "0x1f" gives 31. A
  // hash that is not 32 bytes, such as "0x12", is refused too.
  if (!n || !n->fits_u64() || !h) {
    return AppError::chain("eth_getBlockByNumber: malformed answer (bad number or hash)");
  }
  return LatestBlock{static_cast<std::uint64_t>(n->lo), *h};
}

Task<Result<LatestBlock>> latest_of(chain::Chain c) {
  // The block itself, not only its number: its hash seeds the match's sample.
  std::string method = "eth_getBlockByNumber";
  // The false asks for transaction hashes instead of full transactions, which keeps the answer
  // small.
  std::string params = R"(["latest",false])";
  chain::EthRpc rpc = c.rpc();
  auto text = co_await rpc.raw_call(std::move(method), std::move(params));
  if (!text) {
    co_return chain::chain_err(text.error());
  }
  co_return read_latest(*text);
}

Task<Result<void>> collateral_of(chain::Chain c, core::U128 amount) {
  // The wallet is checked before anything is read, so without one no request reaches the endpoint.
  auto sender = c.sender();
  if (!sender) {
    co_return sender.error();
  }
  chain::token::BalanceOf view{(*sender)->address()};
  auto balance = co_await c.token_view(view);
  if (!balance) {
    co_return chain::chain_err(balance.error());
  }
  // The amount is widened instead of the balance being narrowed, so a balance of 2^200 passes and
  // does not fail as too large. A balance equal to the amount is enough; one unit less is short.
  const U256 need(amount);
  if (*balance < need) {
    co_return AppError::rule(ErrorCode::InsufficientFunds, std::string(kCollateralShort));
  }
  // This may send an approval transaction, so it must stay behind the balance check.
  auto allowed = co_await c.ensure_allowance(need);
  co_return allowed;
}

// A row without a hash sends at once when asked again (nothing to wait for);
// one with a hash is asked of the chain.
Task<Result<bool>> broadcast_of(db::Pool pool, chain::Chain c, std::string key) {
  auto row = co_await outbox::find(pool, key);
  if (!row) {
    co_return row.error();
  }
  // A failed state is not among the cases that answer false here: a call whose receipt wait ran
  // out is stored as failed with its hash, and its transaction can still be mined.
  if (!row->has_value() || !(*row)->tx_hash || (*row)->state == "confirmed") {
    co_return false;
  }
  auto landing = co_await outbox::may_still_land(std::move(pool), std::move(c), std::move(key));
  co_return landing;
}

}  // namespace

// Matches on the error's text, because the Chain kind also covers transport and decoding failures.
// Both marks are needed: "out of gas (data 0x12)" lacks the revert, a bare "execution reverted"
// lacks the data. Changing the wording of the chain client's errors would change which reads
// answer none.
bool reverted_by_contract(const AppError& error) {
  if (error.kind() != AppError::Kind::Chain) {
    return false;
  }
  const std::string& text = error.text();
  return text.find("revert") != std::string::npos && text.find("(data 0x") != std::string::npos;
}

Result<core::U128> narrow_amount(const U256& value, std::string_view too_large) {
  // Gives nothing when the value needs more than 128 bits: 2^128 - 1 passes, 2^128 becomes the
  // error.
  auto narrow = value.to_u128();
  if (!narrow) {
    return AppError::chain(std::string(too_large));
  }
  return *narrow;
}

OnChain::OnChain(chain::Chain chain, db::Pool pool, std::shared_ptr<const clock::Clock> clock)
    : chain_(std::move(chain)), pool_(std::move(pool)), clock_(std::move(clock)) {}

std::shared_ptr<OnChain> OnChain::build(chain::Chain chain, db::Pool pool, std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<OnChain>(std::move(chain), std::move(pool), std::move(clock));
}

Result<core::Address> OnChain::me() const {
  VELNAR_TRY_ASSIGN(auto sender, chain_.sender());
  return sender->address();
}

std::uint64_t OnChain::chain_id() const { return chain_.settings().chain_id; }

core::Address OnChain::market() const { return chain_.settings().market; }

// This and the other forwarding methods are plain functions, not coroutines. chain_ is copied into
// the coroutine's frame before the call returns, so the Task does not depend on this object's
// lifetime.
Task<Result<std::uint64_t>> OnChain::period_len() const { return period_len_of(chain_); }

Task<Result<ChainOffer>> OnChain::get_offer(core::Address provider) const { return offer_of(chain_, provider); }

Task<Result<std::optional<ChainOrder>>> OnChain::get_order(std::uint64_t order_id) const {
  return order_of(chain_, order_id);
}

Task<Result<bool>> OnChain::is_public(std::uint64_t order_id) const { return public_of(chain_, order_id); }

Task<Result<std::optional<ChainSlot>>> OnChain::get_slot(std::uint64_t order_id, std::uint32_t slot) const {
  return read_slot(order_id, slot);
}

Task<Result<std::optional<ChainSlot>>> OnChain::read_slot(std::uint64_t order_id, std::uint32_t slot) const {
  return slot_of(chain_, order_id, slot);
}

Task<Result<LatestBlock>> OnChain::latest_block() const { return latest_of(chain_); }

Task<Result<void>> OnChain::ensure_collateral(core::U128 amount) const { return collateral_of(chain_, amount); }

// A key that is already confirmed returns its first hash and ignores the offer given, so a changed
// offer needs a new key.
Task<Result<std::string>> OnChain::post_offer(std::string business_key, OfferInput offer, std::string endpoint) const {
  market::PostOffer call{U256(offer.price), offer.capacity_bytes, offer.max_duration,
                         offer.tolerance_bps, offer.auto_match, std::move(endpoint)};
  return send(std::move(business_key), "post_offer", std::move(call));
}

Task<Result<std::string>> OnChain::withdraw_offer(std::string business_key) const {
  return send(std::move(business_key), "withdraw_offer", market::WithdrawOffer{});
}

// After a failed match the same key may be used with fresh arguments: the retry sends the new
// call, while the row keeps the payload of the first.
Task<Result<std::string>> OnChain::match_slot(std::string business_key, MatchCall call) const {
  market::MatchSlot encoded{call.order_id,          call.slot, U256(call.collateral), call.block,
                            std::move(call.leaves), std::move(call.proof)};
  return send(std::move(business_key), "match_slot", std::move(encoded));
}

Task<Result<bool>> OnChain::may_still_land(std::string business_key) const {
  return outbox::may_still_land(pool_, chain_, std::move(business_key));
}

// Differs from may_still_land for a row marked sent that has no hash: that one answers true, this
// one false.
Task<Result<bool>> OnChain::broadcast_may_land(std::string business_key) const {
  return broadcast_of(pool_, chain_, std::move(business_key));
}

Task<Result<std::string>> OnChain::send(std::string business_key, std::string kind,
                                        chain::market::MarketCall call) const {
  // One reading for every write of this call, capped to what the table's
  // signed column holds.
  const std::uint64_t now = clock_->now();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without the cap, a reading of 2^63 would turn into a negative stamp.
  const auto stamp = static_cast<std::int64_t>(now > kMax ? kMax : now);
  return outbox::send_once(pool_, chain_, std::move(business_key), std::move(kind), std::move(call), stamp);
}

}  // namespace velnar::node::offers
