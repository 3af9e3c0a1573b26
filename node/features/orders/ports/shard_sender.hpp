// ShardSender: the orders feature's port for uploading one staged shard to the
// host that took a slot. Implementations are shared between upload tasks and must
// be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::orders {

class ShardSender {
 public:
  virtual ~ShardSender() = default;
  // Sends the first `len` bytes of the file at `path` as shard `slot` of `order`
  // to the host whose peer address text is `peer`. Returns the host's answer as
  // it came, accepted or refused (`ok`); an error means the exchange itself
  // failed and may be retried.
  virtual Task<Result<transport::Response>> put(std::string peer, std::uint64_t order, std::uint32_t slot,
                                                std::filesystem::path path, std::uint64_t len) = 0;
};

}  // namespace velnar::node::orders
