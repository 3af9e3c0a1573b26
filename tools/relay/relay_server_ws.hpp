// The WebSocket side of a relay server connection: the relay protocol (login,
// then forwarding datagrams) and the signalling endpoint, templates over the
// session's stream. Private to relay_server_ws_plain.cpp and
// relay_server_ws_tls.cpp, which instantiate them for one stream each.
#pragma once

#include <optional>

#include "tools/relay/relay_session.hpp"

namespace velnar::tools::relay::internal {

// The login time limit, from the upgrade on.
template <typename S>
Task<void> run_login_limit(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  // Counts this coroutine in helpers, which run_session waits on before it finishes.
  Running running(s->helpers);
  const bool slept = co_await runtime::sleep_or_cancel(st->options.login_timeout, s->token);
  // log_in sets logged_in when it registers the peer, so the limit covers the challenge and the
  // client's reply but not the sending of the welcome.
  if (slept && !s->logged_in) {
    s->kick(proto::kClosePolicy);
  }
}

// Drains s->out, which the readers of other connections fill. It takes the mutex to pop and again
// to recycle, but never holds it across the write, so a slow client does not stall the others.
template <typename S>
Task<void> run_writer(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  Running running(s->helpers);
  for (;;) {
    if (s->token.is_cancelled()) {
      break;
    }
    std::optional<std::vector<std::uint8_t>> frame;
    {
      std::lock_guard lock(st->mutex);
      const std::size_t before = s->out.bytes();
      frame = s->out.pop();
      st->queued(before, s->out.bytes());
    }
    if (!frame) {
      // A reader notifies when it pushes to an empty queue. The watchdog and run_session notify
      // too, so an idle writer wakes, sees the cancelled token and leaves.
      co_await s->ready.notified();
      continue;
    }
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(*frame), kTuple);
    (void)n;
    {
      std::lock_guard lock(st->mutex);
      // The buffer must outlive the write, so it goes back to the queue only now, and does so even
      // when the write failed.
      s->out.recycle(std::move(*frame));
    }
    if (ec) {
      // Cancelling wakes run_watchdog, which closes the socket and so ends the read pending in
      // run_reader.
      s->token.cancel();
      break;
    }
  }
}

// Forwards every datagram frame the client sends until the connection ends.
template <typename S>
Task<void> run_reader(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  beast::flat_buffer buf;
  std::vector<std::shared_ptr<Peer>> woken;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await s->ws.async_read(buf, kTuple);
    (void)n;
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        // Beast has already sent the close frame with code 1009.
        std::lock_guard lock(st->mutex);
        ++st->stats.protocol_closes;
      }
      break;
    }
    bool bad = !s->ws.got_binary();
    woken.clear();
    if (!bad) {
      // One lock covers the whole frame, so no peer can be unregistered between the lookup and the
      // push.
      std::lock_guard lock(st->mutex);
      Result<void> r = proto::for_each_datagram(
          bytes_of(buf), proto::kMaxFrameDatagram, [&](const NodeId& to, std::span<const std::uint8_t> data) {
            auto it = st->peers.find(to);
            if (it == st->peers.end()) {
              ++st->stats.dropped_unknown;
              return;
            }
            Peer& p = *it->second;
            // Taken before the push, because only a queue going from empty to filled needs a
            // wake-up. Three datagrams for one idle peer normally put it in woken once.
            const bool was_empty = p.out.empty();
            // A new frame's type byte may come with the record.
            const std::size_t need = proto::kRecordHeader + data.size() + 1;
            // With queue_bytes at 1000 and 900 bytes queued, a need of 100 passes the first test
            // and 101 is dropped. A dropped datagram is counted, and the sender is not told.
            if (p.out.bytes() + need > st->options.queue_bytes || !st->make_room(p, need)) {
              ++st->stats.dropped_full;
              return;
            }
            // Read after make_room, so that the pair given to queued covers this push alone.
            const std::size_t before = p.out.bytes();
            if (!p.out.push(s->id, data)) {
              ++st->stats.dropped_full;
              return;
            }
            st->queued(before, p.out.bytes());
            ++st->stats.forwarded;
            if (was_empty) {
              woken.push_back(it->second);
            }
          });
      bad = !r;
    }
    // Notified after the mutex is released, since each writer takes it first. The shared pointers
    // keep peers alive if they unregister meanwhile. This also runs for a bad frame, so datagrams
    // queued before the error still go out.
    for (const auto& p : woken) {
      p->ready.notify_one();
    }
    if (bad) {
      {
        std::lock_guard lock(st->mutex);
        ++st->stats.protocol_closes;
      }
      s->kick(proto::kCloseProtocolError);
      break;
    }
  }
}

