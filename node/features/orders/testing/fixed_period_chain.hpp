// FixedPeriodChain: an OrdersChain whose period length is set by the test and
// whose fee is a fixed amount per estimate; every wallet operation fails
// (the address answers when one is given).
// For arithmetic tests that need a period other than the development
// chain's. Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "node/features/orders/ports/orders_chain.hpp"

namespace velnar::node::orders::testing {

class FixedPeriodChain final : public OrdersChain {
 public:
  explicit FixedPeriodChain(std::uint64_t period, std::optional<AppError> failure = std::nullopt,
                            std::optional<std::string> address = std::nullopt)
      : period_(period), failure_(std::move(failure)), address_(std::move(address)) {}

  Task<Result<std::uint64_t>> period_len() const override {
    if (failure_) {
      co_return *failure_;
    }
    co_return period_;
  }
  // The address given, else Locked.
  Task<Result<std::string>> my_address() const override {
    if (address_) {
      co_return *address_;
    }
    co_return locked();
  }
  Task<Result<void>> ensure_allowance(core::U128) const override { co_return locked(); }
  Task<Result<std::pair<std::uint64_t, std::string>>> place_order(PlaceOrderCall) const override {
    co_return locked();
  }
  Task<Result<std::string>> submit_place_order(const PlaceOrderCall&) const override { co_return locked(); }
  Task<Result<PlaceStatus>> placed_order(std::string) const override { co_return locked(); }
  Task<Result<std::string>> cancel_unmatched(std::uint64_t) const override { co_return locked(); }
  // The fee of a call is its shard count plus the need, so a test sees what
  // reached the port.
  Task<Result<core::U128>> place_fee(const PlaceOrderCall& call, core::U128 need) const override {
    last_call_ = call;
    co_return core::U128{call.roots.size()} + need;
  }
  Task<Result<std::pair<core::U128, core::U128>>> balances() const override { co_return locked(); }
  Task<bool> needs_confirmation() const override { co_return false; }
  Task<Result<PlaceSettlement>> settle_placement(std::string, std::uint32_t) const override { co_return locked(); }
  Task<Result<std::optional<std::uint64_t>>> wallet_quiet() const override { co_return locked(); }

  const PlaceOrderCall& last_call() const { return last_call_; }

 private:
  static AppError locked() { return AppError::rule(ErrorCode::Locked, "no wallet"); }
  const std::uint64_t period_;
  const std::optional<AppError> failure_;
  const std::optional<std::string> address_;
  mutable PlaceOrderCall last_call_;
};

}  // namespace velnar::node::orders::testing
