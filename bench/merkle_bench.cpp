// Merkle root of a 64 MiB shard at cache height 7: one thread with the scalar
// Keccak kernel, one thread with the widest multi-buffer kernel, and base nodes
// split across every CPU the process may run on (its sched_getaffinity set, so
// that `taskset -c 0-3` means four threads and "per core" is per allowed CPU;
// one subtree_roots call per thread on its own range).
// Prints MB/s (10^6 bytes per second of wall time) and the ratios at the end.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/allowed_cpus.hpp"
#include "core/hash.hpp"
#include "core/merkle.hpp"

namespace {

using namespace velnar::core;

// That is 67,108,864 bytes, or 2,097,152 leaves of 32 bytes.
constexpr std::size_t kShardBytes = std::size_t{64} << 20;
constexpr std::uint32_t kCacheHeight = 7;

// Filled on the first call and shared read-only afterwards, also by the worker threads. The
// benchmarks call it once before their loops so that generating the data is not timed.
const std::vector<std::uint8_t>& shard() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kShardBytes);
    std::mt19937_64 rng(42);
    // Each draw supplies eight bytes. The shard size is a multiple of eight, so the last copy ends
    // exactly at the end of the buffer.
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t v = rng();
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, b.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return b;
  }();
  return bytes;
}

const char* kernel_name(KeccakKernel k) {
  switch (k) {
    case KeccakKernel::Scalar:
      return "scalar";
    case KeccakKernel::Avx2:
      return "avx2";
    case KeccakKernel::Avx512:
      return "avx512";
  }
  return "?";
}

// Tries the widest kernel first and falls back one step. The value returned is what the last force
// call reported, so the label names the kernel in use even if neither wide one is available.
KeccakKernel force_best() {
  KeccakKernel k = force_keccak_kernel(KeccakKernel::Avx512);
  if (k != KeccakKernel::Avx512) {
    k = force_keccak_kernel(KeccakKernel::Avx2);
  }
  return k;
}

Hash build_root() {
  SliceSource source(shard());
  auto tree = Tree::build(source, leaf_count(kShardBytes), kCacheHeight);
  if (!tree) {
    throw std::runtime_error("build failed");
  }
  return tree->root();
}

// The clock counts only the calling thread, so a worker must take both readings itself; only the
// difference between two readings is meaningful.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Base nodes on `threads` threads, each over its own whole pieces of 2^h leaves.
// Adds the workers' CPU time to *cpu_seconds when given.
Hash parallel_root(unsigned threads, double* cpu_seconds = nullptr) {
  const std::vector<std::uint8_t>& data = shard();
  const std::uint64_t n = leaf_count(data.size());
  // The same height must go to subtree_roots and to with_base, or the base nodes would not match
  // the tree built over them.
  const std::uint32_t h = Tree::effective_cache_height(n, kCacheHeight);
  // At height 7 a piece is 32 << 7 = 4096 bytes, so the shard has 16,384 pieces, each giving one
  // base node.
  const std::uint64_t piece_bytes = std::uint64_t{32} << h;
  const std::uint64_t pieces = (data.size() + piece_bytes - 1) / piece_bytes;
  // Rounded up so that no piece is left over. With 6 threads it is 2,731: five threads take that
  // many and the last takes the remaining 2,729.
  const std::uint64_t per_thread = (pieces + threads - 1) / threads;
  // Both vectors get their full size before any thread starts, and worker t writes only element t,
  // so no lock is needed and nothing is reallocated under a running worker.
  std::vector<std::vector<Hash>> parts(threads);
  std::vector<double> cpu(threads, 0.0);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // Ranges start on piece boundaries, so no base node is split between threads. Clamping to the
    // data size shortens the last range and leaves it empty for threads beyond the last piece.
    const std::uint64_t begin = std::min<std::uint64_t>(data.size(), t * per_thread * piece_bytes);
    const std::uint64_t end = std::min<std::uint64_t>(data.size(), (t + 1) * per_thread * piece_bytes);
    // The loop-dependent values are captured by copy because they change while workers run; the
    // vectors captured by reference outlive the workers, which are joined below.
    workers.emplace_back([&parts, &cpu, &data, t, begin, end, h] {
      const double start = thread_cpu_seconds();
      parts[t] = subtree_roots(ByteView(data).subspan(begin, end - begin), h);
      cpu[t] = thread_cpu_seconds() - start;
    });
  }
  std::vector<Hash> base;
  base.reserve(pieces);
  for (unsigned t = 0; t < threads; ++t) {
    // Joining must precede reading parts[t] and cpu[t]. Going through the threads by index, not by
    // finishing time, keeps the base nodes in leaf order, on which the root depends.
    workers[t].join();
    base.insert(base.end(), parts[t].begin(), parts[t].end());
    if (cpu_seconds != nullptr) {
      *cpu_seconds += cpu[t];
    }
  }
  // This runs on the calling thread after the joins, so it counts towards wall time but not
  // towards *cpu_seconds.
  return Tree::with_base(n, h, std::move(base)).root();
}

// CPUs in this process's affinity mask, read once.
unsigned cores() {
  static const unsigned count = velnar::bench::allowed_cpus();
  return count;
}

