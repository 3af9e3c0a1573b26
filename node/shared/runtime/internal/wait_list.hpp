// Parking of coroutines on a primitive's wait list: the one place that meets Asio's
// completion handlers and cancellation slots. Included only by .cpp files. Every
// WaitList and Waiter is guarded by its owner's mutex.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/system/error_code.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime::internal {

class WaitList;

// A parked coroutine's completion handler, type-erased.
class Completion {
 public:
  virtual ~Completion() = default;
  // Resumes the coroutine with `ec` on its own executor; never inline.
  virtual void post(boost::system::error_code ec) = 0;
};

struct Waiter {
  std::unique_ptr<Completion> handler;
  bool woken = false;  // the outcome is decided; `result` holds it
  boost::system::error_code result;
  WaitList* list = nullptr;  // set while linked
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  int kind = 0;  // the owner's own tag (reader or writer, ...)
};
using WaiterPtr = std::shared_ptr<Waiter>;

class WaitList {
 public:
  WaiterPtr push(int kind = 0);
  bool empty() const { return items_.empty(); }
  const WaiterPtr& front() const { return items_.front(); }
  // Unlinks `w` and completes it with `ec`; its coroutine resumes on its own executor.
  void wake(const WaiterPtr& w, boost::system::error_code ec = {});
  void wake_front();
  void wake_all(boost::system::error_code ec = {});
  void unlink(Waiter& w);

 private:
  std::list<WaiterPtr> items_;
};

// Suspends the calling coroutine until `w` (already pushed under `mutex`) is woken,
// and returns the code it was woken with. When the awaiting operation is cancelled
// first, `w` is unlinked, `after_cancel` runs under `mutex` (to pass on what `w` no
// longer waits for) and operation_aborted is returned. `keep` keeps the mutex and the
// list alive for as long as Asio may still call the cancellation handler.
Task<boost::system::error_code> park(std::shared_ptr<void> keep, std::mutex& mutex, WaiterPtr w,
                                     std::function<void()> after_cancel = {});

// GCC 12 destroys twice a temporary made by a conversion inside a co_await
// expression (a lambda turned into std::function, a shared_ptr<T> turned into
// shared_ptr<void>): callers build such arguments as named locals and move them in.

// Throws system_error(operation_aborted) for a cancelled park.
void throw_if_error(boost::system::error_code ec);

}  // namespace velnar::node::runtime::internal
