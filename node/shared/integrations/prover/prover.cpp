/*
 * Turns settings into a ready prover; the mock needs neither the remaining settings nor the work
 * folder, and the other kinds share ProcessProver.
 */
#include "node/shared/integrations/prover/prover.hpp"

#include "node/shared/integrations/prover/mock_prover.hpp"
#include "node/shared/integrations/prover/process_prover.hpp"

namespace velnar::node::prover {

std::shared_ptr<Prover> build(const ProverSettings& settings, std::filesystem::path work_dir) {
  if (settings.kind == ProverKind::Mock) {
    return std::make_shared<MockProver>();
  }
  ProcessProverOptions options;
  options.binary = settings.binary;
  options.wsl_distro = settings.wsl_distro;
  options.prefix = settings.prefix;
  // This flag alone separates WSL from native; wsl_launcher keeps its default.
  options.wsl = settings.kind == ProverKind::Wsl;
  return std::make_shared<ProcessProver>(std::move(options), std::move(work_dir));
}

}  // namespace velnar::node::prover
