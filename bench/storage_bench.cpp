// bench-libs: velnar_node_storage
// Shard tree building and loading from files on disk: a 1 GiB shard file with a
// warm page cache built on min(allowed CPUs, 8) threads, against core's
// one-thread multi-buffer subtree_roots over 64 MiB in memory (the reference of
// merkle_bench); the peak RSS growth of the build; and loading the tree file
// against building it. Prints MB/s (10^6 bytes per second of wall time) and a
// summary with the targets at the end. VELNAR_BENCH_DIR picks the folder of the
// shard file (default: the system's temporary folder).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/allowed_cpus.hpp"
#include "core/hash.hpp"
#include "core/merkle.hpp"
#include "node/features/storage/tree_store.hpp"

namespace {

using namespace velnar;
using namespace velnar::node::storage;

constexpr std::uint64_t kShardBytes = std::uint64_t{1} << 30;
constexpr std::size_t kReferenceBytes = std::size_t{64} << 20;

// One build thread per CPU the process may run on, at most the store's limit.
unsigned build_threads() { return std::min(velnar::bench::allowed_cpus(), kMaxBuildThreads); }

core::KeccakKernel force_best() {
  core::KeccakKernel k = core::force_keccak_kernel(core::KeccakKernel::Avx512);
  if (k != core::KeccakKernel::Avx512) {
    k = core::force_keccak_kernel(core::KeccakKernel::Avx2);
  }
  return k;
}

const char* kernel_name(core::KeccakKernel k) {
  switch (k) {
    case core::KeccakKernel::Scalar:
      return "scalar";
    case core::KeccakKernel::Avx2:
      return "avx2";
    case core::KeccakKernel::Avx512:
      return "avx512";
  }
  return "?";
}

// The resident set in bytes, from /proc/self/statm.
long resident_bytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0;
  long resident = -1;
  in >> size >> resident;
  return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

// Samples the resident set every millisecond while it lives and keeps the
// largest value. The kernel's own peak (VmHWM) is updated too lazily to see a
// build's short-lived buffers.
class RssSampler {
 public:
  RssSampler() : peak_(resident_bytes()), thread_([this] {
    while (!stop_.load(std::memory_order_acquire)) {
      const long now = resident_bytes();
      long seen = peak_.load(std::memory_order_relaxed);
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~RssSampler() { stop(); }
  long stop() {
    if (thread_.joinable()) {
      stop_.store(true, std::memory_order_release);
      thread_.join();
    }
    return std::max(peak_.load(), resident_bytes());
  }

 private:
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU seconds of the whole process (every thread), user and system.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The 1 GiB shard file, written once per run with random bytes and read once
// so that the builds below read it from the page cache.
class ShardFile {
 public:
  ShardFile() {
    const char* env = std::getenv("VELNAR_BENCH_DIR");
    dir_ = env != nullptr && *env != '\0' ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
    dir_ /= "velnar-storage-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "0.shard";
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> chunk((std::size_t{8} << 20) / 8);
    std::mt19937_64 rng(42);
    for (std::uint64_t written = 0; written < kShardBytes; written += chunk.size() * 8) {
      for (auto& v : chunk) {
        v = rng();
      }
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    out.close();
    warm();
  }
  ~ShardFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void warm() const {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    std::vector<char> buf(std::size_t{8} << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

ShardFile& shard_file() {
  static ShardFile file;
  return file;
}

struct Figures {
  double reference_mbps = 0;
  double build_mbps = 0;
  double build_seconds = 0;
  double load_seconds = 0;
  double peak_growth_mib = -1;
  double build_mb_per_cpu_s = 0;
  double one_thread_mbps = 0;
  double reference_mb_per_cpu_s = 0;
  unsigned threads = 0;
  const char* kernel = "?";
};
Figures figures;

void BM_ReferenceOneThreadInMemory(benchmark::State& state) {
  std::vector<std::uint8_t> data(kReferenceBytes);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, data.begin() + static_cast<std::ptrdiff_t>(i));
  }
  figures.kernel = kernel_name(force_best());
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    std::vector<core::Hash> roots = core::subtree_roots(core::ByteView(data), kCacheHeight);
    benchmark::DoNotOptimize(roots.data());
  }
  figures.reference_mb_per_cpu_s = static_cast<double>(state.iterations()) * static_cast<double>(kReferenceBytes) /
                                   1e6 / (process_cpu_seconds() - cpu_start);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReferenceBytes));
  state.SetLabel(figures.kernel);
}

void BM_BuildParallelFromFile(benchmark::State& state) {
  const ShardFile& file = shard_file();
  force_best();
  BuildOptions options;
  options.parallelism = build_threads();
  figures.threads = build_threads();
  core::Hash root{};
  bool first = true;
  double cpu = 0;
  for (auto _ : state) {
    // The peak resident set of the process's first build over the one before
    // it, the tree (still alive when the sampler stops) included. Later builds
    // reuse the memory the allocator kept, so only the first one shows growth.
    static bool measured = false;
    const bool measure = !measured;
    measured = true;
    std::optional<RssSampler> sampler;
    long before = 0;
    if (measure) {
      before = resident_bytes();
      sampler.emplace();
    }
    const double cpu_start = process_cpu_seconds();
    auto tree = tree_store::build_parallel(file.path(), kShardBytes, kCacheHeight, options);
    cpu += process_cpu_seconds() - cpu_start;
    if (!tree) {
      state.SkipWithError(tree.error().display().c_str());
      return;
    }
    if (measure) {
      const long peak = sampler->stop();
      figures.peak_growth_mib = static_cast<double>(peak - before) / static_cast<double>(1 << 20);
    }
    if (first) {
      root = tree->root();
      first = false;
    } else if (tree->root() != root) {
      state.SkipWithError("the root changed between builds");
      return;
    }
  }
  figures.build_mb_per_cpu_s = static_cast<double>(state.iterations()) * static_cast<double>(kShardBytes) / 1e6 / cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShardBytes));
  state.counters["peak_rss_growth_MiB"] = figures.peak_growth_mib;
  state.counters["MB_per_cpu_s"] = figures.build_mb_per_cpu_s;
  state.SetLabel(std::to_string(figures.threads) + " threads");
}

// The same build on one thread: what one build thread gives when it has a core
// to itself, whatever else the machine runs.
void BM_BuildOneThreadFromFile(benchmark::State& state) {
  const ShardFile& file = shard_file();
  force_best();
  for (auto _ : state) {
    auto tree = tree_store::build_parallel(file.path(), kShardBytes, kCacheHeight, BuildOptions{1, {}});
    if (!tree) {
      state.SkipWithError(tree.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(tree->base().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShardBytes));
}

void BM_LoadTreeFile(benchmark::State& state) {
  const ShardFile& file = shard_file();
  force_best();
  auto tree = tree_store::build_parallel(file.path(), kShardBytes, kCacheHeight, BuildOptions{build_threads(), {}});
  if (!tree || !tree_store::save(file.path(), *tree)) {
    state.SkipWithError("build or save failed");
    return;
  }
  const core::Hash root = tree->root();
  const std::uint64_t leaves = tree->leaf_count();
  for (auto _ : state) {
    auto loaded = tree_store::load(file.path(), root, leaves, kCacheHeight);
    if (!loaded) {
      state.SkipWithError("the tree file was refused");
      return;
    }
    benchmark::DoNotOptimize(loaded->base().data());
  }
}

BENCHMARK(BM_ReferenceOneThreadInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BuildParallelFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_BuildOneThreadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LoadTreeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
        continue;
      }
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string& name = run.run_name.function_name;
      if (name == "BM_ReferenceOneThreadInMemory") {
        figures.reference_mbps = static_cast<double>(kReferenceBytes) / seconds / 1e6;
      } else if (name == "BM_BuildParallelFromFile") {
        figures.build_seconds = seconds;
        figures.build_mbps = static_cast<double>(kShardBytes) / seconds / 1e6;
      } else if (name == "BM_BuildOneThreadFromFile") {
        figures.one_thread_mbps = static_cast<double>(kShardBytes) / seconds / 1e6;
      } else if (name == "BM_LoadTreeFile") {
        figures.load_seconds = seconds;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const Figures& f = figures;
  const double per_thread = f.threads > 0 ? f.build_mbps / f.threads : 0.0;
  const double ratio = f.reference_mbps > 0 ? per_thread / f.reference_mbps : 0.0;
  const double load_ratio = f.build_seconds > 0 ? f.load_seconds / f.build_seconds : 0.0;
  std::printf("\n1 GiB shard file, cache height %u, %u build threads, %s kernel, %u cores (CPU affinity)\n",
              kCacheHeight, f.threads, f.kernel, velnar::bench::allowed_cpus());
  std::printf("reference, one thread in memory:  %8.1f MB/s\n", f.reference_mbps);
  std::printf("build from file, all threads:     %8.1f MB/s   %.1f MB/s per thread = %.2f x reference (target >= 0.70) %s\n",
              f.build_mbps, per_thread, ratio, ratio >= 0.7 ? "ok" : "MISSED");
  std::printf("build from file, one thread:       %8.1f MB/s   = %.2f x reference\n", f.one_thread_mbps,
              f.reference_mbps > 0 ? f.one_thread_mbps / f.reference_mbps : 0.0);
  const double cpu_ratio = f.reference_mb_per_cpu_s > 0 ? f.build_mb_per_cpu_s / f.reference_mb_per_cpu_s : 0.0;
  std::printf("per CPU-second: reference %.1f MB/s, build %.1f MB/s = %.2f x (1.0 = no loss from files and threads)\n",
              f.reference_mb_per_cpu_s, f.build_mb_per_cpu_s, cpu_ratio);
  {
    std::printf("peak RSS growth of a build:       %8.1f MiB  (target <= 64) %s\n", f.peak_growth_mib,
                f.peak_growth_mib <= 64.0 ? "ok" : "MISSED");
  }
  std::printf("load %.1f ms vs build %.1f ms:     %8.3f of the build time (target <= 0.100) %s\n",
              f.load_seconds * 1e3, f.build_seconds * 1e3, load_ratio, load_ratio <= 0.1 ? "ok" : "MISSED");
  std::printf("load average at the end: ");
  std::ifstream loadavg("/proc/loadavg");
  std::string line;
  std::getline(loadavg, line);
  std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
