// Chain: the node's one client of the EVM chain. Reads (blocks, fees,
// estimates, views of the market and token contracts, logs, receipts) go to
// the JSON-RPC endpoint; transactions go through the attached TxSender.
// Immutable once built: copies share the transport and the sender, and any
// number of tasks may use one at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain_settings.hpp"
#include "node/shared/integrations/chain/chain_types.hpp"
#include "node/shared/integrations/chain/eth_rpc.hpp"
#include "node/shared/integrations/chain/market_abi.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/integrations/chain/tx_sender.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::chain {

// "No wallet to sign the transaction: create, import or connect one first."
inline constexpr std::string_view kNoWalletMessage =
    "No wallet to sign the transaction: create, import or connect one first.";

struct ChainOptions {
  // Bounds the client's own receipt waits (wait_for_receipt).
  ReceiptWait receipt_wait;
  // Every request and wait of the client is raced against this token.
  runtime::CancelToken cancel;
};

class Chain {
 public:
  // A client for `settings.rpc_url` whose sockets live on `executor`; nothing
  // is sent. Config error "Invalid RPC URL: {}." when the URL does not parse.
  static Result<Chain> connect(ChainSettings settings, runtime::Executor executor, ChainOptions options = {});
  // A client over a given transport (tests, other transports).
  static Chain over(ChainSettings settings, std::shared_ptr<RpcTransport> transport, ChainOptions options = {});

  // The same client with `sender` attached (a sender attached before is released).
  Chain with_sender(std::shared_ptr<const TxSender> sender) const;
  // The attached sender; the rule error Locked with kNoWalletMessage when none
  // is attached or its address is the zero address.
  Result<std::shared_ptr<const TxSender>> sender() const;

  const ChainSettings& settings() const { return state_->settings; }
  const EthRpc& rpc() const { return state_->rpc; }
  // "scheme://host[:port]" of the endpoint, for logs.
  std::string origin() const { return state_->rpc.origin(); }
  // The bound of the client's own receipt waits, and the token they race.
  const ReceiptWait& receipt_wait() const { return state_->options.receipt_wait; }
  const runtime::CancelToken& cancel_token() const { return state_->options.cancel; }

  Task<Result<std::uint64_t>> chain_id() const;
  Task<Result<std::uint64_t>> block_number() const;
  // Wei per gas; a price beyond 128 bits is a Chain error.
  Task<Result<U128>> gas_price() const;
  // eth_estimateGas with exactly from, to and data; none on any failure.
  Task<std::optional<std::uint64_t>> estimate_gas(core::Address from, core::Address to, Bytes data) const;
  Task<Result<U256>> balance(core::Address account) const;
  Task<Result<std::optional<BlockHeader>>> block_by_number(std::uint64_t number) const;
  Task<Result<std::vector<LogEntry>>> logs(LogFilter filter) const;
  Task<Result<std::optional<TxReceipt>>> receipt(core::Hash tx_hash) const;
  Task<Result<bool>> transaction_known(core::Hash tx_hash) const;
  // The transaction's signer and nonce, none while the endpoint does not know it.
  Task<Result<std::optional<TxOrigin>>> transaction_origin(core::Hash tx_hash) const;
  // The account's mined transaction count: the nonce of its next mined transaction.
  Task<Result<std::uint64_t>> mined_nonce(core::Address account) const;
  // Waits within the client's bound; see EthRpc::wait_for_receipt.
  Task<Result<TxReceipt>> wait_for_receipt(core::Hash tx_hash) const;

  // A read-only call against the latest block: the answer's bytes.
  Task<Result<Bytes>> call(core::Address to, Bytes data) const;
  // A view of the market or token contract, decoded (a decoding failure is a
  // Chain error naming the function).
  template <typename View>
  Task<Result<typename View::Answer>> market_view(View view) const {
    return view_at(state_, state_->settings.market, std::move(view));
  }
  template <typename View>
  Task<Result<typename View::Answer>> token_view(View view) const {
    return view_at(state_, state_->settings.zodi, std::move(view));
  }

  // Approves the market for 2^256 - 1 tokens when its allowance from the
  // sender is below `need`; no transaction otherwise. Locked without a sender.
  Task<Result<void>> ensure_allowance(U256 need) const;
  // Encodes the call and has the sender send it (value zero) and wait for its
  // receipt. Locked without a sender, before anything is encoded or sent.
  Task<Result<TxReceipt>> send_market(market::MarketCall call) const;
  // The same to the payment token.
  Task<Result<TxReceipt>> send_token(token::TokenCall call) const;
  // The same to any contract.
  Task<Result<TxReceipt>> send_to(core::Address to, Bytes data) const;
  // Sends a market call without waiting: the hash once the node accepted it.
  Task<Result<core::Hash>> submit_market(market::MarketCall call) const;
  // The same through TxSender::submit_noted.
  Task<Result<core::Hash>> submit_market_noted(market::MarketCall call, BeforeBroadcast before) const;
  // Broadcasts a transaction signed earlier again, unchanged: the same hash,
  // so at most one of the two broadcasts can be mined. Needs no sender.
  Task<Result<core::Hash>> rebroadcast(Bytes raw) const;

 private:
  struct State {
    ChainSettings settings;
    EthRpc rpc;
    ChainOptions options;
    std::shared_ptr<const TxSender> sender;
  };
  explicit Chain(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  // Coroutines hold a reference to the state, never to the Chain they were
  // called on, so a temporary client is safe to call.
  template <typename View>
  static Task<Result<typename View::Answer>> view_at(std::shared_ptr<const State> state, core::Address to, View view) {
    Bytes data = view.encode();
    CallRequest request{std::nullopt, to, std::move(data), std::nullopt};
    EthRpc rpc = state->rpc;
    auto answer = co_await rpc.call(std::move(request));
    if (!answer) {
      co_return answer.error();
    }
    auto decoded = View::decode(*answer);
    if (!decoded) {
      co_return to_app_error(decoded.error());
    }
    co_return std::move(*decoded);
  }

  std::shared_ptr<const State> state_;
};

// The chain error carrying an error's display text (a Chain error is kept as is).
AppError chain_err(const AppError& error);

}  // namespace velnar::node::chain
