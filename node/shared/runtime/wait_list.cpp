#include "node/shared/runtime/internal/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "node/shared/runtime/internal/post_to.hpp"

namespace velnar::node::runtime::internal {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Never invoke a handler inline: the caller holds a lock, and the coroutine must
// resume on its own executor anyway.
template <typename Handler>
void post_completion(Handler handler, error_code ec) {
  auto ex = asio::get_associated_executor(handler);
  post_to(std::move(ex), [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

template <typename Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler h) : handler_(std::move(h)) {}
  void post(error_code ec) override { post_completion(std::move(handler_), ec); }

 private:
  Handler handler_;
};

}  // namespace

WaiterPtr WaitList::push(int kind) {
  auto w = std::make_shared<Waiter>();
  w->kind = kind;
  w->list = this;
  w->pos = items_.insert(items_.end(), w);
  return w;
}

void WaitList::unlink(Waiter& w) {
  if (w.list == this) {
    w.list = nullptr;
    items_.erase(w.pos);  // may drop the last owner of `w` but one: callers hold a WaiterPtr
  }
}

void WaitList::wake(const WaiterPtr& w, error_code ec) {
  WaiterPtr hold = w;  // `w` may be the list's own element
  unlink(*hold);
  hold->woken = true;
  hold->result = ec;
  if (hold->handler) {
    auto h = std::move(hold->handler);
    h->post(ec);
  }
}

void WaitList::wake_front() {
  if (!items_.empty()) {
    wake(items_.front());
  }
}

void WaitList::wake_all(error_code ec) {
  while (!items_.empty()) {
    wake(items_.front(), ec);
  }
}

Task<error_code> park(std::shared_ptr<void> keep, std::mutex& mutex, WaiterPtr w, std::function<void()> after_cancel) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        std::unique_lock lock(mutex);
        if (w->woken) {
          lock.unlock();
          post_completion(std::move(handler), w->result);
          return;
        }
        auto cancel_now = [&](auto h) {
          w->list->unlink(*w);
          w->woken = true;
          w->result = asio::error::operation_aborted;
          if (after_cancel) {
            after_cancel();
          }
          lock.unlock();
          post_completion(std::move(h), asio::error::operation_aborted);
        };
        if (cs.cancelled() != asio::cancellation_type::none) {
          cancel_now(std::move(handler));
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Asio may call this after the wait has completed (or never): it only acts
          // while `w` is still unwoken, and `keep` holds the owner's state alive.
          slot.assign([keep, &mutex, w, after_cancel](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) {
              return;
            }
            std::unique_lock lock(mutex);
            if (w->woken) {
              return;
            }
            w->list->unlink(*w);
            w->woken = true;
            w->result = asio::error::operation_aborted;
            if (after_cancel) {
              after_cancel();
            }
            if (w->handler) {
              auto h = std::move(w->handler);
              lock.unlock();
              h->post(asio::error::operation_aborted);
            }
          });
        }
        // A cancellation emitted from another thread between the check above and
        // the slot assignment is recorded in the state only: look once more.
        if (cs.cancelled() != asio::cancellation_type::none) {
          cancel_now(std::move(handler));
          return;
        }
        w->handler = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler));
      },
      token);
  co_return ec;
}

void throw_if_error(error_code ec) {
  if (ec) {
    throw boost::system::system_error(ec);
  }
}

}  // namespace velnar::node::runtime::internal
