// ProverSettings: which prover build() makes and how it runs the prover
// program. A plain value, filled from the node's settings file by the code
// that builds the prover.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velnar::node::prover {

enum class ProverKind : std::uint8_t { Native, Wsl, Mock };

struct ProverSettings {
  ProverKind kind = ProverKind::Mock;
  std::string binary;
  std::string wsl_distro;
  // Words run before the program (a wrapper such as "nice").
  std::vector<std::string> prefix;
};

}  // namespace velnar::node::prover