// Challenge, login, registration. False (with the connection kicked) on failure.
template <typename S>
Task<bool> log_in(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  auto& ws = s->ws;
  // Fresh for each connection: verify_login checks the reply against it, so a login recorded on
  // another connection does not fit.
  const proto::Nonce nonce = proto::random_nonce();
  const std::vector<std::uint8_t> challenge = proto::encode_challenge(nonce);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(challenge), kTuple);
  (void)wn;
  if (wec) {
    co_return false;
  }
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, kTuple);
  (void)rn;
  if (rec) {
    co_return false;
  }
  // A text frame becomes an error result and takes the same refusal path as a login that does not
  // decode.
  Result<proto::Login> login = ws.got_binary() ? proto::decode_login(bytes_of(buf))
                                               : Result<proto::Login>(AppError::network("a text frame"));
  const bool good = login && st->accepted_urls.count(login->relay_url) == 1 && proto::verify_login(*login, nonce);
  if (!good) {
    {
      std::lock_guard lock(st->mutex);
      ++st->stats.refused_logins;
    }
    log::debug(kTarget, "từ chối đăng nhập relay",
               {{"reason", login ? std::string("bad signature or relay URL") : login.error().text()}});
    s->kick(proto::kClosePolicy);
    co_return false;
  }
  s->id = login->id;
  std::shared_ptr<Peer> replaced;
  bool too_many = false;
  {
    std::lock_guard lock(st->mutex);
    // Checked under the same lock as the registration. The login limit may also have kicked the
    // connection while the reply was being verified.
    if (s->token.is_cancelled()) {
      co_return false;  // stopping
    }
    // A login that replaces a connection from the same address adds none.
    auto existing = st->peers.find(s->id);
    // With a limit of 1, a client reconnecting from its address is admitted and the count is 2
    // until the old connection's unregister lowers it to 1. A different id from that address is
    // refused.
    const bool same_address = existing != st->peers.end() && existing->second->address == s->address;
    std::size_t& from_here = st->logins_by_address[s->address];
    if (!same_address && from_here >= st->options.logins_per_address) {
      too_many = true;
      ++st->stats.refused_logins;
      // The lookup above created a zero entry if the address was new, as happens with a limit of
      // 0. Erasing it keeps refused addresses from piling up.
      if (from_here == 0) {
        st->logins_by_address.erase(s->address);
      }
    } else {
      ++from_here;
      // Tells unregister to give this count back, once.
      s->counted = true;
      auto& slot = st->peers[s->id];
      // The newcomer takes the slot before the old connection is kicked. unregister compares
      // pointers, so the old one's cleanup leaves the new entry in place.
      replaced = std::move(slot);
      slot = s;
      ++st->stats.logins;
      s->logged_in = true;
    }
  }
  if (too_many) {
    log::debug(kTarget, "từ chối đăng nhập relay", {{"reason", std::string("too many logins from one address")}});
    s->kick(proto::kClosePolicy);
    co_return false;
  }
  if (replaced) {
    replaced->kick(proto::kCloseReplaced);
  }
  // Peers can already queue datagrams for this client, but the writer is not running yet, so the
  // welcome goes out first.
  const std::vector<std::uint8_t> welcome = proto::encode_welcome();
  auto [ec, n] = co_await ws.async_write(asio::buffer(welcome), kTuple);
  (void)n;
  co_return !ec;
}
template <typename S>
Task<void> run_websocket(std::shared_ptr<State> st, std::shared_ptr<S> s, bhttp::request<bhttp::string_body> req) {
  auto& ws = s->ws;
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.idle_timeout = st->options.idle_timeout;
  // Pings keep a quiet but living client from reaching the idle timeout.
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(bhttp::field::sec_websocket_protocol, std::string(proto::kProtocol));
    res.set(bhttp::field::server, "velnar-relay");
  }));
  ws.read_message_max(std::min(st->options.max_frame, proto::kMaxFrame));
  ws.auto_fragment(false);
  ws.binary(true);
  // Clears the deadline serve_http set for the HTTP request, which would otherwise cut the
  // connection. The WebSocket timeouts above take over.
  beast::get_lowest_layer(ws).expires_never();
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) {
    co_return;
  }
  // From here on run_watchdog sends a close frame with the kick's code before it closes the
  // socket.
  s->upgraded = true;
  spawn_logged(ws.get_executor(), run_login_limit(st, s));
  const bool ok = co_await log_in(st, s);
  if (!ok) {
    co_return;
  }
  // Started only after log_in, because a Beast stream allows one write at a time and log_in writes
  // directly.
  spawn_logged(ws.get_executor(), run_writer(st, s));
  // Its return ends the session: run_session then unregisters the peer, cancels the token and
  // waits for the helpers.
  co_await run_reader(st, s);
}

