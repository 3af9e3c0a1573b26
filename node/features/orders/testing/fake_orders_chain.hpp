// FakeOrdersChain: an OrdersChain at the seam for the service's tests. The
// wallet address, the period length and the answers about placed orders are
// set by the test (each may fail); placing and every other wallet operation
// fail. Use from the test's thread.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "node/features/orders/ports/orders_chain.hpp"

namespace velnar::node::orders::testing {

class FakeOrdersChain final : public OrdersChain {
 public:
  Result<std::string> address = AppError::rule(ErrorCode::Locked, "no wallet");
  Result<std::uint64_t> period = std::uint64_t{300};
  // placed_order answers these in turn, then the last one again; none: Locked.
  std::vector<Result<PlaceStatus>> placed;
  // The hashes placed_order was asked about, in order.
  mutable std::vector<std::string> placed_reads;

  Task<Result<std::uint64_t>> period_len() const override { co_return period; }
  Task<Result<std::string>> my_address() const override { co_return address; }
  Task<Result<void>> ensure_allowance(core::U128) const override { co_return locked(); }
  Task<Result<std::pair<std::uint64_t, std::string>>> place_order(PlaceOrderCall) const override {
    co_return locked();
  }
  Task<Result<std::string>> submit_place_order(const PlaceOrderCall&) const override { co_return locked(); }
  Task<Result<PlaceStatus>> placed_order(std::string tx_hash) const override {
    placed_reads.push_back(std::move(tx_hash));
    if (placed.empty()) {
      co_return locked();
    }
    co_return placed[std::min(placed_reads.size(), placed.size()) - 1];
  }
  Task<Result<std::string>> cancel_unmatched(std::uint64_t) const override { co_return locked(); }
  Task<Result<core::U128>> place_fee(const PlaceOrderCall&, core::U128) const override { co_return locked(); }
  Task<Result<std::pair<core::U128, core::U128>>> balances() const override { co_return locked(); }
  Task<bool> needs_confirmation() const override { co_return false; }
  Task<Result<PlaceSettlement>> settle_placement(std::string, std::uint32_t) const override { co_return locked(); }
  Task<Result<std::optional<std::uint64_t>>> wallet_quiet() const override { co_return locked(); }

 private:
  static AppError locked() { return AppError::rule(ErrorCode::Locked, "no wallet"); }
};

}  // namespace velnar::node::orders::testing
