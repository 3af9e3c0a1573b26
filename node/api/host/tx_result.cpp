/*
 * Prices a sent transaction from its receipt, falling back to zero gas paid whenever no receipt
 * can be had.
 */
#include "node/api/host/tx_result.hpp"

#include <nlohmann/json.hpp>

#include "core/u128.hpp"
#include "node/app/node.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::api::host {

Task<nlohmann::json> tx_result(std::shared_ptr<app::Node> node, std::string tx_hash) {
  core::U128 paid = 0;
  if (const std::optional<core::Bytes32> hash = chain::parse_bytes32(tx_hash)) {
    auto receipt = co_await node->chain.receipt(*hash);
    // The request can fail, or succeed and find no receipt yet; both leave `paid` at 0.
    if (receipt && receipt->has_value()) {
      const core::U128 price = (*receipt)->effective_gas_price.saturate_u128();
      paid = core::u128_mul_saturating(core::U128{(*receipt)->gas_used}, price);
    }
  }
  co_return nlohmann::json{{"gas_paid", core::u128_to_decimal(paid)}, {"tx_hash", std::move(tx_hash)}};
}

}  // namespace velnar::node::api::host
