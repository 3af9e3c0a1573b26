// RelayServer: the local relay service. One listening socket serves the relay
// protocol (docs/relay-protocol.md) as WebSocket upgrades under the relay URL,
// the signalling endpoint (docs/signal-protocol.md) at /signal, and the relay
// list document naming this relay at a configurable path. It forwards
// datagrams between logged-in node ids with a bounded queue per receiver and keeps
// no state beyond its connections. Thread-safe; every connection runs on a strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"
#include "tools/relay/signal_hub.hpp"

namespace velnar::tools::relay {

struct RelayServerOptions {
  // Listening address and port (0 picks a free one).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Where the relay list is served; empty serves none.
  std::string list_path = "/relays.json";
  // The URL clients dial and sign in their login; default "http(s)://host:port/".
  std::optional<std::string> public_url;
  // Further URLs a login may name (other spellings of the same relay).
  std::vector<std::string> extra_urls;
  // Written into the relay list.
  std::string region = "local";
  // The signalling URL written into the relay list; default "ws(s)://host:port/signal".
  std::optional<std::string> signal_url;
  // ICE server URLs written into the relay list, each as one server.
  std::vector<std::string> ice_servers;
  // The signalling endpoint's limits.
  SignalHubOptions signal;
  // Bytes of datagrams waiting for one receiver; beyond it datagrams are dropped.
  std::size_t queue_bytes = 8 * 1024 * 1024;
  // Bytes the relay holds for logged-in connections: datagrams waiting, frames
  // being written and the messages being read. Beyond it the receivers that
  // hold the most lose their oldest datagrams first, then the connection
  // reading the largest message is closed (1013).
  std::size_t total_queue_bytes = 128 * 1024 * 1024;
  // Logged-in connections from one IP address; further logins close with 1008.
  std::size_t logins_per_address = 64;
  // The largest WebSocket message accepted (at most the protocol's limit).
  std::size_t max_frame = 1024 * 1024;
  // The largest message before the login (a login is under 2.2 KB).
  std::size_t login_frame_max = 4096;
  // From the WebSocket upgrade to a valid login.
  std::chrono::milliseconds login_timeout{10'000};
  // A message whose first part has come must be whole within this time, or
  // the connection is closed (1008).
  std::chrono::milliseconds message_timeout{30'000};
  // Sockets open at once; one over it is closed at once. Lowered at start to
  // what the descriptor limit leaves.
  std::size_t max_connections = 4096;
  // Sockets that have neither logged in nor become a signalling connection, in
  // all and from one address group (an IPv4 address, an IPv6 /64). A newcomer
  // over the group's cap is closed; at the total one it closes the oldest of
  // the group that holds the most, when that holds more than its own.
  std::size_t pending_connections = 256;
  std::size_t pending_per_address = 16;
  // The first request head (and a TLS handshake) must come within this time.
  std::chrono::milliseconds head_timeout{5'000};
  // The kernel's send buffer of a signalling socket, so that a slow host's
  // backlog stays in the endpoint's fair queue (0: the system's).
  int signal_send_buffer = 64 * 1024;
  // A plain HTTP connection waits this long for each request (and a TLS
  // connection for its handshake) before it is closed.
  std::chrono::milliseconds http_idle_timeout{15'000};
  // How long a closing WebSocket waits for the client's close frame.
  std::chrono::milliseconds close_grace{2'000};
  // A logged-in connection silent this long (pings included) is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // TLS (https/wss) when both are given, in PEM.
  std::optional<std::string> tls_cert_pem;
  std::optional<std::string> tls_key_pem;
};

struct RelayServerStats {
  std::uint64_t logins = 0;
  std::uint64_t refused_logins = 0;
  std::uint64_t forwarded = 0;        // datagrams queued for a receiver
  std::uint64_t dropped_unknown = 0;  // to a node id with no connection
  std::uint64_t dropped_full = 0;     // the receiver's queue, or the relay's, was full
  std::uint64_t evicted_bytes = 0;    // queued for the slowest receivers, dropped for the relay's bound
  std::uint64_t queued_bytes = 0;     // waiting in every queue right now
  std::uint64_t peak_queued_bytes = 0;
  std::uint64_t protocol_closes = 0;  // connections closed for a bad or oversized frame
  std::uint64_t held_bytes = 0;       // queued, being written and being read right now
  std::uint64_t peak_held_bytes = 0;
  std::uint64_t memory_closes = 0;    // readers closed for the relay's bound
  std::uint64_t timeout_closes = 0;   // a message not whole within message_timeout
  std::uint64_t refused_sockets = 0;  // over max_connections or a pending cap
};

class RelayServer {
 public:
  // Binds and starts accepting on `executor`. Network error when the address
  // cannot be bound, Invalid for bad options (URLs, TLS material).
  static node::Result<std::unique_ptr<RelayServer>> start(node::runtime::Executor executor,
                                                          RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const;
  // The relay's canonical URL (what the relay list names as iroh_relay).
  const std::string& url() const;
  // The relay list's URL, empty when none is served.
  const std::string& list_url() const;
  // The relay list document served at list_path.
  const std::string& list_json() const;
  // Logged-in connections right now.
  std::size_t clients() const;
  RelayServerStats stats() const;
  // The signalling endpoint.
  const SignalHub& signal_hub() const;

  // Stops accepting, closes every connection and waits for their tasks. Idempotent.
  node::Task<void> stop();

  struct State;

 private:
  explicit RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velnar::tools::relay
