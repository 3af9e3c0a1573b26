// PlacingChain: an OrdersChain at the seam for the upload job, runner and
// operation tests. Every answer is set by the test; placements are counted.
// Submits (and allowances) can be held until the test releases them, like a
// browser wallet showing its prompt. Use from the test's one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/features/orders/ports/orders_chain.hpp"
#include "node/shared/runtime/notify.hpp"

namespace velnar::node::orders::testing {

class PlacingChain final : public OrdersChain {
 public:
  Result<std::string> address = "0x" + std::string(40, 'a');
  std::uint64_t period = 300;
  Result<std::pair<core::U128, core::U128>> wallet = std::pair<core::U128, core::U128>(core::kU128Max, core::kU128Max);
  Result<core::U128> fee = core::U128{1000};
  bool confirm = false;
  Result<void> allowance = Result<void>();
  // Submit answers in turn; when they run out, a fresh hash per submit.
  mutable std::deque<Result<std::string>> submit_answers;
  // placed_order per hash: answers in turn, the last one repeated; Pending
  // for an unknown hash.
  std::map<std::string, std::vector<Result<PlaceStatus>>> receipts;
  // settle_placement per hash; Unconfirmed for an unknown hash.
  std::map<std::string, Result<PlaceSettlement>> settlements;
  // wallet_quiet answers in turn, the last repeated.
  std::vector<Result<std::optional<std::uint64_t>>> quiet{std::optional<std::uint64_t>(0)};
  Result<std::string> cancel_answer = std::string("0x" + std::string(64, 'c'));

  // While set, submit (allowance) waits until release_submit (release_allowance).
  bool hold_submit = false;
  bool hold_allowance = false;
  void release_submit() const { submit_gate_.notify_one(); }
  void release_allowance() const { allowance_gate_.notify_one(); }

  // What reached the port.
  mutable std::vector<PlaceOrderCall> submits;
  mutable std::vector<core::U128> allowances;
  mutable std::vector<std::string> settled;
  mutable std::vector<std::uint32_t> settle_reads;  // the reads each settling was allowed
  mutable std::vector<std::uint64_t> cancels;
  mutable int submits_started = 0;

  static std::string hash_of(int n) {
    std::string digits = std::to_string(n);
    return "0x" + std::string(64 - digits.size(), '0') + digits;
  }

  Task<Result<std::uint64_t>> period_len() const override { co_return period; }
  Task<Result<std::string>> my_address() const override { co_return address; }
  Task<Result<void>> ensure_allowance(core::U128 need) const override {
    allowances.push_back(need);
    if (hold_allowance) {
      co_await allowance_gate_.notified();
    }
    co_return allowance;
  }
  Task<Result<std::pair<std::uint64_t, std::string>>> place_order(PlaceOrderCall) const override {
    co_return AppError::chain("not used");
  }
  Task<Result<std::string>> submit_place_order(const PlaceOrderCall& call) const override {
    PlaceOrderCall copy = call;
    ++submits_started;
    if (hold_submit) {
      co_await submit_gate_.notified();
    }
    submits.push_back(std::move(copy));
    if (!submit_answers.empty()) {
      auto answer = submit_answers.front();
      submit_answers.pop_front();
      co_return answer;
    }
    co_return hash_of(static_cast<int>(submits.size()));
  }
  Task<Result<PlaceStatus>> placed_order(std::string tx_hash) const override {
    auto found = receipts.find(tx_hash);
    if (found == receipts.end() || found->second.empty()) {
      co_return PlaceStatus::pending();
    }
    const std::size_t i = std::min(reads_[tx_hash]++, found->second.size() - 1);
    co_return found->second[i];
  }
  Task<Result<std::string>> cancel_unmatched(std::uint64_t order_id) const override {
    cancels.push_back(order_id);
    co_return cancel_answer;
  }
  Task<Result<core::U128>> place_fee(const PlaceOrderCall&, core::U128) const override { co_return fee; }
  Task<Result<std::pair<core::U128, core::U128>>> balances() const override { co_return wallet; }
  Task<bool> needs_confirmation() const override { co_return confirm; }
  Task<Result<PlaceSettlement>> settle_placement(std::string tx_hash, std::uint32_t reads) const override {
    settled.push_back(tx_hash);
    settle_reads.push_back(reads);
    auto found = settlements.find(tx_hash);
    if (found == settlements.end()) {
      co_return PlaceSettlement{PlaceSettlement::Kind::Unconfirmed, 0};
    }
    co_return found->second;
  }
  Task<Result<std::optional<std::uint64_t>>> wallet_quiet() const override {
    const std::size_t i = std::min(quiet_reads_++, quiet.size() - 1);
    co_return quiet[i];
  }

 private:
  runtime::Notify submit_gate_;
  runtime::Notify allowance_gate_;
  mutable std::map<std::string, std::size_t> reads_;
  mutable std::size_t quiet_reads_ = 0;
};

}  // namespace velnar::node::orders::testing
