// Connections: reading packets into a connection, flushing what it has to
// send, its timers, closing and removal, and the Connection handle.
#include "node/shared/integrations/transport/quic/internal/endpoint_state.hpp"

namespace velnar::node::transport::quic {

// Either pointer may be null, because make_conn can fail before both objects exist. The ngtcp2
// connection goes first since it keeps a plain pointer to the TLS session.
Connection::State::~State() {
  if (conn != nullptr) {
    ngtcp2_conn_del(conn);
  }
  if (session != nullptr) {
    gnutls_deinit(session);
  }
}

// Feeds one received packet to ngtcp2. Success only marks the connection as touched, so ACKs and
// answers wait until the caller runs flush_touched. Other results end the connection through
// finish or close_with_error. A removed state ignores the packet, since a caller may still hold it
// after its ids have left by_cid.
void Endpoint::Impl::conn_read(const std::shared_ptr<State>& st, const std::uint8_t* data, std::size_t len,
                               const SockAddr& from) {
  if (st->removed) {
    return;
  }
  if (st->close) {
    // Closing period: answer with the close packet again.
    if (!st->close_pkt.empty() && !st->relay) {
      const ngtcp2_path path{{st->local.sa() ? const_cast<sockaddr*>(st->local.sa()) : nullptr, st->local.len},
                             {const_cast<sockaddr*>(from.sa()), from.len},
                             nullptr};
      emit(*st, st->close_pkt.data(), st->close_pkt.size(), path);
      send_batch();
    }
    return;
  }
  ngtcp2_path path{{const_cast<sockaddr*>(st->local.sa()), st->local.len},
                   {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(st->conn, &path, &pi, data, len, now_ns());
  if (rv == 0) {
    touch(st);
    return;
  }
  // The peer has sent its close. A draining connection must send nothing more, so finish is called
  // without a linger and the state is removed at once.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(st->conn, &ccerr);
    CloseInfo info;
    info.remote = true;
    info.code = ccerr.error_code;
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::Application
                                                                                   : CloseInfo::Kind::Transport;
    // Codes 0x0100 to 0x01ff are TLS alerts with the alert number in the low byte. For example
    // 0x0178 masked with 0xff00 gives 0x0100, so it is alert 0x78 (120) and gets a readable text
    // when the peer sent none.
    if (info.kind == CloseInfo::Kind::Transport && (info.code & 0xff00) == NGTCP2_CRYPTO_ERROR && info.reason.empty()) {
      info.reason = tls_alert_text(info.code);
    }
    finish(*st, std::move(info), false);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    finish(*st, CloseInfo{CloseInfo::Kind::Transport, false, 0, "connection dropped"}, false);
    return;
  }
  close_with_error(*st, rv);
}

// Queues the connection once however many packets arrive for it before flush_touched. Ten packets
// read in a row then cost one flush, and their ACKs can share packets.
void Endpoint::Impl::touch(const std::shared_ptr<State>& st) {
  if (!st->touched) {
    st->touched = true;
    touched.push_back(st);
  }
}

void Endpoint::Impl::flush_touched() {
  // flush() may touch more connections (it never does today), so iterate by index.
  for (std::size_t i = 0; i < touched.size(); ++i) {
    // The copy of the pointer keeps the state alive while flush may remove it, and stays valid if
    // the vector grows. The flag is cleared before the flush so that a touch during it queues the
    // connection again.
    auto st = touched[i];
    st->touched = false;
    flush(*st);
  }
  touched.clear();
  send_batch();
}

// Puts a flush on a later turn of the strand, with one pending at most. The task holds the state
// weakly, so a waiting flush does not prolong a dead connection. It clears the flag before
// flushing because flush may need to schedule the next round itself.
void Endpoint::Impl::schedule_flush(State& st) {
  if (st.flush_posted || st.removed) {
    return;
  }
  st.flush_posted = true;
  asio::post(ex, [self = shared_from_this(), w = st.weak_from_this()] {
    auto s = w.lock();
    if (!s) {
      return;
    }
    s->flush_posted = false;
    self->flush(*s);
    self->send_batch();
  });
}

// Writes packets until ngtcp2 has nothing it may send, the UDP socket blocks or the packet cap is
// reached. Each pass offers the front stream of sendq. Direct packets are built in the send batch,
// which the caller must push out with send_batch, while relayed ones are built in scratch.
void Endpoint::Impl::flush(State& st) {
  if (st.removed || st.close || st.conn == nullptr) {
    return;
  }
  // Only direct paths depend on the UDP socket. A blocked connection is parked in tx_waiters, and
  // tx_waiting keeps it from being listed twice.
  if (tx_blocked && !st.relay) {
    if (!st.tx_waiting) {
      st.tx_waiting = true;
      tx_waiters.push_back(st.weak_from_this());
    }
    return;
  }
  const ngtcp2_tstamp ts = now_ns();
  const std::size_t max_pkt = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(st.conn), kTxSlot);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool conn_blocked = false;
  std::size_t packets = 0;
  for (;;) {
    if (!st.relay) {
      // The next packet is built at slot tx_count, so a full batch has to leave first or the write
      // would land past the last slot.
      if (tx_count == kTxBatch) {
        send_batch();
      }
      if (tx_blocked) {
        if (!st.tx_waiting) {
          st.tx_waiting = true;
          tx_waiters.push_back(st.weak_from_this());
        }
        break;
      }
    }
    // Entries may have lost their work since they were queued. The queued flag has to follow
    // membership in sendq, otherwise a stream could be listed twice or not at all.
    while (!st.sendq.empty() && !st.sendq.front()->wants_send()) {
      st.sendq.front()->queued = false;
      st.sendq.pop_front();
    }
    StreamState* s = nullptr;
    std::int64_t sid = -1;
    ngtcp2_vec vec[8];
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool all = true;
    if (!st.sendq.empty()) {
      StreamState* front = st.sendq.front().get();
      const bool has_data = front->sent < front->written;
      // A bare FIN uses no flow-control credit, so it goes out even when the connection window is
      // used up. With sent and written both 5000 and a FIN requested, has_data is false and the
      // stream is still offered. A stream with data is held back instead, and sid stays -1 so that
      // ngtcp2 can still write ACKs and other control frames.
      if (!has_data || (!conn_blocked && ngtcp2_conn_get_max_data_left(st.conn) > 0)) {
        s = front;
        sid = s->id;
        vcnt = s->fill_vecs(vec, 8, all);
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // The FIN may go along only when the vectors reach the end of the written data. If eight
        // vectors do not cover it, a FIN here would end the stream too early.
        if (s->fin_requested && all) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
    }
    std::uint8_t* dest = st.relay ? scratch.data() : tx_buf.data() + tx_count * kTxSlot;
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(st.conn, &ps.path, &pi, dest, max_pkt, &ndatalen, flags,
                                                          sid, vec, vcnt, ts);
    if (nwrite < 0) {
      // The frame went into the packet and there is room for more, so the packet is not finished.
      // tx_count has not moved, so the next pass continues in the same buffer, as ngtcp2 requires.
      // Once no stream is left to offer, a pass with sid -1 completes the packet.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->written) {
          s->fin_sent = true;
        }
        if (!s->wants_send()) {
          s->queued = false;
          st.sendq.pop_front();
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // A used-up stream window takes just this stream out of the queue, so others can go on.
        // Otherwise the connection window is the limit, and later passes offer no stream data.
        if (s != nullptr && ngtcp2_conn_get_max_stream_data_left(st.conn, s->id) == 0) {
          s->queued = false;
          st.sendq.pop_front();
        } else {
          conn_blocked = true;
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s != nullptr) {
          // We did not end this half, so the peer stopped it (STOP_SENDING):
          // ngtcp2 has answered with RESET_STREAM; the writer must learn of it.
          if (!s->write_abandoned && !s->stop_code) {
            s->stop_code = 0;
            s->write_wait.notify();
          }
          s->queued = false;
          st.sendq.pop_front();
        }
        continue;
      }
      close_with_error(st, static_cast<int>(nwrite));
      return;
    }
    // ndatalen stays -1 when the finished packet took no frame from this stream. In that case the
    // stream keeps its place at the front and its counters do not change.
    if (s != nullptr && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->written) {
        s->fin_sent = true;
      }
      // Round robin: the stream goes behind the others once it has filled a packet.
      auto front = std::move(st.sendq.front());
      st.sendq.pop_front();
      if (front->wants_send()) {
        st.sendq.push_back(std::move(front));
      } else {
        front->queued = false;
      }
    }
    // Zero means that there is nothing to send or that congestion control allows no more for now.
    if (nwrite == 0) {
      break;
    }
    emit(st, dest, static_cast<std::size_t>(nwrite), ps.path);
    // The cap keeps one busy connection from holding the strand. The rest follows in a posted
    // flush, after other work has had its turn.
    if (++packets >= kMaxPacketsPerFlush) {
      schedule_flush(st);
      break;
    }
  }
  arm_timer(st);
}

