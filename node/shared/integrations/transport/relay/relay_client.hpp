// RelayClient: this node's connection to its home relay, a packet path that carries
// datagrams to and from other node ids through the relay (docs/relay-protocol.md).
// It logs in with the node key, reconnects with back-off when the relay goes away,
// batches outgoing datagrams into frames, and queues incoming ones up to a bound.
// Thread-safe: every member may be called from any thread, concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport::relay {

// The largest datagram the relay protocol carries.
inline constexpr std::size_t kMaxDatagram = 64 * 1024;

enum class RelayState : std::uint8_t {
  Connecting,    // dialling, handshaking or logging in
  Connected,     // logged in: datagrams flow
  Disconnected,  // stopped, or waiting out the back-off before the next attempt
};

struct RelayDatagram {
  NodeId from{};
  std::vector<std::uint8_t> data;
};

struct RelayClientOptions {
  // Datagrams larger than this are refused by send() (at most kMaxDatagram).
  std::size_t max_datagram = kMaxDatagram;
  // Bytes of outgoing datagrams (with their small headers) waiting for the socket;
  // send() drops once this is reached. Frames are at most kMaxFrame. As much as
  // one QUIC connection may have unacknowledged, so a burst of a whole window
  // waits here instead of being lost.
  std::size_t send_queue_bytes = 16 * 1024 * 1024;
  // Incoming datagrams waiting for recv(); newer ones are dropped beyond this.
  std::size_t recv_queue_datagrams = 8192;
  // Reconnection back-off: first wait, doubling up to the cap; reset once logged in.
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{10'000};
  // Extra trusted certificates (PEM) for an https relay, such as a local CA.
  std::vector<std::string> trusted_ca_pem;
  // Dial + WebSocket handshake + login must finish within this time.
  std::chrono::milliseconds connect_timeout{10'000};
  // A connection silent this long (pings included) is dropped and redialled.
  std::chrono::milliseconds idle_timeout{30'000};
};

// Counters for tests and views; monotonic over the client's life.
struct RelayClientStats {
  std::uint64_t sent = 0;           // datagrams accepted by send()
  std::uint64_t send_dropped = 0;   // refused by send(): queue full, too large, not connected or stopped
  std::uint64_t received = 0;       // datagrams queued for recv()
  std::uint64_t recv_dropped = 0;   // arrived while the receive queue was full
  std::uint64_t connects = 0;       // successful logins
};

class RelayClient {
 public:
  // Starts the connection loop on `executor` (it runs on a strand of its own) and
  // returns at once, in state Connecting. `url` is the relay's http(s) URL as the
  // relay list names it (`iroh_relay`); the key is copied. Invalid error when the
  // URL is not an http(s) URL with a host or the options are out of range.
  static Result<std::shared_ptr<RelayClient>> start(runtime::Executor executor, std::string url,
                                                    const NodeSecretKey& key, RelayClientOptions options = {});

  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  // Requests a stop without waiting for it; call stop() for a clean end.
  ~RelayClient();

  // The URL as given to start().
  const std::string& url() const;
  NodeId node_id() const;
  RelayState state() const;
  RelayClientStats stats() const;

  // Queues `datagram` for `to`; never blocks. False (and the datagram dropped) when
  // it is empty or larger than max_datagram, when not Connected, when the send
  // queue is full, or once stopped. True means queued, not delivered: the relay
  // drops datagrams to node ids it does not know and to slow receivers.
  bool send(const NodeId& to, std::span<const std::uint8_t> datagram);

  // The next datagram from another node; none once stopped. A cancelled wait
  // throws system_error(operation_aborted) and loses nothing.
  Task<std::optional<RelayDatagram>> recv();
  // The next queued datagram, or none at once (drain after a recv()).
  std::optional<RelayDatagram> try_recv();

  // Waits until state() differs from `seen`, and returns the new state (at once if
  // it already differs). Returns Disconnected once stopped.
  Task<RelayState> state_changed(RelayState seen);

  // Closes the connection, ends the loop and wakes recv() with none. Idempotent.
  Task<void> stop();

  struct Impl;

 private:
  explicit RelayClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnar::node::transport::relay
