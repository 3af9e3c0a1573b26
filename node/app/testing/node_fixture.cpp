/*
 * Supplies the settings and the second endpoint for tests that run a node on loopback. A test
 * starts its node from the configuration and options built here, then dials it from the client at
 * the address that peer_of reads from the running node.
 */
#include "node/app/testing/node_fixture.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velnar::node::app::testing {

config::Config node_config(config::ChainConfig chain, std::filesystem::path data_dir) {
  config::Config c;
  c.chain = std::move(chain);
  c.chain.poll_ms = 200;
  c.data_dir = std::move(data_dir);
  return c;
}

NodeOptions loopback_options() {
  NodeOptions o;
  o.bind_ip = "127.0.0.1";
  // With N = 1024 and r = 8, scrypt needs about 128 * 1024 * 8 bytes, or 1 MiB, for each key.
  o.wallet.scrypt = wallet::keystore::ScryptParams{1024, 8, 1};
  o.relay_list.download_timeout = std::chrono::seconds(5);
  return o;
}

Task<Result<std::shared_ptr<transport::Net>>> start_client(std::uint8_t key) {
  transport::NetOptions client_options;
  client_options.bind_ip = "127.0.0.1";
  std::shared_ptr<transport::ShardServer> no_server;
  std::optional<std::vector<std::string>> no_relays;
  transport::NodeSecretKey client_key({key});
  config::NetworkConfig client_network;
  auto client = co_await transport::Net::start(std::move(client_key), client_network, no_server, no_relays,
                                               client_options);
  co_return client;
}

Result<transport::quic::EndpointAddr> peer_of(const Node& node) {
  VELNAR_TRY_ASSIGN(std::string addr, node.net->addr_json());
  return transport::parse_peer(addr);
}

}  // namespace velnar::node::app::testing
