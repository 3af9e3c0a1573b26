// The relay server's shared state and the per-connection types every part of
// the server uses. Private to relay_server*.cpp: the server is split so that the
// plain and the TLS sessions (each a heavy Beast instantiation) compile apart.
// State is guarded by State::mutex where its members say so.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/relay/relay_protocol.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"
#include "tools/relay/relay_server.hpp"

namespace velnar::tools::relay {

namespace internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using node::Task;
using node::transport::NodeId;
namespace proto = node::transport::relay;
namespace runtime = node::runtime;

inline constexpr std::string_view kTarget = "velnar_relay";
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connection as the other connections see it: where datagrams for it queue up.
struct Peer {
  Peer(std::size_t queue_bytes, std::size_t max_frame, runtime::CancelToken t)
      : out(queue_bytes, max_frame), token(std::move(t)) {}

  NodeId id{};
  std::string address;    // the client's IP address, set before the session starts
  bool counted = false;   // counted in State::logins_by_address (guarded by State::mutex)
  proto::FrameQueue out;  // guarded by State::mutex
  runtime::Notify ready;  // the writer: a first frame was queued, or the end
  const runtime::CancelToken token;
  std::atomic<std::uint16_t> close_code{0};

  // Ends the connection with `code` (the first code wins); safe from any thread.
  void kick(std::uint16_t code) {
    std::uint16_t none = 0;
    close_code.compare_exchange_strong(none, code);
    token.cancel();
    ready.notify_one();
  }
};

// Tracks running tasks so stop() can wait for them.
struct TaskCount {
  std::atomic<int> running{0};
  runtime::EventCount ended;

  Task<void> wait_idle() {
    for (;;) {
      const auto epoch = ended.epoch();
      if (running.load() == 0) {
        co_return;
      }
      co_await ended.wait_past(epoch);
    }
  }
};

struct Running {
  explicit Running(TaskCount& c) : count(c) { count.running.fetch_add(1); }
  ~Running() {
    count.running.fetch_sub(1);
    count.ended.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  TaskCount& count;
};

// Runs `task` on `ex`, logging an exception that escapes it.
void spawn_logged(const runtime::Executor& ex, Task<void> task);

// Starts serving an accepted connection, plain or under the server's TLS context.
void spawn_plain_session(const std::shared_ptr<RelayServer::State>& st, tcp::socket socket, std::string address);
void spawn_tls_session(const std::shared_ptr<RelayServer::State>& st, tcp::socket socket, std::string address);

}  // namespace internal

struct RelayServer::State {
  State(node::runtime::Executor ex, RelayServerOptions o)
      : executor(std::move(ex)), options(std::move(o)), acceptor(boost::asio::make_strand(executor)) {}

  const node::runtime::Executor executor;
  const RelayServerOptions options;
  std::string url;
  std::string ws_path;
  std::string list_url;
  std::string list_json;
  std::set<std::string> accepted_urls;
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  const node::runtime::CancelToken token;
  internal::TaskCount tasks;

  mutable std::mutex mutex;
  std::unordered_map<node::transport::NodeId, std::shared_ptr<internal::Peer>, node::transport::NodeIdHash> peers;
  std::unordered_map<std::string, std::size_t> logins_by_address;
  SignalHub hub{options.signal};
  RelayServerStats stats;  // queued_bytes: the sum of every Peer::out.bytes()

  // Queue accounting, under `mutex`: a queue went from `before` to `after` bytes.
  void queued(std::size_t before, std::size_t after) {
    stats.queued_bytes = stats.queued_bytes + after - before;
    stats.peak_queued_bytes = std::max(stats.peak_queued_bytes, stats.queued_bytes);
  }

  // Makes room for `need` more queued bytes for `receiver` within the relay's
  // total, by dropping the oldest frames of the receivers that hold the most.
  // False when `receiver` itself holds the most: its datagram is the one to drop.
  // Under `mutex`; the scan runs only while the relay is at its bound.
  bool make_room(const internal::Peer& receiver, std::size_t need) {
    while (stats.queued_bytes + need > options.total_queue_bytes) {
      internal::Peer* largest = nullptr;
      for (const auto& [id, p] : peers) {
        if (largest == nullptr || p->out.bytes() > largest->out.bytes()) {
          largest = p.get();
        }
      }
      if (largest == nullptr || largest == &receiver || largest->out.bytes() <= receiver.out.bytes()) {
        return false;
      }
      const std::size_t before = largest->out.bytes();
      const std::size_t freed = largest->out.drop_oldest();
      if (freed == 0) {
        return false;
      }
      queued(before, before - freed);
      stats.evicted_bytes += freed;
    }
    return true;
  }
};

}  // namespace velnar::tools::relay
