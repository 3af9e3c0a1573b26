// Streams: the stream callbacks of ngtcp2, the reader and writer of a
// bidirectional stream, and opening and accepting streams on the strand.
#include "node/shared/integrations/transport/quic/internal/endpoint_state.hpp"

namespace velnar::node::transport::quic {

namespace {

// Finds the stream by the pointer registered with ngtcp2, or by its ID when none was passed. The
// result is null for an unknown stream. The raw pointer stays valid because `streams` shares
// ownership until stream_close_cb erases the entry.
StreamState* stream_of(State* st, std::int64_t id, void* stream_user_data) {
  if (stream_user_data != nullptr) {
    return static_cast<StreamState*>(stream_user_data);
  }
  auto it = st->streams.find(id);
  return it == st->streams.end() ? nullptr : it->second.get();
}

// Stores received bytes without opening the flow-control windows; QuicReader::credit does that
// once the reader takes them, so a slow reader holds the peer back.
int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data, void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  // Discarded bytes are credited at once. Otherwise they would use up the connection's window and
  // stall its other streams.
  if (s == nullptr || s->read_abandoned || s->reset_code) {
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  if (datalen > 0) {
    // A waiting reader's buffer first (nothing is held then), the rest held.
    const std::size_t direct = std::min(datalen, s->lent.size() - s->lent_filled);
    if (direct > 0) {
      std::memcpy(s->lent.data() + s->lent_filled, data, direct);
      s->lent_filled += direct;
    }
    s->recv.append(data + direct, datalen - direct);
  }
  // The end of the stream may come without data, so this is checked outside the block above.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
    s->fin_recv = true;
  }
  s->read_wait.notify();
  return 0;
}

// Registers a bidirectional stream opened by the peer and queues it for accept_bi_on_strand.
// Unidirectional streams get no state.
int stream_open_cb(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
  State* st = state_of(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) {
    return 0;
  }
  auto s = std::make_shared<StreamState>(stream_id, st->ex);
  ngtcp2_conn_set_stream_user_data(conn, stream_id, s.get());
  st->streams.emplace(stream_id, s);
  st->incoming.push_back(std::move(s));
  st->accept_wait.notify();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error_code,
                    void* user_data, void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  if (s != nullptr) {
    s->closed = true;
    // A stream that closes before its end was received counts as reset, with code 0 if the peer
    // gave none, so the reader gets an error and not a clean end.
    if (!s->fin_recv && !s->reset_code) {
      s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 ? app_error_code : 0;
    }
    if (st->ep) {
      // Bytes that were never acknowledged leave the connection's total here. With 5000 written
      // and 3000 acknowledged, it falls by 2000. Setting `acked` to `written` keeps them from
      // being subtracted twice.
      st->send_buffered -= std::min(st->send_buffered, s->written - s->acked);
      s->acked = s->written;
      s->release(st->ep->pool);
    }
    s->read_wait.notify();
    s->write_wait.notify();
    // Every blocked writer is woken and checks for room itself; append_some lists it again if
    // there is still none.
    for (auto& w : st->blocked_writers) {
      w->write_wait.notify();
    }
    st->blocked_writers.clear();
  }
  // Lets the peer open another stream in place of this one. For streams opened locally, that
  // allowance comes from the peer.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  // Erased last, because the map may hold the final reference to the stream used above.
  st->streams.erase(stream_id);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code, void* user_data,
                    void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  // A reset after the end of the stream is ignored: all its data has arrived and can still be
  // read. Otherwise the held bytes are dropped and the reader fails with the code.
  if (s != nullptr && !s->fin_recv) {
    s->reset_code = app_error_code;
    s->recv.clear();
    s->read_wait.notify();
  }
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                void* user_data, void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  if (s != nullptr && st->ep) {
    // The connection's total falls by however far on_acked moves `acked`, so the old value is
    // taken first.
    const std::uint64_t before = s->acked;
    s->on_acked(offset + datalen, st->ep->pool);
    st->send_buffered -= std::min(st->send_buffered, s->acked - before);
    s->write_wait.notify();
    // Writers held up by the connection's limit wait on their own streams, which may receive no
    // acknowledgement themselves, so they are woken from here.
    if (!st->blocked_writers.empty() && st->send_buffered < kConnSendBuffer) {
      for (auto& w : st->blocked_writers) {
        w->write_wait.notify();
      }
      st->blocked_writers.clear();
    }
  }
  return 0;
}

// The peer allows more streams, so openers waiting in open_bi_on_strand try again.
int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data)->open_wait.notify();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                              void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  // A larger window lets a stalled stream send again. The `queued` flag keeps it in the send queue
  // at most once, and the map lookup supplies the shared pointer the queue stores.
  if (s != nullptr && !s->queued && s->wants_send()) {
    auto it = st->streams.find(stream_id);
    if (it != st->streams.end()) {
      s->queued = true;
      st->sendq.push_back(it->second);
    }
  }
  return 0;
}

}  // namespace

