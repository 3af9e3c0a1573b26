// ReceiptOnChain: ReceiptChain over the node's chain client. No state of its
// own; immutable and safe from any number of tasks at once.
#pragma once

#include "node/features/receipts/ports/receipt_chain.hpp"
#include "node/shared/integrations/chain/chain.hpp"

namespace velnar::node::receipts {

class ReceiptOnChain final : public ReceiptChain {
 public:
  explicit ReceiptOnChain(chain::Chain chain) : chain_(std::move(chain)) {}

  Task<Result<std::pair<std::uint64_t, std::uint64_t>>> period_params() const override;
  std::uint64_t chain_id() const override { return chain_.settings().chain_id; }
  core::Address market() const override { return chain_.settings().market; }

 private:
  const chain::Chain chain_;
};

}  // namespace velnar::node::receipts