// Moves the timer only to an earlier deadline. If it is armed for 5 s and the expiry becomes 8 s,
// it still fires at 5 s, where on_timer finds nothing due and arms it for 8 s. This avoids
// cancelling the wait each time a packet pushes the expiry back.
void Endpoint::Impl::arm_timer(State& st) {
  if (st.removed) {
    return;
  }
  const ngtcp2_tstamp exp = st.close ? st.linger_until : ngtcp2_conn_get_expiry(st.conn);
  if (exp >= st.armed) {
    return;  // the earlier deadline fires first and re-arms
  }
  st.armed = exp;
  st.timer.expires_at(to_time_point(exp));
}

Task<void> Endpoint::Impl::timer_loop(std::shared_ptr<Impl> self, std::shared_ptr<State> st) {
  // Cancellation then arrives as an error code instead of an exception, so the loop ends only
  // through the removed flag.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!st->removed) {
    auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (st->removed) {
      break;
    }
    if (ec) {
      continue;  // re-armed
    }
    // Both are reset before on_timer runs. With the old value in armed, arm_timer would reject
    // later deadlines, and with the old expiry the next wait would complete at once.
    st->armed = UINT64_MAX;
    st->timer.expires_at(asio::steady_timer::time_point::max());
    self->on_timer(*st);
  }
}

