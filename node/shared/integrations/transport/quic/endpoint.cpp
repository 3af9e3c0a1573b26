/*
 * Binds a UDP socket for QUIC and dials, accepts and closes connections over it. Endpoint is a
 * handle on a shared Impl: bind builds the Impl on its own strand, opens the socket and the TLS
 * identity, adds the relays if configured and starts the receive loop. connect, accept and close
 * run their bodies on that strand, so they do not race over the connections and the accept queue,
 * though other work may run whenever one of them waits. close and the destructor both tear down
 * through shutdown_now, but only close waits until the loops have ended.
 */
#include "node/shared/integrations/transport/quic/endpoint.hpp"

#include "node/shared/integrations/transport/quic/internal/endpoint_state.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::transport::quic {

// ------------------------------- Endpoint::Impl ------------------------------

Result<void> Endpoint::Impl::open() {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(config.bind_ip, ec);
  if (ec) {
    return AppError::network("invalid bind address \"" + config.bind_ip + "\": " + ec.message());
  }
  const udp::endpoint want(ip, config.port);
  socket.open(want.protocol(), ec);
  if (!ec && ip.is_v6()) {
    // Keeps IPv4 traffic off an IPv6 socket, in line with connect_on_strand, which skips direct
    // addresses of the other family. It has to be set before the bind.
    socket.set_option(asio::ip::v6_only(true), ec);
  }
  if (!ec) {
    socket.bind(want, ec);
  }
  if (ec) {
    return AppError::network("failed to bind UDP socket " + want.address().to_string() + ":" +
                             std::to_string(config.port) + ": " + ec.message());
  }
  socket.non_blocking(true, ec);
  fd = socket.native_handle();
  const int size = kSocketBuffer;
  // The FORCE form may exceed the system's buffer limit but needs a privilege. Without it the
  // plain option is used, which the kernel caps; a smaller buffer is not treated as an error.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // Read back from the socket, since with port 0 the kernel picks the port.
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) {
    return AppError::network("failed to read the bound address: " + ec.message());
  }
  bound_sa.len = static_cast<socklen_t>(local.size());
  std::memcpy(&bound_sa.storage, local.data(), local.size());
  bound = *SockAddr::to_socket_addr(bound_sa.sa());

  // A wildcard address cannot be dialled, so the addresses of the interfaces that are up are
  // listed instead, each with the bound port. If the interfaces cannot be read, the list stays
  // empty and open still goes on.
  if (bound.is_unspecified()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) {
          continue;
        }
        const int family = it->ifa_addr->sa_family;
        if ((family == AF_INET && bound.is_v4()) || (family == AF_INET6 && !bound.is_v4())) {
          auto a = SockAddr::to_socket_addr(it->ifa_addr);
          // Leaves out IPv6 link-local addresses, fe80 to febf, which mean nothing without an
          // interface. For febf, 0xbf & 0xc0 is 0x80, so it matches; for fec0 the result is 0xc0
          // and it does not.
          if (a && !(family == AF_INET6 && a->bytes[0] == 0xfe && (a->bytes[1] & 0xc0) == 0x80)) {
            a->port = bound.port;
            direct_addrs.push_back(*a);
          }
        }
      }
      freeifaddrs(list);
    }
    // Sorted first because unique only removes equal neighbours.
    std::sort(direct_addrs.begin(), direct_addrs.end());
    direct_addrs.erase(std::unique(direct_addrs.begin(), direct_addrs.end()), direct_addrs.end());
  } else {
    direct_addrs.push_back(bound);
  }

  auto identity = TlsIdentity::make(config.key, verify_peer_cb);
  if (!identity) {
    return identity.error();
  }
  tls = std::move(*identity);

  random_bytes(retry_secret.data(), retry_secret.size());
  rx_buf.resize(kRxBatch * kRxSlot);
  tx_buf.resize(kTxBatch * kTxSlot);
  scratch.resize(kTxSlot);
  touched.reserve(64);
  return {};
}

void Endpoint::Impl::start() {
  // Counted before the loop is spawned, so close_on_strand cannot see zero while the loop has yet
  // to run. The loop holds a shared reference to the Impl, which must therefore already be owned
  // by a shared_ptr.
  ++loops;
  asio::co_spawn(ex, recv_loop(shared_from_this()), asio::detached);
}

