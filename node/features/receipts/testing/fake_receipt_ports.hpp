// Seams of the receipts service for tests: a market whose period parameters
// are set by the test (counting the reads), and a host end that records the
// receipts handed to it or refuses them. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "node/features/receipts/ports/receipt_chain.hpp"
#include "node/features/receipts/ports/receipt_transport.hpp"

namespace velnar::node::receipts::testing {

// The genesis, chain id and market are fixed at construction. The period length and the failure
// switch are atomic, so a test can change them while a service holds this object.
class FixedReceiptChain final : public ReceiptChain {
 public:
  FixedReceiptChain(std::uint64_t genesis, std::uint64_t period_len, std::uint64_t chain_id, core::Address market)
      : genesis_(genesis), period_len_(period_len), chain_id_(chain_id), market_(market) {}

  Task<Result<std::pair<std::uint64_t, std::uint64_t>>> period_params() const override {
    // The count rises before the failure check, so failed reads are included. Tests rely on this
    // to tell a retry from a cached answer.
    reads_.fetch_add(1);
    if (fail_.load()) {
      co_return AppError::chain("execution reverted");
    }
    co_return std::pair<std::uint64_t, std::uint64_t>(genesis_, period_len_.load());
  }
  std::uint64_t chain_id() const override { return chain_id_; }
  core::Address market() const override { return market_; }

  void set_period_len(std::uint64_t len) { period_len_.store(len); }
  void set_failing(bool fail) { fail_.store(fail); }
  int reads() const { return reads_.load(); }

 private:
  const std::uint64_t genesis_;
  std::atomic<std::uint64_t> period_len_;
  const std::uint64_t chain_id_;
  const core::Address market_;
  std::atomic<bool> fail_{false};
  // Mutable because period_params is const but still has to count its calls.
  mutable std::atomic<int> reads_{0};
};

// One mutex guards both the records and the refusal switch, so each send sees a consistent
// setting.
class RecordingReceiptTransport final : public ReceiptTransport {
 public:
  struct Sent {
    std::string peer;
    std::string owner;
    std::uint64_t period = 0;
    std::uint64_t step = 0;
    std::uint64_t points = 0;
    std::string signature;
  };

  Task<Result<void>> send(std::string peer, std::string owner, std::uint64_t period, std::uint64_t step,
                          std::uint64_t points, std::string signature) override {
    // The coroutine never suspends while it holds this lock, so the mutex is released on the
    // thread that took it.
    std::lock_guard lock(mutex_);
    // A refused receipt returns before it is recorded, so sent() lists accepted receipts only.
    if (refuse_) {
      co_return AppError::network("Refused by the test host.");
    }
    sent_.push_back(Sent{std::move(peer), std::move(owner), period, step, points, std::move(signature)});
    co_return Result<void>();
  }

  // Returns a copy, so a caller can walk the list without the lock while further sends arrive.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void set_refusing(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  bool refuse_ = false;
};

}  // namespace velnar::node::receipts::testing
