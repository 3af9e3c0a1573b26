// TxSender: the one way a transaction leaves the node. Callers hand it a
// target, calldata and a value; the sender picks the key, completes the
// transaction (gas, fees, nonce, chain id), signs and sends it. Implementations
// are shared by reference counting and safe to use from several tasks at once.
#pragma once

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain_types.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain {

class TxSender {
 public:
  virtual ~TxSender() = default;

  // The address that signs. The zero address means no usable signer (no
  // wallet, or a locked one): the chain client then treats the sender as absent.
  virtual core::Address address() const = 0;

  // Sends and waits for the receipt of the mined transaction. A mined
  // transaction that failed gives the Chain error "The transaction was
  // reverted (0x...).".
  virtual Task<Result<TxReceipt>> send(core::Address to, Bytes data, U256 value) const = 0;

  // Sends and returns the transaction hash as soon as the node accepted it,
  // without waiting for it to be mined.
  virtual Task<Result<core::Hash>> submit(core::Address to, Bytes data, U256 value) const = 0;

  // True when the user confirms each transaction in a browser wallet.
  virtual Task<bool> needs_confirmation() const = 0;

  // The signer's EIP-191 personal-message signature of `message`.
  virtual Task<Result<Signature>> sign_message(Bytes message) const = 0;
};

}  // namespace velnar::node::chain
