/*
 * Runs the chain script as a child process joined by two pipes and keeps the settings it prints
 * for tests to read. The first shared() call runs start(), which forks, waits for one line of JSON
 * on the child's output and fills the fields from it. The write end of the child's input stays
 * open in between as its sign to keep running, and stop() closes it, then turns to signals if the
 * child lingers. Once the child exists, stop() has to come before die(), because abort() runs no
 * static destructors.
 */
#include "node/shared/integrations/chain/testing/devnet.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "devnet fixture: %s\n", what.c_str());
  std::abort();
}

std::string source_dir() {
  // An empty variable counts as unset, so the lookup falls through to the build-time path, or to
  // the working directory without one.
  if (const char* env = std::getenv("VELNAR_SOURCE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
#ifdef VELNAR_SOURCE_DIR
  return VELNAR_SOURCE_DIR;
#else
  return ".";
#endif
}

core::Address address_field(const nlohmann::json& j, const char* name) {
  auto a = parse_address(j.at(name).get<std::string>());
  if (!a) {
    die(std::string("bad address in ") + name);
  }
  return *a;
}

}  // namespace

Devnet& Devnet::shared() {
  // Destroyed at exit, which closes the pipe and reaps the chain.
  static Devnet* devnet = [] {
    static Devnet instance;
    instance.start();
    return &instance;
  }();
  return *devnet;
}

Devnet::~Devnet() { stop(); }

void Devnet::start() {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the script, while the dup2 copies on 0 and 1
  // survive the exec. A leaked write end of its own input would keep the script from ever seeing
  // end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    die("pipe failed");
  }
  const std::string script = source_dir() + "/scripts/devnet";
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    die("fork failed");
  }
  if (pid == 0) {
    // The chain also goes when this test process dies without closing the pipe.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect sends no signal, so a changed parent pid is the
    // only trace of it.
    if (::getppid() != parent) {
      ::_exit(1);
    }
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
#ifdef VELNAR_RELAY_BIN
    // The relay program of this build tree runs beside the chain.
    ::setenv("VELNAR_RELAY_BIN", VELNAR_RELAY_BIN, 0);
#endif
    ::execl(script.c_str(), script.c_str(), "--port", "0", "--print-json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Both are stored before the first read so that stop() can end the child when the startup below
  // fails.
  pid_ = pid;
  stdin_fd_ = in_pipe[1];

  // One JSON line; the deployment takes a few seconds.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stop();
      die("no JSON line from scripts/devnet within 120 s");
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) {
      stop();
      die("scripts/devnet ended before printing its JSON line (is scripts/setup done?)");
    }
    // The line may arrive in several pieces; whatever follows its newline is dropped at the parse.
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  const auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    stop();
    die("scripts/devnet printed no JSON object");
  }
  rpc_url_ = j.at("rpc_url").get<std::string>();
  relays_url_ = j.value("relays_url", std::string());
  relay_url_ = j.value("relay_url", std::string());
  chain_id_ = j.at("chain_id").get<std::uint64_t>();
  market_ = address_field(j, "market");
  zodi_ = address_field(j, "zodi");
  genesis_ = j.value("genesis", std::uint64_t{0});
  for (const auto& a : j.at("accounts")) {
    accounts_.push_back(DevAccount{address_field(a, "address"), a.at("private_key").get<std::string>()});
  }
}

// May be called again: each step resets its field to -1, which later calls skip. The waits add up
// to about 5 s (100 x 50 ms) after the close and 2 s (40 x 50 ms) after SIGTERM, then SIGKILL and
// a blocking wait reap the child.
void Devnet::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) {
    return;
  }
  // The script stops anvil and exits once its input closes; give it a moment.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 40; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace velnar::node::chain::testing
