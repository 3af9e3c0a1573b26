/*
 * Loads the stored wallet, decodes its address text to 20 bytes and asks the chain for two
 * balances with them. A missing wallet or a bad address ends the call before the chain is asked,
 * while a failed balance read does not end it. The answer carries the stored text, not a form
 * rebuilt from the bytes.
 */
#include "node/api/views/wallet_info.hpp"

#include <nlohmann/json.hpp>

#include "node/app/node.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::api::views {

namespace {

// Exactly 40 hex digits of either case after an optional "0x" or "0X".
std::optional<core::Address> stored_address(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // Past this check the index 2 * i + j, at most 39, stays inside the text.
  if (text.size() != 40) {
    return std::nullopt;
  }
  core::Address out{};
  for (std::size_t i = 0; i < 20; ++i) {
    int byte = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      int v = -1;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      }
      if (v < 0) {
        return std::nullopt;
      }
      // The high digit comes first: "a5" gives 10 * 16 + 5 = 165.
      byte = byte * 16 + v;
    }
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return out;
}

}  // namespace

Task<Result<nlohmann::json>> wallet_info(NodePtr node) {
  VELNAR_CO_TRY_ASSIGN(auto stored, co_await node->wallet->get_wallet());
  if (!stored) {
    co_return AppError::rule(ErrorCode::NotReady, wallet::kNoWallet);
  }
  const std::optional<core::Address> address = stored_address(stored->address);
  if (!address) {
    co_return AppError::invalid("Invalid wallet address.");
  }
  // Token first, then ether; either failure only gives "0".
  chain::token::BalanceOf query{*address};
  auto token = co_await node->chain.token_view(std::move(query));
  auto eth = co_await node->chain.balance(*address);

  // nlohmann::json keeps object keys sorted, so the dumped order does not depend on the order of
  // these assignments.
  nlohmann::json out = nlohmann::json::object();
  out["address"] = stored->address;
  out["chain_id"] = node->config.chain.chain_id;
  out["eth"] = eth ? eth->to_decimal() : std::string("0");
  out["kind"] = stored->kind == wallet::WalletKind::Metamask ? "metamask" : "in_node";
  out["zodi"] = token ? token->to_decimal() : std::string("0");
  co_return out;
}

}  // namespace velnar::node::api::views
