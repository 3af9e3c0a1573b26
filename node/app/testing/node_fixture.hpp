// Helpers for tests that run a whole Node on loopback: its configuration and
// options, a second peer endpoint to talk to it, its peer address, and a
// coroutine that starts a node, runs a body with it and shuts it down.
// Use from the test's thread and context only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "node/app/node.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"

namespace velnar::node::app::testing {

// The node's configuration over `chain` (polled every 200 ms), with its data in `data_dir`.
config::Config node_config(config::ChainConfig chain, std::filesystem::path data_dir);

// The default builders, bound to 127.0.0.1, with a cheap wallet key file and a
// short relay-list download.
NodeOptions loopback_options();

// A second peer endpoint on loopback with the node key {key}, no shard server
// and no relays.
Task<Result<std::shared_ptr<transport::Net>>> start_client(std::uint8_t key);

// The node's own peer address, as another endpoint dials it.
Result<transport::quic::EndpointAddr> peer_of(const Node& node);

// Starts a node, awaits `body(node)`, then shuts the node down, checks that no
// task is left and the pool is closed, and closes its endpoint. A failed start
// is a test failure and answers false.
template <typename Body>
Task<bool> run_node(config::Config config, NodeOptions options, Body body) {
  auto started = co_await Node::start(std::move(config), std::move(options));
  if (!started) {
    ADD_FAILURE() << "start failed: " << started.error().display();
    co_return false;
  }
  std::shared_ptr<Node> node = *started;
  co_await body(node);
  co_await node->shutdown();
  EXPECT_EQ(node->task_count(), 0u);
  EXPECT_TRUE(node->db.is_closed());
  co_await node->net->close();
  co_return true;
}

}  // namespace velnar::node::app::testing
