/*
 * Runs one io_context on a fixed set of threads. The constructor starts the workers, `stop` tells
 * them to return, and `join` collects them; the destructor does both in that order.
 */
#include "node/shared/runtime/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velnar::node::runtime {
namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context context;
  // Keeps `run()` from returning while there is nothing to do. It is not reset before destruction,
  // so an idle worker leaves only after `stop()`. It is built from `context` and so must be
  // declared after it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex join_mutex;

  explicit Impl(std::size_t n) : context(static_cast<int>(n)), work(context.get_executor()) {}
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {
  const std::size_t n = std::max<std::size_t>(threads, 1);
  impl_->threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->context] { ctx->run(); });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

Executor Runtime::executor() const { return impl_->context.get_executor(); }

std::size_t Runtime::thread_count() const { return impl_->threads.size(); }

void Runtime::stop() { impl_->context.stop(); }

void Runtime::join() {
  std::lock_guard lock(impl_->join_mutex);
  for (auto& t : impl_->threads) {
    // A thread that was joined is no longer joinable, so later calls pass over it; the mutex keeps
    // two callers from joining the same thread.
    if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace velnar::node::runtime
