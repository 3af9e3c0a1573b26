// bench-libs: velnar_node_webrtc velnar_node_peer PkgConfig::VELNAR_GST node/shared/integrations/transport/webrtc/testing/gst_offerer.cpp node/shared/integrations/transport/webrtc/testing/loopback_call.cpp node/shared/integrations/transport/webrtc/testing/glib_sanitizer.cpp
// A 64 MiB get over one WebRTC data channel (the host's webrtcbin adapter and
// run_channel, the in-process offerer reading as a browser does) against the
// QUIC get of the same size from the test host program, measured in the same
// run. Reports both rates, their ratio and the resident-memory growth of the
// WebRTC get (host and offerer together, the body counted and dropped).
// Runs itself in a network namespace with only loopback (scripts/netns-run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "bench/blank_shard_server.hpp"
#include "bench/netns_main.hpp"
#include "bench/peer_fixture.hpp"
#include "bench/rss_sampler.hpp"
#include "node/shared/integrations/transport/webrtc/testing/loopback_call.hpp"

namespace {

using namespace velnar::bench;
namespace webrtc = velnar::node::transport::webrtc;

constexpr std::uint64_t kShard = 64ull << 20;
const std::string kGetLine = "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n";

double g_quic_seconds = 0;

void BM_QuicGet64MiB(benchmark::State& state) {
  Host host{{"--no-trees"}};
  Client client;
  const auto file = make_file("velnar-webrtc-bench-64m", kShard);
  Result<Response> stored = client.run(client.net->put(host.peer, 1, 0, file, kShard));
  if (!stored || !stored->ok) {
    state.SkipWithError("cannot store the shard");
    return;
  }
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<GetResult> r = client.run(client.net->get(host.peer, 1, 0, 0, kShard, std::nullopt));
    const double secs = seconds_since(t0);
    if (!r || r->data.size() != kShard) {
      state.SkipWithError(r ? "short shard" : r.error().display().c_str());
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    ++n;
  }
  g_quic_seconds = total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(kShard) * n);
  state.counters["MB/s"] = kShard / g_quic_seconds / 1e6;
}

void BM_WebRtcGet64MiB(benchmark::State& state) {
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::thread thread([&] { context.run(); });
  double total = 0;
  int n = 0;
  double growth = 0;
  {
    webrtc::testing::LoopbackCall call(context.get_executor(),
                                       webrtc::testing::LoopbackOptions{std::make_shared<OneShardServer>(kShard)});
    if (std::optional<std::string> failed = call.connect("warm-up")) {
      state.SkipWithError(failed->c_str());
    } else {
      for (auto _ : state) {
        auto channel = call.offerer().open("velnar/1");
        if (!channel) {
          state.SkipWithError("the channel did not open");
          break;
        }
        RssSampler rss;
        // The response line is kept, the body only counted.
        std::string line;
        std::uint64_t body = 0;
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<std::string> answer = webrtc::testing::browser_exchange(
            *channel, kGetLine, std::chrono::seconds(30), [&](std::span<const std::uint8_t> payload) {
              if (line.empty() || line.back() != '\n') {
                const auto end = std::find(payload.begin(), payload.end(), std::uint8_t{'\n'});
                const auto taken = end == payload.end() ? end : end + 1;
                line.append(payload.begin(), taken);
                payload = payload.subspan(static_cast<std::size_t>(taken - payload.begin()));
              }
              body += payload.size();
            });
        const double secs = seconds_since(t0);
        growth = std::max(growth, rss.growth());
        if (!answer || line.rfind("{\"ok\":true", 0) != 0 || body != kShard) {
          state.SkipWithError("the get did not complete");
          break;
        }
        state.SetIterationTime(secs);
        total += secs;
        ++n;
        channel->close();
      }
    }
  }
  work.reset();
  thread.join();
  if (n == 0) {
    return;
  }
  const double per = total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(kShard) * n);
  state.counters["MB/s"] = kShard / per / 1e6;
  if (g_quic_seconds > 0) {
    state.counters["quic_MB/s"] = kShard / g_quic_seconds / 1e6;
    state.counters["vs_quic"] = g_quic_seconds / per;
  }
  state.counters["rss_growth_MiB"] = growth;
}

BENCHMARK(BM_QuicGet64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WebRtcGet64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return velnar::bench::netns_main(argc, argv, VELNAR_SOURCE_DIR); }
