/*
 * Connects callers to an EVM chain through one immutable, shared State: the settings, the RPC
 * client, the options and an optional sender. Many reads pass a copy of the RPC client to a small
 * coroutine in the unnamed namespace, which awaits one request and hands back its answer.
 * Transactions take another path: the sender is looked up first, the call is encoded only if there
 * is one, and the sender then does the sending. A client built by connect or over has no sender,
 * so with_sender must come before anything that signs. Failures travel as Result values inside the
 * task.
 */
#include "node/shared/integrations/chain/chain.hpp"

#include <utility>

namespace velnar::node::chain {
namespace {

AppError locked() { return AppError::rule(ErrorCode::Locked, std::string(kNoWalletMessage)); }

}  // namespace

// Chain errors and the Cancelled rule error pass through unchanged, so a caller can still tell a
// cancelled task from a failed one. Other errors, Locked among them, become Chain errors that keep
// only their display text.
AppError chain_err(const AppError& error) {
  if (error.kind() == AppError::Kind::Chain ||
      (error.kind() == AppError::Kind::Rule && error.code() == ErrorCode::Cancelled)) {
    return error;
  }
  return AppError::chain(error.display());
}

Result<Chain> Chain::connect(ChainSettings settings, runtime::Executor executor, ChainOptions options) {
  // The URL is read here, before the next statement moves the settings away. A transport that
  // cannot be built ends the call with its error.
  VELNAR_TRY_ASSIGN(auto transport, http_transport(settings.rpc_url, std::move(executor)));
  return over(std::move(settings), std::move(transport), std::move(options));
}

Chain Chain::over(ChainSettings settings, std::shared_ptr<RpcTransport> transport, ChainOptions options) {
  // The cancel token is copied out before the options are moved into the State below. The State
  // starts with a null sender, so the new client can read but not sign.
  EthRpc rpc(std::move(transport), options.cancel);
  return Chain(std::make_shared<const State>(State{std::move(settings), std::move(rpc), std::move(options), nullptr}));
}

Chain Chain::with_sender(std::shared_ptr<const TxSender> sender) const {
  // The State is const and may be shared with other copies of the client, so the change is made on
  // a copy. Clients that exist already keep the sender they had.
  State next = *state_;
  next.sender = std::move(sender);
  return Chain(std::make_shared<const State>(std::move(next)));
}

Result<std::shared_ptr<const TxSender>> Chain::sender() const {
  // A wallet that is locked or missing reports the zero address: no request
  // may go out for it.
  if (!state_->sender || state_->sender->address() == core::Address{}) {
    return locked();
  }
  return state_->sender;
}

Task<Result<std::uint64_t>> Chain::chain_id() const { return state_->rpc.chain_id(); }

Task<Result<std::uint64_t>> Chain::block_number() const { return state_->rpc.block_number(); }

namespace {


// EthRpc's coroutines refer to the EthRpc they run on: these hold a copy, so
// they stay sound when the Chain they came from is released while they run.
Task<Result<std::optional<BlockHeader>>> block_of(EthRpc rpc, std::uint64_t number) {
  auto out = co_await rpc.block_by_number(number);
  co_return out;
}
Task<Result<std::vector<LogEntry>>> logs_of(EthRpc rpc, LogFilter filter) {
  auto out = co_await rpc.logs(std::move(filter));
  co_return out;
}
Task<Result<std::optional<TxReceipt>>> receipt_of(EthRpc rpc, core::Hash tx_hash) {
  auto out = co_await rpc.receipt(tx_hash);
  co_return out;
}
Task<Result<bool>> known_of(EthRpc rpc, core::Hash tx_hash) {
  auto out = co_await rpc.transaction_known(tx_hash);
  co_return out;
}
Task<Result<std::optional<TxOrigin>>> origin_of(EthRpc rpc, core::Hash tx_hash) {
  auto out = co_await rpc.transaction_origin(tx_hash);
  co_return out;
}
// The false asks for the mined count only, so transactions still waiting in the pool do not raise
// the result.
Task<Result<std::uint64_t>> mined_nonce_of(EthRpc rpc, core::Address account) {
  auto out = co_await rpc.transaction_count(account, false);
  co_return out;
}
Task<Result<TxReceipt>> wait_of(EthRpc rpc, core::Hash tx_hash, ReceiptWait wait) {
  auto out = co_await rpc.wait_for_receipt(tx_hash, wait);
  co_return out;
}

Task<Result<U128>> gas_price_of(EthRpc rpc) {
  auto price = co_await rpc.gas_price();
  if (!price) {
    co_return price.error();
  }
  // The endpoint answers with a 256-bit number. A price of 2^128 - 1 still fits, while 2^128 is
  // the first one refused, as an error rather than a truncated price.
  auto narrow = price->to_u128();
  if (!narrow) {
    co_return AppError::chain("eth_gasPrice: malformed answer (the price does not fit 128 bits)");
  }
  co_return *narrow;
}

Task<std::optional<std::uint64_t>> estimate_of(EthRpc rpc, core::Address from, core::Address to, Bytes data) {
  // The last field stays empty, so the request carries exactly from, to and data.
  CallRequest request{from, to, std::move(data), std::nullopt};
  auto gas = co_await rpc.estimate_gas(std::move(request));
  if (!gas) {
    co_return std::nullopt;  // the caller goes on without an estimate
  }
  co_return *gas;
}

Task<Result<Bytes>> call_of(EthRpc rpc, core::Address to, Bytes data) {
  CallRequest request{std::nullopt, to, std::move(data), std::nullopt};
  auto answer = co_await rpc.call(std::move(request));
  co_return answer;
}

// Takes the outcome of the sender lookup rather than a sender, so a locked wallet is reported
// through the awaited task like other failures, before anything is sent.
Task<Result<TxReceipt>> send_with(Result<std::shared_ptr<const TxSender>> sender, core::Address to, Bytes data) {
  if (!sender) {
    co_return sender.error();
  }
  // The coroutine frame owns a share of the sender, which keeps it alive until the receipt arrives
  // even if the Chain is released first.
  std::shared_ptr<const TxSender> s = std::move(*sender);
  auto receipt = co_await s->send(to, std::move(data), U256());
  co_return receipt;
}

Task<Result<core::Hash>> submit_with(Result<std::shared_ptr<const TxSender>> sender, core::Address to, Bytes data) {
  if (!sender) {
    co_return sender.error();
  }
  std::shared_ptr<const TxSender> s = std::move(*sender);
  auto hash = co_await s->submit(to, std::move(data), U256());
  co_return hash;
}

Task<Result<core::Hash>> submit_noted_with(Result<std::shared_ptr<const TxSender>> sender, core::Address to, Bytes data,
                                           BeforeBroadcast before) {
  // Without a sender the task ends here and the before hook is dropped uncalled.
  if (!sender) {
    co_return sender.error();
  }
  std::shared_ptr<const TxSender> s = std::move(*sender);
  auto hash = co_await s->submit_noted(to, std::move(data), U256(), std::move(before));
  co_return hash;
}

// The client is copied into the frame, so the Chain may go away meanwhile.
Task<Result<core::Hash>> rebroadcast_of(EthRpc rpc, Bytes raw) {
  auto hash = co_await rpc.send_raw_transaction(std::move(raw));
  co_return hash;
}

// Holds a Chain by value, so the State lives through both awaits. It reads the market's allowance
// from the sender's address, compares it with the need and sends at most one approval.
Task<Result<void>> ensure_allowance_with(Chain chain, U256 need) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  const core::Address owner = (*sender)->address();
  token::Allowance query{owner, chain.settings().market};
  auto allowance = co_await chain.token_view(std::move(query));
  if (!allowance) {
    co_return chain_err(allowance.error());
  }
  // Equality is enough: with an allowance of 1000000, a need of 1000000 sends nothing and a need
  // of 1000001 goes on to approve.
  if (*allowance >= need) {
    co_return Result<void>();
  }
  // Approving the maximum lets later calls pass the comparison above without another transaction.
  token::TokenCall approve = token::Approve{chain.settings().market, U256::max()};
  auto sent = co_await chain.send_token(std::move(approve));
  if (!sent) {
    co_return sent.error();
  }
  co_return Result<void>();
}

}  // namespace

