// Erasure coding throughput on one core: encoding k data shards of 1 MiB into
// 2k recovery shards (bytes counted: original + recovery), per kernel, and
// decoding with k/3 data shards lost (bytes counted: the rebuilt data).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/erasure.hpp"
#include "codec/gf16_kernel.hpp"
#include "codec/reed_solomon.hpp"

namespace {

using velnar::codec::RsOptions;
namespace gf16 = velnar::codec::gf16;

constexpr std::size_t kShardBytes = 1 << 20;

struct Shards {
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::vector<std::uint8_t>> recovery;
};

Shards make_shards(std::size_t k) {
  std::mt19937_64 rng(k);
  Shards s;
  s.data.assign(k, std::vector<std::uint8_t>(kShardBytes));
  for (auto& d : s.data) {
    for (auto& b : d) {
      b = static_cast<std::uint8_t>(rng());
    }
  }
  s.recovery.assign(2 * k, std::vector<std::uint8_t>(kShardBytes));
  return s;
}

const gf16::Kernel* kernel_arg(std::int64_t i) {
  return i < 0 ? &gf16::best_kernel() : gf16::kernel(static_cast<gf16::KernelKind>(i));
}

// Args: k, kernel (-1 = best, else a KernelKind).
void BM_Encode(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const gf16::Kernel* kernel = kernel_arg(state.range(1));
  if (kernel == nullptr) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  state.SetLabel(kernel->name);
  Shards s = make_shards(k);
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (auto& d : s.data) {
    in.push_back(d.data());
  }
  for (auto& r : s.recovery) {
    out.push_back(r.data());
  }
  for (auto _ : state) {
    auto done = velnar::codec::rs_encode_into(in, out, kShardBytes, RsOptions{.kernel = kernel});
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * k * kShardBytes));
}

// The module's own call on stripes of the data shards (args: k, stripe KiB),
// allocating its 2k recovery pieces each time.
void BM_EncodeStripe(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto stripe = static_cast<std::size_t>(state.range(1)) << 10;
  Shards s = make_shards(k);
  std::vector<std::span<const std::uint8_t>> pieces;
  for (const auto& d : s.data) {
    pieces.emplace_back(d.data(), stripe);
  }
  for (auto _ : state) {
    auto recovery = velnar::codec::encode_stripe(static_cast<std::uint32_t>(k), pieces);
    benchmark::DoNotOptimize(recovery);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * k * stripe));
}

// Args: k, kernel. Data shards 0..k/3-1 lost; every other shard given.
void BM_Decode(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const gf16::Kernel* kernel = kernel_arg(state.range(1));
  if (kernel == nullptr) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  state.SetLabel(kernel->name);
  Shards s = make_shards(k);
  {
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (auto& d : s.data) {
      in.push_back(d.data());
    }
    for (auto& r : s.recovery) {
      out.push_back(r.data());
    }
    (void)velnar::codec::rs_encode_into(in, out, kShardBytes);
  }
  const std::size_t lost = k / 3;
  std::vector<const std::uint8_t*> originals(k, nullptr);
  std::vector<const std::uint8_t*> recovery;
  std::vector<std::vector<std::uint8_t>> restored_bufs(lost, std::vector<std::uint8_t>(kShardBytes));
  std::vector<std::uint8_t*> restored(k, nullptr);
  for (std::size_t i = 0; i < k; ++i) {
    if (i < lost) {
      restored[i] = restored_bufs[i].data();
    } else {
      originals[i] = s.data[i].data();
    }
  }
  for (auto& r : s.recovery) {
    recovery.push_back(r.data());
  }
  for (auto _ : state) {
    auto done = velnar::codec::rs_decode_into(originals, recovery, restored, kShardBytes, RsOptions{.kernel = kernel});
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  if (restored_bufs[0] != s.data[0]) {
    state.SkipWithError("decode mismatch");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kShardBytes));
}

// The module's decode: layout check, one output allocation, the coder.
void BM_DecodeLayout(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  Shards s = make_shards(k);
  std::vector<std::span<const std::uint8_t>> pieces(s.data.begin(), s.data.end());
  auto recovery = velnar::codec::encode_stripe(k, pieces);
  const auto layout = *velnar::codec::Layout::create(std::uint64_t{k} * kShardBytes, k);
  std::vector<velnar::codec::IndexedShard> given;
  for (std::uint32_t i = k / 3; i < k; ++i) {
    given.push_back({i, s.data[i]});
  }
  for (std::uint32_t j = 0; j < 2 * k; ++j) {
    given.push_back({k + j, (*recovery)[j]});
  }
  for (auto _ : state) {
    auto data = velnar::codec::decode(layout, given);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kShardBytes));
}

constexpr std::int64_t kBest = -1;
constexpr auto kScalar = static_cast<std::int64_t>(gf16::KernelKind::Scalar);
constexpr auto kSsse3 = static_cast<std::int64_t>(gf16::KernelKind::Ssse3);
constexpr auto kAvx2 = static_cast<std::int64_t>(gf16::KernelKind::Avx2);
constexpr auto kAvx512 = static_cast<std::int64_t>(gf16::KernelKind::Avx512);

BENCHMARK(BM_Encode)
    ->ArgsProduct({{16, 32, 64}, {kBest, kAvx512, kAvx2, kSsse3}})
    ->ArgNames({"k", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Encode)
    ->ArgsProduct({{16, 32, 64}, {kScalar}})
    ->ArgNames({"k", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_EncodeStripe)
    ->Args({64, 1024})
    ->Args({64, 64})
    ->ArgNames({"k", "stripe_kib"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)
    ->ArgsProduct({{16, 32, 64}, {kBest, kAvx2}})
    ->ArgNames({"k", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Decode)
    ->ArgsProduct({{64}, {kScalar}})
    ->ArgNames({"k", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_DecodeLayout)->Arg(64)->ArgName("k")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
