// The packet paths under the QUIC endpoint: socket addresses in the form the
// kernel and ngtcp2 take, and the relayed path (RelayPaths), which carries a
// peer's QUIC packets as relay datagrams under synthetic addresses. Private to
// the QUIC module. RelayPaths' insert/remove/states may be called from any thread;
// the rest runs on the endpoint's strand.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/quic/endpoint.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport::quic {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }

  static SockAddr from(const SocketAddr& a);
  static std::optional<SocketAddr> to_socket_addr(const sockaddr* sa);
};

// Where a relayed connection's packets go: the home relay and the peer's id.
struct RelayRoute {
  std::string url;
  NodeId peer{};
};

// Takes packets that arrived over a relay (on the endpoint's strand): deliver()
// each one of a batch, then flush() once.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void deliver(const std::uint8_t* data, std::size_t len, const SockAddr& from,
                       const std::optional<RelayRoute>& route) = 0;
  virtual void flush() = 0;
};

class RelayPaths {
 public:
  RelayPaths(runtime::Executor strand, const NodeSecretKey& key, std::weak_ptr<PacketSink> sink);
  ~RelayPaths();
  RelayPaths(const RelayPaths&) = delete;
  RelayPaths& operator=(const RelayPaths&) = delete;

  // Home relays: starts or stops the client for `url`.
  void insert(const std::string& url);
  void remove(const std::string& url);
  std::vector<std::pair<std::string, RelayState>> states() const;

  // The synthetic remote address and route for `peer` behind `url` (a home
  // relay, or one started on demand for this dial). None once stopped.
  std::optional<std::pair<SockAddr, RelayRoute>> route_to(const std::string& url, const NodeId& peer);
  // Waits (up to `timeout`) until the relay of `url` is connected; false when it
  // is not by then. Cancellable (returns false).
  Task<bool> wait_connected(std::string url, std::chrono::milliseconds timeout);
  // The synthetic local address of paths through `url`.
  SockAddr local_addr(const std::string& url);
  // Sends one packet; dropped when the relay is not connected or full.
  void send(const RelayRoute& route, std::span<const std::uint8_t> packet);

  void stop();
  Task<void> stop_and_wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnar::node::transport::quic