// A plain function, not a coroutine: the RPC client is copied into the task's parameters during
// this call, before the caller can release the Chain.
Task<Result<U128>> Chain::gas_price() const { return gas_price_of(state_->rpc); }

Task<std::optional<std::uint64_t>> Chain::estimate_gas(core::Address from, core::Address to, Bytes data) const {
  return estimate_of(state_->rpc, from, to, std::move(data));
}

Task<Result<U256>> Chain::balance(core::Address account) const { return state_->rpc.balance(account); }

Task<Result<std::optional<BlockHeader>>> Chain::block_by_number(std::uint64_t number) const {
  return block_of(state_->rpc, number);
}

Task<Result<std::vector<LogEntry>>> Chain::logs(LogFilter filter) const { return logs_of(state_->rpc, std::move(filter)); }

Task<Result<std::optional<TxReceipt>>> Chain::receipt(core::Hash tx_hash) const { return receipt_of(state_->rpc, tx_hash); }

Task<Result<bool>> Chain::transaction_known(core::Hash tx_hash) const {
  return known_of(state_->rpc, tx_hash);
}

Task<Result<std::optional<TxOrigin>>> Chain::transaction_origin(core::Hash tx_hash) const {
  return origin_of(state_->rpc, tx_hash);
}

Task<Result<std::uint64_t>> Chain::mined_nonce(core::Address account) const {
  return mined_nonce_of(state_->rpc, account);
}

