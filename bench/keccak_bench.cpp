// Keccak-256 throughput: the single-buffer sponge against OpenSSL's SHA3-256
// (the same permutation and rate), and the multi-buffer Merkle kernels.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/hash.hpp"

namespace {

using velnar::core::Hash;
using velnar::core::KeccakKernel;

constexpr std::size_t kMiB = 1 << 20;

// The generator starts from a constant seed, so repeated calls with the same n return identical
// bytes and the compared hash functions get the same input. One 64-bit draw is spent per byte, of
// which the cast keeps the low eight bits.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<std::uint8_t>(rng());
  }
  return v;
}

void BM_Keccak256_1MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> data = random_bytes(kMiB);
  // The input is built ahead of this loop, so filling it is not part of the timed work.
  for (auto _ : state) {
    benchmark::DoNotOptimize(velnar::core::keccak256(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Keccak256_1MiB);

void BM_OpensslSha3_256_1MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> data = random_bytes(kMiB);
  const EVP_MD* md = EVP_sha3_256();
  Hash out;
  for (auto _ : state) {
    unsigned int size = 0;
    // EVP_Digest returns 1 on success and writes the 32-byte digest straight into out, so Hash
    // must hold at least 32 bytes.
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpensslSha3_256_1MiB);

// Pins a kernel for one benchmark; skips when the processor lacks it.
bool pin(benchmark::State& state, KeccakKernel kernel) {
  // The return value is compared with the request, because a kernel the processor lacks is not the
  // one that comes back. Without this test a fallback would be timed under the wrong benchmark
  // name.
  if (velnar::core::force_keccak_kernel(kernel) != kernel) {
    state.SkipWithError("kernel not available on this processor");
    return false;
  }
  return true;
}

// 1 MiB of leaf bytes: 32768 leaves.
void BM_HashLeaves(benchmark::State& state, KeccakKernel kernel) {
  if (!pin(state, kernel)) {
    return;
  }
  const std::vector<std::uint8_t> leaves = random_bytes(kMiB);
  // hash_leaves fills a buffer sized beforehand, one Hash per 32-byte leaf: 1048576 / 32 = 32768.
  std::vector<Hash> out(leaves.size() / 32);
  for (auto _ : state) {
    velnar::core::hash_leaves(leaves, out);
    // The results are never read, so this makes the compiler treat the writes to memory as
    // observable.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * leaves.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  // The forced kernel outlives this function, so the best one is put back for whatever runs next.
  velnar::core::force_keccak_kernel(velnar::core::best_keccak_kernel());
}
BENCHMARK_CAPTURE(BM_HashLeaves, scalar, KeccakKernel::Scalar);
BENCHMARK_CAPTURE(BM_HashLeaves, avx2, KeccakKernel::Avx2);
BENCHMARK_CAPTURE(BM_HashLeaves, avx512, KeccakKernel::Avx512);

// One tree level over 32768 children: 16384 node hashes.
void BM_HashNodes(benchmark::State& state, KeccakKernel kernel) {
  if (!pin(state, kernel)) {
    return;
  }
  const std::vector<std::uint8_t> bytes = random_bytes(kMiB);
  std::vector<Hash> children(bytes.size() / 32);
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Each child takes its own 32-byte slice of the random bytes, copied before timing starts.
    std::copy_n(bytes.begin() + 32 * i, 32, children[i].begin());
  }
  std::vector<Hash> out(children.size() / 2);
  for (auto _ : state) {
    velnar::core::hash_nodes(children, out);
    benchmark::ClobberMemory();
  }
  // Throughput counts the child bytes read, 1 MiB per iteration as in BM_HashLeaves, while items
  // count the parent hashes written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  velnar::core::force_keccak_kernel(velnar::core::best_keccak_kernel());
}
BENCHMARK_CAPTURE(BM_HashNodes, scalar, KeccakKernel::Scalar);
BENCHMARK_CAPTURE(BM_HashNodes, avx2, KeccakKernel::Avx2);
BENCHMARK_CAPTURE(BM_HashNodes, avx512, KeccakKernel::Avx512);

}  // namespace

BENCHMARK_MAIN();
