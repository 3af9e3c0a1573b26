// Erasure coding throughput on one core, per kernel (the kernel argument
// forces one, e.g. kernel:2 for AVX2 on a processor with GFNI), at 64 KiB and
// 1 MiB shards. Encode: k data shards into 2k recovery shards, bytes counted
// are original + recovery. Decode: k/3 data shards lost and the decoder given only
// the k shards it needs (the other data shards and the first k/3 recovery
// shards); bytes counted are the same original + recovery total, the missing
// shards included, so that encode and decode figures compare.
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

struct Shards {
  std::size_t shard_bytes = 0;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::vector<std::uint8_t>> recovery;
};

struct Pointers {
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
};

Pointers pointers(Shards& s) {
  Pointers p;
  for (auto& d : s.data) {
    p.in.push_back(d.data());
  }
  for (auto& r : s.recovery) {
    p.out.push_back(r.data());
  }
  return p;
}

// k random data shards and 2k recovery buffers (encoded when `encoded`).
Shards make_shards(std::size_t k, std::size_t shard_bytes, bool encoded) {
  std::mt19937_64 rng(k);
  Shards s;
  s.shard_bytes = shard_bytes;
  s.data.assign(k, std::vector<std::uint8_t>(shard_bytes));
  for (auto& d : s.data) {
    for (auto& b : d) {
      b = static_cast<std::uint8_t>(rng());
    }
  }
  s.recovery.assign(2 * k, std::vector<std::uint8_t>(shard_bytes));
  if (encoded) {
    Pointers p = pointers(s);
    (void)velnar::codec::rs_encode_into(p.in, p.out, shard_bytes);
  }
  return s;
}

// The kernel of argument `arg` (-1 = best, else a KernelKind), shown as the
// label; nullptr, with the case skipped, when this processor cannot run it.
const gf16::Kernel* kernel_arg(benchmark::State& state, int arg) {
  const std::int64_t i = state.range(arg);
  const gf16::Kernel* kernel = i < 0 ? &gf16::best_kernel() : gf16::kernel(static_cast<gf16::KernelKind>(i));
  if (kernel == nullptr) {
    state.SkipWithError("kernel not supported here");
    return nullptr;
  }
  state.SetLabel(kernel->name);
  return kernel;
}

std::int64_t coded_bytes(const benchmark::State& state, std::size_t k, std::size_t shard_bytes) {
  return static_cast<std::int64_t>(state.iterations() * 3 * k * shard_bytes);
}

