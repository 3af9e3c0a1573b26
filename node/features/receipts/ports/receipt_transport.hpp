// ReceiptTransport: the receipts feature's port for handing a signed speed
// receipt to a host. Implementations must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::receipts {

class ReceiptTransport {
 public:
  virtual ~ReceiptTransport() = default;
  // Delivers the receipt of `owner` (address text) for `period`, `step` and
  // `points` with its `signature` text to the host at `peer`. A host's refusal
  // is an error.
  virtual Task<Result<void>> send(std::string peer, std::string owner, std::uint64_t period, std::uint64_t step,
                                  std::uint64_t points, std::string signature) = 0;
};

}  // namespace velnar::node::receipts
