// ScriptedProver: the mock prover's answer with scripted faults for the proof
// service's tests: the answer's texts rewritten, the manual clock moved while
// "proving", a failure, or a wait that lasts until the task is dropped. Counts
// its runs and keeps the inputs. Used on the test's io_context thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/integrations/prover/mock_prover.hpp"

namespace velnar::node::proofs::testing {

class ScriptedProver final : public prover::Prover {
 public:
  explicit ScriptedProver(std::shared_ptr<clock::testing::ManualClock> clock = nullptr) : clock_(std::move(clock)) {}

  // Applied to the mock's answer.
  std::function<void(prover::ProofOut&)> rewrite;
  // The clock is set to this time before the answer is given.
  std::optional<std::uint64_t> finish_at;
  std::optional<AppError> failure;
  // Runs wait until the task is dropped (the timer never fires on its own),
  // then fail as an abandoned run.
  bool hang = false;
  mutable int runs = 0;
  mutable bool waiting = false;
  mutable std::vector<prover::ProveInput> inputs;

  Task<Result<prover::ProofOut>> prove(prover::ProveInput input) const override {
    ++runs;
    inputs.push_back(input);
    if (hang) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
      waiting = true;
      co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      waiting = false;
      co_return AppError::prover("abandoned");
    }
    if (failure) {
      co_return *failure;
    }
    prover::ProofOut out = prover::mock_proof(input);
    if (rewrite) {
      rewrite(out);
    }
    if (finish_at && clock_) {
      clock_->set(*finish_at);
    }
    co_return out;
  }

 private:
  std::shared_ptr<clock::testing::ManualClock> clock_;
};

}  // namespace velnar::node::proofs::testing
