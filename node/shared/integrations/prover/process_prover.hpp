// ProcessProver: runs the external prover program as a child process, natively
// or inside a WSL distribution, over an input file and an output file in its
// work folder. Settings are fixed at construction; no lock and no state
// between calls, so one instance serves any number of tasks (two runs whose
// seeds share their first 6 bytes would share their files).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "node/shared/integrations/prover/prover.hpp"

namespace velnar::node::prover {

inline constexpr const char* kWslLauncher = "wsl.exe";

struct ProcessProverOptions {
  std::string binary;
  std::string wsl_distro;
  std::vector<std::string> prefix;
  // Run through WSL: the launcher with "-d <distro> --", and WSL path forms.
  bool wsl = false;
  // The WSL launcher program; a setting so that Linux builds can test it.
  std::string wsl_launcher = kWslLauncher;
};

class ProcessProver final : public Prover {
 public:
  ProcessProver(ProcessProverOptions options, std::filesystem::path work_dir);

  // Writes prove-{id}.json, runs the program and reads proof-{id}.json; both
  // files are removed after a readable answer and stay after a failure. No
  // time limit. When the await is abandoned the program runs on to its end.
  Task<Result<ProofOut>> prove(ProveInput input) const override;

  // The program and its arguments (program first) for these file texts.
  std::vector<std::string> command_line(const std::string& input, const std::string& output) const;

  const ProcessProverOptions& options() const { return options_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  const ProcessProverOptions options_;
  const std::filesystem::path work_dir_;
};

}  // namespace velnar::node::prover
