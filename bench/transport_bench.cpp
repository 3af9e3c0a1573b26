// Serving a 256 MiB shard read over the in-memory pipe: the host's serving loop
// (8 KiB copy buffer) on one side, a requester draining the body on the other,
// both in this process (the sender included). Memory growth is the rise of the
// current resident set during each transfer.
#include <benchmark/benchmark.h>

#include "bench/blank_shard_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/rss_sampler.hpp"
#include "node/shared/integrations/transport/pipe.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/wire.hpp"

namespace {

using namespace velnar::node;
using namespace velnar::node::transport;

constexpr std::uint64_t kShard = 256ull << 20;

using velnar::bench::OneShardServer;

Task<void> serve(std::shared_ptr<ShardServer> server, DuplexEnd end) {
  Result<void> r = co_await serve_stream(std::move(server), std::move(end.reader), std::move(end.writer));
  if (!r) {
    std::abort();
  }
}

// The requester: writes the get line, reads the answer and the body through an
// 8 KiB buffered reader, as a peer client does.
Task<void> fetch(DuplexEnd end, std::uint64_t* received) {
  Request request{Request::Get{1, 0, 0, {}}};
  Result<void> sent = co_await write_line(*end.writer, request);
  co_await end.writer->shutdown();
  BufferedReader reader(*end.reader);
  Result<Response> response = co_await read_response(reader);
  if (!sent || !response || !response->ok || response->len != kShard) {
    std::abort();
  }
  std::vector<std::uint8_t> buf(8192);
  std::uint64_t got = 0;
  for (;;) {
    IoResult<std::size_t> n = co_await reader.read_some(buf);
    if (!n || *n == 0) {
      break;
    }
    got += *n;
  }
  *received = got;
}

void BM_Get256MiBThroughPipe(benchmark::State& state) {
  auto server = std::make_shared<OneShardServer>(kShard);
  double growth_mib = 0;
  std::optional<velnar::bench::RssSampler> rss;
  for (auto _ : state) {
    // Starting and stopping the sampler (a thread, the allocator's trim) is
    // not timed.
    state.PauseTiming();
    rss.emplace();
    state.ResumeTiming();
    boost::asio::io_context io;
    auto [host, peer] = make_duplex(static_cast<std::size_t>(state.range(0)));
    std::uint64_t received = 0;
    boost::asio::co_spawn(io, serve(server, std::move(host)), boost::asio::detached);
    boost::asio::co_spawn(io, fetch(std::move(peer), &received), boost::asio::detached);
    io.run();
    if (received != kShard) {
      state.SkipWithError("short body");
      break;
    }
    state.PauseTiming();
    growth_mib = std::max(growth_mib, rss->growth());
    rss.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShard));
  // Largest rise over a transfer: stays near the pipe and copy buffers.
  state.counters["rss_growth_KiB"] = growth_mib * 1024.0;
}
BENCHMARK(BM_Get256MiBThroughPipe)->Arg(64 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