void set_stream_callbacks(ngtcp2_callbacks& cb) {
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
}

// ------------------------------- Streams ------------------------------------

namespace {

// The reading half of a stream. Its work runs on the connection's strand, where the ngtcp2
// callbacks change the same state, and `owner_` keeps the connection alive while this half exists.
class QuicReader final : public ByteReader {
 public:
  QuicReader(std::shared_ptr<Connection> owner, std::shared_ptr<State> st, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), st_(std::move(st)), s_(std::move(s)) {}
  ~QuicReader() override {
    // The destructor may run off the strand, so the work is posted with its own references. If the
    // stream has not ended, the peer is asked to stop sending.
    asio::post(st_->ex, [st = st_, s = s_] {
      if (s->fin_recv || s->reset_code || s->closed || st->removed || st->close || st->conn == nullptr) {
        return;
      }
      // From here on recv_stream_data_cb discards and credits whatever still arrives.
      s->read_abandoned = true;
      ngtcp2_conn_shutdown_stream_read(st->conn, s->id, 0);
      const std::size_t held = s->recv.size();
      // Only the connection's window is opened for the unread bytes, since this stream needs no
      // more room.
      ngtcp2_conn_extend_max_offset(st->conn, held);
      s->recv.clear();
      if (st->ep) {
        st->ep->schedule_flush(*st);
      }
    });
  }

  // The buffer must stay valid until the call completes, because recv_stream_data_cb may write
  // straight into it.
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto op = read_on_strand(st_, s_, buffer);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

 private:
  static Task<IoResult<std::size_t>> read_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s,
                                                    std::span<std::uint8_t> buffer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    for (;;) {
      // Held bytes come before any end or error, so data that arrived ahead of a close is still
      // delivered. A result of 0 then marks the end of the stream.
      if (s->recv.size() > 0) {
        const std::size_t n = s->recv.take(buffer);
        credit(*st, *s, n);
        co_return n;
      }
      if (s->fin_recv) {
        co_return std::size_t{0};
      }
      if (s->reset_code) {
        co_return tl::unexpected(io_error(ECONNRESET, "stream reset by peer (code " + std::to_string(*s->reset_code) + ")"));
      }
      if (st->close) {
        co_return tl::unexpected(io_error(ECONNABORTED, "connection " + st->close->display()));
      }
      if (s->closed) {
        co_return tl::unexpected(io_error(ECONNRESET, "stream closed"));
      }
      // Bytes that arrive while the reader waits go straight into its buffer.
      s->lent = buffer;
      s->lent_filled = 0;
      const bool ok = co_await s->read_wait.wait();
      const std::size_t got = s->lent_filled;
      // The loan ends before the coroutine returns, so no later callback can write into the
      // caller's memory.
      s->lent = {};
      s->lent_filled = 0;
      // Checked before `ok`: bytes placed in the buffer are not in `recv`, so returning the
      // cancellation first would lose them.
      if (got > 0) {
        credit(*st, *s, got);
        co_return got;
      }
      if (!ok) {
        co_return tl::unexpected(aborted_error());
      }
    }
  }

