// bench-libs: velnar_node_chain_sync velnar_node_chain velnar_node_db velnar_node_http velnar_node_clock Boost::headers nlohmann_json::nlohmann_json node/shared/integrations/chain/testing/devnet.cpp
// One chain index step over a development market holding 1,020 live slots
// (ten orders of 102 open slots) on anvil: the steady-state step (one new
// block, every live slot re-read and rewritten) and the first step of a fresh
// index (the orders' events stored too). Needs the devnet toolchain
// (scripts/setup); run from the source tree or with VELNAR_SOURCE_DIR set.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/market_driver.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/integrations/chain/local_sender.hpp"
#include "node/shared/integrations/chain/rpc_transport.hpp"
#include "node/shared/integrations/chain/secret_key.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/integrations/chain/testing/devnet.hpp"

namespace {

using namespace velnar::node;
using chain::U128;
using chain::U256;

// Ten orders of 102 slots give the 1,020 in the benchmark's name, which is plain text: change
// either constant and the name must follow.
constexpr int kOrders = 10;
constexpr std::uint32_t kDataShards = 34;  // 102 slots per order

// Drives the context on the calling thread until it has no work left, so the task has finished
// when this returns. The completion handler keeps the task's exception, which is rethrown here in
// the caller.
void run(boost::asio::io_context& io, Task<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  // A context that ran out of work stays stopped, and run() would then return at once. Restarting
  // lets the one context serve call after call.
  io.restart();
  io.run();
  if (error) {
    std::rethrow_exception(error);
  }
}

template <typename T>
T run(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  // The task and the result slot go in as parameters, so they live in the wrapper's coroutine
  // frame. The reference to out stays valid because the inner run() returns only after the wrapper
  // is done.
  run(io, [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out));
  return std::move(*out);
}

// Unwraps a result or ends the program with its error, since no figure would mean anything after a
// failed setup step. For Result<void> there is nothing to return.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*r);
  }
}

// The io context is declared first and so destroyed last, after the transport built on its
// executor.
struct Market {
  boost::asio::io_context io;
  std::shared_ptr<chain::RpcTransport> transport;
  chain::ChainSettings settings;
  std::shared_ptr<const chain::SyncSource> source;
  std::uint64_t first_block = 0;

  Market() {
    auto& net = chain::testing::Devnet::shared();
    transport = must(chain::http_transport(net.rpc_url(), io.get_executor()), "transport");
    settings.rpc_url = net.rpc_url();
    settings.chain_id = net.chain_id();
    settings.market = net.market();
    settings.zodi = net.zodi();
    const chain::Chain reader = chain::Chain::over(settings, transport);
    source = chain::make_sync_source(reader);
    // Read before any order is placed: an index starting one past this head covers all ten orders
    // but none of the earlier blocks.
    first_block = must(run(io, reader.block_number()), "head") + 1;

    const chain::Chain renter = with_key(net, 1);
    const U256 price(U128{1'000'000'000});
    must(run(io, chain_sync::testing::fund(renter, U256(U128{1} << 100))), "fund");
    for (int i = 0; i < kOrders; ++i) {
      must(run(io, chain_sync::testing::place_order(renter, 9000 + i, kDataShards, price, 20, chain::Bytes{1, 2, 3})),
           "place order");
    }
  }

  chain::Chain with_key(chain::testing::Devnet& net, std::size_t account) {
    auto key = chain::SecretKey::from_hex(net.accounts().at(account).private_key);
    chain::LocalSenderOptions options;
    options.chain_id = net.chain_id();
    auto sender = chain::LocalSender::create(transport, std::move(*key), options);
    return chain::Chain::over(settings, transport).with_sender(std::move(sender));
  }

  void mine() {
    chain::EthRpc rpc(transport);
    must(run(io, rpc.raw_call("evm_mine", "[]")), "evm_mine");
  }

  // Built on first use and shared, so the orders are placed once and blocks mined by one benchmark
  // remain for the next.
  static Market& shared() {
    static Market market;
    return market;
  }
};

struct Index {
  std::filesystem::path dir;
  std::optional<db::Pool> pool;
  std::shared_ptr<chain_sync::ChainSyncService> service;

  explicit Index(Market& m) {
    char pattern[] = "/tmp/velnar-index-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    pool.emplace(must(run(m.io, db::connect(dir / "node.db")), "db"));
    service = chain_sync::build(*pool, std::make_shared<clock::SystemClock>(), m.first_block);
  }
  // Closes the pool before deleting the directory that holds its database. The error code keeps a
  // failed removal from throwing out of the destructor.
  ~Index() {
    Market& m = Market::shared();
    run(m.io, pool->close());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::uint64_t step(Market& m) { return must(run(m.io, service->step(m.source)), "step"); }
};

void BM_SteadyStepOver1020LiveSlots(benchmark::State& state) {
  Market& m = Market::shared();
  Index index(m);
  // Catches up untimed until a step returns 0, so the timed steps don't include storing the
  // orders' events.
  while (index.step(m) != 0) {
  }
  for (auto _ : state) {
    state.PauseTiming();
    m.mine();
    state.ResumeTiming();
    benchmark::DoNotOptimize(index.step(m));
  }
  auto live = must(run(m.io, index.service->all_orders()), "orders");
  state.counters["orders"] = static_cast<double>(live.size());
}

void BM_FirstStepOfAFreshIndex(benchmark::State& state) {
  Market& m = Market::shared();
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() can destroy it while timing is paused; a plain local would
    // be torn down after timing resumes.
    auto index = std::make_unique<Index>(m);
    state.ResumeTiming();
    benchmark::DoNotOptimize(index->step(m));
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
}

// Wall time is reported because CPU time would miss the waits on the node. A fixed count also
// spares calibration reruns, each of which would build and fill another index.
BENCHMARK(BM_SteadyStepOver1020LiveSlots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FirstStepOfAFreshIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
