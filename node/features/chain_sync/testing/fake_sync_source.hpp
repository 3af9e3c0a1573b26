// FakeSyncSource: an in-memory market for the index step's tests: a head,
// logs placed at blocks, block times, orders, slots and offers, failures on
// demand, and a count of every call. For tests on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/chain/sync_source.hpp"

namespace velnar::node::chain_sync::testing {

class FakeSyncSource final : public chain::SyncSource {
 public:
  struct Window {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    friend bool operator==(const Window&, const Window&) = default;
  };
  // A log answered for every window that holds `at` (the log's own block
  // number, when it has one, is what the index sees).
  struct Placed {
    std::uint64_t at = 0;
    chain::SyncLog log;
  };

  std::uint64_t head_block = 0;
  std::vector<Placed> placed;
  std::map<std::uint64_t, std::uint64_t> times;  // default 1000 + block
  std::map<std::uint64_t, chain::OrderView> orders;
  std::map<std::pair<std::uint64_t, std::uint32_t>, chain::SlotView> slots;
  std::map<core::Address, chain::OfferView> offers;

  // Failures: the next calls of these fail with a Chain error while set.
  bool fail_head = false;
  bool fail_logs = false;
  std::set<std::uint64_t> fail_orders;

  mutable std::vector<Window> log_windows;
  mutable std::vector<std::uint64_t> ts_calls;
  mutable std::vector<std::uint64_t> order_calls;
  mutable std::vector<std::pair<std::uint64_t, std::uint32_t>> slot_calls;
  mutable std::vector<core::Address> offer_calls;

  // A log at block `at` with its own block number and index.
  chain::SyncLog& add(std::uint64_t at, std::vector<core::Bytes32> topics, chain::Bytes data,
                      std::optional<std::uint64_t> log_index = std::nullopt) {
    chain::SyncLog log;
    log.topics = std::move(topics);
    log.data = std::move(data);
    log.block_number = at;
    log.log_index = log_index ? log_index : std::optional<std::uint64_t>(placed.size());
    core::Hash tx{};
    tx[31] = static_cast<std::uint8_t>(placed.size() + 1);
    log.transaction_hash = tx;
    placed.push_back({at, std::move(log)});
    return placed.back().log;
  }

  void clear_calls() {
    log_windows.clear();
    ts_calls.clear();
    order_calls.clear();
    slot_calls.clear();
    offer_calls.clear();
  }

  Task<Result<std::uint64_t>> head() const override {
    if (fail_head) {
      co_return AppError::chain("head unavailable");
    }
    co_return head_block;
  }
  Task<Result<std::vector<chain::SyncLog>>> logs(std::uint64_t first, std::uint64_t last) const override {
    log_windows.push_back({first, last});
    if (fail_logs) {
      co_return AppError::chain("logs unavailable");
    }
    std::vector<chain::SyncLog> out;
    for (const Placed& p : placed) {
      if (p.at >= first && p.at <= last) {
        out.push_back(p.log);
      }
    }
    co_return out;
  }
  Task<Result<std::uint64_t>> block_ts(std::uint64_t block) const override {
    ts_calls.push_back(block);
    auto it = times.find(block);
    co_return it == times.end() ? 1000 + block : it->second;
  }
  Task<Result<chain::OrderView>> order(std::uint64_t order_id) const override {
    order_calls.push_back(order_id);
    auto it = orders.find(order_id);
    if (fail_orders.count(order_id) != 0 || it == orders.end()) {
      co_return AppError::chain("OrderNotFound");
    }
    co_return it->second;
  }
  Task<Result<chain::SlotView>> slot(std::uint64_t order_id, std::uint32_t slot) const override {
    slot_calls.emplace_back(order_id, slot);
    auto it = slots.find({order_id, slot});
    if (it == slots.end()) {
      co_return AppError::chain("SlotNotFound");
    }
    co_return it->second;
  }
  Task<Result<chain::OfferView>> offer(core::Address host) const override {
    offer_calls.push_back(host);
    auto it = offers.find(host);
    co_return it == offers.end() ? chain::OfferView{} : it->second;
  }
  Task<Result<std::vector<chain::SyncLog>>> transfer_logs(core::Address, core::Address, std::uint64_t,
                                                          std::uint64_t) const override {
    co_return std::vector<chain::SyncLog>{};
  }
};

}  // namespace velnar::node::chain_sync::testing
