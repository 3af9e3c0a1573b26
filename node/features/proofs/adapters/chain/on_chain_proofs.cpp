/*
 * Turns each call of the proof port into either a read of the market contract or a transaction
 * sent through the shared adapter. The methods are plain functions that hand a copy of the adapter
 * pointer to a coroutine in the unnamed namespace and return its task. Reads pass through view,
 * which maps chain errors to application errors, and some then reshape the answer. Writes pass
 * through send_of with a business key, a kind and the encoded call's arguments.
 */
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"

#include <algorithm>
#include <utility>

namespace velnar::node::proofs {
namespace {

namespace market = chain::market;
using offers::OnChain;

// The coroutines hold the adapter by a shared pointer: a Task may outlive the
// OnChainProofs that made it.

template <typename View>
Task<Result<typename View::Answer>> view(std::shared_ptr<const OnChain> on, View v) {
  auto answer = co_await on->chain().market_view(std::move(v));
  if (!answer) {
    // Callers of the port see only application errors, so the chain client's error is converted
    // here, once for all the views.
    co_return chain::chain_err(answer.error());
  }
  co_return std::move(*answer);
}

// The lookup itself does not suspend. Wrapping it in a coroutine gives it the task type the port
// asks for.
Task<Result<core::Address>> me_of(std::shared_ptr<const OnChain> on) { co_return on->me(); }

// Three separate reads, one after another. A Timing is built only when all three succeeded, so
// callers never get one with a missing part.
Task<Result<Timing>> timing_of(std::shared_ptr<const OnChain> on) {
  auto genesis = co_await view(on, market::Genesis{});
  if (!genesis) {
    co_return genesis.error();
  }
  auto period_len = co_await view(on, market::PeriodLen{});
  if (!period_len) {
    co_return period_len.error();
  }
  auto window = co_await view(on, market::WindowLen{});
  if (!window) {
    co_return window.error();
  }
  co_return Timing{*genesis, *period_len, *window};
}

Task<Result<std::vector<DatasetSlot>>> dataset_of(std::shared_ptr<const OnChain> on, market::DatasetSlots v) {
  auto answer = co_await view(on, std::move(v));
  if (!answer) {
    co_return answer.error();
  }
  // Bounds the index for both lists. With order ids 7, 8, 9 and slots 0, 4, n is 2: the pairs are
  // (7, 0) and (8, 4), and order 9 is dropped.
  const std::size_t n = std::min(answer->order_ids.size(), answer->slots.size());
  std::vector<DatasetSlot> slots;
  slots.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    slots.push_back(DatasetSlot{answer->order_ids[i], answer->slots[i]});
  }
  co_return slots;
}

Task<Result<core::U128>> pool_of(std::shared_ptr<const OnChain> on, market::RewardPool v) {
  auto answer = co_await view(on, v);
  if (!answer) {
    co_return answer.error();
  }
  // The contract answers in 256 bits. The largest 128-bit value passes unchanged, and one more,
  // 2^128, becomes an error instead of being cut to 0.
  co_return offers::narrow_amount(*answer, kRewardPoolTooLarge);
}

// A slot that does not exist comes back as an empty optional inside a successful result, so
// callers must check both layers.
Task<Result<std::optional<ChainSlot>>> slot_of(std::shared_ptr<const OnChain> on, std::uint64_t order_id,
                                               std::uint32_t slot) {
  auto read = co_await on->read_slot(order_id, slot);
  co_return read;
}

// The strings and the call are taken by value because the coroutine can be suspended after the
// caller's own variables are gone.
Task<Result<std::string>> send_of(std::shared_ptr<const OnChain> on, std::string key, std::string kind,
                                  market::MarketCall call) {
  auto sent = co_await on->send(std::move(key), std::move(kind), std::move(call));
  co_return sent;
}

}  // namespace

// Not a coroutine itself, like the methods below. A coroutine member would keep only a raw this
// across suspension, while the copied pointer keeps the adapter alive.
Task<Result<core::Address>> OnChainProofs::me() const { return me_of(on_); }

Task<Result<Timing>> OnChainProofs::timing() const { return timing_of(on_); }

// A period that has not been opened reads as 32 zero bytes, not as an error.
Task<Result<core::Bytes32>> OnChainProofs::period_seed(std::uint64_t period) const {
  return view(on_, market::PeriodSeed{period});
}

// The key identifies the work, not the period. Repeating a confirmed key returns the stored hash
// even if another period is passed, so a key must name its period.
Task<Result<std::string>> OnChainProofs::open_period(std::string business_key, std::uint64_t period) const {
  return send_of(on_, std::move(business_key), "open_period", market::OpenPeriod{period});
}

Task<Result<std::vector<DatasetSlot>>> OnChainProofs::dataset_slots(core::Address owner, core::Address provider,
                                                                    std::uint64_t period, std::uint64_t step) const {
  return dataset_of(on_, market::DatasetSlots{owner, provider, period, step});
}

Task<Result<bool>> OnChainProofs::proven(core::Address owner, core::Address provider, std::uint64_t period,
                                         std::uint64_t step) const {
  return view(on_, market::Proven{owner, provider, period, step});
}

Task<Result<std::string>> OnChainProofs::submit_proof(std::string business_key, core::Address owner,
                                                      std::uint64_t period, std::uint64_t step,
                                                      std::vector<std::uint8_t> proof, std::uint64_t receipt_points,
                                                      std::vector<std::uint8_t> receipt_signature) const {
  // Filled by position, and period, step and receipt_points are all 64-bit integers. Swapping two
  // of them would still compile and encode a wrong call.
  market::SubmitProof call{owner, period, step, std::move(proof), receipt_points, std::move(receipt_signature)};
  return send_of(on_, std::move(business_key), "submit_proof", std::move(call));
}

Task<Result<std::optional<ChainSlot>>> OnChainProofs::get_slot(std::uint64_t order_id, std::uint32_t slot) const {
  return slot_of(on_, order_id, slot);
}

Task<Result<core::U128>> OnChainProofs::reward_pool(std::uint64_t order_id, std::uint64_t check) const {
  return pool_of(on_, market::RewardPool{order_id, check});
}

// A check can be settled more than once as its pool fills again, so the key needs something beyond
// order and check; otherwise a later settlement would return the earlier hash.
Task<Result<std::string>> OnChainProofs::settle_rewards(std::string business_key, std::uint64_t order_id,
                                                        std::uint64_t check) const {
  return send_of(on_, std::move(business_key), "settle_rewards", market::SettleRewards{order_id, check});
}

Task<Result<std::string>> OnChainProofs::withdraw_collateral(std::string business_key, std::uint64_t order_id,
                                                             std::uint32_t slot) const {
  return send_of(on_, std::move(business_key), "withdraw_collateral", market::WithdrawCollateral{order_id, slot});
}

// The provider is passed explicitly here, unlike in submit_proof, because the reporter need not be
// the one who missed.
Task<Result<std::string>> OnChainProofs::report_missed_proof(std::string business_key, core::Address owner,
                                                             core::Address provider, std::uint64_t period,
                                                             std::uint64_t step) const {
  return send_of(on_, std::move(business_key), "report_missed_proof",
                 market::ReportMissedProof{owner, provider, period, step});
}

}  // namespace velnar::node::proofs
