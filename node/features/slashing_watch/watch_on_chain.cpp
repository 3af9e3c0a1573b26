/*
 * Carries each port call to the node's chain client and turns the answer into a plain value. Every
 * method hands a copy of the client and its own arguments to a free coroutine, which then owns all
 * it uses across its awaits. Calls that name a check parse both addresses first, so a bad text
 * ends them before the client is asked for anything. Failed market views pass through chain_err,
 * while errors from the sender and from sending the report are returned unchanged.
 */
#include "node/features/slashing_watch/watch_on_chain.hpp"

#include <utility>

#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::slashing_watch {
namespace {

// The coroutines take their arguments by value and hold their own copy of
// the client: the adapter may go away while they run.

struct Pair {
  core::Address owner{};
  core::Address provider{};
};

// The owner first, then the provider; the first that fails decides.
Result<Pair> parse_pair(std::string_view owner, std::string_view provider) {
  // Either failure gives the same error text, so a caller cannot tell from it which of the two
  // addresses was bad.
  const auto o = chain::parse_address(owner);
  if (!o) {
    return AppError::invalid(std::string(kInvalidAddressMessage));
  }
  const auto p = chain::parse_address(provider);
  if (!p) {
    return AppError::invalid(std::string(kInvalidAddressMessage));
  }
  return Pair{*o, *p};
}

// Awaits nothing: the address comes from the client's sender, and a client without one ends the
// call with the sender's own error.
Task<Result<std::string>> my_address_of(chain::Chain chain) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  co_return chain::to_hex((*sender)->address());
}

// Reads the three values one after another and stops at the first failure, so a partly filled
// Timing is never returned. The values are not checked: a period length of 0 comes back as 0, and
// a caller that divides by it must test it first.
Task<Result<Timing>> timing_of(chain::Chain chain) {
  chain::market::Genesis genesis_view;
  auto genesis = co_await chain.market_view(std::move(genesis_view));
  if (!genesis) {
    co_return chain::chain_err(genesis.error());
  }
  chain::market::PeriodLen period_view;
  auto period_len = co_await chain.market_view(std::move(period_view));
  if (!period_len) {
    co_return chain::chain_err(period_len.error());
  }
  chain::market::WindowLen window_view;
  auto window = co_await chain.market_view(std::move(window_view));
  if (!window) {
    co_return chain::chain_err(window.error());
  }
  co_return Timing{*genesis, *period_len, *window};
}

Task<Result<bool>> proven_of(chain::Chain chain, std::string owner, std::string provider, std::uint64_t period,
                             std::uint64_t step) {
  auto pair = parse_pair(owner, provider);
  if (!pair) {
    co_return pair.error();
  }
  chain::market::Proven view{pair->owner, pair->provider, period, step};
  auto answer = co_await chain.market_view(std::move(view));
  if (!answer) {
    co_return chain::chain_err(answer.error());
  }
  co_return *answer;
}

Task<Result<std::uint64_t>> due_slots_of(chain::Chain chain, std::string owner, std::string provider,
                                         std::uint64_t period, std::uint64_t step) {
  auto pair = parse_pair(owner, provider);
  if (!pair) {
    co_return pair.error();
  }
  chain::market::DatasetSlots view{pair->owner, pair->provider, period, step};
  auto answer = co_await chain.market_view(std::move(view));
  if (!answer) {
    co_return chain::chain_err(answer.error());
  }
  // Only the length of the order list counts: ids 4 and 9 give 2, and an empty list gives 0 as a
  // success, not an error.
  co_return static_cast<std::uint64_t>(answer->order_ids.size());
}

Task<Result<std::string>> report_missed_of(chain::Chain chain, std::string owner, std::string provider,
                                           std::uint64_t period, std::uint64_t step) {
  auto pair = parse_pair(owner, provider);
  if (!pair) {
    co_return pair.error();
  }
  chain::market::MarketCall call = chain::market::ReportMissedProof{pair->owner, pair->provider, period, step};
  auto receipt = co_await chain.send_market(std::move(call));
  if (!receipt) {
    // No chain_err here, unlike the views: this error is already an AppError, and a caller can
    // still recognise Locked when there is no wallet.
    co_return receipt.error();
  }
  co_return chain::to_hex(receipt->transaction_hash);
}

}  // namespace

// Returns the coroutine's task without being a coroutine itself, so the task holds no pointer to
// this object; awaiting a member coroutine here would tie the task to the adapter's lifetime.
Task<Result<std::string>> WatchOnChain::my_address() const { return my_address_of(chain_); }

Task<Result<Timing>> WatchOnChain::timing() const { return timing_of(chain_); }

Task<Result<bool>> WatchOnChain::proven(std::string owner, std::string provider, std::uint64_t period,
                                        std::uint64_t step) const {
  return proven_of(chain_, std::move(owner), std::move(provider), period, step);
}

Task<Result<std::uint64_t>> WatchOnChain::due_slots(std::string owner, std::string provider, std::uint64_t period,
                                                    std::uint64_t step) const {
  return due_slots_of(chain_, std::move(owner), std::move(provider), period, step);
}

Task<Result<std::string>> WatchOnChain::report_missed(std::string owner, std::string provider, std::uint64_t period,
                                                      std::uint64_t step) const {
  return report_missed_of(chain_, std::move(owner), std::move(provider), period, step);
}

}  // namespace velnar::node::slashing_watch
