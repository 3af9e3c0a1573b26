// ScriptedSegmentProbe: a SegmentProbe over an in-memory host that answers
// real leaves and proofs, spoiled per call as a test scripts it (wrong
// length, wrong proof, an error, or no answer at all). Every call is
// recorded. For tests only; thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/features/retrieval_challenge/ports/segment_probe.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::retrieval_challenge::testing {

class ScriptedSegmentProbe final : public SegmentProbe {
 public:
  enum class Answer { Valid, ShortData, WrongProof, Error, Silent };

  struct Call {
    std::string peer;
    std::uint64_t order = 0;
    std::uint32_t slot = 0;
    std::uint64_t start = 0;
    std::uint32_t count = 0;
    bool permit = false;
  };

  explicit ScriptedSegmentProbe(std::shared_ptr<transport::testing::MemoryShardServer> host) : host_(std::move(host)) {}
  ~ScriptedSegmentProbe() override { release(); }

  // The answers of the next calls, in order; later calls get `otherwise`.
  void script(std::vector<Answer> answers, Answer otherwise = Answer::Error) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
    otherwise_ = otherwise;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Ends every silent call (with an error).
  void release() { silent_.cancel(); }

  Task<Result<transport::SegmentRead>> segment(std::string peer, std::uint64_t order, std::uint32_t slot,
                                               std::uint64_t start, std::uint32_t count,
                                               std::optional<transport::ReadAuth> auth) override {
    Answer answer = Answer::Error;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{peer, order, slot, start, count, auth.has_value()});
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      } else {
        answer = otherwise_;
      }
    }
    if (answer == Answer::Error) {
      co_return AppError::network("The host did not answer.");
    }
    if (answer == Answer::Silent) {
      co_await runtime::sleep_or_cancel(std::chrono::seconds(120), silent_);
      co_return AppError::network("silent host released");
    }
    const transport::ReadAuth* permit = auth ? &*auth : nullptr;
    Task<Result<transport::SegmentRead>> reading = host_->segment(order, slot, start, count, permit);
    Result<transport::SegmentRead> read = co_await std::move(reading);
    if (read && answer == Answer::ShortData && !read->data.empty()) {
      read->data.pop_back();
    }
    if (read && answer == Answer::WrongProof) {
      if (read->proof.empty()) {
        read->data[0] ^= 0xFF;
      } else {
        read->proof[0][0] ^= 0xFF;
      }
    }
    co_return read;
  }

 private:
  const std::shared_ptr<transport::testing::MemoryShardServer> host_;
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  Answer otherwise_ = Answer::Error;
  std::vector<Call> calls_;
  runtime::CancelToken silent_;
};

}  // namespace velnar::node::retrieval_challenge::testing
