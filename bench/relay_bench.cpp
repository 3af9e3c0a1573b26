// bench-libs: velnar_node_peer
// 64 MiB put and get through the local relay service on loopback (the relay
// program, a host publishing a relay-only address, this process as the renter),
// each with its ratio to the direct path measured in the same run against a
// second host without relays.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/peer_fixture.hpp"

namespace {

using namespace velnar::bench;

constexpr std::uint64_t kSize = 64ull << 20;

std::vector<std::string> relay_urls(Client& client, const std::string& list_url) {
  Result<Relays> list = client.run(fetch(list_url));
  if (!list) {
    die(list.error().display());
  }
  std::vector<std::string> out;
  for (const RelayUrl& u : list->relay_urls()) {
    out.push_back(u.url);
  }
  return out;
}

struct Setup {
  ChildProcess relay{relay_program().string(), {"--port", "0", "--print-json", "--exit-on-stdin-eof"}};
  std::string list_url = [this] {
    const auto info = nlohmann::json::parse(relay.read_line().value_or(""), nullptr, false);
    if (!info.is_object() || !info.contains("relays_url")) {
      die("the relay program printed no relay list address");
    }
    return info["relays_url"].get<std::string>();
  }();
  // Neither host keeps Merkle trees: a put then costs the path, not one
  // thread hashing the shard in the host.
  Host relayed{{"--relays-url", list_url, "--no-trees"}};
  Host direct{{"--no-trees"}};
  // The renter's home relays come from the same list (an endpoint started
  // without relays cannot use any).
  Client client{[this] {
    Client reader;
    return std::optional<std::vector<std::string>>(relay_urls(reader, list_url));
  }()};
  std::filesystem::path file = make_file("velnar-relay-bench-64m", kSize);
};

Setup& setup() {
  static Setup s;
  return s;
}

double put_seconds(Setup& s, const std::string& peer, std::uint64_t order) {
  const auto t0 = std::chrono::steady_clock::now();
  Result<Response> r = s.client.run(s.client.net->put(peer, order, 0, s.file, kSize));
  if (!r || !r->ok) {
    die(r ? "put refused" : r.error().display());
  }
  return seconds_since(t0);
}

double get_seconds(Setup& s, const std::string& peer, std::uint64_t order) {
  const auto t0 = std::chrono::steady_clock::now();
  Result<GetResult> r = s.client.run(s.client.net->get(peer, order, 0, 0, kSize, std::nullopt));
  if (!r || r->data.size() != kSize) {
    die(r ? "short shard" : r.error().display());
  }
  return seconds_since(t0);
}

// Relayed and direct calls alternate, so both see the same machine load.
template <typename Call>
void measure(benchmark::State& state, Call call) {
  Setup& s = setup();
  double relayed = 0;
  double direct = 0;
  std::uint64_t order = 1;
  for (auto _ : state) {
    const double r = call(s, s.relayed.peer, order);
    direct += call(s, s.direct.peer, order);
    relayed += r;
    ++order;
    state.SetIterationTime(r);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
  state.counters["relay_MB/s"] = kSize * n / relayed / 1e6;
  state.counters["direct_MB/s"] = kSize * n / direct / 1e6;
  state.counters["vs_direct"] = direct / relayed;
}

void BM_RelayPut64MiB(benchmark::State& state) { measure(state, put_seconds); }

void BM_RelayGet64MiB(benchmark::State& state) {
  Setup& s = setup();
  put_seconds(s, s.relayed.peer, 1000);
  put_seconds(s, s.direct.peer, 1000);
  measure(state, [](Setup& st, const std::string& peer, std::uint64_t) { return get_seconds(st, peer, 1000); });
}

BENCHMARK(BM_RelayPut64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RelayGet64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
