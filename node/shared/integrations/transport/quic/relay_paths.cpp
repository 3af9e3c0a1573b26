/*
 * Carries QUIC packets over relay clients and gives each (relay, peer) pair a made-up IPv6
 * address. One link per relay URL holds a client and a number, created by insert() for home relays
 * or by route_to() for a single dial. Incoming datagrams run through recv_loop, which numbers the
 * sender, delivers to the sink and flushes per batch; outgoing ones go through send(), which finds
 * the client by URL. The mutex covers the link table and is released before any await. Stopping is
 * final: clients move to a retired list, which stop_and_wait() awaits.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <system_error>

#include "node/shared/integrations/transport/quic/packet_path.hpp"
#include "node/shared/integrations/transport/relay/relay_client.hpp"

namespace velnar::node::transport::quic {

namespace asio = boost::asio;

namespace {

// Synthetic IPv6 addresses of relayed paths: a private prefix, the relay's
// number and the peer's number, so ngtcp2 sees one stable path per (relay, peer).
constexpr std::array<std::uint8_t, 8> kPrefix{0xfd, 0x76, 0x6c, 0x6e, 0x72, 0x6c, 0x79, 0x00};

// Both numbers go in big-endian, relay in bytes 8 to 11 and peer in 12 to 15. Relay 258, for
// example, becomes 00 00 01 02. The second argument to v6 is constant, so only these bytes tell
// two paths apart.
SockAddr synthetic(std::uint32_t relay, std::uint32_t peer) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), kPrefix.data(), kPrefix.size());
  for (int i = 0; i < 4; ++i) {
    b[8 + i] = static_cast<std::uint8_t>(relay >> (24 - 8 * i));
    b[12 + i] = static_cast<std::uint8_t>(peer >> (24 - 8 * i));
  }
  return SockAddr::from(SocketAddr::v6(b, 1));
}

RelayState map_state(relay::RelayState s) {
  switch (s) {
    case relay::RelayState::Connecting:
      return RelayState::Connecting;
    case relay::RelayState::Connected:
      return RelayState::Connected;
    case relay::RelayState::Disconnected:
      return RelayState::Disconnected;
  }
  // Reached only by a value outside the enumerators, which then counts as disconnected.
  return RelayState::Disconnected;
}

}  // namespace

struct RelayPaths::Impl : std::enable_shared_from_this<RelayPaths::Impl> {
  struct Link {
    std::shared_ptr<relay::RelayClient> client;
    std::uint32_t number = 0;
    // Set once insert() has asked for the link. A link started only by route_to() keeps false:
    // states() leaves it out, remove() ignores it, and it lasts until stop().
    bool home = false;
  };

  Impl(runtime::Executor s, NodeSecretKey k, std::weak_ptr<PacketSink> sk)
      : strand(std::move(s)), key(std::move(k)), sink(std::move(sk)) {}

  const runtime::Executor strand;
  const NodeSecretKey key;
  const std::weak_ptr<PacketSink> sink;

  // Guards links, retired, next_link and stopped, but not peers, which relies on the strand
  // instead.
  mutable std::mutex mutex;
  std::map<std::string, Link> links;
  std::vector<std::shared_ptr<relay::RelayClient>> retired;  // stopped, awaited by stop_and_wait
  std::map<std::pair<std::uint32_t, NodeId>, std::uint32_t> peers;  // strand only
  std::uint32_t next_link = 1;
  bool stopped = false;

  // Starts the client of `url` (mutex held). Null when it cannot start.
  Link* start_link(const std::string& url, bool home) {
    // A URL has at most one link. A repeated call can turn an on-demand link into a home one but
    // never the reverse, so dialling through a home relay leaves it a home relay.
    auto it = links.find(url);
    if (it != links.end()) {
      it->second.home = it->second.home || home;
      return &it->second;
    }
    auto client = relay::RelayClient::start(strand, url, key);
    if (!client) {
      return nullptr;
    }
    // Numbers are not reused when a link is removed, so a relay that is removed and inserted again
    // gets new synthetic addresses.
    Link link{*client, next_link++, home};
    auto& stored = links.emplace(url, std::move(link)).first->second;
    asio::co_spawn(strand, recv_loop(shared_from_this(), stored.client, url, stored.number), asio::detached);
    return &stored;
  }

  SockAddr addr_of(std::uint32_t link, const NodeId& peer) {
    // An existing pair keeps its number, as emplace does not overwrite. For a new pair, size() + 1
    // is computed before the insertion, so the first gets 1 and the second 2. This stays unique
    // only because entries are never erased.
    auto [it, fresh] = peers.emplace(std::make_pair(link, peer), static_cast<std::uint32_t>(peers.size() + 1));
    (void)fresh;
    return synthetic(link, it->second);
  }

  // Static, with everything passed by value, so the coroutine frame itself keeps Impl, client and
  // URL alive while it is suspended. The loop ends when recv() throws or yields nothing, or when
  // the sink is gone.
  static Task<void> recv_loop(std::shared_ptr<Impl> self, std::shared_ptr<relay::RelayClient> client,
                              std::string url, std::uint32_t number) {
    for (;;) {
      std::optional<relay::RelayDatagram> d;
      try {
        d = co_await client->recv();
      } catch (const std::exception&) {
        co_return;
      }
      if (!d) {
        co_return;
      }
      auto sink = self->sink.lock();
      if (!sink) {
        co_return;
      }
      // Drain what is queued, then let the endpoint answer once for the batch.
      for (int i = 0; i < 64 && d; ++i) {
        const SockAddr from = self->addr_of(number, d->from);
        sink->deliver(d->data.data(), d->data.size(), from, RelayRoute{url, d->from});
        d = client->try_recv();
      }
      // After 64 rounds d may hold a datagram already taken from the queue. It would be lost if
      // not delivered here, so a batch can reach 65.
      if (d) {
        const SockAddr from = self->addr_of(number, d->from);
        sink->deliver(d->data.data(), d->data.size(), from, RelayRoute{url, d->from});
      }
      sink->flush();
    }
  }
};

RelayPaths::RelayPaths(runtime::Executor strand, const NodeSecretKey& key, std::weak_ptr<PacketSink> sink)
    : impl_(std::make_shared<Impl>(std::move(strand), key.clone(), std::move(sink))) {}

RelayPaths::~RelayPaths() { stop(); }

void RelayPaths::insert(const std::string& url) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->stopped) {
    impl_->start_link(url, true);
  }
}

void RelayPaths::remove(const std::string& url) {
  std::shared_ptr<relay::RelayClient> client;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->links.find(url);
    if (it == impl_->links.end() || !it->second.home) {
      return;
    }
    client = it->second.client;
    impl_->links.erase(it);
    // Keeps the client where stop_and_wait() can still await it, although its link is gone.
    impl_->retired.push_back(client);
  }
  asio::co_spawn(impl_->strand, client->stop(), asio::detached);
}

std::vector<std::pair<std::string, RelayState>> RelayPaths::states() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::pair<std::string, RelayState>> out;
  for (const auto& [url, link] : impl_->links) {
    if (link.home) {
      out.emplace_back(url, map_state(link.client->state()));
    }
  }
  return out;
}

std::optional<std::pair<SockAddr, RelayRoute>> RelayPaths::route_to(const std::string& url, const NodeId& peer) {
  std::uint32_t number = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) {
      return std::nullopt;
    }
    Impl::Link* link = impl_->start_link(url, false);
    if (link == nullptr) {
      return std::nullopt;
    }
    number = link->number;
  }
  // The lock is already released here: addr_of touches only peers, so this method has to run on
  // the strand.
  return std::make_pair(impl_->addr_of(number, peer), RelayRoute{url, peer});
}

// Does not start a client, so insert() or route_to() must have created the link first; an unknown
// URL gives false at once.
Task<bool> RelayPaths::wait_connected(std::string url, std::chrono::milliseconds timeout) {
  std::shared_ptr<relay::RelayClient> client;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->links.find(url);
    if (it == impl_->links.end()) {
      co_return false;
    }
    client = it->second.client;
  }
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // One timer serves all rounds of the loop, so the timeout bounds the whole wait and not each
  // state change.
  asio::steady_timer deadline(ex, timeout);
  relay::RelayState seen = client->state();
  while (seen != relay::RelayState::Connected) {
    auto wait_state = client->state_changed(seen);
    auto wait_time = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    std::variant<relay::RelayState, std::tuple<boost::system::error_code>> r;
    try {
      r = co_await (std::move(wait_state) || std::move(wait_time));
    } catch (const std::exception&) {
      co_return false;
    }
    // Index 1 means the timer finished first, either expired or cancelled; as_tuple turns its
    // error into a value instead of an exception.
    if (r.index() == 1) {
      co_return false;
    }
    seen = std::get<0>(r);
    if (seen == relay::RelayState::Disconnected && client->stats().connects == 0 &&
        std::chrono::steady_clock::now() >= deadline.expiry()) {
      co_return false;
    }
  }
  co_return true;
}

SockAddr RelayPaths::local_addr(const std::string& url) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->links.find(url);
  // Link and peer numbers both start at 1. Peer 0 therefore never equals a remote address, and
  // relay 0 marks a URL without a link.
  return synthetic(it == impl_->links.end() ? 0 : it->second.number, 0);
}

void RelayPaths::send(const RelayRoute& route, std::span<const std::uint8_t> packet) {
  std::shared_ptr<relay::RelayClient> client;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->links.find(route.url);
    if (it == impl_->links.end()) {
      return;
    }
    // Copying the pointer lets the send run without the mutex and keeps the client alive if
    // remove() runs meanwhile.
    client = it->second.client;
  }
  client->send(route.peer, packet);
}

void RelayPaths::stop() {
  std::vector<std::shared_ptr<relay::RelayClient>> all;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) {
      return;
    }
    // Set under the same lock that empties the table, so no later insert() or route_to() can start
    // a client that nobody stops. A second stop() returns early.
    impl_->stopped = true;
    for (auto& [url, link] : impl_->links) {
      all.push_back(link.client);
      impl_->retired.push_back(link.client);
    }
    impl_->links.clear();
  }
  for (auto& c : all) {
    asio::co_spawn(impl_->strand, c->stop(), asio::detached);
  }
}

Task<void> RelayPaths::stop_and_wait() {
  stop();
  std::vector<std::shared_ptr<relay::RelayClient>> all;
  {
    std::lock_guard lock(impl_->mutex);
    // Taken out under the lock because the mutex must not be held across co_await. A second caller
    // finds the list empty and returns without waiting.
    all = std::move(impl_->retired);
    impl_->retired.clear();
  }
  for (auto& c : all) {
    // stop() and remove() have already spawned a stop for these clients, so RelayClient::stop()
    // must accept repeated calls.
    co_await c->stop();
  }
}

}  // namespace velnar::node::transport::quic
