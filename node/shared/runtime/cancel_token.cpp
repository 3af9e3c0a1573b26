#include "node/shared/runtime/cancel_token.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/runtime/internal/wait_list.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::runtime {
namespace asio = boost::asio;

struct CancelToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  // A token keeps its ancestors alive, so that cancelling the root still reaches it
  // when the tokens between were dropped; children are not owned, and the ones
  // nobody holds any more are pruned.
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 16;
  internal::WaitList waiters;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

bool CancelToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

void CancelToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    children.swap(state_->children);
    state_->waiters.wake_all();
  }
  // One lock at a time, parent released before the child is taken: no lock order
  // to respect, and a child made meanwhile sees `cancelled` under the parent's lock.
  for (auto& weak : children) {
    if (auto child = weak.lock()) {
      CancelToken(std::move(child)).cancel();
    }
  }
}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_acquire)) {
    child->cancelled.store(true, std::memory_order_release);
    return CancelToken(std::move(child));
  }
  auto& kids = state_->children;
  if (kids.size() >= state_->prune_at) {
    std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->prune_at = std::max<std::size_t>(16, kids.size() * 2);
  }
  kids.push_back(child);
  return CancelToken(std::move(child));
}

Task<void> CancelToken::cancelled() const {
  auto st = state_;
  internal::WaiterPtr w;
  {
    std::lock_guard lock(st->mutex);
    if (st->cancelled.load(std::memory_order_acquire)) {
      co_return;
    }
    w = st->waiters.push();
  }
  std::shared_ptr<void> keep = st;
  const auto ec = co_await internal::park(std::move(keep), st->mutex, std::move(w));
  internal::throw_if_error(ec);
}

Task<void> internal::sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

Task<bool> race_sleep(std::chrono::steady_clock::duration duration, CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // The loser of the race is cancelled through its slot and its abort is dropped.
  auto winner = co_await (timer.async_wait(asio::use_awaitable) || token.cancelled());
  co_return winner.index() == 0 && !token.is_cancelled();
}

}  // namespace

Task<bool> internal::sleep_or_cancel(std::chrono::steady_clock::duration duration, CancelToken token) {
  if (token.is_cancelled()) {
    co_return false;
  }
  // The race runs on its own strand: Asio's cancellation slots must not be emitted
  // on one thread while the losing branch completes on another, which a bare
  // multi-threaded io_context would allow.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_sleep(duration, std::move(token));
  const bool slept = co_await runtime::on_strand(strand, std::move(race));
  co_return slept;
}

}  // namespace velnar::node::runtime
