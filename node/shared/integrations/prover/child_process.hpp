// run_child: runs a program as a child process without a shell, drains its
// standard output and error through pipes on the caller's executor and awaits
// its exit through a process descriptor, so no thread blocks and nothing polls.
// Safe to call from several tasks at once; each call owns its child.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/io_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::prover {

// Standard error kept per child: its last 64 KiB.
inline constexpr std::size_t kStderrKeep = 64 * 1024;

struct ChildExit {
  // Exited with `code`, or (exited false) killed by `signal`.
  bool exited = false;
  int code = 0;
  int signal = 0;
  // The last kStderrKeep bytes the program wrote to standard error.
  std::string stderr_tail;
  bool success() const { return exited && code == 0; }
};

// Starts argv[0], searched on PATH, with the arguments argv (argv[0] included);
// standard input, the working folder and the environment are the node's.
// Standard output is read and dropped. Returns once the program has exited
// and both pipes are closed, or the OS error when it cannot be started or
// waited for. When the wait is abandoned (cancelled or its frame destroyed)
// the child is left running; a thread of its own drains its pipes and reaps
// it when it exits, so no zombie is left.
Task<tl::expected<ChildExit, core::IoError>> run_child(std::vector<std::string> argv);

}  // namespace velnar::node::prover
