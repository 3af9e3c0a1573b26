// bench-libs: velnar_node_webrtc
// A 64 MiB get served over a data channel (serve_channel through its two pipes
// and the 16 KiB framing, the channel a fake that only counts what it is sent),
// against serve_stream over one bare pipe, measured in the same run. Reports
// both rates, their ratio and the peak memory growth of the data-channel path.
#include <benchmark/benchmark.h>

#include "bench/blank_shard_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "node/shared/integrations/transport/pipe.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/webrtc/call.hpp"
#include "node/shared/integrations/transport/webrtc/testing/fake_data_channel.hpp"
#include "node/shared/integrations/transport/wire.hpp"

namespace {

using namespace velnar::node;
using namespace velnar::node::transport;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kShard = 64ull << 20;
const std::string kGetLine = "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n";

using velnar::bench::OneShardServer;

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key(field);
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
  }
  return 0;
}

// Sets the peak (VmHWM) back to the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Task<void> serve_pipe(std::shared_ptr<ShardServer> server, DuplexEnd end) {
  Result<void> r = co_await serve_stream(std::move(server), std::move(end.reader), std::move(end.writer));
  if (!r) {
    std::abort();
  }
}

// The requester over the bare pipe: the get line, the answer, then the body
// through an 8 KiB buffered reader, as a peer client reads it.
Task<void> fetch_pipe(DuplexEnd end, std::uint64_t* received) {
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

double bare_pipe_seconds(const std::shared_ptr<ShardServer>& server) {
  boost::asio::io_context io;
  auto [host, peer] = make_duplex(webrtc::kExchangePipeCapacity);
  std::uint64_t received = 0;
  const auto t0 = Clock::now();
  boost::asio::co_spawn(io, serve_pipe(server, std::move(host)), boost::asio::detached);
  boost::asio::co_spawn(io, fetch_pipe(std::move(peer), &received), boost::asio::detached);
  io.run();
  if (received != kShard) {
    std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The browser: the get line and the end marker, then the channel's close (which
// ends the host's drain); what comes back is counted, not kept.
double channel_seconds(const std::shared_ptr<ShardServer>& server) {
  boost::asio::io_context io;
  auto channel = std::make_unique<webrtc::testing::FakeDataChannel>();
  std::uint64_t payload = 0;
  bool ended = false;
  channel->on_send = [&](std::span<const std::uint8_t> m) {
    if (m.size() == 1 && m[0] == webrtc::kEndType) {
      ended = true;
    } else {
      payload += m.size() - 1;
    }
  };
  channel->push(webrtc::testing::data_message(kGetLine));
  channel->push(webrtc::testing::end_message());
  channel->close_from_browser();
  auto activity = std::make_shared<webrtc::Activity>();
  const auto t0 = Clock::now();
  boost::asio::co_spawn(io, webrtc::run_channel(std::move(channel), server, activity, runtime::CancelToken()),
                        boost::asio::detached);
  io.run();
  if (!ended || payload < kShard) {
    std::abort();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Get64MiBOverDataChannel(benchmark::State& state) {
  auto server = std::make_shared<OneShardServer>(kShard);
  double pipe_total = 0;
  double channel_total = 0;
  std::size_t growth_kib = 0;
  for (auto _ : state) {
    pipe_total += bare_pipe_seconds(server);
    const std::size_t rss_before = status_kib("VmRSS:");
    reset_peak();
    const double secs = channel_seconds(server);
    const std::size_t peak = status_kib("VmHWM:");
    growth_kib = std::max(growth_kib, peak > rss_before ? peak - rss_before : 0);
    channel_total += secs;
    state.SetIterationTime(secs);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShard));
  state.counters["channel_MB/s"] = kShard * n / channel_total / 1e6;
  state.counters["pipe_MB/s"] = kShard * n / pipe_total / 1e6;
  state.counters["vs_pipe"] = pipe_total / channel_total;
  state.counters["rss_growth_KiB"] = static_cast<double>(growth_kib);
}
BENCHMARK(BM_Get64MiBOverDataChannel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
