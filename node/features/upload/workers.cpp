/*
 * Runs one function on several threads and collects failures in two ways: an exception goes into
 * the slot of the worker that threw it, while an AppError reported through record goes into one
 * mutex-guarded place and raises a stop flag. The calling thread acts as worker 0 and reads the
 * exception slots after the others have joined.
 */
#include "node/features/upload/workers.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "node/features/upload/prepare_control.hpp"

namespace velnar::node::upload::internal {

std::exception_ptr run_workers(std::size_t threads, const std::function<void(std::size_t)>& body) {
  const std::size_t count = threads == 0 ? 1 : threads;
  // Sized before any thread starts, so each worker writes its own element without a lock.
  std::vector<std::exception_ptr> thrown(count);
  {
    std::vector<std::jthread> pool;
    pool.reserve(count - 1);
    for (std::size_t w = 1; w < count; ++w) {
      try {
        pool.emplace_back([&body, &thrown, w] {
          try {
            body(w);
          } catch (...) {
            thrown[w] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads: the started ones and this one share the work
      }
    }
    try {
      body(0);
    } catch (...) {
      thrown[0] = std::current_exception();
    }
  }  // joins every started thread
  for (auto& e : thrown) {
    if (e) {
      return e;
    }
  }
  return nullptr;
}

void WorkerFailure::record(AppError error) {
  {
    std::lock_guard lock(mutex_);
    if (!error_ || (is_cancelled(error) && !is_cancelled(*error_))) {
      error_ = std::move(error);
    }
  }
  // Raised after the error is stored, so a thread that sees stopped() finds an error already
  // recorded.
  stopped_.store(true, std::memory_order_release);
}

std::optional<AppError> WorkerFailure::take() {
  std::lock_guard lock(mutex_);
  return std::move(error_);
}

}  // namespace velnar::node::upload::internal