void Endpoint::Impl::on_timer(State& st) {
  const ngtcp2_tstamp now = now_ns();
  if (st.close) {
    if (now >= st.linger_until) {
      remove(st);
    } else {
      arm_timer(st);
    }
    return;
  }
  if (now < ngtcp2_conn_get_expiry(st.conn)) {
    arm_timer(st);
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(st.conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(st, CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, {}}, false);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(st, CloseInfo{CloseInfo::Kind::HandshakeTimeout, false, 0, {}}, false);
    return;
  }
  if (rv != 0) {
    close_with_error(st, rv);
    return;
  }
  flush(st);
  send_batch();
}

void Endpoint::Impl::close_with_error(State& st, int liberr) {
  if (st.close || st.removed) {
    return;
  }
  ngtcp2_connection_close_error ccerr{};
  std::string reason;
  // For a TLS failure the real cause is the alert kept in the connection. The wire code is 0x100
  // plus the alert, so alert 42 becomes 0x12a.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(st.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    reason = tls_alert_text(ccerr.error_code);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    reason = ngtcp2_strerror(liberr);
  }
  // The flags come from verify_peer_cb and replace the general TLS text. They shape the local
  // reason only, as the packet carries the code without a text.
  if (st.key_mismatch) {
    reason = "the peer's key does not match the node id dialled";
  } else if (st.no_peer_key) {
    reason = "the peer presented no Ed25519 certificate";
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t* dest = scratch.data();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(st.conn, &ps.path, &pi, dest, kTxSlot, &ccerr, now_ns());
  if (n > 0) {
    st.close_pkt.assign(dest, dest + n);
    emit(st, st.close_pkt.data(), st.close_pkt.size(), ps.path);
    send_batch();
  }
  finish(st, CloseInfo{CloseInfo::Kind::Transport, false, ccerr.error_code, std::move(reason)}, n > 0);
}

void Endpoint::Impl::close_app(State& st, std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (st.close || st.removed) {
    return;
  }
  // Stream data already queued gets one last flush. Whatever does not fit is lost, because flush
  // does nothing once finish has set close.
  flush(st);
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t* dest = scratch.data();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(st.conn, &ps.path, &pi, dest, kTxSlot, &ccerr, now_ns());
  if (n > 0) {
    st.close_pkt.assign(dest, dest + n);
    emit(st, st.close_pkt.data(), st.close_pkt.size(), ps.path);
    send_batch();
  }
  // Lingering needs a written packet to repeat. When the whole endpoint closes, the state is
  // removed at once instead of waiting out the closing period.
  finish(st, CloseInfo{kind, false, code, std::string(reason)}, n > 0 && kind != CloseInfo::Kind::EndpointClosed);
}

