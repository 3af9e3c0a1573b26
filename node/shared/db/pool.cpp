#include "node/shared/db/pool.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/db/migrations.hpp"
#include "node/shared/telemetry/log.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace velnar::node::db {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

AppError timed_out_error() { return layer_error("pool timed out while waiting for an open connection"); }
AppError closed_error() { return layer_error("attempted to acquire a connection on a closed pool"); }

// Wraps an Asio completion handler into a copyable callable that posts the
// completion to the handler's executor. The handler is moved out before the
// post, so the calling thread (a pool worker) never holds the last reference
// to the caller's coroutine frame: that frame holds the pool, and a pool must
// not be destroyed on one of its own threads. The work guard travels with the
// posted completion and the post goes through an untracked executor: once the
// completion may run, this thread no longer touches the caller's context,
// which may be gone as soon as the caller has its answer.
template <typename Arg, typename Handler>
std::function<void(Arg)> make_completion(Handler handler) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
  return [holder, work](Arg arg) mutable {
    if (!holder->has_value()) {
      return;
    }
    Handler h = std::move(**holder);
    holder->reset();
    auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
    asio::post(ex, [h = std::move(h), arg = std::move(arg), work = std::move(work)]() mutable {
      std::move(h)(std::move(arg));
    });
  };
}

}  // namespace

struct Worker;

struct Request {
  std::function<void(Worker&)> job;
  std::function<void(Result<void>)> complete;
  Clock::time_point enqueued;
  Clock::time_point deadline;
};

struct Worker {
  Pool::Impl* pool = nullptr;
  std::thread thread;
  std::condition_variable wake;
  std::shared_ptr<Request> assigned;  // guarded by the pool's mutex
  // Touched only by this worker's thread.
  std::optional<Connection> conn;
  Clock::time_point opened_at;
  Clock::time_point idle_since;

  // The connection for the next job: replaced when past its lifetime, checked
  // to hold no transaction of an earlier job, opened when missing.
  Result<Connection*> connection();
};

struct Pool::Impl {
  Impl(std::filesystem::path p, PoolOptions o) : path(std::move(p)), options(o) {
    if (options.max_connections == 0) {
      options.max_connections = 1;
    }
  }
  ~Impl();

  void enqueue(std::shared_ptr<Request> request);
  void worker_main(Worker* w);
  void timekeeper_main();
  // Threads that have ended, taken out for joining outside the lock.
  std::vector<std::thread> take_finished_locked();

  const std::filesystem::path path;
  PoolOptions options;

  mutable std::mutex mu;
  std::list<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> idle;                       // most recently used last
  std::list<std::shared_ptr<Request>> waiting;     // arrival order
  std::vector<std::thread> finished;
  std::thread timekeeper;
  std::condition_variable timekeeper_wake;
  std::condition_variable all_exited;
  std::vector<std::function<void(Result<void>)>> close_waiters;
  bool closed = false;
  std::atomic<std::size_t> open_connections{0};
};

Result<Connection*> Worker::connection() {
  const auto now = Clock::now();
  if (conn && now - opened_at >= pool->options.max_lifetime) {
    conn.reset();
    pool->open_connections.fetch_sub(1);
  }
  if (conn && !conn->rollback()) {
    conn.reset();
    pool->open_connections.fetch_sub(1);
  }
  if (!conn) {
    VELNAR_TRY_ASSIGN(auto opened, Connection::open(pool->path, pool->options.connection));
    conn.emplace(std::move(opened));
    opened_at = now;
    pool->open_connections.fetch_add(1);
  }
  return &*conn;
}

Pool::Impl::~Impl() {
  std::unique_lock lk(mu);
  closed = true;
  for (auto& w : workers) {
    w->wake.notify_one();
  }
  timekeeper_wake.notify_one();
  // Nothing can be waiting or running here: every such call holds the pool.
  all_exited.wait(lk, [this] { return workers.empty(); });
  auto threads = take_finished_locked();
  lk.unlock();
  for (auto& t : threads) {
    t.join();
  }
}

