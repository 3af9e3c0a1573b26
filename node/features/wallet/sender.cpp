/*
 * Routes each transaction to whichever signer the wallet service offers at that moment. send,
 * submit and submit_noted share one path: local_sender() is asked first, an error from it ends the
 * call, and only a null result leads on to bridge_sender(). needs_confirmation() follows the same
 * precedence but answers false where the others would report an error.
 */
#include "node/features/wallet/sender.hpp"

#include <boost/asio/this_coro.hpp>

namespace velnar::node::wallet {

WalletSender::WalletSender(chain::ChainSettings chain, std::shared_ptr<WalletService> wallet,
                           chain::LocalSenderOptions local)
    : chain_(std::move(chain)), wallet_(std::move(wallet)), local_(std::move(local)) {}

core::Address WalletSender::address() const { return wallet_->current_address().value_or(core::Address{}); }

Task<Result<std::shared_ptr<chain::LocalSender>>> WalletSender::local_sender() const {
  // The signer slot is read and released at once; the copy is ours for this call.
  std::optional<LocalSigner> signer = co_await wallet_->local_signer();
  if (!signer) {
    // A null pointer in a successful result means there is no unlocked key. Callers must keep it
    // apart from an error, which never falls back to the bridge.
    co_return std::shared_ptr<chain::LocalSender>();
  }
  runtime::Executor executor = co_await boost::asio::this_coro::executor;
  // Copied because local_ is const and shared by concurrent calls.
  chain::LocalSenderOptions options = local_;
  options.chain_id = chain_.chain_id;
  // The sender gets its own clone of the key, since the signer is destroyed when this coroutine
  // ends.
  co_return chain::LocalSender::connect(chain_.rpc_url, signer->key().clone(), executor, std::move(options));
}

Result<std::shared_ptr<const chain::TxSender>> WalletSender::bridge_sender() const {
  // An attached bridge is not enough by itself: without a current address the call is refused.
  if (!wallet_->current_address()) {
    return AppError::rule(ErrorCode::Locked, kNotConnected);
  }
  // Holding a shared pointer keeps the bridge alive while the caller awaits it, even if another
  // one is attached meanwhile.
  std::shared_ptr<const chain::TxSender> bridge = wallet_->bridge();
  if (!bridge) {
    return AppError::rule(ErrorCode::Locked, kNotConnected);
  }
  return bridge;
}

Task<Result<chain::TxReceipt>> WalletSender::send(core::Address to, chain::Bytes data, chain::U256 value) const {
  VELNAR_CO_TRY_ASSIGN(auto local, co_await local_sender());
  if (local) {
    co_return co_await local->send(to, std::move(data), value);
  }
  VELNAR_CO_TRY_ASSIGN(auto bridge, bridge_sender());
  co_return co_await bridge->send(to, std::move(data), value);
}

Task<Result<core::Hash>> WalletSender::submit(core::Address to, chain::Bytes data, chain::U256 value) const {
  VELNAR_CO_TRY_ASSIGN(auto local, co_await local_sender());
  if (local) {
    co_return co_await local->submit(to, std::move(data), value);
  }
  VELNAR_CO_TRY_ASSIGN(auto bridge, bridge_sender());
  co_return co_await bridge->submit(to, std::move(data), value);
}

Task<Result<core::Hash>> WalletSender::submit_noted(core::Address to, chain::Bytes data, chain::U256 value,
                                                    chain::BeforeBroadcast before) const {
  VELNAR_CO_TRY_ASSIGN(auto local, co_await local_sender());
  if (local) {
    co_return co_await local->submit_noted(to, std::move(data), value, std::move(before));
  }
  VELNAR_CO_TRY_ASSIGN(auto bridge, bridge_sender());
  co_return co_await bridge->submit_noted(to, std::move(data), value, std::move(before));
}

Task<bool> WalletSender::needs_confirmation() const {
  // Checked before the bridge, so a local key answers false even while a bridge is attached.
  std::optional<LocalSigner> signer = co_await wallet_->local_signer();
  if (signer) {
    co_return false;
  }
  std::shared_ptr<const chain::TxSender> bridge = wallet_->bridge();
  if (bridge) {
    co_return co_await bridge->needs_confirmation();
  }
  co_return false;
}

Task<Result<chain::Signature>> WalletSender::sign_message(chain::Bytes) const {
  co_return AppError::rule(ErrorCode::NotReady, "This wallet cannot sign messages.");
}

}  // namespace velnar::node::wallet
