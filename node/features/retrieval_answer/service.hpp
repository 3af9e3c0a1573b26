// RetrievalAnswerService: finds the retrieval challenges opened against this
// host in the market's RetrievalOpened logs, records them under the role
// provider, and answers each open one with the challenged leaves and their
// multiproof, sent once through the outbox. A cheap handle to one shared
// record: copies may be used from any task, but ticks must not overlap (the
// loop runs them one after another).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "node/features/retrieval_answer/model.hpp"
#include "node/features/retrieval_answer/ports/retrieval_chain.hpp"
#include "node/features/storage/service.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::retrieval_answer {

inline constexpr std::string_view kRetrievalTarget = "velnar_node::retrieval_answer";
// The key-value entry holding the next block to scan, as decimal text.
inline constexpr std::string_view kNextBlockKey = "provider.retrieval.next_block";
// A fresh node looks back this many blocks from the head.
inline constexpr std::uint64_t kLookBack = 400'000;
// Blocks per log query, and log queries per tick.
inline constexpr std::uint64_t kWindowBlocks = 10'000;
inline constexpr int kWindowsPerTick = 20;
inline constexpr std::string_view kRangeOutside = "The requested range is outside the shard.";

class RetrievalAnswerService {
 public:
  struct Inner;
  explicit RetrievalAnswerService(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  // One discovery pass over at most 20 windows of blocks (the position saved
  // after each), then one answering pass over the open rows, oldest deadline
  // first. Fails when the host address, the head, the position, a log query, a
  // discovery read or write, or the list of open rows fails; a row that cannot
  // be answered is logged and stays open.
  Task<Result<AnswerReport>> tick() const;

 private:
  std::shared_ptr<const Inner> inner_;
};

// Stores its arguments; cannot fail. `start_block` is the lowest block ever scanned.
RetrievalAnswerService build(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
                             std::shared_ptr<const RetrievalChain> chain, std::shared_ptr<const clock::Clock> clock,
                             std::uint64_t start_block);

// Ticks at once and then `pause` after the end of each tick until `token` is
// cancelled, which also abandons a tick in progress. A failed tick is logged.
Task<void> run_retrieval_answer(RetrievalAnswerService service, runtime::CancelToken token,
                                std::chrono::milliseconds pause = std::chrono::seconds(5));

}  // namespace velnar::node::retrieval_answer