// The single place where a connection gets its close reason, and the first reason wins. It is
// stored before the waits are notified, so that a woken task finds it. close_copy is the copy for
// other threads, guarded by close_mutex, while close belongs to the strand.
void Endpoint::Impl::finish(State& st, CloseInfo info, bool linger) {
  if (st.close || st.removed) {
    return;
  }
  {
    std::lock_guard lock(st.close_mutex);
    st.close_copy = info;
  }
  st.close = std::move(info);
  st.state_wait.notify();
  st.accept_wait.notify();
  st.open_wait.notify();
  for (auto& [id, s] : st.streams) {
    s->read_wait.notify();
    s->write_wait.notify();
  }
  for (auto& s : st.incoming) {
    s->read_wait.notify();
    s->write_wait.notify();
  }
  if (linger) {
    // The closing period is three probe timeouts, so a PTO of 100 ms keeps the state for 300 ms to
    // answer late packets. armed is reset because an earlier ngtcp2 deadline would no longer
    // apply.
    st.linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(st.conn);
    st.armed = UINT64_MAX;
    arm_timer(st);
  } else {
    remove(st);
  }
}

void Endpoint::Impl::remove(State& st) {
  if (st.removed) {
    return;
  }
  st.removed = true;
  for (const auto& key : st.cids) {
    auto it = by_cid.find(key);
    // An id may have been registered again by another connection, whose entry must stay.
    if (it != by_cid.end() && it->second.get() == &st) {
      by_cid.erase(it);
    }
  }
  st.cids.clear();
  for (auto& [id, s] : st.streams) {
    s->closed = true;
    s->release(pool);
    s->read_wait.notify();
    s->write_wait.notify();
  }
  st.streams.clear();
  st.sendq.clear();
  st.blocked_writers.clear();
  st.timer.cancel();
  // Frees the slot of a handshake that never completed. After a completed one this does nothing.
  uncount_handshake(st);
  // The caller still works with st, and the maps may hold its last references. This pointer
  // carries it to the posted task, which also drops the endpoint reference and so breaks the cycle
  // between the two.
  auto self = st.shared_from_this();
  conns.erase(self);
  stat_connections = conns.size();
  // The ngtcp2 and TLS objects go with the state; nothing calls into them once
  // `removed` is set. The state lets go of the endpoint here.
  asio::post(ex, [self, ep = std::move(st.ep)]() mutable { self.reset(); });
}

// ------------------------------- Connection ---------------------------------

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

// May run on any thread, so it only posts. The task captures the state because the handle is gone
// by the time it runs, and an empty ep means remove has already been through.
Connection::~Connection() {
  // The last handle (streams hold one too) closes the connection.
  asio::post(state_->ex, [st = state_] {
    if (st->ep && !st->close && !st->removed) {
      st->ep->close_app(*st, 0, "", CloseInfo::Kind::Application);
    }
  });
}

NodeId Connection::remote_node_id() const { return state_->remote; }
const std::string& Connection::alpn() const { return state_->alpn; }
SocketAddr Connection::remote_addr() const { return state_->remote_addr; }
bool Connection::is_relayed() const { return state_->relay.has_value(); }

// The stream side gets a shared pointer to this handle, so the Connection must be owned by a
// shared_ptr.
Task<Result<BiStream>> Connection::open_bi() {
  auto op = open_bi_on_strand(shared_from_this(), state_);
  auto r = co_await on_strand(state_->ex, std::move(op));
  co_return r;
}

Task<std::optional<BiStream>> Connection::accept_bi() {
  auto op = accept_bi_on_strand(shared_from_this(), state_);
  auto r = co_await on_strand(state_->ex, std::move(op));
  co_return r;
}

// Returns before anything is sent; closed() tells when the end has come. The reason is copied
// because the caller's text may be gone when the task runs.
void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(state_->ex, [st = state_, code, reason = std::string(reason)] {
    if (st->ep && !st->close && !st->removed) {
      st->ep->close_app(*st, code, reason, CloseInfo::Kind::Application);
    }
  });
}

Task<CloseInfo> Connection::closed() {
  auto op = closed_on_strand(state_);
  auto r = co_await on_strand(state_->ex, std::move(op));
  co_return r;
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(state_->close_mutex);
  return state_->close_copy;
}

}  // namespace velnar::node::transport::quic
