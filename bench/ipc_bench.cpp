// bench-libs: velnar_desktop_ipc velnar_node_runtime velnar_node_app
// The command bridge's own cost: 10,000 handler→forward round trips on a ready
// shell with a trivial runner, against co_spawning that runner directly in the
// same run (target: at most 2× per call), and 10,000 calls waiting in the boot
// gate freed by one publish (target: all answered within 100 ms).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "desktop/ipc/handler.hpp"
#include "desktop/ipc/shell.hpp"
#include "node/api/commands/argument.hpp"
#include "node/shared/runtime/runtime.hpp"

namespace {

using namespace velnar;
using desktop::ipc::Boot;

constexpr int kCalls = 10'000;

// Calls that passed the gate, and when the last of a round did.
std::atomic<int> entered{0};
std::atomic<std::int64_t> last_entry_ns{0};

node::Task<node::Result<nlohmann::json>> trivial(std::shared_ptr<node::app::Node>, std::shared_ptr<node::api::events::EventSink>,
                                                 std::string, node::api::commands::Argument) {
  if (entered.fetch_add(1) + 1 == kCalls) {
    last_entry_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  co_return nlohmann::json(nullptr);
}

// Counts answers and wakes the waiter at the last one.
struct Countdown {
  explicit Countdown(int n) : left(n) {}
  void done() {
    if (left.fetch_sub(1) == 1) {
      std::lock_guard lock(mutex);
      cv.notify_all();
    }
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return left.load() == 0; });
  }
  std::atomic<int> left;
  std::mutex mutex;
  std::condition_variable cv;
};

std::shared_ptr<desktop::ipc::Shell> make_shell(node::runtime::WatchReceiver<Boot> rx, node::runtime::Executor ex) {
  auto shell = std::make_shared<desktop::ipc::Shell>(std::move(rx));
  shell->executor = std::move(ex);
  shell->runner = trivial;
  return shell;
}

void BM_DirectSpawn(benchmark::State& state) {
  node::runtime::Runtime runtime(4);
  for (auto _ : state) {
    entered = 0;
    Countdown left(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      auto task = trivial(nullptr, nullptr, "get_status", nullptr);
      boost::asio::co_spawn(runtime.executor(), std::move(task),
                            [&left](std::exception_ptr, node::Result<nlohmann::json>) { left.done(); });
    }
    left.wait();
  }
  state.counters["per_call_ns"] =
      benchmark::Counter(static_cast<double>(kCalls) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HandlerRoundTrip(benchmark::State& state) {
  node::runtime::Runtime runtime(4);
  auto [tx, rx] = node::runtime::make_watch(Boot::ready(nullptr));
  auto shell = make_shell(std::move(rx), runtime.executor());
  for (auto _ : state) {
    entered = 0;
    Countdown left(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      desktop::ipc::handler(shell, desktop::ipc::Invocation{"get_status", "{}", [&left](desktop::ipc::Reply) {
                                                              left.done();
                                                            }});
    }
    left.wait();
  }
  state.counters["per_call_ns"] =
      benchmark::Counter(static_cast<double>(kCalls) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GatedCallsFreedByOnePublish(benchmark::State& state) {
  node::runtime::Runtime runtime(4);
  double worst_ms = 0;
  double worst_freed_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    entered = 0;
    auto [tx, rx] = node::runtime::make_watch(Boot::starting());
    auto shell = make_shell(std::move(rx), runtime.executor());
    Countdown left(kCalls);
    std::atomic<int> waiting_answers{0};
    for (int i = 0; i < kCalls; ++i) {
      desktop::ipc::handler(shell, desktop::ipc::Invocation{"get_status", "{}", [&](desktop::ipc::Reply) {
                                                              waiting_answers.fetch_add(1);
                                                              left.done();
                                                            }});
    }
    // Let every call reach the gate before the publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
    const auto published = std::chrono::steady_clock::now();
    tx.send(Boot::ready(nullptr));
    left.wait();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - published).count();
    worst_ms = std::max(worst_ms, ms);
    const auto freed = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_entry_ns.load()));
    worst_freed_ms = std::max(worst_freed_ms, std::chrono::duration<double, std::milli>(freed - published).count());
  }
  // Freed: every call past the gate and in the runner; answered: every reply back.
  state.counters["worst_freed_ms"] = worst_freed_ms;
  state.counters["worst_answered_ms"] = worst_ms;
}

BENCHMARK(BM_DirectSpawn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandlerRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GatedCallsFreedByOnePublish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
