// BridgeServer: the two bridge routes mounted on a small Beast HTTP server on
// 127.0.0.1 (a free port), served from a thread of its own, standing in for
// the control server in tests. It tells the bridge its port. Built and
// destroyed on the test's thread; the bridge may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "node/features/metamask_bridge/service.hpp"

namespace velnar::node::metamask_bridge::testing {

class BridgeServer {
 public:
  explicit BridgeServer(std::shared_ptr<BridgeService> bridge);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnar::node::metamask_bridge::testing
