// ChainSettings: which endpoint the chain client talks to and which contracts
// it reads and calls there. A plain value, filled from the node's settings
// file by the code that builds the client; read-only once the client exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/hash.hpp"

namespace velnar::node::chain {

struct ChainSettings {
  std::string rpc_url;
  std::uint64_t chain_id = 0;
  core::Address market{};
  core::Address zodi{};
  std::optional<core::Address> rwa;
  std::uint64_t start_block = 0;
  std::uint64_t poll_ms = 1000;
  friend bool operator==(const ChainSettings&, const ChainSettings&) = default;
};

}  // namespace velnar::node::chain
