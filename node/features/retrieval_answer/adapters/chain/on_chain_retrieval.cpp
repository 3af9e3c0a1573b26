/*
 * Lets a host find the retrieval challenges opened against it, read their current state and send
 * answers to the market contract. Each public method forwards to a free coroutine and hands it a
 * copy of the shared chain adapter, along with its arguments by value. Challenge ids come from
 * event logs, while the details come from a separate contract view. Failed reads become chain
 * errors, except that a revert by the contract means there is no such challenge.
 */
#include "node/features/retrieval_answer/adapters/chain/on_chain_retrieval.hpp"

#include <utility>

#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::retrieval_answer {
namespace {

namespace market = chain::market;
using offers::OnChain;

constexpr std::string_view kTarget = "velnar_node::features::retrieval_answer::adapters::chain";

// The coroutines hold the adapter by a shared pointer: a Task may outlive the
// OnChainRetrieval that made it.

Task<Result<std::uint64_t>> head_of(std::shared_ptr<const OnChain> on) {
  auto head = co_await on->chain().block_number();
  if (!head) {
    co_return chain::chain_err(head.error());
  }
  co_return *head;
}

// Both block bounds are inclusive, so a caller that scans in ranges should start the next one at
// last_block + 1 to avoid seeing an id twice.
Task<Result<std::vector<std::uint64_t>>> opened_of(std::shared_ptr<const OnChain> on, core::Address host,
                                                   std::uint64_t first_block, std::uint64_t last_block) {
  chain::LogFilter filter;
  filter.from_block = first_block;
  filter.to_block = last_block;
  filter.addresses = {on->market()};
  // Topics match by position: the event, the challenge id, the order and the host. An empty entry
  // matches anything, so the node returns logs for this host whatever the challenge or order.
  filter.topics = {{market::RetrievalOpened::topic()}, {}, {}, {core::address_word(host)}};
  auto logs = co_await on->chain().logs(std::move(filter));
  if (!logs) {
    co_return chain::chain_err(logs.error());
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(logs->size());
  for (const chain::LogEntry& entry : *logs) {
    auto event = market::RetrievalOpened::decode(entry.topics, entry.data);
    if (!event) {
      log::warn(kTarget, "log RetrievalOpened sai định dạng", {{"error", event.error().text()}});
      // One bad log must not hide the other challenges in the range, so the scan goes on and the
      // result may be shorter than the log list.
      continue;
    }
    ids.push_back(event->challenge_id);
  }
  co_return ids;
}

Task<Result<std::optional<ChainChallenge>>> challenge_of(std::shared_ptr<const OnChain> on,
                                                         std::uint64_t challenge_id) {
  market::GetChallenge view{challenge_id};
  auto answer = co_await on->chain().market_view(view);
  if (!answer) {
    // Only a revert by the contract counts as an absent challenge. A transport or node failure
    // must stay an error, or an outage would look like a challenge that does not exist.
    if (offers::reverted_by_contract(answer.error())) {
      co_return std::optional<ChainChallenge>();
    }
    co_return chain::chain_err(answer.error());
  }
  // A zero deadline marks an empty record, whatever the other fields hold.
  if (answer->deadline == 0) {
    co_return std::optional<ChainChallenge>();
  }
  // Statuses 0 and 1 pass through and anything higher becomes 2; a status of 9, for example, is
  // reported as 2.
  const std::uint8_t status = answer->status <= 1 ? answer->status : std::uint8_t{2};
  co_return std::optional<ChainChallenge>(ChainChallenge{answer->order_id, answer->slot, answer->leaf_start,
                                                         answer->leaf_count, answer->deadline, status});
}

// The key identifies the outbox row. Repeating a call whose row is confirmed returns the earlier
// result without a new transaction, so callers must use one stable key per challenge.
Task<Result<std::string>> answer_of(std::shared_ptr<const OnChain> on, std::string key, market::AnswerRetrieval call) {
  auto sent = co_await on->send(std::move(key), "answer_retrieval", std::move(call));
  co_return sent;
}

}  // namespace

Result<core::Address> OnChainRetrieval::me() const { return on_->me(); }

Task<Result<std::uint64_t>> OnChainRetrieval::head_block() const { return head_of(on_); }

Task<Result<std::vector<std::uint64_t>>> OnChainRetrieval::opened_challenges(core::Address host,
                                                                             std::uint64_t first_block,
                                                                             std::uint64_t last_block) const {
  return opened_of(on_, host, first_block, last_block);
}

Task<Result<std::optional<ChainChallenge>>> OnChainRetrieval::get_challenge(std::uint64_t challenge_id) const {
  return challenge_of(on_, challenge_id);
}

Task<Result<std::string>> OnChainRetrieval::answer_retrieval(std::string business_key, std::uint64_t challenge_id,
                                                             std::vector<std::uint8_t> leaves,
                                                             std::vector<core::Bytes32> proof) const {
  return answer_of(on_, std::move(business_key),
                   market::AnswerRetrieval{challenge_id, std::move(leaves), std::move(proof)});
}

}  // namespace velnar::node::retrieval_answer