void check(benchmark::State& state, const Hash& root) {
  // The reference root is computed once, on the first check, with the scalar kernel. The active
  // kernel is saved and restored around it so that the caller's choice stays in force.
  static const Hash expected = [] {
    const KeccakKernel before = active_keccak_kernel();
    force_keccak_kernel(KeccakKernel::Scalar);
    const Hash r = build_root();
    force_keccak_kernel(before);
    return r;
  }();
  if (root != expected) {
    state.SkipWithError("root differs from the scalar one");
  }
}

void BM_OneThreadScalar(benchmark::State& state) {
  shard();
  const KeccakKernel k = force_keccak_kernel(KeccakKernel::Scalar);
  for (auto _ : state) {
    Hash root = build_root();
    benchmark::DoNotOptimize(root);
  }
  // One extra build after the loop supplies the root to compare, so neither it nor the comparison
  // is timed.
  check(state, build_root());
  state.SetLabel(kernel_name(k));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShardBytes));
}

void BM_OneThreadMultiBuffer(benchmark::State& state) {
  shard();
  const KeccakKernel k = force_best();
  for (auto _ : state) {
    Hash root = build_root();
    benchmark::DoNotOptimize(root);
  }
  check(state, build_root());
  state.SetLabel(kernel_name(k));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShardBytes));
}

void BM_AllCores(benchmark::State& state) {
  shard();
  // Argument 1 selects the widest kernel and 0 the scalar one. The choice is made before any
  // worker starts.
  const KeccakKernel k = state.range(0) != 0 ? force_best() : force_keccak_kernel(KeccakKernel::Scalar);
  double cpu_seconds = 0;
  for (auto _ : state) {
    Hash root = parallel_root(cores(), &cpu_seconds);
    benchmark::DoNotOptimize(root);
  }
  // No CPU-time pointer is passed here, so this extra run does not add to the sum behind
  // MB_per_cpu_s.
  check(state, parallel_root(cores()));
  // Throughput per CPU-second of the workers: what the code gives when every
  // thread has a core to itself; compare with the one-thread run.
  state.counters["MB_per_cpu_s"] =
      static_cast<double>(state.iterations()) * static_cast<double>(kShardBytes) / 1e6 / cpu_seconds;
  state.SetLabel(std::string(kernel_name(k)) + ", " + std::to_string(cores()) + " threads");
}

BENCHMARK(BM_OneThreadScalar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OneThreadMultiBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AllCores)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Console output plus wall-clock MB/s per run, kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs and aggregate rows such as means are left out, and a zero iteration count
      // would divide by zero below.
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
        continue;
      }
      // The accumulated time covers all iterations, and each iteration hashes one whole shard. For
      // example, 2 s over 4 iterations is 0.5 s each, or about 134.2 MB/s.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // Function name and arguments are joined without a separator, giving keys such as
      // BM_AllCores1, which main looks up literally. A repeated run overwrites the earlier value.
      const std::string key = run.run_name.function_name + run.run_name.args;
      mbps[key] = static_cast<double>(kShardBytes) / seconds / 1e6;
      if (auto it = run.counters.find("MB_per_cpu_s"); it != run.counters.end()) {
        per_cpu[key] = it->second.value;
      }
    }
  }
  std::map<std::string, double> mbps;
  std::map<std::string, double> per_cpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& m = reporter.mbps;
  // A benchmark that was filtered out or failed has no entry and reads as 0.0; the ratios below
  // test their divisor for that reason.
  auto get = [&m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  };
  const double a = get("BM_OneThreadScalar");
  const double b = get("BM_OneThreadMultiBuffer");
  const double c = get("BM_AllCores1");
  const double d = get("BM_AllCores0");
  std::printf("\n64 MiB shard, cache height %u, %u cores (CPU affinity)\n", kCacheHeight, cores());
  std::printf("(a) one thread, scalar kernel:       %8.1f MB/s\n", a);
  std::printf("(b) one thread, multi-buffer kernel: %8.1f MB/s   b/a = %.2f\n", b, a > 0 ? b / a : 0.0);
  // With b = 1000, c = 3600 and 4 cores this prints 3.60 and 0.90 per core, where 1.00 would be
  // perfect scaling.
  std::printf("(c) all cores, multi-buffer kernel:  %8.1f MB/s   c/b = %.2f of %u cores (%.2f per core)\n", c,
              b > 0 ? c / b : 0.0, cores(), b > 0 ? c / b / cores() : 0.0);
  std::printf("    all cores, scalar kernel:        %8.1f MB/s   /a  = %.2f\n", d, a > 0 ? d / a : 0.0);
  // The key is tested first because at() throws when it is missing.
  const double c_cpu = reporter.per_cpu.count("BM_AllCores1") ? reporter.per_cpu.at("BM_AllCores1") : 0.0;
  std::printf("    (c) per worker CPU-second:       %8.1f MB/s   vs b = %.2f (1.0 = no loss from threading)\n",
              c_cpu, b > 0 ? c_cpu / b : 0.0);
  benchmark::Shutdown();
  return 0;
}
