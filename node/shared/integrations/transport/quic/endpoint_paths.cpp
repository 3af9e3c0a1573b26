// The packet paths of the endpoint: datagrams in from the UDP socket and the
// relays, and packets out, batched on the socket or sent over a relay path.
#include "node/shared/integrations/transport/quic/internal/endpoint_state.hpp"

namespace velnar::node::transport::quic {

// Waits until the socket is readable, drains it in batches and passes each datagram to
// on_datagram. The `self` argument keeps the Impl alive while the coroutine is suspended, and
// cancellation arrives as `ec` instead of an exception, so the loop count below is still lowered.
Task<void> Endpoint::Impl::recv_loop(std::shared_ptr<Impl> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!self->closed) {
    auto [ec] = co_await self->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || self->closed) {
      break;
    }
    // The cap on rounds sends the loop back to the awaited wait even under constant traffic, so
    // other work on the executor gets a turn.
    for (int round = 0; round < 16 && !self->closed; ++round) {
      for (std::size_t i = 0; i < kRxBatch; ++i) {
        self->rx_iov[i] = iovec{self->rx_buf.data() + i * kRxSlot, kRxSlot};
        auto& h = self->rx_msgs[i].msg_hdr;
        // The kernel overwrites the header, including the address length, so it is rebuilt before
        // every call.
        h = msghdr{};
        h.msg_name = &self->rx_addr[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &self->rx_iov[i];
        h.msg_iovlen = 1;
      }
      const int n = recvmmsg(self->fd, self->rx_msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        break;
      }
      for (int i = 0; i < n && !self->closed; ++i) {
        SockAddr from;
        from.len = self->rx_msgs[i].msg_hdr.msg_namelen;
        std::memcpy(&from.storage, &self->rx_addr[i], std::min<std::size_t>(from.len, sizeof(sockaddr_storage)));
        self->on_datagram(self->rx_buf.data() + static_cast<std::size_t>(i) * kRxSlot, self->rx_msgs[i].msg_len, from,
                          std::nullopt);
      }
      self->flush_touched();
      // A batch that is not full means the socket was drained, which saves a call that would only
      // report EAGAIN.
      if (static_cast<std::size_t>(n) < kRxBatch) {
        break;
      }
    }
  }
  // `loops` counts the running coroutines that use the socket; the last one to leave wakes whoever
  // waits on `done_wait`.
  if (--self->loops == 0) {
    self->done_wait.notify();
  }
}

void Endpoint::Impl::on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from,
                                 const std::optional<RelayRoute>& route) {
  if (closed || len == 0) {
    return;
  }
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its connection ID, so the decoder has to be told
  // kCidLen.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) {
    return;
  }
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto st = it->second;
    conn_read(st, data, len, from);
    return;
  }
  if ((data[0] & 0x80) == 0) {
    return;  // a short-header packet of a connection we do not know
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) {
    return;
  }
  // A token from our own Retry proves the peer receives at its address.
  bool validated = false;
  ngtcp2_cid odcid{};
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // The token is bound to the sender's address and expires after the handshake timeout. Success
    // also yields in `odcid` the connection ID the client first used, which make_conn receives
    // further down.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
                                         hd.version, from.sa(), from.len, &hd.dcid, to_ns(config.handshake_timeout),
                                         now_ns()) != 0) {
      ++stat_dropped;
      return;
    }
    validated = true;
  }
  std::string source = source_key(from, route);
  const auto known = hs_by_source.find(source);
  // Looked up without inserting, so a source that is turned away leaves no entry in the map.
  const HandshakeCount here = known == hs_by_source.end() ? HandshakeCount{} : known->second;
  // Validated and unvalidated handshakes have separate budgets. With max_handshakes at 100, up to
  // 100 of each can be pending, 200 together. A full unvalidated budget is answered with a Retry,
  // and a client that returns with its token then counts against the validated one.
  if (!validated && (hs_total.unvalidated >= config.max_handshakes ||
                     here.unvalidated >= config.max_handshakes_per_source)) {
    send_retry(hd, from, route);
    return;
  }
  if (validated && (hs_total.validated >= config.max_handshakes || here.validated >= config.max_handshakes_per_source)) {
    ++stat_dropped;
    return;
  }
  auto made = make_conn(true, from, route, &hd, {}, std::nullopt, validated ? &odcid : nullptr);
  if (!made) {
    return;
  }
  auto st = *made;
  // The connection remembers which counters it raised and under which source. `source` is moved
  // only after it has served as the map key, and the counts are in place before conn_read
  // processes the first packet.
  st->hs_counted = true;
  st->hs_validated = validated;
  HandshakeCount& count = hs_by_source[source];
  (validated ? count.validated : count.unvalidated) += 1;
  (validated ? hs_total.validated : hs_total.unvalidated) += 1;
  st->hs_source = std::move(source);
  stat_handshakes = hs_total.validated + hs_total.unvalidated;
  conn_read(st, data, len, from);
}

