// LocalSender: the TxSender that signs with the node's own secp256k1 key. It
// completes each transaction (gas estimate, EIP-1559 fees, pending nonce,
// chain id checked against the configured one), signs it and broadcasts it.
// Immutable; safe from any number of tasks. Transactions of one address are
// serialised process-wide from nonce to broadcast, so concurrent senders of
// the same key never reuse a nonce.
#pragma once

#include <memory>
#include <string_view>

#include "node/shared/integrations/chain/eth_rpc.hpp"
#include "node/shared/integrations/chain/secret_key.hpp"
#include "node/shared/integrations/chain/transaction.hpp"
#include "node/shared/integrations/chain/tx_sender.hpp"

namespace velnar::node::chain {

struct LocalSenderOptions {
  // The configured chain id; a different id reported by the endpoint refuses
  // to sign.
  std::uint64_t chain_id = 0;
  // Bounds send()'s wait for the receipt.
  ReceiptWait receipt_wait;
  // Every request and the receipt wait are raced against this token.
  runtime::CancelToken cancel;
};

class LocalSender final : public TxSender {
 public:
  // A sender over HTTP(S) to `rpc_url` (sockets on `executor`); nothing is
  // sent. Config error "Invalid RPC URL: {}." when the URL does not parse.
  static Result<std::shared_ptr<LocalSender>> connect(std::string_view rpc_url, SecretKey key,
                                                      runtime::Executor executor, LocalSenderOptions options);
  static std::shared_ptr<LocalSender> create(std::shared_ptr<RpcTransport> transport, SecretKey key,
                                             LocalSenderOptions options);

  core::Address address() const override { return address_; }
  // submit(), then the bounded wait for the receipt.
  Task<Result<TxReceipt>> send(core::Address to, Bytes data, U256 value) const override;
  // Errors: Config when the endpoint's chain id differs from the configured
  // one (nothing is signed); Chain with the endpoint's text when estimating,
  // reading the nonce or fees, or broadcasting fails.
  Task<Result<core::Hash>> submit(core::Address to, Bytes data, U256 value) const override;
  // The same, with `before` called under the address's lock once the
  // transaction is signed; its error ends the call with nothing broadcast.
  Task<Result<core::Hash>> submit_noted(core::Address to, Bytes data, U256 value,
                                        BeforeBroadcast before) const override;
  Task<bool> needs_confirmation() const override;
  Task<Result<Signature>> sign_message(Bytes message) const override;

  LocalSender(std::shared_ptr<RpcTransport> transport, SecretKey key, LocalSenderOptions options);

 private:
  EthRpc rpc_;
  const std::shared_ptr<const SecretKey> key_;
  const core::Address address_;
  const LocalSenderOptions options_;
};

// The Config error of a chain id mismatch.
AppError chain_id_mismatch(std::uint64_t reported, std::uint64_t configured);

}  // namespace velnar::node::chain