// One signalling connection as the hub drives it.
template <typename S>
class WsSignalSocket final : public SignalSocket {
 public:
  WsSignalSocket(std::shared_ptr<State> st, std::shared_ptr<S> s) : st_(std::move(st)), s_(std::move(s)) {}

  Task<std::optional<std::string>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await s_->ws.async_read(buf, kTuple);
    (void)n;
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        std::lock_guard lock(st_->mutex);
        ++st_->stats.protocol_closes;  // Beast has already sent the close frame with code 1009
      }
      co_return std::nullopt;
    }
    // A binary message ends the conversation just as a failed read does.
    if (!s_->ws.got_text()) {
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buf.data());
  }
  Task<bool> write(std::string text) override {
    s_->ws.text(true);
    auto [ec, n] = co_await s_->ws.async_write(asio::buffer(text), kTuple);
    (void)n;
    co_return !ec;
  }
  Task<void> close(std::uint16_t code) override {
    if (s_->ws.is_open()) {
      // Bounds the closing handshake: if the client does not answer within close_grace,
      // close_on_timer closes the socket and async_close fails. An earlier answer cancels the
      // timer.
      auto timer = std::make_shared<asio::steady_timer>(s_->ws.get_executor(), st_->options.close_grace);
      spawn_logged(s_->ws.get_executor(), close_on_timer(s_, timer));
      auto [ec] = co_await s_->ws.async_close(websocket::close_reason(code), kTuple);
      (void)ec;
      timer->cancel();
    }
    close_socket(*s_);
  }
  void abort() override { close_socket(*s_); }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<S> s_;
};

// Leaves upgraded false, so the watchdog closes the socket without a close frame. Close frames
// come from WsSignalSocket::close, and the two never start competing closes.
template <typename S>
Task<void> run_signal(std::shared_ptr<State> st, std::shared_ptr<S> s, bhttp::request<bhttp::string_body> req) {
  auto& ws = s->ws;
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.idle_timeout = st->options.idle_timeout;
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(bhttp::field::server, "velnar-relay"); }));
  ws.read_message_max(st->hub.options().max_message);
  beast::get_lowest_layer(ws).expires_never();
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) {
    co_return;
  }
  auto socket = std::make_shared<WsSignalSocket<S>>(st, s);
  // The target is passed with its query, which serve_http stripped only to choose the route.
  co_await st->hub.serve(std::move(socket), std::string(req.target()), s->token);
}
}  // namespace velnar::tools::relay::internal