void Endpoint::Impl::shutdown_now() {
  // Makes a repeat harmless, such as the destructor running after close.
  if (closed) {
    return;
  }
  // Walks a copy that holds its own references, so changes to conns during the loop cannot disturb
  // it.
  std::vector<std::shared_ptr<State>> all(conns.begin(), conns.end());
  for (auto& st : all) {
    close_app(*st, 0, "", CloseInfo::Kind::EndpointClosed);
    remove(*st);
  }
  // Must come before the socket is closed below, or the close packets could no longer go out.
  send_batch();
  closed = true;
  closed_flag = true;
  auto pending = std::move(accept_q);
  accept_q.clear();
  // closed is already set and the queue is empty, so a woken accept_on_strand returns null rather
  // than waiting again.
  accept_wait.notify();
  if (relays) {
    relays->stop();
  }
  boost::system::error_code ec;
  socket.cancel(ec);
  socket.close(ec);
  pending.clear();
}

// ------------------------------- Endpoint -----------------------------------

namespace {

Task<Result<std::shared_ptr<Connection>>> connect_on_strand(std::shared_ptr<Endpoint::Impl> ep, EndpointAddr addr,
                                                            std::string alpn) {
  // With throwing off, a cancelled wait comes back as false, which lets the loop below close the
  // half-made connection. The next line admits all cancellation types, as a spawned coroutine
  // reacts only to terminal ones by default.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  if (ep->closed) {
    co_return AppError::network("the QUIC endpoint is closed");
  }
  if (addr.id == ep->id) {
    co_return AppError::network("cannot connect to this node itself");
  }
  std::optional<SockAddr> remote;
  std::optional<RelayRoute> route;
  // Takes the first direct address that fits the socket. Relays are considered only if none does.
  for (const auto& a : addr.direct) {
    if (a.is_v4() == ep->bound.is_v4() && !a.is_unspecified() && a.port != 0) {
      remote = SockAddr::from(a);
      break;
    }
  }
  if (!remote && ep->relays) {
    for (const auto& url : addr.relay_urls) {
      auto r = ep->relays->route_to(url, addr.id);
      if (r) {
        remote = r->first;
        route = r->second;
        break;
      }
    }
  }
  if (!remote) {
    co_return AppError::network("no usable address for the peer (no direct address of the socket's family, no relay)");
  }
  if (route) {
    auto wait = ep->relays->wait_connected(route->url, ep->config.handshake_timeout);
    const bool up = co_await std::move(wait);
    if (!up) {
      co_return AppError::network("the relay " + route->url + " is not connected");
    }
    // The endpoint may have been closed while this coroutine waited for the relay, so the check
    // from the top is repeated.
    if (ep->closed) {
      co_return AppError::network("the QUIC endpoint is closed");
    }
  }
  auto made = ep->make_conn(false, *remote, route, nullptr, alpn, addr.id);
  if (!made) {
    co_return made.error();
  }
  auto st = *made;
  // Sends the opening handshake packets before the loop starts to wait for an answer.
  ep->flush(*st);
  ep->send_batch();
  for (;;) {
    if (st->close) {
      break;
    }
    if (st->handshake_done) {
      // A finished handshake shows that the peer holds some key, not that it is the node dialled,
      // so the ids are compared before a Connection is handed out.
      if (!st->remote_known || st->remote != addr.id) {
        ep->close_app(*st, 0, "identity check failed", CloseInfo::Kind::Application);
        co_return AppError::network("the peer's key does not match the node id dialled");
      }
      if (st->alpn != alpn) {
        ep->close_app(*st, 0, "protocol mismatch", CloseInfo::Kind::Application);
        co_return AppError::network("the peer did not accept the protocol \"" + alpn + "\"");
      }
      co_return std::make_shared<Connection>(st);
    }
    const bool ok = co_await st->state_wait.wait();
    if (!ok) {
      ep->close_app(*st, 0, "cancelled", CloseInfo::Kind::Application);
      co_return AppError::network("connecting was cancelled");
    }
  }
  const CloseInfo& info = *st->close;
  if (st->key_mismatch) {
    co_return AppError::network("the peer's key does not match the node id dialled");
  }
  // QUIC reports a TLS alert as 0x100 plus the alert number. Alert 120, no application protocol,
  // arrives as 0x178: the high byte matches the crypto error range and the low byte, 0x78, is the
  // alert.
  if (info.kind == CloseInfo::Kind::Transport && (info.code & 0xff00) == NGTCP2_CRYPTO_ERROR &&
      (info.code & 0xff) == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
    co_return AppError::network("the peer refused the protocol \"" + alpn + "\"");
  }
  co_return AppError::network("QUIC handshake failed: " + info.display());
}

