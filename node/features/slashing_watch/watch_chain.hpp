// WatchChain: the slashing watch's port to the market: the wallet's address,
// the check timing, whether a host's check was proven or has slots, and the
// report of a missed proof. Implementations are shared and safe from any
// number of tasks at once.
#pragma once

#include <cstdint>
#include <string>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::slashing_watch {

// The market's check timing, as read: genesis (Unix seconds), the period
// length and the proof window (seconds).
struct Timing {
  std::uint64_t genesis = 0;
  std::uint64_t period_len = 0;
  std::uint64_t window = 0;
  friend bool operator==(const Timing&, const Timing&) = default;
};

// A check is named by (owner, provider, period, step); owner and provider
// are address texts ("0x"/"0X" optional, 40 hex digits of either case), and
// any other text is the invalid-input error "Invalid address." before any
// request is made.
class WatchChain {
 public:
  virtual ~WatchChain() = default;

  // The wallet's address text; the rule error Locked without a wallet.
  virtual Task<Result<std::string>> my_address() const = 0;
  virtual Task<Result<Timing>> timing() const = 0;
  // Whether the market accepted the check's proof.
  virtual Task<Result<bool>> proven(std::string owner, std::string provider, std::uint64_t period,
                                    std::uint64_t step) const = 0;
  // The number of slots in the check's dataset (0 for none).
  virtual Task<Result<std::uint64_t>> due_slots(std::string owner, std::string provider, std::uint64_t period,
                                                std::uint64_t step) const = 0;
  // Reports the check as missed and waits for the transaction: its hash
  // text. Locked without a wallet; the sender's error as it is.
  virtual Task<Result<std::string>> report_missed(std::string owner, std::string provider, std::uint64_t period,
                                                  std::uint64_t step) const = 0;
};

}  // namespace velnar::node::slashing_watch
