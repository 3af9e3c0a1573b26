// bench-libs: velnar_node_api_http velnar_node_api_events velnar_node_api_dispatch velnar_node_api_commands velnar_node_api_host velnar_node_api_views velnar_node_app velnar_node_chain_sync velnar_node_orders velnar_node_db velnar_node_clock velnar_node_runtime velnar_node_http nlohmann_json::nlohmann_json Boost::headers
// The control server and the event pump on a started node whose chain
// endpoint answers at once from memory. On a fresh node: get_status over /api
// on 4 keep-alive connections beside the same command run directly, and the
// delay from a change (Node::touch) to its "node://status" event. On a second
// node holding 200 own orders of 6 slots and 100 hosted contracts: one full
// pump pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "node/api/dispatch/run.hpp"
#include "node/api/events/event_sink.hpp"
#include "node/api/events/pump.hpp"
#include "node/api/http/serve.hpp"
#include "node/app/node.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/http/http_client.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/rpc_transport.hpp"

namespace {

using namespace velnar::node;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr int kOrders = 200;
constexpr int kSlots = 6;
constexpr int kContracts = 100;
constexpr int kConnections = 4;
const std::string kMe = "0x" + std::string(40, 'a');

// The chain endpoint: a block number and zero balances at once, so that the
// figures are the server's and the pump's, not a chain's.
class InstantChain final : public chain::RpcTransport {
 public:
  Task<Result<std::string>> call(std::string method, std::string, runtime::CancelToken) const override {
    if (method == "eth_blockNumber") {
      co_return std::string("\"0x64\"");
    }
    if (method == "eth_chainId") {
      co_return std::string("\"0x64aba\"");
    }
    if (method == "eth_getBalance") {
      co_return std::string("\"0x0\"");
    }
    co_return AppError::chain("rpc error -32601: method not found");
  }
  std::string origin() const override { return "http://127.0.0.1:1"; }
};

// Keeps the arrival time of every "node://status" event.
class StampSink final : public api::events::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json&) override {
    if (name != "node://status") {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      stamps_.push_back(Clock::now());
    }
    changed_.notify_all();
  }
  bool wants_events() const override { return true; }
  // The first status event at or after `since`, or none after `wait`.
  std::optional<Clock::time_point> first_after(Clock::time_point since, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, wait, [&] {
      for (auto t : stamps_) {
        if (t >= since) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> stamps_;
};

// A started node, served, on a thread of its own.
struct Env {
  db::testing::TempDir dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // Four threads, as the node's runtime would give it on a small machine.
  std::vector<std::thread> threads = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 4; ++i) {
      t.emplace_back([this] { io.run(); });
    }
    return t;
  }();
  std::shared_ptr<app::Node> node;
  std::shared_ptr<StampSink> sink = std::make_shared<StampSink>();
  std::uint16_t port = 0;
  std::string token;
  bool hosting = false;

  template <typename T>
  T call(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  explicit Env(bool seeded) {
    config::Config c;
    c.chain.rpc_url = "http://127.0.0.1:1";
    c.chain.chain_id = 412346;
    c.chain.start_block = std::uint64_t{1} << 40;
    c.chain.poll_ms = 600'000;
    c.data_dir = dir.path() / "data";
    c.provider = config::ProviderConfig{dir.path() / "storage", std::uint64_t{1} << 34};
    app::NodeOptions o;
    o.bind_ip = "127.0.0.1";
    o.clock = std::make_shared<clock::testing::ManualClock>(kNow);
    o.chain_transport = std::make_shared<InstantChain>();
    auto started = call(app::Node::start(std::move(c), std::move(o)));
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().display().c_str());
      std::abort();
    }
    node = *started;
    node->wallet->set_address(chain::parse_address(kMe));
    hosting = call(node->host()).has_value();
    if (!seeded) {
      auto served = call(api::http::serve(node, sink, node->cancel_token()));
      if (!served) {
        std::abort();
      }
      port = *served;
      std::ifstream in(dir.path() / "data" / "control.json");
      token = nlohmann::json::parse(in).at("token");
      return;
    }
    auto timing = call(db::kv_set(node->db, std::string("chain.timing"), std::string("1600000000,3600,600")));
    auto filled = call(node->db.run([](db::Connection& c) -> Result<void> {
      VELNAR_TRY(c.execute("BEGIN"));
      for (int o = 1; o <= kOrders; ++o) {
        VELNAR_TRY(c.execute(
            "INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, "
            "placed_at) VALUES (?, ?, '1000', 240, 4, 60, '17', ?, 2, ?, ?)",
            {o, kMe, 1 << 20, kSlots, static_cast<std::int64_t>(kNow) - o}));
        for (int s = 0; s < kSlots; ++s) {
          const int status = (o % 2 == 0 && s < 2) ? 0 : 1;
          VELNAR_TRY(c.execute(
              "INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral, first_period, "
              "last_proof_period, last_miss_period) VALUES (?, ?, ?, 2, ?, ?, '0', 3, 5, NULL)",
              {o, s, "0x" + std::string(64, '0'), "0x" + std::string(40, 'b'), status}));
        }
      }
      for (int k = 0; k < kContracts; ++k) {
        VELNAR_TRY(c.execute(
            "INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, price, "
            "duration, per_check, collateral, first_period, updated_at, step, checks) VALUES (?, 0, ?, ?, 2, 1024, "
            "'x', 'matched', ?, '1000', 240, '17', '50', 3, ?, 4, 60)",
            {10'000 + k, "0x" + std::string(40, 'c'), "0x" + std::string(64, '1'), static_cast<std::int64_t>(kNow) - k,
             static_cast<std::int64_t>(kNow)}));
      }
      VELNAR_TRY(c.execute("COMMIT"));
      return {};
    }));
    if (!timing || !filled) {
      std::abort();
    }
  }
};

