#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"

#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::retrieval_challenge {
namespace {

constexpr std::string_view kTarget = "velnar_node::features::retrieval_challenge::ports";
// How many ids past the announced one the read-back looks at.
constexpr std::uint64_t kReadBackSpan = 256;

// The coroutines take their arguments by value and hold their own copy of
// the client: the adapter may go away while they run.

Task<Result<std::uint64_t>> period_len_of(chain::Chain chain) {
  chain::market::PeriodLen view;
  auto value = co_await chain.market_view(std::move(view));
  if (!value) {
    co_return chain::chain_err(value.error());
  }
  co_return *value;
}

// Ids are given in order and never reused: the challenge this call opened
// is the first from the announced id on that holds its values. The scan ends
// at the first id the market has not given yet.
Task<Result<std::optional<std::uint64_t>>> read_back_of(chain::Chain chain, chain::market::OpenRetrieval call,
                                                       std::uint64_t announced) {
  for (std::uint64_t id = announced; id - announced < kReadBackSpan; ++id) {
    chain::market::GetChallenge view{id};
    auto record = co_await chain.market_view(std::move(view));
    if (!record) {
      co_return chain::chain_err(record.error());
    }
    if (record->deadline == 0) {
      break;
    }
    if (record->order_id == call.order_id && record->slot == call.slot && record->leaf_start == call.leaf_start &&
        record->leaf_count == call.leaf_count) {
      co_return std::optional<std::uint64_t>(id);
    }
  }
  co_return std::optional<std::uint64_t>();
}

Task<Result<std::uint64_t>> open_of(chain::Chain chain, chain::market::OpenRetrieval call) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  std::shared_ptr<const chain::TxSender> s = std::move(*sender);
  const core::Address market = chain.settings().market;

  // The read-only run from the wallet: a challenge the market refuses ends
  // here, before anything is signed.
  chain::CallRequest request{s->address(), market, call.encode(), std::nullopt};
  chain::EthRpc rpc = chain.rpc();
  auto answer = co_await rpc.call(std::move(request));
  if (!answer) {
    co_return chain::chain_err(answer.error());
  }
  auto announced = chain::market::OpenRetrieval::decode(*answer);
  if (!announced) {
    co_return chain::to_app_error(announced.error());
  }

  chain::Bytes data = call.encode();
  const chain::U256 value;  // market calls carry no value
  auto receipt = co_await s->send(market, std::move(data), value);
  if (!receipt) {
    co_return receipt.error();
  }
  auto logged = opened_challenge_id(receipt->logs, market, call.order_id, call.slot);
  if (logged) {
    co_return *logged;
  }
  // The transaction was mined, so the challenge is open whatever the receipt
  // shows (a wallet may hand back a receipt without its logs): the market's
  // own record names it.
  auto found = co_await read_back_of(chain, call, *announced);
  if (!found) {
    co_return found.error();
  }
  if (!*found) {
    co_return logged.error();
  }
  co_return **found;
}

Task<Result<ChallengeState>> challenge_of(chain::Chain chain, std::uint64_t challenge_id) {
  chain::market::GetChallenge view{challenge_id};
  auto answer = co_await chain.market_view(std::move(view));
  if (!answer) {
    co_return chain::chain_err(answer.error());
  }
  co_return ChallengeState{answer->deadline, answer->status};
}

Task<Result<std::string>> report_missed_of(chain::Chain chain, std::uint64_t challenge_id) {
  chain::market::MarketCall call = chain::market::ReportMissedRetrieval{challenge_id};
  auto receipt = co_await chain.send_market(std::move(call));
  if (!receipt) {
    co_return receipt.error();
  }
  co_return chain::to_hex(receipt->transaction_hash);
}

}  // namespace

Result<std::uint64_t> opened_challenge_id(std::span<const chain::LogEntry> logs, const core::Address& market,
                                          std::uint64_t order_id, std::uint32_t slot) {
  const core::Hash& topic = chain::market::RetrievalOpened::topic();
  for (const chain::LogEntry& log : logs) {
    if (log.address != market || log.topics.empty() || log.topics.front() != topic) {
      continue;
    }
    auto event = chain::market::RetrievalOpened::decode(log.topics, log.data, chain::kLenient);
    if (!event) {
      const AppError error = chain::to_app_error(event.error());
      log::warn(kTarget, "log RetrievalOpened sai định dạng", {{"error", error}});
      continue;
    }
    if (event->order_id == order_id && event->slot == slot) {
      return event->challenge_id;
    }
  }
  return AppError::chain(std::string(kNoRetrievalOpenedMessage));
}

Task<Result<std::uint64_t>> ChallengeOnChain::period_len() const { return period_len_of(chain_); }

Task<Result<std::uint64_t>> ChallengeOnChain::open(std::uint64_t order_id, std::uint32_t slot,
                                                   std::uint64_t first_leaf, std::uint32_t leaf_count) const {
  return open_of(chain_, chain::market::OpenRetrieval{order_id, slot, first_leaf, leaf_count});
}

Task<Result<ChallengeState>> ChallengeOnChain::challenge(std::uint64_t challenge_id) const {
  return challenge_of(chain_, challenge_id);
}

Task<Result<std::string>> ChallengeOnChain::report_missed(std::uint64_t challenge_id) const {
  return report_missed_of(chain_, challenge_id);
}

}  // namespace velnar::node::retrieval_challenge
