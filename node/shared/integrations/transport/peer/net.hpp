// Net: the node's peer endpoint handle. It owns the bound QUIC endpoint (identity
// = node key), the relay URLs in use, the log of recently seen peers and, when the
// node serves, the router that hands "velnar/1" connections to the Handler. It
// also sends the four client requests (put, get, segment, receipt), one connection
// per call, and implements the features' ports for them.
// Thread-safe: shared by pointer between tasks on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/features/download/ports/shard_fetcher.hpp"
#include "node/features/orders/ports/shard_sender.hpp"
#include "node/features/receipts/ports/receipt_transport.hpp"
#include "node/features/retrieval_challenge/ports/segment_probe.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/get_result.hpp"
#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/peer/net_settings.hpp"
#include "node/shared/integrations/transport/peer/peer_addr.hpp"
#include "node/shared/integrations/transport/quic/endpoint.hpp"
#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/watch.hpp"

namespace velnar::node::transport {

// Network error texts of the client requests.
inline constexpr std::string_view kShardShorterThanDeclared = "The shard is shorter than declared.";
inline constexpr std::string_view kShardTooLong = "The shard is longer than its on-chain fingerprint allows.";
inline constexpr std::string_view kGetFailed = "GET_FAILED";
inline constexpr std::string_view kGetAborted = "The shard request was given up.";
// A peer seen this long ago or longer no longer counts as recent.
inline constexpr std::chrono::seconds kRecentPeerWindow{300};
// A get's body the host may send ahead of the reader by default: several times
// what loopback or a fast link carries in one round trip.
inline constexpr std::uint64_t kAnswerWindow = std::uint64_t{4} << 20;

struct NetOptions {
  // The IPv4 address the UDP socket binds to: all interfaces in production; tests
  // bind to "127.0.0.1".
  std::string bind_ip = "0.0.0.0";
  // How incoming streams are served.
  ServeOptions serve;
  // How far a host may send ahead of what this node's reader took on a stream
  // the node opened (a get's body): the memory each get holds at most.
  std::uint64_t answer_window = kAnswerWindow;
  // A request whose stream moves no byte either way for this long is dropped
  // (keep-alive pings hold a hung host's connection open on their own).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Once the request is sent, how long the host may take to begin its answer:
  // a put's answer comes after the host has matched the slot on chain.
  std::chrono::milliseconds answer_timeout{std::chrono::minutes(5)};
};

// The Network error of a request dropped by stall_timeout or answer_timeout.
inline constexpr std::string_view kHostStalled = "The host stopped answering.";

class Net final : public orders::ShardSender,
                  public download::ShardFetcher,
                  public retrieval_challenge::SegmentProbe,
                  public receipts::ReceiptTransport,
                  public std::enable_shared_from_this<Net> {
 public:
  // A new connection to a host with its one stream, whose halves report their
  // progress to `watch`; the watch drops a stalled call until `watch` goes.
  struct Opened {
    std::shared_ptr<quic::Connection> connection;
    BiStream stream;
    std::shared_ptr<void> watch;
  };

  // Binds the endpoint on the caller's executor with `key` as its identity, on
  // `options.bind_ip` and `network.iroh_port` (0: the system picks). `relays`:
  // none switches relays off for good; a list (empty too) are the home relays.
  // With a `server`, "velnar/1" is accepted and served from the moment this
  // returns. Network error with the bind error's text.
  static Task<Result<std::shared_ptr<Net>>> start(NodeSecretKey key, NetSettings network,
                                                   std::shared_ptr<ShardServer> server,
                                                   std::optional<std::vector<std::string>> relays,
                                                   NetOptions options = {});

  Net(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<PeerLog> log, std::shared_ptr<Handler> handler,
      std::optional<std::set<std::string>> relays, NetOptions options = {});
  ~Net() override;
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Makes the endpoint's relays equal to `urls` (ordered, each once): adds the new
  // ones, then removes the old ones, each in URL order. Nothing when the endpoint
  // was started without relays; the stored set changes even when it is closed.
  Task<void> set_relays(std::vector<std::string> urls);
  // The relay URLs in use; none when started without relays.
  std::optional<std::set<std::string>> relays() const;

  // This node's endpoint address as compact JSON (relays connected now and direct
  // addresses). Network error when it cannot be written.
  Result<std::string> addr_json() const;
  // The address reduced to its relays; none when no relay is connected.
  Result<std::optional<std::string>> public_addr_json() const;
  // Distinct peers seen within the last 300 s (pruning older entries).
  std::size_t peers_recent() const;
  std::size_t peers_recent_at(PeerLog::Clock::time_point now) const;
  // True while at least one home relay is connected.
  bool relay_connected() const;

  const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<PeerLog>& log() const { return log_; }
  // True when "velnar/1" connections are served.
  bool serves() const { return handler_ != nullptr; }

  // Closes the endpoint: every connection ends and the router stops. The node
  // itself never calls it; tests and tools do.
  Task<void> close();

  // ---- Client requests, one connection each. A call that stalls (see
  // NetOptions) fails with a Network error; a failure drops the connection;
  // success closes it with code 0, "done". ----

  // Connects with "velnar/1", records the peer and opens one stream.
  Task<Result<Opened>> open(quic::EndpointAddr addr);
  // Writes `request`, finishes the send half, reads the response line and closes.
  Task<Result<Response>> simple(quic::EndpointAddr addr, Request request);
  // Sends the put line and exactly `len` bytes of `body` (which must outlive the
  // call); the host's answer, accepted or refused. Storage error
  // kShardShorterThanDeclared when `body` ends early.
  Task<Result<Response>> put(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot, ByteReader& body,
                             std::uint64_t len);
  // The shard, its check leaf and proof. Network errors: the host's `err` (or
  // kGetFailed), kShardTooLong when the announced length exceeds `max_len`.
  Task<Result<GetResult>> get(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                              std::uint64_t check_leaf, std::uint64_t max_len, std::optional<ReadAuth> auth);
  // Sends a get and reads its response line: the open call and the announced
  // length, checked against `max_len`, with the leaf and proof decoded.
  struct GetOpened {
    Opened call;
    std::shared_ptr<void> watch;  // closes the connection on abort until the call ends
    std::unique_ptr<BufferedReader> reader;
    std::uint64_t len = 0;
    core::Hash leaf{};
    std::vector<core::Hash> proof;
  };
  Task<Result<GetOpened>> open_get(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                                   std::uint64_t check_leaf, std::uint64_t max_len, std::optional<ReadAuth> auth,
                                   std::optional<runtime::CancelToken> abort = std::nullopt);
  // As get, with the body streamed into the new file `file` (0600, created
  // exclusively) in 1 MiB writes on the blocking pool, each chunk hashed into
  // `unit_roots` there while the next ones are read; nothing writes to the
  // file once the call has returned. Io error when the file cannot be made or
  // written. Cancelling `abort` closes the call's connection
  // (Network error); the call must run on one strand. `written` is told the
  // length of the file's written prefix each time it grows.
  Task<Result<StreamedShard>> get_into(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                                       std::uint64_t check_leaf, std::uint64_t max_len,
                                       std::optional<ReadAuth> auth, std::filesystem::path file,
                                       runtime::CancelToken abort, std::function<void(std::uint64_t)> written = {});
  // Decoded leaf bytes and proof nodes. Network error with the host's `err`.
  Task<Result<SegmentRead>> segment(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                                    std::uint64_t start, std::uint32_t count, std::optional<ReadAuth> auth);
  // Network error with the host's `err` when refused.
  Task<Result<void>> receipt(quic::EndpointAddr addr, std::string owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, std::string signature);

  // ---- The features' ports: `peer` is a peer address text (parse_peer). ----

  // Parses `peer`, then opens the file (Io error; no connection is made).
  Task<Result<Response>> put(std::string peer, std::uint64_t order, std::uint32_t slot,
                             std::filesystem::path path, std::uint64_t len) override;
  Task<Result<GetResult>> get(std::string peer, std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                              std::uint64_t max_len, std::optional<ReadAuth> auth) override;
  Task<Result<StreamedShard>> get_into(std::string peer, std::uint64_t order, std::uint32_t slot,
                                       std::uint64_t check_leaf, std::uint64_t max_len, std::optional<ReadAuth> auth,
                                       std::filesystem::path file, runtime::CancelToken abort,
                                       std::function<void(std::uint64_t)> written = {}) override;
  Task<Result<SegmentRead>> segment(std::string peer, std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                    std::uint32_t count, std::optional<ReadAuth> auth) override;
  Task<Result<void>> send(std::string peer, std::string owner, std::uint64_t period, std::uint64_t step,
                          std::uint64_t points, std::string signature) override;

 private:
  const std::shared_ptr<quic::Endpoint> endpoint_;
  const std::shared_ptr<PeerLog> log_;
  const std::shared_ptr<Handler> handler_;  // null when nothing is served
  const NetOptions options_;

  mutable std::mutex relays_mutex_;
  std::optional<std::set<std::string>> relays_;  // absent: relays off for good
};

// Keeps `net`'s relays equal to the relay list: on each replacement the list's
// relay URL set goes to Net::set_relays (an empty cell changes nothing). Ends
// when `token` is cancelled or the list's sender is gone. Logs nothing.
Task<void> follow_relays(std::shared_ptr<Net> net, runtime::WatchReceiver<RelayList::Snapshot> changes,
                         runtime::CancelToken token);

}  // namespace velnar::node::transport
