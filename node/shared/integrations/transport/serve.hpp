// The host's side of "velnar/1": the ShardServer trait a host implements, the
// serving loop for one stream (serve_stream) over any ByteReader/ByteWriter pair,
// the per-connection Handler and the PeerLog of recently seen peers.
// ShardServer implementations and PeerLog are shared between tasks on any thread;
// one serve_stream call owns its stream halves.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/byte_stream.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport {

// What a get streams back: `len` bytes from `reader`, with the check leaf's hash
// and its Merkle proof in sending order.
struct ShardHandle {
  std::uint64_t len = 0;
  core::Hash leaf{};
  std::vector<core::Hash> proof;
  std::unique_ptr<ByteReader> reader;  // positioned at the shard's first byte
};

// The answer to a segment read: the leaves' bytes and their range proof.
struct SegmentRead {
  std::vector<std::uint8_t> data;
  std::vector<core::Hash> proof;
};

// The four operations a host offers. Called concurrently from many stream tasks;
// the references passed live until the returned task completes. A refusal is an
// AppError whose code name (err_code) alone reaches the requester.
class ShardServer {
 public:
  virtual ~ShardServer() = default;
  // Reads the shard from `body`, which yields at most `len` bytes (fewer when the
  // stream ends early). May stop reading early to refuse.
  virtual Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) = 0;
  // `auth` is null when the request carries no permit.
  virtual Task<Result<ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                        const ReadAuth* auth) = 0;
  virtual Task<Result<SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                            std::uint32_t count, const ReadAuth* auth) = 0;
  virtual Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                                     std::uint64_t points, const std::string& signature) = 0;
};

struct ServeOptions {
  // The whole request line must arrive within this time, and each read of a put
  // body too: a body that stalls this long ends the exchange.
  std::chrono::milliseconds request_line_timeout{std::chrono::seconds(30)};
  // After answering a put, the body bytes the requester still sends (never more
  // than it announced) are discarded while each read arrives within this time, so
  // a requester that writes its whole body before reading sees the answer. The
  // drain keeps to min_body_rate and the put's deadline too.
  std::chrono::milliseconds drain_idle_timeout{std::chrono::seconds(30)};
  // After `min_rate_grace`, a put body must have averaged at least this many
  // bytes a second since its request line, or the exchange ends as stalled:
  // a trickling requester cannot hold the shard's reservation for long.
  std::uint64_t min_body_rate = 16 * 1024;
  std::chrono::milliseconds min_rate_grace{std::chrono::seconds(30)};
  // Puts one peer may have under way at once (through the Handler); further
  // ones are refused with PROVIDER_UNAVAILABLE before their body is read.
  std::size_t puts_per_peer = 8;
  // Puts under way at once over every peer; further ones are refused the same way.
  std::size_t puts_in_all = 32;
  // A put's body must be whole within put_deadline_base plus its announced
  // length at put_deadline_rate bytes a second (a 64 MiB body: about 5 min),
  // or the exchange ends as stalled: a reservation is held for a bounded time.
  std::chrono::milliseconds put_deadline_base{std::chrono::seconds(60)};
  std::uint64_t put_deadline_rate = 256 * 1024;
  // The bytes the puts under way may announce (the space the host reserves for
  // them): one peer's, and those of every peer no put of which was accepted
  // yet. A put beyond either is refused like one beyond puts_per_peer, so
  // strangers cannot hold the intake of peers whose shards were matched.
  std::uint64_t reserved_per_peer = std::uint64_t{1} << 30;
  std::uint64_t reserved_unmatched = std::uint64_t{2} << 30;
};

// The refusal of a put beyond puts_per_peer, puts_in_all or the reserved bytes.
inline constexpr std::string_view kTooManyPuts = "Too many shards from this peer are being received; try again later.";

// The puts under way per peer and in all, and the bytes they announced (what
// the host reserves for them), shared by the streams of one Handler. A peer
// whose put was accepted (matched) is remembered; the others together may
// hold only `bytes_unmatched`. Thread-safe.
class PutSlots {
 public:
  struct Limits {
    std::size_t per_peer = static_cast<std::size_t>(-1);
    std::size_t in_all = static_cast<std::size_t>(-1);
    std::uint64_t bytes_per_peer = static_cast<std::uint64_t>(-1);
    std::uint64_t bytes_unmatched = static_cast<std::uint64_t>(-1);
    std::size_t matched_kept = 4096;
  };
  explicit PutSlots(Limits limits) : limits_(limits) {}
  explicit PutSlots(std::size_t per_peer, std::size_t in_all = static_cast<std::size_t>(-1))
      : PutSlots(Limits{.per_peer = per_peer, .in_all = in_all}) {}
  // A slot for one put of `peer` announcing `bytes`, held until the returned
  // handle goes; none when a count or a byte limit would be passed.
  std::shared_ptr<void> take(const std::array<std::uint8_t, 32>& peer, std::uint64_t bytes = 0);
  // Records that a put of `peer` was accepted; the oldest of matched_kept go.
  void matched(const std::array<std::uint8_t, 32>& peer);
  // Puts under way for every peer together.
  std::size_t held() const;
  // Bytes announced by the puts under way: of every peer, of unmatched peers.
  std::uint64_t reserved() const;
  std::uint64_t reserved_unmatched() const;

