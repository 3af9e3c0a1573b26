// EthRpc: typed Ethereum JSON-RPC calls over an RpcTransport (chain id,
// blocks, fees, calls, logs, receipts, raw transactions) and the bounded wait
// for a receipt. A cheap shared handle; copies may be used from any task at
// once. Every failure is a Chain error (malformed answers included), or the
// rule error Cancelled when the token fires.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain_types.hpp"
#include "node/shared/integrations/chain/rpc_transport.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::chain {

// The fields of an eth_call or eth_estimateGas request.
struct CallRequest {
  std::optional<core::Address> from;
  core::Address to{};
  Bytes data;
  std::optional<U256> value;
};

class EthRpc {
 public:
  explicit EthRpc(std::shared_ptr<RpcTransport> transport, runtime::CancelToken token = runtime::CancelToken());

  // The same calls raced against another token.
  EthRpc with_token(runtime::CancelToken token) const { return EthRpc(transport_, std::move(token)); }
  const std::shared_ptr<RpcTransport>& transport() const { return transport_; }
  const runtime::CancelToken& token() const { return token_; }
  std::string origin() const { return transport_->origin(); }

  Task<Result<std::uint64_t>> chain_id() const;
  Task<Result<std::uint64_t>> block_number() const;
  Task<Result<U256>> gas_price() const;
  Task<Result<U256>> max_priority_fee_per_gas() const;
  // The latest block's header.
  Task<Result<BlockHeader>> latest_block() const;
  // A block's header, none when the chain has no such block yet.
  Task<Result<std::optional<BlockHeader>>> block_by_number(std::uint64_t number) const;
  Task<Result<U256>> balance(core::Address account) const;
  // The account's transaction count, counting the node's pending pool when
  // `pending` is set (the next nonce to use).
  Task<Result<std::uint64_t>> transaction_count(core::Address account, bool pending) const;
  Task<Result<std::uint64_t>> estimate_gas(CallRequest request) const;
  // eth_call against the latest block: the answer's bytes.
  Task<Result<Bytes>> call(CallRequest request) const;
  Task<Result<std::vector<LogEntry>>> logs(LogFilter filter) const;
  // The receipt, none while the transaction is not in a block.
  Task<Result<std::optional<TxReceipt>>> receipt(core::Hash tx_hash) const;
  // Whether the node knows the transaction (in its pool or in a block).
  Task<Result<bool>> transaction_known(core::Hash tx_hash) const;
  // The transaction's signer and nonce, none while the node does not know it.
  Task<Result<std::optional<TxOrigin>>> transaction_origin(core::Hash tx_hash) const;
  // Broadcasts a signed transaction; the hash the node reports.
  Task<Result<core::Hash>> send_raw_transaction(Bytes raw) const;

  // Polls for the receipt within `wait`, each sleep raced against the token.
  // A receipt of a failed transaction gives the Chain error "The transaction
  // was reverted (0x...)."; no receipt within the bound gives a Chain error
  // that says whether the node still knows the transaction.
  Task<Result<TxReceipt>> wait_for_receipt(core::Hash tx_hash, ReceiptWait wait) const;

  // A JSON-RPC call by name with JSON text parameters, for what has no typed
  // form here (test helpers, node-specific methods).
  Task<Result<std::string>> raw_call(std::string method, std::string params_json) const;

 private:
  std::shared_ptr<RpcTransport> transport_;
  runtime::CancelToken token_;
};

// "The transaction was reverted (0x<64 lower-case hex digits>)."
AppError reverted_error(const core::Hash& tx_hash);

}  // namespace velnar::node::chain