// A fresh node, served: the command and event figures.
Env& env() {
  static Env* shared = new Env(false);  // kept for the whole program
  return *shared;
}

// A node holding 200 own orders of 6 slots and 100 hosted contracts, not served.
Env& seeded() {
  static Env* shared = new Env(true);
  return *shared;
}

Task<std::size_t> api_worker(std::shared_ptr<http::HttpClient> client, std::string url, std::string token, int n) {
  std::size_t ok = 0;
  for (int i = 0; i < n; ++i) {
    http::Headers headers = {{"Authorization", "Bearer " + token}};
    auto sent = client->post(url, std::string(), std::move(headers));
    auto answer = co_await std::move(sent);
    ok += answer && answer->status == 200 ? 1 : 0;
  }
  co_return ok;
}

Task<std::size_t> direct_worker(std::shared_ptr<app::Node> node, std::shared_ptr<api::events::EventSink> sink,
                                int n) {
  std::size_t ok = 0;
  for (int i = 0; i < n; ++i) {
    auto running = api::dispatch::run(node, sink, std::string("get_status"), nlohmann::json());
    auto answer = co_await std::move(running);
    ok += answer ? 1 : 0;
  }
  co_return ok;
}

constexpr int kPerWorker = 50;

// get_status over /api: 4 workers, each on its own keep-alive connection.
void BM_ApiGetStatus(benchmark::State& state) {
  Env& e = env();
  auto client = *http::HttpClient::create(e.io.get_executor());
  const std::string url = "http://127.0.0.1:" + std::to_string(e.port) + "/api/get_status";
  std::size_t ok = 0;
  for (auto _ : state) {
    std::vector<std::future<std::size_t>> workers;
    for (int w = 0; w < kConnections; ++w) {
      workers.push_back(boost::asio::co_spawn(e.io, api_worker(client, url, e.token, kPerWorker), boost::asio::use_future));
    }
    for (auto& f : workers) {
      ok += f.get();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ok));
  state.counters["failed"] =
      static_cast<double>(state.iterations() * kConnections * kPerWorker - static_cast<std::int64_t>(ok));
}
BENCHMARK(BM_ApiGetStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same command through dispatch::run, 4 at a time, in the same process.
void BM_DirectGetStatus(benchmark::State& state) {
  Env& e = env();
  std::shared_ptr<api::events::EventSink> sink = e.sink;
  std::size_t ok = 0;
  for (auto _ : state) {
    std::vector<std::future<std::size_t>> workers;
    for (int w = 0; w < kConnections; ++w) {
      workers.push_back(boost::asio::co_spawn(e.io, direct_worker(e.node, sink, kPerWorker), boost::asio::use_future));
    }
    for (auto& f : workers) {
      ok += f.get();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ok));
}
BENCHMARK(BM_DirectGetStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// From a change of the status (the hosting switch flipped, then the touch
// that a command makes) to the pump's "node://status": 50 changes at random
// points of the pump's second, p50/p99.
void BM_TouchToStatusEvent(benchmark::State& state) {
  Env& e = env();
  std::vector<double> ms;
  std::minstd_rand random(37);
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
      const std::string value = i % 2 == 0 ? "1" : "0";
      auto stored = e.call(db::kv_set(e.node->db, std::string("hosting.enabled"), value));
      (void)stored;
      const auto at = Clock::now();
      e.node->touch();
      auto seen = e.sink->first_after(at, std::chrono::seconds(5));
      ms.push_back(seen ? std::chrono::duration<double, std::milli>(*seen - at).count() : 5000.0);
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[(ms.size() * 99) / 100 - (ms.size() * 99 % 100 == 0 ? 1 : 0)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_TouchToStatusEvent)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One priming pass of all five kinds over the seeded node (every kind due).
void BM_PumpPass(benchmark::State& state) {
  Env& e = seeded();
  auto sources = api::events::node_sources(e.node);
  auto sink = std::make_shared<StampSink>();
  std::size_t orders = 0, contracts = 0;
  for (auto _ : state) {
    auto pass = [](std::shared_ptr<api::events::PumpSources> sources,
                   std::shared_ptr<StampSink> sink) -> Task<std::pair<std::size_t, std::size_t>> {
      api::events::Pump pump(true);
      co_await pump.round(*sources, *sink, api::events::MonoClock::now(), true);
      co_return std::make_pair(pump.seen(api::events::PumpKind::OrderProgress).size(),
                               pump.seen(api::events::PumpKind::HostContracts).size());
    };
    auto counts = e.call(pass(sources, sink));
    orders = counts.first;
    contracts = counts.second;
  }
  state.counters["orders"] = static_cast<double>(orders);
  state.counters["contracts"] = static_cast<double>(contracts);
  state.counters["hosting"] = e.hosting ? 1 : 0;
}
BENCHMARK(BM_PumpPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
