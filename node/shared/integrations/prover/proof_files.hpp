// The files a prover run exchanges with the program: the input text (compact
// JSON, keys in a fixed order), the answer's reader, the run's file names and
// its command line. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "node/shared/integrations/prover/prover.hpp"

namespace velnar::node::prover {

// {"seed":…,"slots":[{"root":…,"leaf_count":…,"shard_path":…}]} with no
// blanks; shard paths in WSL form when `wsl` is set. Prover error with the
// writer's message when it cannot be written.
Result<std::string> input_json(const ProveInput& input, bool wsl);

// Reads the program's answer: `proof` and `public_values` required, `vkey`,
// `mode` and `prove_ms` optional, other keys ignored, a repeated key refused.
// Prover error "The prover output is invalid: {}." otherwise.
Result<ProofOut> read_proof_out(std::string_view text);

// The run's name: the seed's first 6 bytes as 12 lower-case hex digits.
std::string run_id(const core::Bytes32& seed);

// prefix…, binary, "prove", "--input", IN, "--output", OUT, "--mode", "groth16".
std::vector<std::string> prover_args(const std::vector<std::string>& prefix, const std::string& binary,
                                     const std::string& input, const std::string& output);

// "Proof generation failed: " and the last 500 characters of the program's
// standard error read as lossy UTF-8.
std::string failure_text(std::string_view stderr_bytes);

inline constexpr std::size_t kStderrChars = 500;

}  // namespace velnar::node::prover
