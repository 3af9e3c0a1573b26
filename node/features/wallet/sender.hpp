// WalletSender: the transaction sender the node attaches to its chain client.
// Each call chooses its signer anew: the unlocked local key (a fresh local
// sender per call), else the attached MetaMask sender, else a LOCKED error.
// Holds no state but two handles; safe from any number of tasks at once, and
// holds no wallet lock while a transaction is signed, sent or awaited.
#pragma once

#include <memory>

#include "node/features/wallet/service.hpp"
#include "node/shared/integrations/chain/chain_settings.hpp"
#include "node/shared/integrations/chain/local_sender.hpp"
#include "node/shared/integrations/chain/tx_sender.hpp"

namespace velnar::node::wallet {

inline constexpr const char* kNotConnected = "The wallet is locked or not connected.";

class WalletSender final : public chain::TxSender {
 public:
  // `local` carries the receipt wait and cancellation of the local senders it
  // builds; its chain id is replaced by the settings' own.
  WalletSender(chain::ChainSettings chain, std::shared_ptr<WalletService> wallet,
               chain::LocalSenderOptions local = {});

  // The address in use, or the zero address; never waits.
  core::Address address() const override;
  Task<Result<chain::TxReceipt>> send(core::Address to, chain::Bytes data, chain::U256 value) const override;
  Task<Result<core::Hash>> submit(core::Address to, chain::Bytes data, chain::U256 value) const override;
  // The local key notes before its broadcast; the MetaMask sender never does.
  Task<Result<core::Hash>> submit_noted(core::Address to, chain::Bytes data, chain::U256 value,
                                        chain::BeforeBroadcast before) const override;
  // False with a local key or with nothing attached; the MetaMask sender's answer otherwise.
  Task<bool> needs_confirmation() const override;
  // Always NOT_READY "This wallet cannot sign messages.".
  Task<Result<chain::Signature>> sign_message(chain::Bytes message) const override;

 private:
  // The local sender for this call, or null when no local key is unlocked.
  Task<Result<std::shared_ptr<chain::LocalSender>>> local_sender() const;
  // The attached MetaMask sender, or the LOCKED error.
  Result<std::shared_ptr<const chain::TxSender>> bridge_sender() const;

  const chain::ChainSettings chain_;
  const std::shared_ptr<WalletService> wallet_;
  const chain::LocalSenderOptions local_;
};

}  // namespace velnar::node::wallet
