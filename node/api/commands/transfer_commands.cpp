/*
 * Turns a transfer or mint request into a call, then either sends it or prices it. send_token and
 * estimate_send both go through send_call, so they refuse the same requests with the same messages
 * before any chain request is made. The two sending commands end in send_and_answer, which waits
 * for the sender's receipt and lets tx_result write the answer.
 */
#include "node/api/commands/transfer_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "node/api/commands/parse.hpp"
#include "node/api/commands/requests.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::api::commands {

namespace {

AppError no_wallet() { return AppError::rule(ErrorCode::Locked, wallet::kNoWallet); }

core::U128 mul_saturating(core::U128 a, core::U128 b) { return core::u128_mul_saturating(a, b); }

// Sends the call through the attached sender and answers its result object.
Task<Result<nlohmann::json>> send_and_answer(chain::Chain chain, core::Address to, chain::Bytes input,
                                             chain::U256 value) {
  // A chain without a sender fails here, before anything is sent.
  VELNAR_CO_TRY_ASSIGN(auto sender, chain.sender());
  Result<chain::TxReceipt> receipt = co_await sender->send(to, std::move(input), value);
  VELNAR_CO_TRY(receipt);
  std::string hash = chain::to_hex(receipt->transaction_hash);
  // tx_result fetches the receipt again by hash. If that fails, the answer shows gas_paid "0"
  // instead of turning a completed send into an error.
  nlohmann::json out = co_await tx_result(std::move(chain), std::move(hash));
  co_return out;
}

}  // namespace

chain::Bytes mint_input(const core::Address& to, core::U128 amount) {
  return chain::token::Mint{to, chain::U256(amount)}.encode();
}

// The checks run in a fixed order, so a request with several faults is named by the first.
Result<SendCall> send_call(const chain::ChainSettings& settings, const SendReq& req) {
  const auto recipient = chain::parse_address(req.to);
  if (!recipient) {
    return AppError::invalid("Invalid recipient address.");
  }
  VELNAR_TRY_ASSIGN(const core::U128 amount, parse_u128(req.amount, "amount"));
  SendCall call;
  if (req.token == "ETH") {
    call.to = *recipient;
    call.value = amount;
    call.gas = kEthTransferGas;
  } else if (req.token == "ZODI") {
    // A token transfer calls the token contract; the recipient and amount travel in the call data,
    // and the ether value stays 0.
    call.to = settings.zodi;
    call.value = 0;
    call.input = chain::token::Transfer{*recipient, chain::U256(amount)}.encode();
    call.gas = kZodiTransferGas;
  } else {
    return AppError::invalid("The token must be ZODI or ETH.");
  }
  return call;
}

Task<nlohmann::json> tx_result(chain::Chain chain, std::string tx_hash) {
  core::U128 paid = 0;
  if (const auto hash = chain::parse_bytes32(tx_hash)) {
    Result<std::optional<chain::TxReceipt>> receipt = co_await chain.receipt(*hash);
    if (receipt && *receipt) {
      // The price is capped to 128 bits before the product is, so neither step can wrap. For 21000
      // gas at price 2, paid is 42000.
      paid = mul_saturating((*receipt)->gas_used, (*receipt)->effective_gas_price.saturate_u128());
    }
  }
  co_return nlohmann::json{{"gas_paid", core::u128_to_decimal(paid)}, {"tx_hash", std::move(tx_hash)}};
}

Task<Result<nlohmann::json>> send_token(chain::Chain chain, Argument args) {
  VELNAR_CO_TRY_ASSIGN(SendReq req, commands::req<SendReq>(args));
  VELNAR_CO_TRY_ASSIGN(SendCall call, send_call(chain.settings(), req));
  co_return co_await send_and_answer(std::move(chain), call.to, std::move(call.input), call.value);
}

Task<Result<nlohmann::json>> estimate_send(chain::Chain chain, std::optional<core::Address> me, Argument args) {
  VELNAR_CO_TRY_ASSIGN(SendReq req, commands::req<SendReq>(args));
  VELNAR_CO_TRY_ASSIGN(SendCall call, send_call(chain.settings(), req));
  if (!me) {
    co_return no_wallet();
  }
  // Copies from call, whose gas is still needed if the estimate fails.
  chain::CallRequest request{*me, call.to, call.input, call.value};
  const chain::EthRpc rpc = chain.rpc();
  Result<std::uint64_t> estimated = co_await rpc.estimate_gas(std::move(request));
  // Any failed estimate falls back to the transfer kind's fixed limit.
  const std::uint64_t gas = estimated ? *estimated : call.gas;
  // The price has no fallback: its failure is the answer. At 1 gwei, the ETH limit gives 25000 ×
  // 10^9 = 25000000000000.
  VELNAR_CO_TRY_ASSIGN(const core::U128 price, co_await chain.gas_price());
  co_return nlohmann::json{{"gas", core::u128_to_decimal(mul_saturating(gas, price))}};
}

Task<Result<nlohmann::json>> faucet_zodi(chain::Chain chain, std::optional<core::Address> me, Argument args) {
  VELNAR_CO_TRY_ASSIGN(FaucetReq req, commands::req<FaucetReq>(args));
  // Checked before the amount is parsed, so a missing wallet hides a bad amount.
  if (!me) {
    co_return no_wallet();
  }
  VELNAR_CO_TRY_ASSIGN(const core::U128 amount, parse_u128(req.amount, "amount"));
  const core::Address token = chain.settings().zodi;
  co_return co_await send_and_answer(std::move(chain), token, mint_input(*me, amount), chain::U256(0));
}

}  // namespace velnar::node::api::commands
