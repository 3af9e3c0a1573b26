// Devnet: the local development chain (anvil with the market and token
// deployed) for tests, started by `scripts/devnet --port 0 --print-json` on
// first use and stopped when the test process ends: its standard input is a
// pipe held here, and the chain stops as soon as that pipe closes, even when
// the test process dies. Use from the test's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/hash.hpp"

namespace velnar::node::chain::testing {

struct DevAccount {
  core::Address address{};
  std::string private_key;  // 64 hex digits with "0x"
};

class Devnet {
 public:
  // The process's chain, started on the first call (aborts the test binary
  // with a message when the chain cannot be started).
  static Devnet& shared();

  ~Devnet();
  Devnet(const Devnet&) = delete;
  Devnet& operator=(const Devnet&) = delete;

  const std::string& rpc_url() const { return rpc_url_; }
  // The local relay service's list and relay URL; empty when scripts/devnet ran
  // without the relay program.
  const std::string& relays_url() const { return relays_url_; }
  const std::string& relay_url() const { return relay_url_; }
  std::uint64_t chain_id() const { return chain_id_; }
  const core::Address& market() const { return market_; }
  const core::Address& zodi() const { return zodi_; }
  std::uint64_t genesis() const { return genesis_; }
  // Ten funded development accounts; anvil holds their keys (unlocked).
  const std::vector<DevAccount>& accounts() const { return accounts_; }

  // Closes the pipe and waits for the chain to stop (killing it after a grace time).
  void stop();

 private:
  Devnet() = default;
  void start();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string rpc_url_;
  std::string relays_url_;
  std::string relay_url_;
  std::uint64_t chain_id_ = 0;
  core::Address market_{};
  core::Address zodi_{};
  std::uint64_t genesis_ = 0;
  std::vector<DevAccount> accounts_;
};

}  // namespace velnar::node::chain::testing
