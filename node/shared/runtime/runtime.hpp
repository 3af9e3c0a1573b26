// Runtime: the node's multi-threaded executor, an io_context run by N threads.
// executor() may be called from any thread; stop() and join() too, join() not from
// one of the runtime's own threads.
#pragma once

#include <cstddef>
#include <memory>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

class Runtime {
 public:
  // Starts `threads` worker threads (at least one); they run until stop().
  explicit Runtime(std::size_t threads);
  // Stops and joins.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  std::size_t thread_count() const;
  // Stops the workers as soon as they finish the handler they run; pending work
  // stays queued and is destroyed with the runtime. Idempotent.
  void stop();
  // Waits until every worker has returned (after stop()).
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnar::node::runtime
