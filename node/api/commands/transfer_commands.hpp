// The commands that move the wallet's own funds (send_token, estimate_send,
// faucet_zodi) and the two routines every transaction-sending command shares:
// send_call builds a transfer, tx_result turns a sent hash into the answer.
// Stateless; safe to run any number at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/hash.hpp"
#include "node/api/commands/argument.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::commands {

struct SendReq;

inline constexpr std::uint64_t kEthTransferGas = 25000;
inline constexpr std::uint64_t kZodiTransferGas = 85000;

// The call a transfer is signed and sent as.
struct SendCall {
  chain::Bytes input;
  chain::U256 value;
  std::uint64_t gas = 0;
  core::Address to{};
};

// The transfer of `req` over the configured token: in this order Invalid
// "Invalid recipient address.", "Invalid amount.", "The token must be ZODI or ETH.".
Result<SendCall> send_call(const chain::ChainSettings& settings, const SendReq& req);

// The mint(address,uint256) call data of the payment token.
chain::Bytes mint_input(const core::Address& to, core::U128 amount);

// {gas_paid, tx_hash}: gas used × effective price of the hash's receipt
// (one request, saturating at 2^128 - 1), "0" for a malformed hash, a failed
// request or no receipt yet. Never fails.
Task<nlohmann::json> tx_result(chain::Chain chain, std::string tx_hash);

// The commands; `me` is the wallet's active address when it has one.
Task<Result<nlohmann::json>> send_token(chain::Chain chain, Argument args);
Task<Result<nlohmann::json>> estimate_send(chain::Chain chain, std::optional<core::Address> me, Argument args);
Task<Result<nlohmann::json>> faucet_zodi(chain::Chain chain, std::optional<core::Address> me, Argument args);

}  // namespace velnar::node::api::commands
