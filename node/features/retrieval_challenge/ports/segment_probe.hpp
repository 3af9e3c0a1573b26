// SegmentProbe: the retrieval challenge feature's port for reading a run of
// leaves of a stored shard with their range proof. Implementations must be safe
// to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::retrieval_challenge {

class SegmentProbe {
 public:
  virtual ~SegmentProbe() = default;
  // Reads leaves `start` .. `start` + `count` - 1 of shard `slot` of `order` from
  // the host at `peer`: the decoded leaf bytes and the 32-byte proof nodes, as the
  // host sent them. A host's refusal is an error. The caller checks the length and
  // verifies the leaves against the slot's root.
  virtual Task<Result<transport::SegmentRead>> segment(std::string peer, std::uint64_t order, std::uint32_t slot,
                                                       std::uint64_t start, std::uint32_t count,
                                                       std::optional<transport::ReadAuth> auth) = 0;
};

}  // namespace velnar::node::retrieval_challenge