std::vector<std::thread> Pool::Impl::take_finished_locked() {
  std::vector<std::thread> out = std::move(finished);
  finished.clear();
  if (closed && timekeeper.joinable()) {
    out.push_back(std::move(timekeeper));
  }
  return out;
}

void Pool::Impl::enqueue(std::shared_ptr<Request> request) {
  request->enqueued = Clock::now();
  request->deadline = request->enqueued + options.acquire_timeout;
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu);
    if (closed) {
      request->complete(closed_error());
      return;
    }
    done = take_finished_locked();
    if (!idle.empty()) {
      Worker* w = idle.back();
      idle.pop_back();
      w->assigned = std::move(request);
      w->wake.notify_one();
    } else if (workers.size() < options.max_connections) {
      auto w = std::make_unique<Worker>();
      w->pool = this;
      w->assigned = std::move(request);
      Worker* raw = w.get();
      workers.push_back(std::move(w));
      raw->thread = std::thread([this, raw] { worker_main(raw); });
    } else {
      waiting.push_back(std::move(request));
      if (!timekeeper.joinable()) {
        timekeeper = std::thread([this] { timekeeper_main(); });
      }
      timekeeper_wake.notify_one();
    }
  }
  for (auto& t : done) {
    t.join();
  }
}

void Pool::Impl::worker_main(Worker* w) {
  std::unique_lock lk(mu);
  while (true) {
    if (w->assigned) {
      std::shared_ptr<Request> request = std::move(w->assigned);
      lk.unlock();
      const auto waited = Clock::now() - request->enqueued;
      if (waited > options.slow_acquire) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        log::warn(telemetry::kSqlTarget, "Chờ kết nối cơ sở dữ liệu quá lâu", {{"waited_ms", ms}});
      }
      try {
        request->job(*w);
      } catch (...) {
        // run() catches what the caller's job throws; this is a fault of the pool itself.
        log::error(telemetry::kSqlTarget, "Lỗi nội bộ khi chạy lệnh cơ sở dữ liệu");
      }
      // Never hand a transaction left open by this job to the next caller.
      if (w->conn && !w->conn->rollback()) {
        w->conn.reset();
        open_connections.fetch_sub(1);
      }
      auto complete = std::move(request->complete);
      request.reset();
      complete(Result<void>());
      lk.lock();
      if (!waiting.empty()) {
        w->assigned = std::move(waiting.front());
        waiting.pop_front();
        continue;
      }
      if (closed) {
        break;
      }
      w->idle_since = Clock::now();
      idle.push_back(w);
    }
    if (closed) {
      break;
    }
    const auto until = w->idle_since + options.idle_timeout;
    if (w->wake.wait_until(lk, until) == std::cv_status::timeout && !w->assigned && !closed &&
        Clock::now() >= until) {
      break;
    }
  }
  // Leave the pool: the mutex is held here.
  std::erase(idle, w);
  std::optional<Connection> conn = std::move(w->conn);
  lk.unlock();
  if (conn) {
    conn.reset();
    open_connections.fetch_sub(1);
  }
  lk.lock();
  finished.push_back(std::move(w->thread));
  workers.remove_if([w](const std::unique_ptr<Worker>& p) { return p.get() == w; });
  std::vector<std::function<void(Result<void>)>> waiters;
  if (closed && workers.empty()) {
    waiters = std::move(close_waiters);
    close_waiters.clear();
    all_exited.notify_all();
  }
  lk.unlock();
  for (auto& done : waiters) {
    done(Result<void>());
  }
}

