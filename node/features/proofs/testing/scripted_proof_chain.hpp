// Fakes at the proof service's seams for its tests: a ProofChain whose every
// answer is scripted and whose every call is counted (with a gate that holds
// timing reads until opened), fixed stored shards that record releases, and
// fixed speed receipts. Used on the test's io_context thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// (owner address, period, step) of a check.
using ChainCheck = std::tuple<core::Address, std::uint64_t, std::uint64_t>;

// One submitProof as sent.
struct SentProof {
  std::string key;
  core::Address owner{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  std::vector<std::uint8_t> proof;
  std::uint64_t points = 0;
  std::vector<std::uint8_t> signature;
};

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

  // The host's address; an error stands for no wallet.
  Result<core::Address> me_answer = not_scripted();
  mutable int me_reads = 0;
  // Seeds by period (absent: all zero); an open period gets `opened_seed`.
  mutable std::map<std::uint64_t, core::Bytes32> seeds;
  mutable std::vector<std::uint64_t> seed_reads;
  std::optional<core::Bytes32> opened_seed;
  mutable std::vector<std::string> open_keys;
  // Datasets by check (absent: empty); proven checks; a failure of proven()
  // for one check, or for all when `proven_failure` is set.
  std::map<ChainCheck, std::vector<DatasetSlot>> datasets;
  mutable std::set<ChainCheck> proven_checks;
  std::set<ChainCheck> proven_fails;
  mutable std::vector<ChainCheck> proven_reads;
  mutable int dataset_reads = 0;
  // Submissions; a sent proof makes its check proven.
  Result<std::string> submit_answer = std::string("0xproof");
  mutable std::vector<SentProof> sent_proofs;
  // Reward pools by (order, check); a settlement answers `settle_answer` and
  // empties the pool when it succeeds.
  mutable std::map<std::pair<std::uint64_t, std::uint64_t>, core::U128> pools;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> pool_reads;
  Result<std::string> settle_answer = std::string("0xsettle");
  mutable std::vector<std::string> settle_keys;
  Result<std::string> withdraw_answer = std::string("0xwithdraw");
  mutable std::vector<std::string> withdraw_keys;
  Result<std::string> report_answer = std::string("0xreport");
  mutable std::vector<std::string> report_keys;

  // Every chain call but timing and me.
  std::size_t calls() const {
    return seed_reads.size() + open_keys.size() + static_cast<std::size_t>(dataset_reads) + proven_reads.size() +
           sent_proofs.size() + slot_reads.size() + pool_reads.size() + settle_keys.size() + withdraw_keys.size() +
           report_keys.size();
  }

  Task<Result<core::Address>> me() const override {
    ++me_reads;
    co_return me_answer;
  }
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
  Task<Result<core::Bytes32>> period_seed(std::uint64_t period) const override {
    seed_reads.push_back(period);
    const auto it = seeds.find(period);
    co_return it == seeds.end() ? core::Bytes32{} : it->second;
  }
  Task<Result<std::string>> open_period(std::string key, std::uint64_t period) const override {
    open_keys.push_back(key);
    if (opened_seed) {
      seeds[period] = *opened_seed;
    }
    co_return std::string("0xopen");
  }
  Task<Result<std::vector<DatasetSlot>>> dataset_slots(core::Address owner, core::Address, std::uint64_t period,
                                                       std::uint64_t step) const override {
    ++dataset_reads;
    const auto it = datasets.find({owner, period, step});
    co_return it == datasets.end() ? std::vector<DatasetSlot>{} : it->second;
  }
  Task<Result<bool>> proven(core::Address owner, core::Address, std::uint64_t period,
                            std::uint64_t step) const override {
    proven_reads.emplace_back(owner, period, step);
    if (proven_fails.count({owner, period, step}) != 0) {
      co_return AppError::chain("proven failed");
    }
    co_return proven_checks.count({owner, period, step}) != 0;
  }
  Task<Result<std::string>> submit_proof(std::string key, core::Address owner, std::uint64_t period,
                                         std::uint64_t step, std::vector<std::uint8_t> proof, std::uint64_t points,
                                         std::vector<std::uint8_t> signature) const override {
    sent_proofs.push_back(SentProof{key, owner, period, step, proof, points, signature});
    if (submit_answer) {
      proven_checks.emplace(owner, period, step);
    }
    co_return submit_answer;
  }
  Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    slot_reads.emplace_back(order_id, slot);
    const auto it = slots.find({order_id, slot});
    if (it == slots.end()) {
      co_return std::optional<ChainSlot>();
    }
    co_return it->second;
  }
  Task<Result<core::U128>> reward_pool(std::uint64_t order_id, std::uint64_t check) const override {
    pool_reads.emplace_back(order_id, check);
    const auto it = pools.find({order_id, check});
    co_return it == pools.end() ? core::U128{0} : it->second;
  }
  Task<Result<std::string>> settle_rewards(std::string key, std::uint64_t order_id,
                                           std::uint64_t check) const override {
    settle_keys.push_back(key);
    if (settle_answer) {
      pools[{order_id, check}] = 0;
    }
    co_return settle_answer;
  }
  Task<Result<std::string>> withdraw_collateral(std::string key, std::uint64_t, std::uint32_t) const override {
    withdraw_keys.push_back(key);
    co_return withdraw_answer;
  }
  Task<Result<std::string>> report_missed_proof(std::string key, core::Address, core::Address, std::uint64_t,
                                                std::uint64_t) const override {
    report_keys.push_back(key);
    co_return report_answer;
  }
};

class FixedShards final : public ShardSource {
 public:
  mutable Result<std::vector<HostedShard>> shards = std::vector<HostedShard>{};
  mutable std::vector<std::tuple<std::uint64_t, std::uint32_t, std::string>> releases;
  mutable int matched_lists = 0;

  Task<Result<std::vector<HostedShard>>> list() const override { co_return shards; }
  // The matched shards by order id, then slot; a released one drops out.
  Task<Result<std::vector<HostedShard>>> list_matched() const override {
    ++matched_lists;
    co_return in_state("matched");
  }
  Task<Result<std::vector<HostedShard>>> list_released() const override { co_return in_state("released"); }
  Task<Result<HostedShard>> get_matched(std::uint64_t order_id, std::uint32_t slot) const override {
    if (shards) {
      for (const HostedShard& s : *shards) {
        if (s.order_id == order_id && s.slot == slot && s.state == "matched") {
          co_return s;
        }
      }
    }
    co_return AppError::not_found("not stored");
  }
  Task<Result<void>> release(std::uint64_t order_id, std::uint32_t slot, std::string reason) const override {
    releases.emplace_back(order_id, slot, reason);
    if (shards) {
      for (HostedShard& s : *shards) {
        if (s.order_id == order_id && s.slot == slot) {
          s.state = "released";
          s.error = reason;
        }
      }
    }
    co_return Result<void>();
  }

 private:
  // The shards in `state` by order id, then slot; the list's failure as it is.
  Result<std::vector<HostedShard>> in_state(std::string_view state) const {
    if (!shards) {
      return shards;
    }
    std::vector<HostedShard> out;
    for (const HostedShard& s : *shards) {
      if (s.state == state) {
        out.push_back(s);
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const HostedShard& a, const HostedShard& b) {
      return std::pair(a.order_id, a.slot) < std::pair(b.order_id, b.slot);
    });
    return out;
  }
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
