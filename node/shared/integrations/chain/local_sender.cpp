#include "node/shared/integrations/chain/local_sender.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "node/shared/runtime/async_mutex.hpp"

namespace velnar::node::chain {
namespace {

// One lock per signing address for the whole process: the wallet builds a new
// sender for every transaction, so the lock cannot live in the sender. The
// map only grows by the node's own addresses.
std::shared_ptr<runtime::AsyncMutex> nonce_lock(const core::Address& address) {
  static std::mutex mutex;
  static std::map<core::Address, std::shared_ptr<runtime::AsyncMutex>> locks;
  const std::lock_guard<std::mutex> hold(mutex);
  auto& lock = locks[address];
  if (!lock) {
    lock = std::make_shared<runtime::AsyncMutex>();
  }
  return lock;
}

// 1 gwei: the tip when the endpoint does not suggest one.
constexpr std::uint64_t kDefaultTip = 1'000'000'000;

struct Fees {
  U256 max_priority_fee;
  U256 max_fee;
};

U256 add(const U256& a, const U256& b) {
  U256 out;
  out.lo = a.lo + b.lo;
  const U128 carry = out.lo < a.lo ? 1 : 0;
  out.hi = a.hi + b.hi + carry;
  if (out.hi < a.hi) {
    return U256::max();  // saturate: no fee is anywhere near
  }
  return out;
}

// maxFee = 2 * base fee + tip: room for the base fee to rise for a few blocks.
Task<Result<Fees>> fees_of(EthRpc rpc) {
  auto block = co_await rpc.latest_block();
  if (!block) {
    co_return block.error();
  }
  auto tip = co_await rpc.max_priority_fee_per_gas();
  if (!block->base_fee_per_gas) {
    // A chain without EIP-1559 base fees: pay the legacy price in both fields.
    auto price = co_await rpc.gas_price();
    if (!price) {
      co_return price.error();
    }
    co_return Fees{*price, *price};
  }
  const U256 base = *block->base_fee_per_gas;
  const U256 priority = tip ? *tip : U256(U128{kDefaultTip});
  co_return Fees{priority, add(add(base, base), priority)};
}

Task<Result<core::Hash>> submit_tx(EthRpc rpc, std::shared_ptr<const SecretKey> key, core::Address from, std::uint64_t chain_id,
                                   core::Address to, Bytes data, U256 value, BeforeBroadcast before) {
  // The chain id first: nothing is signed for another chain than the configured one.
  auto reported = co_await rpc.chain_id();
  if (!reported) {
    co_return reported.error();
  }
  if (*reported != chain_id) {
    co_return chain_id_mismatch(*reported, chain_id);
  }
  // Gas, fees, nonce, signature and broadcast under the address's lock: the
  // pending count includes every transaction broadcast before the lock was
  // released, and the estimate sees what they did. Estimated before an earlier
  // transaction of ours lands, a call that then costs more runs out of gas.
  std::shared_ptr<runtime::AsyncMutex> lock = nonce_lock(from);
  runtime::AsyncMutex::Guard guard = co_await lock->lock();
  CallRequest estimate{from, to, data, value};
  auto gas = co_await rpc.estimate_gas(std::move(estimate));
  if (!gas) {
    co_return gas.error();
  }
  auto fees = co_await fees_of(rpc);
  if (!fees) {
    co_return fees.error();
  }
  auto nonce = co_await rpc.transaction_count(from, true);
  if (!nonce) {
    co_return nonce.error();
  }
  Eip1559Transaction tx;
  tx.chain_id = chain_id;
  tx.nonce = *nonce;
  tx.max_priority_fee_per_gas = fees->max_priority_fee;
  tx.max_fee_per_gas = fees->max_fee;
  tx.gas_limit = *gas;
  tx.to = to;
  tx.value = value;
  tx.data = std::move(data);
  auto signed_tx = sign_transaction(*key, std::move(tx));
  if (!signed_tx) {
    co_return signed_tx.error();
  }
  Bytes raw = std::move(signed_tx->raw);
  if (before) {
    // Noted while the lock holds the nonce: no other transaction of ours can
    // take it before this one is broadcast.
    SignedBroadcast note{signed_tx->hash, TxOrigin{from, *nonce}, raw};
    auto noted = co_await before(std::move(note));
    if (!noted) {
      co_return noted.error();
    }
  }
  auto hash = co_await rpc.send_raw_transaction(std::move(raw));
  guard.unlock();
  co_return hash;
}

Task<Result<TxReceipt>> send_tx(EthRpc rpc, std::shared_ptr<const SecretKey> key, core::Address from,
                                std::uint64_t chain_id, ReceiptWait wait, core::Address to, Bytes data, U256 value) {
  EthRpc submit_rpc = rpc;
  auto hash =
      co_await submit_tx(std::move(submit_rpc), std::move(key), from, chain_id, to, std::move(data), value, nullptr);
  if (!hash) {
    co_return hash.error();
  }
  auto receipt = co_await rpc.wait_for_receipt(*hash, wait);
  co_return receipt;
}

}  // namespace

AppError chain_id_mismatch(std::uint64_t reported, std::uint64_t configured) {
  return AppError::config("The RPC endpoint is on chain " + std::to_string(reported) +
                          ", but the configured chain id is " + std::to_string(configured) +
                          ": refusing to sign.");
}

LocalSender::LocalSender(std::shared_ptr<RpcTransport> transport, SecretKey key, LocalSenderOptions options)
    : rpc_(std::move(transport), options.cancel),
      key_(std::make_shared<const SecretKey>(std::move(key))),
      address_(key_->address()),
      options_(std::move(options)) {}

Result<std::shared_ptr<LocalSender>> LocalSender::connect(std::string_view rpc_url, SecretKey key,
                                                          runtime::Executor executor, LocalSenderOptions options) {
  VELNAR_TRY_ASSIGN(auto transport, http_transport(rpc_url, std::move(executor)));
  return create(std::move(transport), std::move(key), std::move(options));
}

std::shared_ptr<LocalSender> LocalSender::create(std::shared_ptr<RpcTransport> transport, SecretKey key,
                                                 LocalSenderOptions options) {
  return std::make_shared<LocalSender>(std::move(transport), std::move(key), std::move(options));
}

Task<Result<core::Hash>> LocalSender::submit(core::Address to, Bytes data, U256 value) const {
  // The frame shares the key, so it may outlive this sender.
  return submit_tx(rpc_, key_, address_, options_.chain_id, to, std::move(data), value, nullptr);
}

Task<Result<core::Hash>> LocalSender::submit_noted(core::Address to, Bytes data, U256 value,
                                                   BeforeBroadcast before) const {
  return submit_tx(rpc_, key_, address_, options_.chain_id, to, std::move(data), value, std::move(before));
}

Task<Result<TxReceipt>> LocalSender::send(core::Address to, Bytes data, U256 value) const {
  return send_tx(rpc_, key_, address_, options_.chain_id, options_.receipt_wait, to, std::move(data), value);
}

namespace {
Task<bool> no_confirmation() { co_return false; }
Task<Result<Signature>> sign_with(std::shared_ptr<const SecretKey> key, Bytes message) {
  co_return sign_personal_message(*key, message);
}
}  // namespace

Task<bool> LocalSender::needs_confirmation() const { return no_confirmation(); }

Task<Result<Signature>> LocalSender::sign_message(Bytes message) const { return sign_with(key_, std::move(message)); }

}  // namespace velnar::node::chain