void encode_loop(benchmark::State& state, const Pointers& p, std::size_t shard_bytes, const gf16::Kernel* kernel) {
  for (auto _ : state) {
    auto done = velnar::codec::rs_encode_into(p.in, p.out, shard_bytes, RsOptions{.kernel = kernel});
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(coded_bytes(state, p.in.size(), shard_bytes));
}

// Args: k, shard KiB, kernel (-1 = best, else a KernelKind). Buffers reused.
void BM_Encode(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto shard_bytes = static_cast<std::size_t>(state.range(1)) << 10;
  const gf16::Kernel* kernel = kernel_arg(state, 2);
  if (kernel == nullptr) {
    return;
  }
  Shards s = make_shards(k, shard_bytes, false);
  encode_loop(state, pointers(s), shard_bytes, kernel);
}

// The upload's worker loop without its file reads and writes: pieces of
// every shard (args: k, piece KiB; the upload cuts 128 KiB pieces) held in
// one reused buffer of k data and one of 2k recovery pieces, coded with
// rs_encode_into by the best kernel or the one given.
void BM_EncodeUploadPiece(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto piece = static_cast<std::size_t>(state.range(1)) << 10;
  const gf16::Kernel* kernel = kernel_arg(state, 2);
  if (kernel == nullptr) {
    return;
  }
  std::mt19937_64 rng(k);
  std::vector<std::uint8_t> data(k * piece);
  for (auto& b : data) {
    b = static_cast<std::uint8_t>(rng());
  }
  std::vector<std::uint8_t> recovery(2 * k * piece);
  Pointers p;
  for (std::size_t i = 0; i < k; ++i) {
    p.in.push_back(data.data() + i * piece);
  }
  for (std::size_t j = 0; j < 2 * k; ++j) {
    p.out.push_back(recovery.data() + j * piece);
  }
  encode_loop(state, p, piece, kernel);
}

// The module's stripe call: one stripe (args: k, stripe KiB) of every data
// shard, best kernel, allocating its 2k recovery pieces each time. Compare
// with BM_EncodeUploadPiece and BM_Encode at the same k and size: the
// difference is the allocation and first touch of the recovery pieces, which
// depends on the allocator's state: while glibc hands freed pages back to the
// system each call pays a page fault per 4 KiB (run the case alone to see
// that; after larger blocks were freed it reuses its heap instead).
void BM_EncodeStripe(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto stripe = static_cast<std::size_t>(state.range(1)) << 10;
  Shards s = make_shards(k, stripe, false);
  std::vector<std::span<const std::uint8_t>> pieces(s.data.begin(), s.data.end());
  for (auto _ : state) {
    auto recovery = velnar::codec::encode_stripe(static_cast<std::uint32_t>(k), pieces);
    benchmark::DoNotOptimize(recovery);
  }
  state.SetLabel(gf16::best_kernel().name);
  state.SetBytesProcessed(coded_bytes(state, k, stripe));
}

// Args: k, shard KiB, kernel. Data shards 0..k/3-1 lost.
void BM_Decode(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto shard_bytes = static_cast<std::size_t>(state.range(1)) << 10;
  const gf16::Kernel* kernel = kernel_arg(state, 2);
  if (kernel == nullptr) {
    return;
  }
  Shards s = make_shards(k, shard_bytes, true);
  const std::size_t lost = k / 3;
  std::vector<const std::uint8_t*> originals(k, nullptr);
  std::vector<const std::uint8_t*> recovery(2 * k, nullptr);
  std::vector<std::vector<std::uint8_t>> restored_bufs(lost, std::vector<std::uint8_t>(shard_bytes));
  std::vector<std::uint8_t*> restored(k, nullptr);
  for (std::size_t i = 0; i < k; ++i) {
    if (i < lost) {
      restored[i] = restored_bufs[i].data();
      recovery[i] = s.recovery[i].data();
    } else {
      originals[i] = s.data[i].data();
    }
  }
  for (auto _ : state) {
    auto done = velnar::codec::rs_decode_into(originals, recovery, restored, shard_bytes, RsOptions{.kernel = kernel});
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  for (std::size_t i = 0; i < lost; ++i) {
    if (restored_bufs[i] != s.data[i]) {
      state.SkipWithError("decode mismatch");
      return;
    }
  }
  state.SetBytesProcessed(coded_bytes(state, k, shard_bytes));
}

// The module's decode from the same k shards: layout check, one output
// allocation, the coder.
void BM_DecodeLayout(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  const auto shard_bytes = static_cast<std::size_t>(state.range(1)) << 10;
  Shards s = make_shards(k, shard_bytes, true);
  const auto layout = *velnar::codec::Layout::create(std::uint64_t{k} * shard_bytes, k);
  std::vector<velnar::codec::IndexedShard> given;
  for (std::uint32_t i = k / 3; i < k; ++i) {
    given.push_back({i, s.data[i]});
  }
  for (std::uint32_t j = 0; j < k / 3; ++j) {
    given.push_back({k + j, s.recovery[j]});
  }
  for (auto _ : state) {
    auto data = velnar::codec::decode(layout, given);
    benchmark::DoNotOptimize(data);
  }
  state.SetLabel(gf16::best_kernel().name);
  state.SetBytesProcessed(coded_bytes(state, k, shard_bytes));
}

constexpr std::int64_t kBest = -1;
constexpr auto kScalar = static_cast<std::int64_t>(gf16::KernelKind::Scalar);
constexpr auto kSsse3 = static_cast<std::int64_t>(gf16::KernelKind::Ssse3);
constexpr auto kAvx2 = static_cast<std::int64_t>(gf16::KernelKind::Avx2);
constexpr auto kAvx512 = static_cast<std::int64_t>(gf16::KernelKind::Avx512);

BENCHMARK(BM_Encode)
    ->ArgsProduct({{16, 32, 64}, {64, 1024}, {kBest, kAvx512, kAvx2, kSsse3}})
    ->ArgNames({"k", "shard_kib", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Encode)
    ->ArgsProduct({{16, 64}, {64}, {kScalar}})
    ->ArgNames({"k", "shard_kib", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_EncodeUploadPiece)
    ->ArgsProduct({{16, 32, 64}, {128}, {kBest, kAvx2}})
    ->ArgNames({"k", "piece_kib", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncodeStripe)
    ->ArgsProduct({{16, 32, 64}, {64, 128, 1024}})
    ->ArgNames({"k", "stripe_kib"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Decode)
    ->ArgsProduct({{16, 32, 64}, {64, 1024}, {kBest, kAvx512, kAvx2}})
    ->ArgNames({"k", "shard_kib", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Decode)
    ->ArgsProduct({{64}, {64}, {kScalar}})
    ->ArgNames({"k", "shard_kib", "kernel"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_DecodeLayout)
    ->ArgsProduct({{16, 32, 64}, {64, 1024}})
    ->ArgNames({"k", "shard_kib"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
