// ScriptedSyncSource: a SyncSource whose answers a test sets (heads in turn,
// transfer logs per window, failures), recording every call. For tests on
// one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/chain/sync_source.hpp"

namespace velnar::node::chain::testing {

class ScriptedSyncSource final : public SyncSource {
 public:
  struct Window {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    friend bool operator==(const Window&, const Window&) = default;
  };

  // Heads answered in turn; once used up, `steady_head` every time.
  mutable std::deque<Result<std::uint64_t>> heads;
  std::uint64_t steady_head = 0;
  // The market's logs of a window (none by default).
  std::function<Result<std::vector<SyncLog>>(std::uint64_t, std::uint64_t)> market_logs;
  // Transfer logs of a window (none by default).
  std::function<Result<std::vector<SyncLog>>(std::uint64_t, std::uint64_t)> transfers;
  // Block times: 1000 + the block number unless set here.
  std::map<std::uint64_t, std::uint64_t> times;

  mutable std::size_t head_calls = 0;
  mutable std::vector<Window> log_windows;
  mutable std::vector<Window> transfer_windows;
  mutable std::vector<std::uint64_t> ts_calls;

  Task<Result<std::uint64_t>> head() const override {
    ++head_calls;
    if (heads.empty()) {
      co_return steady_head;
    }
    Result<std::uint64_t> next = std::move(heads.front());
    heads.pop_front();
    co_return next;
  }
  Task<Result<std::vector<SyncLog>>> logs(std::uint64_t first, std::uint64_t last) const override {
    log_windows.push_back({first, last});
    if (market_logs) {
      co_return market_logs(first, last);
    }
    co_return std::vector<SyncLog>{};
  }
  Task<Result<std::uint64_t>> block_ts(std::uint64_t block) const override {
    ts_calls.push_back(block);
    auto it = times.find(block);
    co_return it == times.end() ? 1000 + block : it->second;
  }
  Task<Result<OrderView>> order(std::uint64_t) const override { co_return AppError::chain("no orders here"); }
  Task<Result<SlotView>> slot(std::uint64_t, std::uint32_t) const override {
    co_return AppError::chain("no slots here");
  }
  Task<Result<OfferView>> offer(core::Address) const override { co_return AppError::chain("no offers here"); }
  Task<Result<std::vector<SyncLog>>> transfer_logs(core::Address, core::Address, std::uint64_t first,
                                                   std::uint64_t last) const override {
    transfer_windows.push_back({first, last});
    if (transfers) {
      co_return transfers(first, last);
    }
    co_return std::vector<SyncLog>{};
  }
};

}  // namespace velnar::node::chain::testing