void Endpoint::Impl::emit(State& st, const std::uint8_t* pkt, std::size_t len, const ngtcp2_path& path) {
  if (st.relay) {
    if (relays) {
      relays->send(*st.relay, std::span<const std::uint8_t>(pkt, len));
    }
    return;
  }
  emit_udp(pkt, len, path.remote.addr, path.remote.addrlen);
}

void Endpoint::Impl::emit_udp(const std::uint8_t* pkt, std::size_t len, const sockaddr* to_addr, socklen_t to_len) {
  // send_batch resets tx_count only once the whole queue is out. After a partial send it stays at
  // kTxBatch, although tx_head has advanced.
  if (tx_count == kTxBatch) {
    send_batch();
    if (tx_count == kTxBatch) {
      return;  // still blocked: the packet is lost, QUIC recovers it
    }
  }
  std::uint8_t* slot = tx_buf.data() + tx_count * kTxSlot;
  // A packet already built in its slot needs no copy.
  if (slot != pkt) {
    std::memcpy(slot, pkt, std::min(len, kTxSlot));
  }
  SockAddr& to = tx_addr[tx_count];
  to.len = to_len;
  std::memcpy(&to.storage, to_addr, std::min<std::size_t>(to.len, sizeof(sockaddr_storage)));
  tx_iov[tx_count] = iovec{slot, std::min(len, kTxSlot)};
  auto& h = tx_msgs[tx_count].msg_hdr;
  h = msghdr{};
  h.msg_name = &to.storage;
  h.msg_namelen = to.len;
  h.msg_iov = &tx_iov[tx_count];
  h.msg_iovlen = 1;
  ++tx_count;
}

void Endpoint::Impl::send_batch() {
  if (tx_blocked || closed) {
    if (closed) {
      tx_head = tx_count = 0;
    }
    return;
  }
  // sendmmsg fails only when the first message of the call fails, so an error always concerns the
  // packet at tx_head. With five queued and the third undeliverable, the calls return 2, then -1,
  // which skips that packet, then 2.
  while (tx_head < tx_count) {
    const int n = sendmmsg(fd, tx_msgs.data() + tx_head, static_cast<unsigned>(tx_count - tx_head), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        // The flag keeps later calls from starting a second writable_loop, and `loops` is raised
        // before the spawn so that the count cannot reach zero in between.
        tx_blocked = true;
        ++loops;
        asio::co_spawn(ex, writable_loop(shared_from_this()), asio::detached);
        return;
      }
      ++tx_head;  // an unreachable destination: drop that packet
      continue;
    }
    tx_head += static_cast<std::size_t>(n);
  }
  tx_head = tx_count = 0;
}

Task<void> Endpoint::Impl::writable_loop(std::shared_ptr<Impl> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [ec] = co_await self->socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  // Cleared before anything else, since send_batch returns at once while it is set.
  self->tx_blocked = false;
  if (!ec && !self->closed) {
    // Compact the unsent packets to the front, keeping their slots' contents.
    if (self->tx_head > 0) {
      const std::size_t left = self->tx_count - self->tx_head;
      // Ascending order is required, as each packet moves to a lower slot. With tx_head 3 and
      // tx_count 8, slots 3 to 7 become 0 to 4. The headers are rebuilt because they point at the
      // old slots.
      for (std::size_t i = 0; i < left; ++i) {
        const std::size_t from = self->tx_head + i;
        std::memmove(self->tx_buf.data() + i * kTxSlot, self->tx_buf.data() + from * kTxSlot, self->tx_iov[from].iov_len);
        self->tx_addr[i] = self->tx_addr[from];
        self->tx_iov[i] = iovec{self->tx_buf.data() + i * kTxSlot, self->tx_iov[from].iov_len};
        auto& h = self->tx_msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &self->tx_addr[i].storage;
        h.msg_namelen = self->tx_addr[i].len;
        h.msg_iov = &self->tx_iov[i];
        h.msg_iovlen = 1;
      }
      self->tx_head = 0;
      self->tx_count = left;
    }
    self->send_batch();
    if (!self->tx_blocked) {
      // The list is moved out first, so connections that get listed again during flush do not
      // alter the one being walked.
      auto waiters = std::move(self->tx_waiters);
      self->tx_waiters.clear();
      for (auto& w : waiters) {
        if (auto st = w.lock()) {
          st->tx_waiting = false;
          self->flush(*st);
        }
      }
      // Sends what the flushes left in a batch that is not yet full.
      self->send_batch();
    }
  }
  if (--self->loops == 0) {
    self->done_wait.notify();
  }
}

}  // namespace velnar::node::transport::quic
