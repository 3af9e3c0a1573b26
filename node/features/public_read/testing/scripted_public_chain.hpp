// ScriptedPublicChain: a PublicChain whose wallet address and answers a test
// sets; every published key is recorded. For tests only; thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/features/public_read/public_chain.hpp"

namespace velnar::node::public_read::testing {

// The overridden methods are const, as the port demands, yet they count and record, so the mutex,
// the counter and the list are mutable.
class ScriptedPublicChain final : public PublicChain {
 public:
  struct Sent {
    std::uint64_t order_id = 0;
    core::Bytes32 key{};
  };

  void set_address(std::optional<std::string> address) {
    std::lock_guard lock(mutex_);
    address_ = std::move(address);
  }
  // The error stays in force for later sends until nullopt clears it.
  void fail_sends(std::optional<AppError> error) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
  }
  // Returns a copy made under the lock, so a test can inspect it while other tasks publish.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Task<Result<std::string>> my_address() const override {
    // No co_await follows in this body, so the lock is never held across a suspension.
    std::lock_guard lock(mutex_);
    ++calls_;
    if (!address_) {
      co_return AppError::rule(ErrorCode::Locked, "No wallet to sign the transaction: create, import or connect one first.");
    }
    co_return *address_;
  }
  Task<Result<std::string>> mark_public(std::uint64_t order_id, core::Bytes32 file_key) const override {
    std::lock_guard lock(mutex_);
    // Counted before the outcome is known: calls_ includes failed calls, whereas sent_ holds
    // successful sends alone.
    ++calls_;
    if (send_error_) {
      co_return *send_error_;
    }
    sent_.push_back(Sent{order_id, file_key});
    // Shaped like a transaction hash: "0x" and 64 hex digits, the same for each send.
    co_return std::string("0x") + std::string(64, 'a');
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> address_;
  std::optional<AppError> send_error_;
  mutable std::vector<Sent> sent_;
  mutable int calls_ = 0;
};

}  // namespace velnar::node::public_read::testing
