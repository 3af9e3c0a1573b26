// Prover: makes the storage proof of one data owner's dataset for one check,
// with the records that cross it, and build(), which picks the implementation
// from the prover settings. Implementations keep no state between calls, write
// no log events and are safe to share between tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/prover/prover_settings.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::prover {

// One stored shard of the dataset.
struct ProveSlot {
  std::filesystem::path shard_path;
  core::Bytes32 root{};
  std::uint64_t leaf_count = 0;
  friend bool operator==(const ProveSlot&, const ProveSlot&) = default;
};

// What one proof covers: the shards in dataset order and the check's seed.
struct ProveInput {
  std::vector<ProveSlot> slots;
  core::Bytes32 seed{};
  friend bool operator==(const ProveInput&, const ProveInput&) = default;
};

// The prover's answer, as read; the caller decodes and checks it.
struct ProofOut {
  std::string proof;
  std::string public_values;
  std::string vkey;
  std::string mode;
  std::uint64_t prove_ms = 0;
  friend bool operator==(const ProofOut&, const ProofOut&) = default;
};

class Prover {
 public:
  virtual ~Prover() = default;
  // One proof of `input`. Errors: Io for a file of the run, Prover for the
  // program's failure or an unreadable answer, Rule WSL_REQUIRED when WSL
  // cannot be run.
  virtual Task<Result<ProofOut>> prove(ProveInput input) const = 0;
};

// Kind native: a ProcessProver; wsl: a ProcessProver through WSL; mock: a
// MockProver. Copies what it needs; creates nothing on disk; cannot fail.
std::shared_ptr<Prover> build(const ProverSettings& settings, std::filesystem::path work_dir);

}  // namespace velnar::node::prover
