#include "node/shared/integrations/prover/prover.hpp"

#include "node/config/config.hpp"
#include "node/shared/integrations/prover/mock_prover.hpp"
#include "node/shared/integrations/prover/process_prover.hpp"

namespace velnar::node::prover {

std::shared_ptr<Prover> build(const config::ProverConfig& config, std::filesystem::path work_dir) {
  if (config.mode == config::ProverMode::Mock) {
    return std::make_shared<MockProver>();
  }
  ProcessProverOptions options;
  options.binary = config.binary;
  options.wsl_distro = config.wsl_distro;
  options.prefix = config.prefix;
  options.wsl = config.mode == config::ProverMode::Wsl;
  return std::make_shared<ProcessProver>(std::move(options), std::move(work_dir));
}

}  // namespace velnar::node::prover
