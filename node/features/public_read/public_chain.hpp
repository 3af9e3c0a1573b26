// PublicChain: the public-read feature's port to the market contract: the
// wallet's address and publishing an order's file key. Implementations are
// shared and safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <string>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::public_read {

class PublicChain {
 public:
  virtual ~PublicChain() = default;

  // The wallet's address as "0x" and 40 lower-case hex digits; the rule error
  // Locked without a wallet.
  virtual Task<Result<std::string>> my_address() const = 0;
  // Publishes `file_key` as the order's key (markPublic) and waits for the
  // transaction: its hash text. Locked without a wallet; the sender's error
  // (a revert included) as it is.
  virtual Task<Result<std::string>> mark_public(std::uint64_t order_id, core::Bytes32 file_key) const = 0;
};

}  // namespace velnar::node::public_read
