// bench-libs: velnar_node_upload velnar_node_telemetry
// Upload preparation of one file with k = 4 on every core: wall time and the
// growth of peak resident memory, for 1 GiB and 256 MiB with the staging
// folder on tmpfs (/dev/shm) and for 1 GiB on the data disk (the temporary
// folder) with its fsyncs. References measured before each preparation of the
// same run: stream encryption on one core, rs_encode_into at k = 4 on 1 MiB
// stripes (original and recovery bytes counted), and subtree_roots at height
// 7 on every core over the 3 x size bytes the fingerprint hashes. The target
// wall time is 1.5 x (size / encrypt + 3 size / encode + 3 size / merkle) at
// the median rates; the wall time reported is the median of the rounds, the
// memory growth the largest. The limit is 3k MiB + 48 MiB. Each preparation
// also logs its step times.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/allowed_cpus.hpp"
#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"
#include "core/merkle.hpp"
#include "node/features/upload/service.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace upload = velnar::node::upload;

constexpr std::uint32_t kK = 4;
constexpr std::size_t kMiB = std::size_t{1} << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::uint8_t> random_block(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Resident memory figures of this process in KiB from /proc/self/status.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return 0;
}
// Resets the peak (VmHWM) to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A fixed mmap threshold: freed stripe buffers go back to the system, so
// that each run's peak growth is its own; the preparation's INFO line with
// the step times goes to standard error.
const bool g_setup = [] {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  velnar::node::telemetry::init();
  return true;
}();

// ---- references ----
//
// Each preparation round is preceded by its own reference samples, so that
// a burst of load on the shared machine weighs on both; the target takes
// the median rate of each reference over all rounds.

constexpr int kRounds = 3;
constexpr int kShortSamples = 3;  // per round, for the two sub-second references

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Stream encryption on one core: 256 segments of 1 MiB, in bytes per second.
double encrypt_rate() {
  velnar::codec::FileKey key{};
  velnar::codec::NoncePrefix prefix{};
  constexpr std::uint64_t kSegments = 256;
  velnar::codec::Encryptor enc(key, prefix, kSegments * kMiB);
  static const auto block = random_block(kMiB + 16, 1);
  auto buf = block;
  const auto t = Clock::now();
  for (std::uint64_t i = 0; i < kSegments; ++i) {
    auto r = enc.encrypt_segment_in_place(i, buf);
    benchmark::DoNotOptimize(r);
  }
  return static_cast<double>(kSegments * kMiB) / seconds_since(t);
}

// rs_encode_into at k = 4 on 1 MiB stripes, original and recovery bytes
// counted, in bytes per second.
double encode_rate() {
  static const auto data = [] {
    std::vector<std::vector<std::uint8_t>> d;
    for (std::uint32_t j = 0; j < kK; ++j) {
      d.push_back(random_block(kMiB, j));
    }
    return d;
  }();
  std::vector<std::vector<std::uint8_t>> rec(2 * kK, std::vector<std::uint8_t>(kMiB));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (const auto& d : data) {
    in.push_back(d.data());
  }
  for (auto& r : rec) {
    out.push_back(r.data());
  }
  constexpr int kStripes = 64;
  const auto t = Clock::now();
  for (int s = 0; s < kStripes; ++s) {
    auto r = velnar::codec::rs_encode_into(in, out, kMiB);
    benchmark::DoNotOptimize(r);
  }
  return static_cast<double>(kStripes * 3 * kK * kMiB) / seconds_since(t);
}

// subtree_roots at the shard cache height on every core over `total` bytes
// (what the fingerprint hashes), in bytes per second. Threads take 4 MiB
// chunks of a 256 MiB block from a shared counter, as the fingerprint's
// threads take units, so a thread slowed by other load does not hold up
// the rest.
double merkle_rate(std::uint64_t total) {
  static const auto block = random_block(256 * kMiB, 100);
  constexpr std::size_t kChunk = 4 * kMiB;
  const std::uint64_t chunks = (total + kChunk - 1) / kChunk;
  const unsigned threads = velnar::bench::allowed_cpus();
  std::atomic<std::uint64_t> next{0};
  const auto t = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < threads; ++w) {
      pool.emplace_back([&] {
        for (;;) {
          const std::uint64_t c = next.fetch_add(1, std::memory_order_relaxed);
          if (c >= chunks) {
            return;
          }
          const std::size_t at = static_cast<std::size_t>(c % (block.size() / kChunk)) * kChunk;
          auto roots = velnar::core::subtree_roots(velnar::core::ByteView(block.data() + at, kChunk),
                                                   upload::kShardCacheHeight);
          benchmark::DoNotOptimize(roots);
        }
      });
    }
  }
  return static_cast<double>(chunks * kChunk) / seconds_since(t);
}

// ---- the preparation ----

// Args: size in MiB, 0 for tmpfs staging or 1 for the data disk. Runs
// kRounds rounds of references then one preparation; reports the median
// wall time against the target from the median reference rates.
void BM_PrepareSource(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const bool disk = state.range(1) != 0;
  const fs::path base = disk ? fs::temp_directory_path() : fs::path("/dev/shm");
  const fs::path dir = base / ("velnar-prepare-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "source.bin";
  {
    const auto block = random_block(64 * kMiB, 7);
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t w = 0; w < size; w += block.size()) {
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - w)));
    }
  }
  const double bytes = static_cast<double>(size);
  velnar::core::Bytes32 root_key{};
  std::vector<double> walls;
  std::vector<double> encrypt;
  std::vector<double> encode;
  std::vector<double> merkle;
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int s = 0; s < kShortSamples; ++s) {
        encrypt.push_back(encrypt_rate());
        encode.push_back(encode_rate());
      }
      merkle.push_back(merkle_rate(3 * size));
      const fs::path staging = dir / "staging";
      fs::remove_all(staging);
      reset_peak();
      const std::uint64_t before = status_kib("VmRSS");
      const auto t = Clock::now();
      auto r = upload::prepare_source(source, staging, root_key, kK, 0, upload::PrepareControl());
      walls.push_back(seconds_since(t));
      growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        break;
      }
    }
  }
  fs::remove_all(dir);
  if (walls.empty() || merkle.empty()) {
    return;
  }
  const double enc_bps = median(encrypt);
  const double code_bps = median(encode);
  const double merkle_bps = median(merkle);
  const double target = 1.5 * (bytes / enc_bps + 3 * bytes / code_bps + 3 * bytes / merkle_bps);
  const double wall = median(walls);
  state.counters["wall_s"] = wall;
  state.counters["wall_min_s"] = *std::min_element(walls.begin(), walls.end());
  state.counters["wall_max_s"] = *std::max_element(walls.begin(), walls.end());
  state.counters["target_s"] = target;
  state.counters["wall_per_target"] = wall / target;
  state.counters["encrypt_GBps"] = enc_bps / 1e9;
  state.counters["encode_GBps"] = code_bps / 1e9;
  state.counters["merkle_GBps"] = merkle_bps / 1e9;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["rss_limit_MiB"] = 3.0 * kK + 48;
  state.counters["MB_per_s"] = bytes / 1e6 / wall;
  state.SetLabel(disk ? "data disk" : "tmpfs");
}
BENCHMARK(BM_PrepareSource)->Args({1024, 0})->Args({256, 0})->Args({1024, 1})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