 private:
  struct Held {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  const Limits limits_;
  mutable std::mutex mutex_;
  std::size_t held_in_all_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint64_t reserved_unmatched_ = 0;
  std::map<std::array<std::uint8_t, 32>, Held> held_;
  std::set<std::array<std::uint8_t, 32>> matched_;
  std::deque<std::array<std::uint8_t, 32>> matched_order_;
};

// The Network error of a request line that did not arrive in time.
inline constexpr std::string_view kRequestLineTimeout = "The request header did not arrive in time.";
// The Network error of a put body that sent nothing for request_line_timeout.
inline constexpr std::string_view kRequestBodyTimeout = "The request body stalled.";

// Serves one exchange: reads the request line, calls `server`, writes the answer
// (and a get's body) and shuts the writer down. A refusal is a served exchange.
// Errors: Network for I/O, framing and time-out failures (nothing is written when
// the request line is bad or a put body stalls), Storage "The shard on disk is shorter than expected."
// when a get's reader ends early. Runs its deadline races on a strand of its own.
// With `slots`, a put first takes one of `peer`'s.
Task<Result<void>> serve_stream(std::shared_ptr<ShardServer> server, std::unique_ptr<ByteReader> reader,
                                std::unique_ptr<ByteWriter> writer, ServeOptions options = {},
                                std::shared_ptr<PutSlots> slots = nullptr, std::array<std::uint8_t, 32> peer = {});

// A peer's node id: its 32-byte Ed25519 public key.
using NodeId = std::array<std::uint8_t, 32>;

struct NodeIdHash {
  std::size_t operator()(const NodeId& id) const noexcept;
};

// When this node last saw each peer (monotonic time). Thread-safe.
class PeerLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Records `id` as seen now (or at `at`).
  void saw(const NodeId& id) { saw_at(id, Clock::now()); }
  void saw_at(const NodeId& id, Clock::time_point at);
  // Drops every entry `max_age` old or older at `now` and counts the rest.
  std::size_t prune_and_count(Clock::time_point now, Clock::duration max_age = std::chrono::seconds(300));
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<NodeId, Clock::time_point, NodeIdHash> seen_;
};

// Both halves of one bidirectional stream.
struct BiStream {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};

// An accepted "velnar/1" connection, as the peer endpoint hands it over.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual NodeId remote_node_id() const = 0;
  // The next stream the peer opens; none once the connection has ended.
  virtual Task<std::optional<BiStream>> accept_bi() = 0;
};

// The protocol handler for incoming "velnar/1" connections.
class Handler {
 public:
  Handler(std::shared_ptr<ShardServer> server, std::shared_ptr<PeerLog> log, ServeOptions options = {})
      : server_(std::move(server)),
        log_(std::move(log)),
        options_(options),
        slots_(std::make_shared<PutSlots>(PutSlots::Limits{.per_peer = options.puts_per_peer,
                                                            .in_all = options.puts_in_all,
                                                            .bytes_per_peer = options.reserved_per_peer,
                                                            .bytes_unmatched = options.reserved_unmatched})) {}

  // Serves `connection` until it ends: records the peer, then spawns one
  // free-standing stream task per stream (on the caller's executor) without
  // waiting for them. Always succeeds. The handler must outlive the call; the
  // stream tasks hold their own copies of what they use.
  Task<void> accept(std::shared_ptr<PeerConnection> connection) const;

  std::string_view debug_text() const { return "VelnarHandler"; }

 private:
  const std::shared_ptr<ShardServer> server_;
  const std::shared_ptr<PeerLog> log_;
  const ServeOptions options_;
  const std::shared_ptr<PutSlots> slots_;
};

// One stream task: serve_stream, and its failure logged at DEBUG as
// "yêu cầu velnar/1 lỗi". Never throws.
Task<void> run_stream(std::shared_ptr<ShardServer> server, BiStream stream, ServeOptions options,
                      std::shared_ptr<PutSlots> slots = nullptr, std::array<std::uint8_t, 32> peer = {});

}  // namespace velnar::node::transport