  // Opens the flow-control windows by the `n` bytes the reader took.
  static void credit(State& st, const StreamState& s, std::size_t n) {
    if (!st.removed && !st.close && st.conn != nullptr) {
      ngtcp2_conn_extend_max_stream_offset(st.conn, s.id, n);
      ngtcp2_conn_extend_max_offset(st.conn, n);
      if (st.ep) {
        // The larger windows reach the peer only in a packet, hence the flush.
        st.ep->schedule_flush(st);
      }
    }
  }

  std::shared_ptr<Connection> owner_;
  std::shared_ptr<State> st_;
  std::shared_ptr<StreamState> s_;
};

// The writing half of a stream. Success means that the bytes were taken into the send buffers, not
// that the peer has received them.
class QuicWriter final : public ByteWriter {
 public:
  QuicWriter(std::shared_ptr<Connection> owner, std::shared_ptr<State> st, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), st_(std::move(st)), s_(std::move(s)) {}
  ~QuicWriter() override {
    asio::post(st_->ex, [st = st_, s = s_] {
      // After a shutdown, the queued bytes and the end of the stream still go out. Without one the
      // stream is reset, so the peer cannot take cut-off data for a complete stream.
      if (s->fin_requested || s->closed || st->removed || st->close || st->conn == nullptr) {
        return;
      }
      s->write_abandoned = true;
      ngtcp2_conn_shutdown_stream_write(st->conn, s->id, 0);
      if (st->ep) {
        st->ep->schedule_flush(*st);
      }
    });
  }

  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto op = write_on_strand(st_, s_, data);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

  // The whole batch in one hop onto the strand, waiting there for room.
  Task<IoResult<void>> write_vectored(std::span<const std::span<const std::uint8_t>> parts) override {
    auto op = write_all_on_strand(st_, s_, parts);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

  Task<IoResult<void>> shutdown() override {
    auto op = shutdown_on_strand(st_, s_);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

 private:
  // Checked before each append and again after each wait, as the stream or connection may have
  // ended meanwhile. The order decides which cause is reported when several apply.
  static std::optional<core::IoError> write_error(const State& st, const StreamState& s) {
    if (s.stop_code) {
      return io_error(EPIPE, "stream stopped by peer");
    }
    if (st.close) {
      return io_error(ECONNABORTED, "connection " + st.close->display());
    }
    if (s.closed || st.removed) {
      return io_error(EPIPE, "stream closed");
    }
    if (s.fin_requested) {
      return io_error(EPIPE, "stream already shut down");
    }
    return std::nullopt;
  }

  static void enqueue(State& st, const std::shared_ptr<StreamState>& s) {
    if (!s->queued) {
      s->queued = true;
      st.sendq.push_back(s);
    }
    if (st.ep) {
      st.ep->schedule_flush(st);
    }
  }

  // Takes as much of `data` as the send buffers have room for; 0 when they are
  // full (the stream is then listed to be woken when the connection's fall).
  static std::size_t append_some(State& st, const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data) {
    const std::uint64_t held = s->written - s->acked;
    if (held < kStreamSendBuffer && st.send_buffered < kConnSendBuffer) {
      // Both limits were checked first, so neither unsigned subtraction can wrap. With room for 10
      // bytes in the stream and 4 in the connection, a write of 100 takes 4.
      const std::uint64_t room = std::min(kStreamSendBuffer - held, kConnSendBuffer - st.send_buffered);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room));
      s->append(data.first(n), st.ep->pool);
      st.send_buffered += n;
      enqueue(st, s);
      return n;
    }
    // Listed only when the connection's limit is the obstacle. A stream whose own buffer is full
    // is woken by its own acknowledgements.
    if (held < kStreamSendBuffer) {
      st.blocked_writers.push_back(s);
    }
    return 0;
  }

