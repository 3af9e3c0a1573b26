// TxSender: the one way a transaction leaves the node. Callers hand it a
// target, calldata and a value; the sender picks the key, completes the
// transaction (gas, fees, nonce, chain id), signs and sends it. Implementations
// are shared by reference counting and safe to use from several tasks at once.
#pragma once

#include <functional>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain_types.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain {

// A transaction signed by the node itself, before it is broadcast: its hash,
// its signer and the nonce chosen for it, and the raw bytes that broadcast it.
struct SignedBroadcast {
  core::Hash hash{};
  TxOrigin origin;
  Bytes raw;
};

// Called with the signed transaction before it is broadcast; an error stops
// the broadcast, and submit returns that error.
using BeforeBroadcast = std::function<Task<Result<void>>(SignedBroadcast)>;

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

  // submit(), calling `before` between signing and broadcasting when the
  // sender signs by itself (it chooses the nonce). A sender whose wallet
  // broadcasts on its own never calls it: the caller learns the hash only
  // from the result.
  virtual Task<Result<core::Hash>> submit_noted(core::Address to, Bytes data, U256 value,
                                                BeforeBroadcast before) const {
    (void)before;
    return submit(to, std::move(data), value);
  }

  // True when the user confirms each transaction in a browser wallet.
  virtual Task<bool> needs_confirmation() const = 0;

  // The signer's EIP-191 personal-message signature of `message`.
  virtual Task<Result<Signature>> sign_message(Bytes message) const = 0;
};

}  // namespace velnar::node::chain
