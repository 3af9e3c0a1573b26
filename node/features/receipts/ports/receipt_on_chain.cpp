#include "node/features/receipts/ports/receipt_on_chain.hpp"

namespace velnar::node::receipts {
namespace {

// Holds its own copy of the client: the adapter may go away while it runs.
Task<Result<std::pair<std::uint64_t, std::uint64_t>>> period_params_of(chain::Chain chain) {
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
  co_return std::pair<std::uint64_t, std::uint64_t>(*genesis, *period_len);
}

}  // namespace

Task<Result<std::pair<std::uint64_t, std::uint64_t>>> ReceiptOnChain::period_params() const {
  return period_params_of(chain_);
}

}  // namespace velnar::node::receipts
