// Worker threads of the preparation's parallel steps: a runner that joins
// what it starts, and the first failure its workers record, where a cancel
// beats any other error. WorkerFailure is safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "node/shared/error/app_error.hpp"

namespace velnar::node::upload::internal {

// Runs body(worker) for worker 0 .. threads - 1 (at least one), worker 0 on
// the calling thread, and joins every thread it started before returning. A
// thread that cannot be started leaves its share to the others, so bodies
// must take their work from a shared counter. Returns the first exception a
// body let out, null when none did.
std::exception_ptr run_workers(std::size_t threads, const std::function<void(std::size_t)>& body);

class WorkerFailure {
 public:
  // Keeps `error` unless an error is already kept; a cancelled error
  // replaces any other. Every worker stops taking work from then on.
  void record(AppError error);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::optional<AppError> take();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::optional<AppError> error_;
};

}  // namespace velnar::node::upload::internal