Task<std::shared_ptr<Connection>> accept_on_strand(std::shared_ptr<Endpoint::Impl> ep) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    // Looked at again after each wake, since another accept may have taken the connection first.
    // Null stands for a closed endpoint as well as a cancelled wait.
    if (!ep->accept_q.empty()) {
      auto c = std::move(ep->accept_q.front());
      ep->accept_q.pop_front();
      co_return c;
    }
    if (ep->closed) {
      co_return nullptr;
    }
    const bool ok = co_await ep->accept_wait.wait();
    if (!ok) {
      co_return nullptr;
    }
  }
}

Task<void> close_on_strand(std::shared_ptr<Endpoint::Impl> ep) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ep->shutdown_now();
  if (ep->relays) {
    co_await ep->relays->stop_and_wait();
  }
  // The socket is closed by now, but the loops may still be unwinding. The count is tested again
  // after each wake.
  while (ep->loops > 0) {
    co_await ep->done_wait.wait();
  }
}

}  // namespace

Task<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(EndpointConfig config) {
  auto base = co_await asio::this_coro::executor;
  runtime::Executor strand = asio::make_strand(base);
  auto impl = std::make_shared<Impl>(strand, std::move(config));
  auto opened = impl->open();
  if (!opened) {
    co_return opened.error();
  }
  if (impl->config.relays) {
    // A weak reference, because the Impl owns the RelayPaths and a strong one back would keep both
    // alive forever.
    std::weak_ptr<PacketSink> sink = std::static_pointer_cast<PacketSink>(impl);
    impl->relays = std::make_unique<RelayPaths>(strand, impl->config.key, std::move(sink));
    for (const auto& url : *impl->config.relays) {
      impl->relays->insert(url);
    }
  }
  impl->start();
  co_return std::make_shared<Endpoint>(impl);
}

Endpoint::Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
  // The destructor may run on any thread, so the teardown is posted to the strand, with its own
  // reference to keep the Impl alive. Nothing waits for it; call close first when the end matters.
  asio::post(impl_->ex, [impl = impl_] { impl->shutdown_now(); });
}

NodeId Endpoint::node_id() const { return impl_->id; }
const NodeSecretKey& Endpoint::secret_key() const { return impl_->config.key; }
std::vector<SocketAddr> Endpoint::local_addrs() const { return {impl_->bound}; }

EndpointAddr Endpoint::addr() const {
  EndpointAddr a;
  a.id = impl_->id;
  a.direct.insert(impl_->direct_addrs.begin(), impl_->direct_addrs.end());
  if (impl_->relays) {
    for (const auto& [url, state] : impl_->relays->states()) {
      // Lists only relays connected at this moment, so the result can change from call to call.
      if (state == RelayState::Connected) {
        a.relay_urls.insert(url);
      }
    }
  }
  return a;
}

Task<Result<std::shared_ptr<Connection>>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  // The body gets its own reference to the Impl, which therefore outlives an Endpoint destroyed
  // during the dial.
  auto op = connect_on_strand(impl_, std::move(addr), std::move(alpn));
  auto r = co_await on_strand(impl_->ex, std::move(op));
  co_return r;
}

Task<std::shared_ptr<Connection>> Endpoint::accept() {
  auto op = accept_on_strand(impl_);
  auto r = co_await on_strand(impl_->ex, std::move(op));
  co_return r;
}

void Endpoint::insert_relay(const std::string& url) {
  // Once the endpoint is closed, adding or removing a relay silently does nothing.
  if (impl_->relays && !impl_->closed_flag) {
    impl_->relays->insert(url);
  }
}

void Endpoint::remove_relay(const std::string& url) {
  if (impl_->relays && !impl_->closed_flag) {
    impl_->relays->remove(url);
  }
}

std::vector<std::pair<std::string, RelayState>> Endpoint::home_relays() const {
  if (!impl_->relays) {
    return {};
  }
  return impl_->relays->states();
}

bool Endpoint::is_closed() const { return impl_->closed_flag; }

EndpointStats Endpoint::stats() const {
  // The counters are read one after another, so together they need not describe a single instant.
  EndpointStats s;
  s.connections = impl_->stat_connections;
  s.handshakes = impl_->stat_handshakes;
  s.retries = impl_->stat_retries;
  s.dropped = impl_->stat_dropped;
  return s;
}

Task<void> Endpoint::close() {
  auto op = close_on_strand(impl_);
  co_await runtime::on_strand(impl_->ex, std::move(op));
}

}  // namespace velnar::node::transport::quic
