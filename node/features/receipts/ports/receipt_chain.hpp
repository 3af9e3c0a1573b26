// ReceiptChain: the receipts feature's port to the market: the period
// parameters of a receipt and the signing domain's chain id and market
// address. Implementations are shared and safe from any number of tasks.
#pragma once

#include <cstdint>
#include <utility>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::receipts {

class ReceiptChain {
 public:
  virtual ~ReceiptChain() = default;

  // (genesis in Unix seconds, period length in seconds), read from the
  // market; a period length of zero is returned as read.
  virtual Task<Result<std::pair<std::uint64_t, std::uint64_t>>> period_params() const = 0;
  // The configured chain id and market address; no request, no wallet needed.
  virtual std::uint64_t chain_id() const = 0;
  virtual core::Address market() const = 0;
};

}  // namespace velnar::node::receipts
