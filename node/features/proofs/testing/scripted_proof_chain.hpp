// Fakes at the proof service's seams for its tests: a ProofChain whose timing
// and slots are scripted (with read counters and a gate that holds timing
// reads until opened), and fixed stored shards and speed receipts. Used on
// the test's io_context thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/features/proofs/ports/hosted_shards.hpp"
#include "node/features/proofs/ports/proof_chain.hpp"

namespace velnar::node::proofs::testing {

inline AppError not_scripted() { return AppError::chain("not scripted"); }

class ScriptedProofChain final : public ProofChain {
 public:
  // Answers of timing(), one per read; the last one repeats.
  mutable std::deque<Result<Timing>> timings;
  mutable int timing_reads = 0;
  // When set, timing reads wait until open_gate().
  mutable std::optional<boost::asio::steady_timer> gate;
  bool gate_opened = false;
  // Slot answers by (order, slot); absent keys answer no slot.
  std::map<std::pair<std::uint64_t, std::uint32_t>, Result<std::optional<ChainSlot>>> slots;
  mutable std::vector<std::pair<std::uint64_t, std::uint32_t>> slot_reads;

  void close_gate(const boost::asio::any_io_executor& ex) {
    gate.emplace(ex, boost::asio::steady_timer::time_point::max());
  }
  void open_gate() {
    gate_opened = true;
    if (gate) {
      gate->cancel();
    }
  }

  Task<Result<core::Address>> me() const override { co_return not_scripted(); }
  Task<Result<Timing>> timing() const override {
    ++timing_reads;
    if (gate && !gate_opened) {
      co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (timings.empty()) {
      co_return not_scripted();
    }
    Result<Timing> next = timings.front();
    if (timings.size() > 1) {
      timings.pop_front();
    }
    co_return next;
  }
  Task<Result<core::Bytes32>> period_seed(std::uint64_t) const override { co_return not_scripted(); }
  Task<Result<std::string>> open_period(std::string, std::uint64_t) const override { co_return not_scripted(); }
  Task<Result<std::vector<DatasetSlot>>> dataset_slots(core::Address, core::Address, std::uint64_t,
                                                       std::uint64_t) const override {
    co_return not_scripted();
  }
  Task<Result<bool>> proven(core::Address, core::Address, std::uint64_t, std::uint64_t) const override {
    co_return not_scripted();
  }
  Task<Result<std::string>> submit_proof(std::string, core::Address, std::uint64_t, std::uint64_t,
                                         std::vector<std::uint8_t>, std::uint64_t,
                                         std::vector<std::uint8_t>) const override {
    co_return not_scripted();
  }
  Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    slot_reads.emplace_back(order_id, slot);
    const auto it = slots.find({order_id, slot});
    if (it == slots.end()) {
      co_return std::optional<ChainSlot>();
    }
    co_return it->second;
  }
  Task<Result<core::U128>> reward_pool(std::uint64_t, std::uint64_t) const override { co_return not_scripted(); }
  Task<Result<std::string>> settle_rewards(std::string, std::uint64_t, std::uint64_t) const override {
    co_return not_scripted();
  }
  Task<Result<std::string>> withdraw_collateral(std::string, std::uint64_t, std::uint32_t) const override {
    co_return not_scripted();
  }
  Task<Result<std::string>> report_missed_proof(std::string, core::Address, core::Address, std::uint64_t,
                                                std::uint64_t) const override {
    co_return not_scripted();
  }
};

class FixedShards final : public ShardSource {
 public:
  Result<std::vector<HostedShard>> shards = std::vector<HostedShard>{};
  Task<Result<std::vector<HostedShard>>> list() const override { co_return shards; }
};

class FixedReceipts final : public ReceiptSource {
 public:
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, BestReceipt> receipts;
  std::optional<AppError> failure;
  mutable std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> reads;
  Task<Result<std::optional<BestReceipt>>> best_receipt(std::string owner, std::uint64_t period,
                                                        std::uint64_t step) const override {
    reads.emplace_back(owner, period, step);
    if (failure) {
      co_return *failure;
    }
    const auto it = receipts.find({owner, period, step});
    co_return it == receipts.end() ? std::optional<BestReceipt>() : std::optional<BestReceipt>(it->second);
  }
};

}  // namespace velnar::node::proofs::testing