  static Task<IoResult<std::size_t>> write_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s,
                                                     std::span<const std::uint8_t> data) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    for (;;) {
      if (auto e = write_error(*st, *s)) {
        co_return tl::unexpected(std::move(*e));
      }
      const std::size_t n = append_some(*st, s, data);
      if (n > 0) {
        co_return n;
      }
      const bool ok = co_await s->write_wait.wait();
      if (!ok) {
        co_return tl::unexpected(aborted_error());
      }
    }
  }

  static Task<IoResult<void>> write_all_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s,
                                                  std::span<const std::span<const std::uint8_t>> parts) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    for (std::span<const std::uint8_t> data : parts) {
      while (!data.empty()) {
        if (auto e = write_error(*st, *s)) {
          co_return tl::unexpected(std::move(*e));
        }
        const std::size_t n = append_some(*st, s, data);
        if (n > 0) {
          data = data.subspan(n);
          // Tries again without waiting; the wait below is reached only when nothing could be
          // taken.
          continue;
        }
        const bool ok = co_await s->write_wait.wait();
        if (!ok) {
          co_return tl::unexpected(aborted_error());
        }
      }
    }
    co_return IoResult<void>{};
  }

  // Marks the end of the stream and returns without waiting for delivery. A second call fails with
  // EPIPE through write_error.
  static Task<IoResult<void>> shutdown_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s) {
    if (auto e = write_error(*st, *s)) {
      co_return tl::unexpected(std::move(*e));
    }
    s->fin_requested = true;
    // Queued even when no data is pending, since the end marker has to be sent too.
    enqueue(*st, s);
    co_return IoResult<void>{};
  }

  std::shared_ptr<Connection> owner_;
  std::shared_ptr<State> st_;
  std::shared_ptr<StreamState> s_;
};

// Both halves hold the connection, so it lives until the reader and the writer are gone.
BiStream make_bi(std::shared_ptr<Connection> owner, const std::shared_ptr<State>& st,
                 const std::shared_ptr<StreamState>& s) {
  BiStream bi;
  bi.reader = std::make_unique<QuicReader>(owner, st, s);
  bi.writer = std::make_unique<QuicWriter>(std::move(owner), st, s);
  return bi;
}

AppError closed_error(const CloseInfo& info) { return AppError::network("QUIC connection " + info.display()); }

}  // namespace

// Opens a stream, waiting while the peer's stream limit is reached. Nothing is queued for sending
// here, so the peer learns of the stream only when something is sent on it.
Task<Result<BiStream>> open_bi_on_strand(std::shared_ptr<Connection> owner, std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    if (st->close) {
      co_return closed_error(*st->close);
    }
    if (st->removed || st->conn == nullptr) {
      co_return AppError::network("QUIC connection closed");
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(st->conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id, st->ex);
      // Set after opening, because StreamState needs the ID that ngtcp2 assigns.
      ngtcp2_conn_set_stream_user_data(st->conn, id, s.get());
      st->streams.emplace(id, s);
      co_return make_bi(std::move(owner), st, s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return AppError::network(std::string("cannot open a QUIC stream: ") + ngtcp2_strerror(rv));
    }
    // Being woken does not reserve a stream, as another opener may take it first, so the loop
    // tries again.
    const bool ok = co_await st->open_wait.wait();
    if (!ok) {
      co_return AppError::network("opening a QUIC stream was cancelled");
    }
  }
}

// Hands out streams in the order they arrived, including those still queued after the connection
// closed. An empty result means closed or cancelled.
Task<std::optional<BiStream>> accept_bi_on_strand(std::shared_ptr<Connection> owner, std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    if (!st->incoming.empty()) {
      auto s = std::move(st->incoming.front());
      st->incoming.pop_front();
      co_return make_bi(std::move(owner), st, s);
    }
    if (st->close || st->removed) {
      co_return std::nullopt;
    }
    const bool ok = co_await st->accept_wait.wait();
    if (!ok) {
      co_return std::nullopt;
    }
  }
}

Task<CloseInfo> closed_on_strand(std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (st->close) {
      co_return *st->close;
    }
    // A connection removed without a recorded reason is reported as closed by the endpoint. A
    // cancelled wait gives the same kind, told apart only by its text.
    if (st->removed) {
      co_return CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}};
    }
    const bool ok = co_await st->state_wait.wait();
    if (!ok) {
      co_return CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, "wait cancelled"};
    }
  }
}

}  // namespace velnar::node::transport::quic
