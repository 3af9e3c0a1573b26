// LateServer: the shard server the peer endpoint is started with before the
// hosting services exist. It forwards each request to its target (the offer
// service) once one is set, and refuses with NotReady until then. While hosting
// is switched off it also refuses new shards (put), so a host that stopped
// hosting admits nothing, while reads, segments and receipts go on.
// Thread-safe: any number of requests run at once; the lock is held only to copy
// the target's handle, never across a forwarded operation.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "node/shared/integrations/transport/serve.hpp"

namespace velnar::node::app {

// "Hosting is not enabled on this node."
inline constexpr std::string_view kHostingNotEnabled = "Hosting is not enabled on this node.";

class LateServer final : public transport::ShardServer {
 public:
  LateServer() = default;

  // The current target; Rule NotReady kHostingNotEnabled while none is set.
  Result<std::shared_ptr<transport::ShardServer>> target() const;
  // Replaces the target (an operation already running finishes on the old one).
  void set_target(std::shared_ptr<transport::ShardServer> server);
  // Whether new shards are admitted; false until hosting is switched on.
  void set_admitting(bool admitting) { admitting_.store(admitting, std::memory_order_release); }
  bool admitting() const { return admitting_.load(std::memory_order_acquire); }

  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len,
                         transport::ByteReader& body) override;
  Task<Result<transport::ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                           const transport::ReadAuth* auth) override;
  Task<Result<transport::SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                               std::uint32_t count, const transport::ReadAuth* auth) override;
  Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, const std::string& signature) override;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<transport::ShardServer> target_;
  std::atomic<bool> admitting_{false};
};

}  // namespace velnar::node::app
