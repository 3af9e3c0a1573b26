// bench-libs: velnar_node_upload velnar_node_telemetry
// Upload preparation of one file with k = 4 on every core: wall time and the
// growth of peak resident memory, for 1 GiB and 256 MiB with the staging
// folder on tmpfs (/dev/shm) and for 1 GiB on the data disk (the temporary
// folder) with its fsyncs. References measured in the same run: stream
// encryption on one core, rs_encode_into at k = 4 on 1 MiB stripes (original
// and recovery bytes counted), and subtree_roots at height 7 on every core.
// The target wall time is 1.5 x (size / encrypt + 3 size / encode + 3 size /
// merkle); the memory limit is 3k MiB + 48 MiB. Each preparation also logs
// its step times.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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

double g_encrypt_bps = 0;
double g_encode_bps = 0;
double g_merkle_bps = 0;

void BM_RefEncrypt(benchmark::State& state) {
  velnar::codec::FileKey key{};
  velnar::codec::NoncePrefix prefix{};
  const std::uint64_t segments = 256;
  velnar::codec::Encryptor enc(key, prefix, segments * kMiB);
  auto buf = random_block(kMiB + 16, 1);
  std::uint64_t i = 0;
  const auto t = Clock::now();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = enc.encrypt_segment_in_place(i++ % (segments - 1), buf);
    benchmark::DoNotOptimize(r);
    bytes += kMiB;
  }
  g_encrypt_bps = static_cast<double>(bytes) / seconds_since(t);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RefEncrypt)->UseRealTime()->MinTime(1.0);

void BM_RefEncode(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::vector<std::uint8_t>> rec(2 * kK, std::vector<std::uint8_t>(kMiB));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (std::uint32_t j = 0; j < kK; ++j) {
    data.push_back(random_block(kMiB, j));
    in.push_back(data.back().data());
  }
  for (auto& r : rec) {
    out.push_back(r.data());
  }
  std::uint64_t bytes = 0;
  const auto t = Clock::now();
  for (auto _ : state) {
    auto r = velnar::codec::rs_encode_into(in, out, kMiB);
    benchmark::DoNotOptimize(r);
    bytes += 3 * kK * kMiB;
  }
  g_encode_bps = static_cast<double>(bytes) / seconds_since(t);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RefEncode)->UseRealTime()->MinTime(1.0);

void BM_RefMerkleAllCores(benchmark::State& state) {
  const unsigned threads = velnar::bench::allowed_cpus();
  const std::size_t per = 64 * kMiB;
  std::vector<std::vector<std::uint8_t>> parts;
  for (unsigned t = 0; t < threads; ++t) {
    parts.push_back(random_block(per, 100 + t));
  }
  std::uint64_t bytes = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&parts, t] {
        auto roots = velnar::core::subtree_roots(parts[t], upload::kShardCacheHeight);
        benchmark::DoNotOptimize(roots);
      });
    }
    for (auto& th : pool) {
      th.join();
    }
    bytes += per * threads;
  }
  g_merkle_bps = static_cast<double>(bytes) / seconds_since(t0);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["threads"] = threads;
}
BENCHMARK(BM_RefMerkleAllCores)->UseRealTime()->Iterations(3);

// ---- the preparation ----

// Args: size in MiB, 0 for tmpfs staging or 1 for the data disk.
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
  velnar::core::Bytes32 root_key{};
  double wall = 0;
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    const fs::path staging = dir / "staging";
    fs::remove_all(staging);
    reset_peak();
    const std::uint64_t before = status_kib("VmRSS");
    const auto t = Clock::now();
    auto r = upload::prepare_source(source, staging, root_key, kK, 0, upload::PrepareControl());
    wall = seconds_since(t);
    growth_kib = status_kib("VmHWM") - before;
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  fs::remove_all(dir);
  const double gib = static_cast<double>(size);
  const double target = 1.5 * (gib / g_encrypt_bps + 3 * gib / g_encode_bps + 3 * gib / g_merkle_bps);
  state.counters["wall_s"] = wall;
  state.counters["target_s"] = g_encrypt_bps > 0 && g_encode_bps > 0 && g_merkle_bps > 0 ? target : 0;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["rss_limit_MiB"] = 3.0 * kK + 48;
  state.counters["MB_per_s"] = static_cast<double>(size) / 1e6 / wall;
  state.SetLabel(disk ? "data disk" : "tmpfs");
}
BENCHMARK(BM_PrepareSource)->Args({1024, 0})->Args({256, 0})->Args({1024, 1})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
