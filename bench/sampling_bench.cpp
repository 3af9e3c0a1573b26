// Proof sampling, dataset commitment and receipt digest throughput.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/receipt.hpp"
#include "core/sampling.hpp"

namespace {

using namespace velnar::core;

void BM_FirstProofIndices(benchmark::State& state) {
  Bytes32 seed{};
  seed[0] = 7;
  std::uint64_t order = 0;
  // A new order number on each pass gives the call a different input each time, while the seed
  // stays fixed.
  for (auto _ : state) {
    benchmark::DoNotOptimize(first_proof_indices(seed, ++order, 3, 1ULL << 20));
  }
}
BENCHMARK(BM_FirstProofIndices);

void BM_DatasetCommitment(benchmark::State& state) {
  std::vector<ShardCommit> shards(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // The cast keeps the low byte only, so root bytes repeat after 256 shards; the leaf count of i
    // + 1 still makes each entry distinct at 4096.
    shards[i].root[0] = static_cast<std::uint8_t>(i);
    shards[i].leaf_count = i + 1;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(dataset_commitment(shards));
  }
  // Items are shards, so the rates for 1, 64 and 4096 shards can be compared per shard.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DatasetCommitment)->Arg(1)->Arg(64)->Arg(4096);

void BM_CheckReceiptDigest(benchmark::State& state) {
  SpeedReceipt receipt{};
  receipt.owner.fill(0xaa);
  receipt.provider.fill(0xbb);
  Address market{};
  market.fill(0x11);
  for (auto _ : state) {
    // Changing one field per pass means no two digests in a run have the same input.
    ++receipt.points;
    benchmark::DoNotOptimize(check_receipt_digest(412346, market, receipt));
  }
}
BENCHMARK(BM_CheckReceiptDigest);

}  // namespace

BENCHMARK_MAIN();