Task<Result<TxReceipt>> Chain::wait_for_receipt(core::Hash tx_hash) const {
  return wait_of(state_->rpc, tx_hash, state_->options.receipt_wait);
}

Task<Result<Bytes>> Chain::call(core::Address to, Bytes data) const { return call_of(state_->rpc, to, std::move(data)); }

// Passes a copy of this Chain, which shares the State, so the task does not depend on the object
// it was called on.
Task<Result<void>> Chain::ensure_allowance(U256 need) const { return ensure_allowance_with(*this, need); }

Task<Result<TxReceipt>> Chain::send_market(market::MarketCall call) const {
  auto s = sender();
  // Without a sender nothing is encoded.
  Bytes data = s ? market::encode(call) : Bytes();
  return send_with(std::move(s), state_->settings.market, std::move(data));
}

Task<Result<TxReceipt>> Chain::send_token(token::TokenCall call) const {
  // The lookup is kept in a variable because it is tested for the encoding first and moved into
  // the task afterwards.
  auto s = sender();
  Bytes data = s ? token::encode(call) : Bytes();
  return send_with(std::move(s), state_->settings.zodi, std::move(data));
}

// The data arrives already encoded, so the sender needs no test here; send_with reports a missing
// one.
Task<Result<TxReceipt>> Chain::send_to(core::Address to, Bytes data) const {
  return send_with(sender(), to, std::move(data));
}

Task<Result<core::Hash>> Chain::submit_market(market::MarketCall call) const {
  auto s = sender();
  Bytes data = s ? market::encode(call) : Bytes();
  return submit_with(std::move(s), state_->settings.market, std::move(data));
}

Task<Result<core::Hash>> Chain::submit_market_noted(market::MarketCall call, BeforeBroadcast before) const {
  auto s = sender();
  Bytes data = s ? market::encode(call) : Bytes();
  return submit_noted_with(std::move(s), state_->settings.market, std::move(data), std::move(before));
}

Task<Result<core::Hash>> Chain::rebroadcast(Bytes raw) const { return rebroadcast_of(state_->rpc, std::move(raw)); }

}  // namespace velnar::node::chain
