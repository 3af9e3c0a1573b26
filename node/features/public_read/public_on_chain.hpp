// PublicOnChain: PublicChain over the node's chain client; the transaction
// goes straight through the client's sender. No state of its own;
// immutable and safe from any number of tasks at once.
#pragma once

#include "node/features/public_read/public_chain.hpp"
#include "node/shared/integrations/chain/chain.hpp"

namespace velnar::node::public_read {

class PublicOnChain final : public PublicChain {
 public:
  explicit PublicOnChain(chain::Chain chain) : chain_(std::move(chain)) {}

  Task<Result<std::string>> my_address() const override;
  Task<Result<std::string>> mark_public(std::uint64_t order_id, core::Bytes32 file_key) const override;

 private:
  const chain::Chain chain_;
};

}  // namespace velnar::node::public_read
