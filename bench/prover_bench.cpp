// bench-libs: velnar_node_prover velnar_node_config
// ProcessProver::prove with the fake prover over 64 slots of 1 MiB, against
// running the same fake prover directly on the same input file, interleaved
// in one run. The ratio shows what the adapter adds: writing the input,
// spawning, draining the pipes, awaiting the exit and reading the answer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "node/shared/integrations/prover/process_prover.hpp"
#include "node/shared/integrations/prover/proof_files.hpp"
#include "node/shared/integrations/prover/testing/shard_files.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

// Times one proof through the adapter and then one bare run of the same program in every
// iteration, so that a change in machine load falls on both. The shards and the direct run's input
// file are written once, when the fixture is first used, while the adapter is handed the
// ProveInput and does its own file work inside the timed span. Only the adapter's time becomes the
// iteration time; the direct time goes into the counters. A failure on either side ends the
// benchmark with an error.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velnar::node;
using namespace velnar::node::prover;

// One proof covers 64 x 1 MiB = 64 MiB of shard data.
constexpr int kSlots = 64;
constexpr std::uint64_t kShardBytes = 1 << 20;

// The environment variable wins when set. Otherwise the path is found from the running binary, two
// levels up: /b/bench/prover_bench leads to /b/tools/fake_prover/velnar-fake-prover. Moving either
// program within the build tree breaks this.
fs::path fake_prover() {
  if (const char* set = std::getenv("VELNAR_FAKE_PROVER_BIN")) {
    return set;
  }
  const auto exe = fs::read_symlink("/proc/self/exe");
  return exe.parent_path().parent_path() / "tools/fake_prover/velnar-fake-prover";
}

struct Fixture {
  testing::TempFolder dir;
  ProveInput input;
  fs::path direct_input;
  fs::path direct_output;

  Fixture() {
    input.seed = testing::seed_of(0x21);
    for (int i = 0; i < kSlots; ++i) {
      input.slots.push_back(
          testing::make_shard(dir.path() / (std::to_string(i) + ".shard"), kShardBytes, static_cast<std::uint32_t>(i)));
    }
    direct_input = dir.path() / "direct-input.json";
    direct_output = dir.path() / "direct-output.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child opens it.
    std::ofstream(direct_input, std::ios::binary) << *input_json(input, false);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fake prover run as a plain child, its output streams to /dev/null.
bool run_direct(const Fixture& f) {
  // Owns the argument text. argv below points into these strings, so the vector must not change
  // until the spawn has returned.
  std::vector<std::string> words = {fake_prover().string(), "prove", "--input", f.direct_input.string(),
                                    "--output", f.direct_output.string(), "--mode", "groth16"};
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a usable path. It returns the error
  // number instead of setting errno, hence the test on rc.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait; calling again collects the same child.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ProcessProverAgainstDirect(benchmark::State& state) {
  Fixture& f = fixture();
  ProcessProverOptions options;
  options.binary = fake_prover().string();
  // The adapter works in its own subfolder, apart from the direct run's input and output files.
  const ProcessProver prover(options, f.dir.path() / "prover");
  double adapter_s = 0;
  double direct_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = velnar::node::run_task(prover.prove(f.input));
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    const bool direct = run_direct(f);
    const auto t2 = std::chrono::steady_clock::now();
    if (!direct) {
      state.SkipWithError("the fake prover failed when run directly");
      return;
    }
    const double a = std::chrono::duration<double>(t1 - t0).count();
    adapter_s += a;
    direct_s += std::chrono::duration<double>(t2 - t1).count();
    // The direct run is left out of the reported time, so the throughput below is the adapter's
    // alone.
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["adapter_ms"] = adapter_s / n * 1e3;
  state.counters["direct_ms"] = direct_s / n * 1e3;
  state.counters["ratio"] = direct_s > 0 ? adapter_s / direct_s : 0;
  // Six iterations of 64 MiB make 384 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSlots * static_cast<std::int64_t>(kShardBytes));
}
BENCHMARK(BM_ProcessProverAgainstDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