void Pool::Impl::timekeeper_main() {
  std::unique_lock lk(mu);
  while (!closed) {
    if (waiting.empty()) {
      timekeeper_wake.wait(lk);
      continue;
    }
    // Every wait has the same limit and the queue is in arrival order, so the
    // front is the first to expire.
    const auto deadline = waiting.front()->deadline;
    if (Clock::now() < deadline) {
      timekeeper_wake.wait_until(lk, deadline);
      continue;
    }
    std::vector<std::shared_ptr<Request>> expired;
    const auto now = Clock::now();
    while (!waiting.empty() && waiting.front()->deadline <= now) {
      expired.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    lk.unlock();
    for (auto& r : expired) {
      r->complete(timed_out_error());
    }
    lk.lock();
  }
}

namespace {

// GCC 12 may destroy a temporary of a co_await expression twice: initiation
// objects and their captures are therefore named locals of the frame.
Task<Result<void>> submit_request(std::shared_ptr<Pool::Impl> impl, std::function<void(Worker&)> job) {
  auto request = std::make_shared<Request>();
  request->job = std::move(job);
  auto initiation = [impl, request](auto handler) mutable {
    request->complete = make_completion<Result<void>>(std::move(handler));
    impl->enqueue(std::move(request));
  };
  Result<void> status =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(initiation, asio::use_awaitable);
  co_return status;
}

}  // namespace

Pool Pool::open(std::filesystem::path path, PoolOptions options) {
  return Pool(std::make_shared<Impl>(std::move(path), options));
}

Task<Result<void>> Pool::submit(std::shared_ptr<Impl> impl, detail::JobRef job) {
  std::function<void(Worker&)> body = [job](Worker& w) { job(w.connection()); };
  Result<void> status = co_await submit_request(std::move(impl), std::move(body));
  co_return status;
}

Task<void> Pool::close() const {
  std::shared_ptr<Impl> impl = impl_;
  auto initiation = [impl](auto handler) {
        auto done = make_completion<Result<void>>(std::move(handler));
        std::list<std::shared_ptr<Request>> refused;
        {
          std::lock_guard lk(impl->mu);
          impl->closed = true;
          refused = std::move(impl->waiting);
          impl->waiting.clear();
          for (auto& w : impl->workers) {
            w->wake.notify_one();
          }
          impl->timekeeper_wake.notify_one();
          if (!impl->workers.empty()) {
            impl->close_waiters.push_back(std::move(done));
            done = nullptr;
          }
        }
        for (auto& r : refused) {
          r->complete(closed_error());
        }
        if (done) {
          done(Result<void>());
        }
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(initiation, asio::use_awaitable);
  // Every worker has left; their threads are ending or ended.
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl->mu);
    threads = impl->take_finished_locked();
  }
  for (auto& t : threads) {
    t.join();
  }
}

bool Pool::is_closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

std::size_t Pool::size() const { return impl_->open_connections.load(); }

std::size_t Pool::idle() const {
  std::lock_guard lk(impl_->mu);
  return impl_->idle.size();
}

std::size_t Pool::waiting() const {
  std::lock_guard lk(impl_->mu);
  return impl_->waiting.size();
}

const PoolOptions& Pool::options() const { return impl_->options; }

Task<Result<Pool>> connect(std::filesystem::path path, PoolOptions options) {
  Pool pool = Pool::open(path, options);
  std::optional<Result<void>> outcome;
  // Runs on a pool thread: folder creation, the first connection and the
  // migrations are all blocking work.
  std::function<void(Worker&)> first = [&outcome, &path](Worker& w) {
    const auto parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        outcome.emplace(AppError::io(core::IoError{ec, parent.string()}));
        return;
      }
    }
    auto conn = w.connection();
    if (!conn) {
      outcome.emplace(std::move(conn).error());
      return;
    }
    outcome.emplace(migrate(**conn));
  };
  Result<void> status = co_await submit_request(pool.impl_, std::move(first));
  if (!status) {
    outcome.emplace(std::move(status).error());
  }
  if (!outcome || !*outcome) {
    AppError error = outcome ? std::move(*outcome).error() : layer_error("connect did not run");
    co_await pool.close();
    co_return error;
  }
  // Spelled out: GCC 12 mishandles an implicitly moved local in co_return.
  Result<Pool> connected(std::move(pool));
  co_return connected;
}

}  // namespace velnar::node::db
