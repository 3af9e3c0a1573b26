// The WSL probe: whether WSL can run the prover on this host. Off Windows it
// answers false at once and runs nothing; on Windows it starts the configured
// distribution once through the launcher with a command that does nothing.
// Stateless: callers cache the answer. Safe to call from several tasks at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "node/shared/integrations/prover/process_prover.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::prover {

#ifdef _WIN32
inline constexpr bool kWindowsHost = true;
#else
inline constexpr bool kWindowsHost = false;
#endif

inline constexpr std::chrono::milliseconds kWslProbeLimit{15'000};

struct WslProbe {
  // The build's target by default; tests probe as a Windows host.
  bool windows = kWindowsHost;
  std::string launcher = kWslLauncher;
  std::string distro;
  // A launcher that has not answered by then counts as no WSL.
  std::chrono::milliseconds limit = kWslProbeLimit;
};

// What the probe runs: the launcher, "-d", the distribution, "--", "true".
std::vector<std::string> wsl_probe_command(const WslProbe& probe);

// True when the probe's command exited with status 0 within the limit; false
// when it could not start, failed, was killed or took longer (the launcher
// then runs on and is reaped on its own), and at once off Windows.
Task<bool> wsl_available(WslProbe probe);

}  // namespace velnar::node::prover
