#include "node/features/public_read/public_on_chain.hpp"

#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::public_read {
namespace {

// The coroutines hold their own copy of the client: the adapter may go away
// while they run.

Task<Result<std::string>> my_address_of(chain::Chain chain) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  co_return chain::to_hex((*sender)->address());
}

Task<Result<std::string>> mark_public_of(chain::Chain chain, std::uint64_t order_id, core::Bytes32 file_key) {
  chain::market::MarketCall call = chain::market::MarkPublic{order_id, file_key};
  auto receipt = co_await chain.send_market(std::move(call));
  if (!receipt) {
    co_return receipt.error();
  }
  co_return chain::to_hex(receipt->transaction_hash);
}

}  // namespace

Task<Result<std::string>> PublicOnChain::my_address() const { return my_address_of(chain_); }

Task<Result<std::string>> PublicOnChain::mark_public(std::uint64_t order_id, core::Bytes32 file_key) const {
  return mark_public_of(chain_, order_id, file_key);
}

}  // namespace velnar::node::public_read
