// bench-libs: velnar_desktop_picker
// picker::measure over 100,000 files in 1,000 folders against
// `find -type f -printf '%s\n'` summed, in the same run (target: at most 1.5×
// its time), with the resident growth of the walk (target: under 16 MiB).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/rss_sampler.hpp"
#include "desktop/picker/picker.hpp"

namespace {

namespace fs = std::filesystem;
using velnar::desktop::picker::SourceKind;

// Built on the first call and reused by both benchmarks, so they walk the same 100,000 files.
// Folder 437 becomes d4/f437, a hundred folders under each of ten parents. File n holds n bytes,
// so each folder adds 0 + 1 + ... + 99 = 4,950 bytes and the whole tree 4,950,000.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("velnar-picker-bench-" + std::to_string(::getpid()));
    fs::remove_all(r);
    for (int d = 0; d < 1000; ++d) {
      const fs::path dir = r / ("d" + std::to_string(d / 100)) / ("f" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(dir / ("file" + std::to_string(f))) << std::string(static_cast<std::size_t>(f), 'x');
      }
    }
    // An atexit handler is a plain function pointer, so the lambda can't capture r and builds the
    // path again from the process id. The error_code overload keeps a failed removal from throwing
    // during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("velnar-picker-bench-" + std::to_string(::getpid())), ec);
    });
    return r;
  }();
  return root;
}

void BM_Find(benchmark::State& state) {
  const std::string command = "find '" + tree().string() + "' -type f -printf '%s\\n'";
  for (auto _ : state) {
    // popen goes through a shell, so each iteration pays for starting the shell and find as well
    // as for the walk.
    std::FILE* p = ::popen(command.c_str(), "r");
    unsigned long long total = 0;
    unsigned long long count = 0;
    unsigned long long size = 0;
    while (std::fscanf(p, "%llu", &size) == 1) {
      total += size;
      ++count;
    }
    ::pclose(p);
    benchmark::DoNotOptimize(total);
    if (count != 100'000) {
      state.SkipWithError("find did not see every file");
    }
  }
}

void BM_Measure(benchmark::State& state) {
  // Builds the tree before the sampler exists, so that creating the files counts neither as growth
  // nor as measured time.
  tree();
  velnar::bench::RssSampler rss;
  for (auto _ : state) {
    auto m = velnar::desktop::picker::measure(tree(), SourceKind::Folder);
    if (!m || m->file_count != 100'000) {
      state.SkipWithError("measure failed");
    }
    benchmark::DoNotOptimize(m);
  }
  state.counters["rss_growth_mib"] = rss.growth();
}

BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Measure)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
