// The node's own QUIC endpoint: one UDP socket, TLS 1.3 with the node key as the
// identity on both sides, ALPN routing, bidirectional streams as ByteReader /
// ByteWriter pairs, and packets that travel directly or through home relays.
// Endpoint and Connection are thread-safe: each endpoint runs its state on a strand
// of its own and every public call hops onto it. One task uses a stream half at a time.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport::quic {

// An IPv4 or IPv6 address with a UDP port. An IPv4 address keeps its 4 bytes at
// the front of `bytes` and zeros behind them, so the defaulted ordering is: every
// IPv4 address before every IPv6 address, then by address bytes, then by port.
struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  static SocketAddr v4(const std::array<std::uint8_t, 4>& a, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port);

  bool is_v4() const { return family == Family::V4; }
  bool is_loopback() const;
  bool is_unspecified() const;
  // "1.2.3.4:5" or "[::1]:5" (RFC 5952 compressed form).
  std::string to_string() const;
  // Reads the to_string form (IPv6 in any valid text form, inside brackets).
  static std::optional<SocketAddr> parse(std::string_view text);

  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// How to reach a node: its id, the relays it is reachable through, and its direct
// UDP addresses.
struct EndpointAddr {
  NodeId id{};
  std::set<std::string> relay_urls;
  std::set<SocketAddr> direct;

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

enum class RelayState : std::uint8_t { Connecting, Connected, Disconnected };

struct EndpointConfig {
  NodeSecretKey key;
  // The IPv4 or IPv6 address to bind ("0.0.0.0": all IPv4 interfaces).
  std::string bind_ip = "0.0.0.0";
  std::uint16_t port = 0;  // 0: the system picks one
  // The application protocols accepted from peers; empty accepts no connection.
  std::vector<std::string> alpns;
  // The home relay URLs; nullopt switches relays off for the endpoint's life.
  std::optional<std::vector<std::string>> relays;
  // A connection with no packet received for this long is dropped.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Bidirectional streams a peer may open at once.
  std::uint64_t max_bidi_streams = 256;
  // Receive flow-control windows, bytes: per stream the peer opens, per stream
  // this endpoint opens (the answers to its own requests), per connection.
  // Unread bytes up to the window are held in memory for each stream.
  std::uint64_t stream_window = 16u << 20;
  std::uint64_t opened_stream_window = 16u << 20;
  std::uint64_t connection_window = 64u << 20;
  // Keep-alive pings while a connection is open and idle (0: none).
  std::chrono::milliseconds keep_alive{std::chrono::seconds(10)};
  // Incoming connections still in their handshake, overall and from one source
  // (IP address, or peer behind a relay). Peers that have not proved their
  // address get at most this many; beyond it their Initial is answered with a
  // Retry, which costs no state. Peers that came back with the Retry's token get
  // as many again, and beyond that their Initial is dropped (they resend it).
  std::size_t max_handshakes = 256;
  std::size_t max_handshakes_per_source = 8;
};

// What the endpoint holds now, and what it turned away since it was bound.
struct EndpointStats {
  std::size_t connections = 0;  // every connection with state, handshakes included
  std::size_t handshakes = 0;   // incoming connections still in their handshake
  std::uint64_t retries = 0;    // Initials answered with a Retry instead of state
  std::uint64_t dropped = 0;    // Initials dropped: over the bound, or a bad Retry token
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind : std::uint8_t {
    Application,     // a CONNECTION_CLOSE with an application code (ours or the peer's)
    Transport,       // a transport or TLS error (ours or the peer's)
    IdleTimeout,     // no packet within the idle time-out
    HandshakeTimeout,
    EndpointClosed,  // the local endpoint was closed
  };
  Kind kind = Kind::Application;
  bool remote = false;  // true when the peer sent the close
  std::uint64_t code = 0;
  std::string reason;

  // A log text such as "closed by peer: 0 done" or "idle timeout".
  std::string display() const;
};

class Endpoint;

// One QUIC connection to a peer whose identity was checked in the handshake.
class Connection final : public transport::PeerConnection, public std::enable_shared_from_this<Connection> {
 public:
  struct State;  // owned by the endpoint's strand

  explicit Connection(std::shared_ptr<State> state);
  ~Connection() override;

  NodeId remote_node_id() const override;
  const std::string& alpn() const;
  // The peer's path address (a synthetic address for relayed paths).
  SocketAddr remote_addr() const;
  bool is_relayed() const;

  // Opens a stream, waiting while the peer's stream limit is reached. Network
  // error once the connection has ended. Cancellable.
  Task<Result<transport::BiStream>> open_bi();
  // The next stream the peer opens; none once the connection has ended.
  Task<std::optional<transport::BiStream>> accept_bi() override;
  // Sends CONNECTION_CLOSE with an application `code` and `reason` and ends every
  // stream. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended and says why.
  Task<CloseInfo> closed();
  // Why it ended, or none while it is open.
  std::optional<CloseInfo> close_info() const;

 private:
  std::shared_ptr<State> state_;
};

// The bound endpoint. Held by shared pointer; close() ends every connection.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  struct Impl;

  // Binds the UDP socket on the calling coroutine's executor and starts the
  // receive loop. Network error with the bind error's display text (a port in
  // use, a bad bind_ip) or a TLS setup failure.
  static Task<Result<std::shared_ptr<Endpoint>>> bind(EndpointConfig config);

  explicit Endpoint(std::shared_ptr<Impl> impl);
  ~Endpoint();

  NodeId node_id() const;
  const NodeSecretKey& secret_key() const;
  // The bound socket address (as bound, 0.0.0.0 included).
  std::vector<SocketAddr> local_addrs() const;
  // The id, the URLs of the home relays currently connected, and the direct
  // addresses (for an unspecified bind address: loopback and interface addresses).
  EndpointAddr addr() const;

  // Connects with `alpn`: directly to the first direct address when the address
  // has any, otherwise through the first of its relays. Network error when the
  // handshake fails, the peer's key differs from `addr.id`, the peer refuses
  // the ALPN, or the handshake times out. Cancellable.
  Task<Result<std::shared_ptr<Connection>>> connect(EndpointAddr addr, std::string alpn);
  // The next incoming connection whose handshake completed; nullptr once closed.
  Task<std::shared_ptr<Connection>> accept();

  // Adds or removes a home relay (no-op with relays off or when closed).
  void insert_relay(const std::string& url);
  void remove_relay(const std::string& url);
  // Every home relay with its state, in URL order.
  std::vector<std::pair<std::string, RelayState>> home_relays() const;

  bool is_closed() const;
  EndpointStats stats() const;
  // Closes every connection (application code 0), stops the relays and the
  // socket, and waits for the endpoint's loops to finish. Idempotent.
  Task<void> close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnar::node::transport::quic
