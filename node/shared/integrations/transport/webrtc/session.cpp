/*
 * Keeps this host registered with a signaling server over a WebSocket and turns the offers that
 * arrive into call tasks. run_session puts a reconnect loop on a strand; each attempt checks the
 * URL, opens a plain or TLS connection and goes through challenge, hello and ready before serving.
 * While serving, a read loop hands offers and candidates to the calls and a write loop sends what
 * the calls queue, and the first of the two to end ends the connection. A watchdog beside them
 * closes the socket on a missed deadline or a cancelled token. How the connection ended, and how
 * long it lasted, sets the wait before the next attempt.
 */
#include "node/shared/integrations/transport/webrtc/session.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "node/shared/http/url.hpp"
#include "node/shared/integrations/transport/webrtc/call.hpp"
#include "node/shared/integrations/transport/webrtc/tls_roots.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"
#include "node/shared/ws/ws_ops.hpp"
#include "signal/messages.hpp"

namespace velnar::node::transport::webrtc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ops = node::ws;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using signal::ProviderToServer;
using signal::ServerToProvider;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "velnar_node::transport::webrtc";
// Makes an awaited operation hand back its error code as a value instead of throwing, so that each
// caller can turn it into its own text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

AppError signaling(std::string_view detail) { return AppError::network("Signaling: " + std::string(detail) + "."); }

// Production defaults for the seams left empty.
struct Env {
  SessionTiming timing;
  CallStarter start_call;
  RandomSource random;
  Sleeper sleep;
  MonoNow now;
  std::vector<std::string> trusted_ca_pem;
};

std::shared_ptr<const Env> make_env(SessionOptions o) {
  auto env = std::make_shared<Env>();
  env->timing = o.timing;
  env->start_call = o.start_call ? std::move(o.start_call) : CallStarter(&run_call);
  env->random = o.random ? std::move(o.random) : RandomSource([] {
    // One generator per thread, so that sessions on different threads draw numbers without a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
  });
  env->sleep = o.sleep ? std::move(o.sleep) : Sleeper([](std::chrono::milliseconds d, runtime::CancelToken t) {
    return runtime::sleep_or_cancel(d, std::move(t));
  });
  env->now = o.now ? std::move(o.now) : MonoNow(&SteadyClock::now);
  env->trusted_ca_pem = std::move(o.trusted_ca_pem);
  return env;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which bytes above 127 can be in a plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A TLS peer that drops the connection without its closing alert reports stream_truncated; it
// counts as an end here, just as a plain end of file does.
bool is_end_of_stream(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

// The TLS configuration of one connection: the built-in roots plus `extra`,
// TLS 1.2 and 1.3, peer verification; no client certificate, no ALPN.
Result<std::shared_ptr<ssl::context>> tls(const std::vector<std::string>& extra) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    // OpenSSL keeps its errors in a queue per thread. An entry left behind could be taken for the
    // failure of a later, unrelated TLS operation on this thread, so each failed call here clears
    // it.
    ERR_clear_error();
    return signaling("cannot set the TLS versions");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (X509* root : builtin_roots()) {
    if (X509_STORE_add_cert(store, root) != 1) {
      ERR_clear_error();  // a duplicate of a root already there
    }
  }
  for (const std::string& pem : extra) {
    beast::error_code ec;
    ctx->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) {
      ERR_clear_error();
      return signaling(ec.message());
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The step a connection is in, which decides what a passed deadline is called in failed(). Serving
// has no deadline: there the write loop's silence check takes over.
enum class Phase : std::uint8_t { Open, Challenge, Reply, Serving };

// One connection and the watchdog state that bounds it: the deadline of the
// current phase and the session token both end it by closing the socket, which
// fails whatever operation is pending. Lives on the session's strand.
template <typename Ws>
struct Conn {
  template <typename... Args>
  explicit Conn(const runtime::Executor& ex, Args&&... args)
      : ws(std::forward<Args>(args)...), resolver(ex), deadline(ex) {
    // A new timer expires at the clock's epoch, which watch() would take for a passed deadline, so
    // the expiry is pushed to the far end until the first arm().
    disarm();
  }

  Ws ws;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::shared_ptr<ssl::context> tls;  // kept for the stream's lifetime
  Phase phase = Phase::Open;
  bool timed_out = false;
  // Set by connect_and_run when the connection is over, so that watch(), woken by the cancelled
  // timer, leaves without reporting a time-out.
  bool done = false;
  // When the server was last heard: refreshed by each finished read and by each control frame, and
  // compared with the allowed silence in write_loop.
  SteadyClock::time_point last_seen{};

  void arm(std::chrono::milliseconds d) { deadline.expires_after(d); }
  void disarm() { deadline.expires_at(SteadyClock::time_point::max()); }
  // Ends whatever is pending: the resolver for a name lookup, the socket for everything after it.
  // It may run several times for one connection (the watchdog, a loop and connect_and_run each
  // call it), so errors from a socket already closed are ignored. No closing handshake is
  // attempted.
  void shut() {
    resolver.cancel();
    auto& socket = beast::get_lowest_layer(ws).socket();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  // The failure of the current phase: its time-out text once the deadline fired.
  AppError failed(std::string_view detail) const {
    // Closing the socket makes the pending operation fail with an error that says nothing of the
    // deadline. After a time-out that detail is therefore replaced: a read cut off while waiting
    // for the challenge reads "no challenge".
    if (timed_out) {
      switch (phase) {
        case Phase::Open:
          return signaling("connection timed out");
        case Phase::Challenge:
          return signaling("no challenge");
        case Phase::Reply:
          return signaling("no reply to hello");
        case Phase::Serving:
          break;
      }
    }
    return signaling(detail);
  }
};

using ops::PlainWs;
using ops::TlsWs;

// Holds its own reference to the connection, so the timer and the socket stay valid until this
// task has seen `done`, even when the connection's coroutine has already returned.
template <typename C>
Task<void> watch(std::shared_ptr<C> c, runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (c->done) {
      co_return;
    }
    if (token.is_cancelled()) {
      c->shut();
      co_return;
    }
    auto wait = c->deadline.async_wait(kTuple);
    auto cancelled = token.cancelled();
    auto winner = co_await (std::move(wait) || std::move(cancelled));
    // Checked again after the wait: the connection may have ended meanwhile, and its cancelled
    // timer looks like any other wake-up.
    if (c->done) {
      co_return;
    }
    if (winner.index() == 1) {
      c->shut();
      co_return;
    }
    // A re-armed deadline cancels the pending wait; only a passed one counts.
    if (c->deadline.expiry() <= SteadyClock::now()) {
      // Recorded together with the close, so that failed() names the phase's time-out when the
      // aborted operation returns.
      c->timed_out = true;
      c->shut();
      co_return;
    }
  }
}

void spawn_detached(const runtime::Executor& ex, Task<void> task) {
  // No one awaits this task, so an exception would reach no caller; the completion handler is
  // where it gets logged.
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& what) {
        log::error(kTarget, "tác vụ phiên bắt tay lỗi ngoài dự kiến", {{"error", what.what()}});
      }
    }
  });
}

// TCP (Nagle off), TLS for wss, and the upgrade without extra headers.
template <typename C>
Task<Result<void>> open(std::shared_ptr<C> c, SignalTarget t) {
  std::vector<tcp::endpoint> endpoints;
  if (is_ip_literal(t.host)) {
    endpoints.emplace_back(asio::ip::make_address(t.host), t.port);
  } else {
    auto [rec, found] = co_await c->resolver.async_resolve(t.host, std::to_string(t.port), kTuple);
    if (rec) {
      co_return c->failed(rec.message());
    }
    for (const auto& entry : found) {
      // A plain connection goes to loopback addresses only, whatever a name resolves to.
      if (t.tls || entry.endpoint().address().is_loopback()) {
        endpoints.push_back(entry.endpoint());
      }
    }
    // Also reached when a name did resolve but, for a plain connection, to no loopback address:
    // the filter above has then dropped every entry.
    if (endpoints.empty()) {
      co_return c->failed("host not found");
    }
  }
  auto& lowest = beast::get_lowest_layer(c->ws);
  auto dial = ops::connect(lowest, std::move(endpoints));
  auto [cec, endpoint] = co_await std::move(dial);
  (void)endpoint;
  if (cec) {
    co_return c->failed(cec.message());
  }
  beast::error_code ignored;
  // Failing to turn Nagle off costs only latency, so the error does not stop the connection.
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<C, Conn<TlsWs>>) {
    SSL* native = c->ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (is_ip_literal(t.host)) {
      // An address is checked against the IP entries and never sent as a server name.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) != 1) {
        ERR_clear_error();
        co_return c->failed("cannot check the server's address");
      }
    } else {
      // Without partial wildcards a certificate name such as "ab*" followed by a domain matches
      // nothing; a wildcard that is the whole label still does.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Two separate settings, both needed before the handshake: the first tells the server which
      // certificate to present, the second makes OpenSSL compare the presented one with the host.
      // Peer verification alone checks the chain, not the name.
      if (SSL_set_tlsext_host_name(native, t.host.c_str()) != 1 ||
          X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) != 1) {
        ERR_clear_error();
        co_return c->failed("cannot set the server name");
      }
    }
    const beast::error_code hec = co_await ops::tls_handshake(c->ws.next_layer(), ssl::stream_base::client);
    if (hec) {
      // The handshake's own error says little about a refused certificate, so a verify result
      // other than OK supplies the reason. A time-out keeps its own text.
      const long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK && !c->timed_out) {
        co_return c->failed(std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")");
      }
      co_return c->failed(hec.message());
    }
  }
  c->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  auto upgrade = ops::handshake(c->ws, t.host_header, t.target);
  const beast::error_code wec = co_await std::move(upgrade);
  if (wec) {
    co_return c->failed(wec.message());
  }
  co_return Result<void>();
}

// The next server message of the handshake; frames other than text are skipped.
template <typename C>
Task<Result<ServerToProvider>> next_message(std::shared_ptr<C> c) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ops::read(c->ws, buf);
    (void)n;
    // A server that ends the session during the handshake gets one fixed text, whether it sent a
    // close frame or just dropped the connection. After a time-out the end of stream may be the
    // watchdog's doing, so it goes to failed() below.
    if (ec == websocket::error::closed || (is_end_of_stream(ec) && !c->timed_out)) {
      co_return signaling("the server closed the session");
    }
    if (ec) {
      co_return c->failed(ec.message());
    }
    if (!c->ws.got_text()) {
      continue;
    }
    auto message = signal::read_message(beast::buffers_to_string(buf.data()));
    // Unlike in read_loop, an unreadable message ends the connection here: the handshake cannot go
    // on without the one it waits for.
    if (!message) {
      co_return signaling(message.error());
    }
    co_return std::move(*message);
  }
}

// Beast allows one write at a time on a stream. That holds because run_conn sends the hello before
// the loops start, and from then on write_loop is the only caller. The text lives in this
// coroutine's frame, so the buffer stays valid until the write completes.
template <typename C>
Task<beast::error_code> send_text(std::shared_ptr<C> c, ProviderToServer message) {
  const std::string text = signal::write_message(message);
  c->ws.text(true);
  auto [ec, n] = co_await ops::write(c->ws, asio::buffer(text));
  (void)n;
  co_return ec;
}

// The browser's session is part of the key, so two browsers that pick the same call id do not meet
// in the table.
struct CallKey {
  signal::SessionId session;
  signal::CallId call;
  friend bool operator==(const CallKey&, const CallKey&) = default;
};

struct CallKeyHash {
  std::size_t operator()(const CallKey& k) const noexcept {
    return std::hash<signal::SessionId>{}(k.session) * 31 + std::hash<signal::CallId>{}(k.call);
  }
};

// The connection's side of one running call. The progress record is shared with the call's task,
// which sets `ended`; on_offer reads that flag to drop the entry, and refusal_of reads `connected`
// to count calls still being set up.
struct CallEntry {
  CandidateSender candidates;
  std::shared_ptr<CallProgress> progress;
  // Starts at the number found in the offer, so that both ways in share one cap: with a cap of 10
  // and 4 in the offer, 6 trickled ones pass.
  std::size_t candidates_sent = 0;
};

// What the message loop of one connection owns. On the session's strand.
struct LoopState {
  LoopState(std::shared_ptr<Ctx> c, std::vector<IceServer> i, std::shared_ptr<const Env> e, Outgoing o)
      : ctx(std::move(c)), ice(std::move(i)), env(std::move(e)), out(std::move(o)) {}
  std::shared_ptr<Ctx> ctx;
  std::vector<IceServer> ice;
  std::shared_ptr<const Env> env;
  Outgoing out;
  std::unordered_map<CallKey, CallEntry, CallKeyHash> calls;
};

// Runs one call and marks it ended when its frame goes, whichever way it ends.
Task<void> call_task(CallStarter start, std::shared_ptr<Ctx> ctx, Offer offer, Outgoing out,
                     CandidateReceiver candidates) {
  // Takes its reference before the offer is moved into the call below. As a destructor it also
  // runs when the call throws or its coroutine is destroyed, so the entry does not count against
  // the browser for ever.
  struct Mark {
    std::shared_ptr<CallProgress> progress;
    ~Mark() { progress->ended.store(true); }
  } mark{offer.progress};
  auto call = start(std::move(ctx), std::move(offer), std::move(out), std::move(candidates));
  co_await std::move(call);
}

// Why the offer of `from` is refused, if it is: the cheap counts first, so that
// a browser over its share costs no look at the process's descriptors.
std::optional<Refusal> refusal_of(const LoopState& st, const signal::SessionId& from) {
  CallLoad load;
  // Read without reserving a place: two sessions may both pass the last one.
  load.running = st.ctx->call_tasks.size();
  // Counts the calls of this browser only, and those not yet connected once more on their own.
  // on_offer has swept the ended ones just before, so they weigh on neither number.
  for (const auto& [key, entry] : st.calls) {
    if (key.session == from) {
      ++load.browser_calls;
      load.browser_unconnected += entry.progress->connected.load() ? 0 : 1;
    }
  }
  std::optional<Refusal> refusal = refuse_call(load, st.ctx->call_cap, st.ctx->limits);
  if (refusal || !st.ctx->descriptors) {
    return refusal;
  }
  load.descriptors = st.ctx->descriptors();
  return refuse_call(load, st.ctx->call_cap, st.ctx->limits);
}

void on_offer(LoopState& st, ServerToProvider::Offer offer) {
  // Ended calls are swept here, when the next offer comes, and not when they end. It has to come
  // before the lookup: a browser may then use the key of an ended call again, and the counts
  // behind a refusal hold live calls only.
  std::erase_if(st.calls, [](const auto& entry) { return entry.second.progress->ended.load(); });
  const CallKey key{offer.from, offer.call};
  // A repeated offer for a call still running is dropped without a reply; the first one goes on
  // undisturbed.
  if (st.calls.contains(key)) {
    return;
  }
  if (std::optional<Refusal> refusal = refusal_of(st, offer.from)) {
    st.out.send(ProviderToServer{ProviderToServer::Error{offer.from, offer.call, signal::ErrorCode::Internal,
                                                         std::string(refusal_text(*refusal))}});
    return;
  }
  auto [tx, rx] = runtime::make_mpsc<std::optional<core::JsonValue>>();
  auto progress = std::make_shared<CallProgress>();
  // The call keeps those inside the offer up to the cap: the trickled ones get the rest.
  const std::size_t in_offer = cap_candidates(offer.sdp, st.ctx->limits.candidates_per_call).candidates;
  Offer record{std::move(offer.sdp), st.ice, offer.from, offer.call, progress};
  auto task = call_task(st.env->start_call, st.ctx, std::move(record), st.out, std::move(rx));
  // The entry is made only when the task was taken. Otherwise the sender goes with this scope, and
  // later candidates for the key find no call and are dropped.
  if (st.ctx->call_tasks.spawn("run_call", std::move(task))) {
    st.calls.emplace(key, CallEntry{std::move(tx), std::move(progress), in_offer});
  }
}

void on_candidate(LoopState& st, ServerToProvider::Candidate candidate) {
  auto it = st.calls.find(CallKey{candidate.from, candidate.call});
  if (it == st.calls.end()) {
    return;
  }
  CallEntry& entry = it->second;
  // Each candidate steers the host's checks and waits in the call's queue.
  const std::size_t limit = st.ctx->limits.candidates_per_call;
  if (entry.candidates_sent >= limit) {
    // Logs once for each call: with a limit of 10 the first extra candidate finds the count at 10
    // and moves it to 11, so the following ones no longer match.
    if (entry.candidates_sent++ == limit) {
      log::debug(kTarget, "bỏ ứng viên ICE của trình duyệt",
                 {{"error", "more than " + std::to_string(limit) + " candidates for one call"}});
    }
    return;
  }
  ++entry.candidates_sent;
  (void)entry.candidates.send(std::move(candidate.candidate));  // fails once the call ended: nothing to do
}

void on_message(LoopState& st, ServerToProvider message) {
  std::visit(
      [&st](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ServerToProvider::Offer>) {
          on_offer(st, std::move(m));
        } else if constexpr (std::is_same_v<M, ServerToProvider::Candidate>) {
          on_candidate(st, std::move(m));
        } else if constexpr (std::is_same_v<M, ServerToProvider::Error>) {
          const std::string call = m.call ? "Some(" + m.call->debug() + ")" : std::string("None");
          log::debug(kTarget, "máy chủ bắt tay báo lỗi",
                     {{"call", call}, {"code", signal::debug_name(m.code)}, {"message", m.message}});
        }
        // Challenge and Ready mean nothing once the session is ready.
      },
      std::move(message.value));
}

template <typename C>
Task<Result<ConnectionEnd>> read_loop(std::shared_ptr<C> c, std::shared_ptr<LoopState> st) {
  const MonoNow& now = st->env->now;
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ops::read(c->ws, buf);
    (void)n;
    // Refreshed before the result is looked at, so that any frame counts as a sign of life,
    // including one skipped below as not text or not readable.
    c->last_seen = now();
    if (ec == websocket::error::closed) {
      // The close code tells a takeover by another connection from an ordinary close; session_loop
      // then waits replaced_wait instead of the usual backoff.
      const bool replaced = c->ws.reason().code == kCloseReplaced;
      c->shut();
      co_return ConnectionEnd{replaced};
    }
    if (is_end_of_stream(ec)) {
      c->shut();
      co_return ConnectionEnd{false};
    }
    if (ec) {
      c->shut();
      co_return signaling(ec.message());
    }
    if (!c->ws.got_text()) {
      continue;
    }
    auto message = signal::read_message(beast::buffers_to_string(buf.data()));
    if (!message) {
      // During serving an unreadable message costs only itself: ending the connection would take
      // the candidate channels of the running calls with it.
      log::debug(kTarget, "bỏ thông điệp bắt tay lạ", {{"error", message.error()}});
      continue;
    }
    on_message(*st, std::move(*message));
  }
}

// Sends what the calls queue and the keep-alive pings; the first tick is at once.
template <typename C>
Task<Result<ConnectionEnd>> write_loop(std::shared_ptr<C> c, std::shared_ptr<const Env> env,
                                       runtime::MpscReceiver<ProviderToServer> rx) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Due from the start, so the first ping goes out without waiting a keep-alive period.
  bool tick_due = true;
  for (;;) {
    if (tick_due) {
      tick_due = false;
      // The silence is looked at only on a tick, so it is noticed up to about one period late:
      // with 50 s allowed and a tick every 20 s, a server silent from the start is given up at
      // about 60 s.
      if (env->now() - c->last_seen > env->timing.silence) {
        c->shut();
        co_return signaling("the server stopped answering");
      }
      const beast::error_code pec = co_await ops::ping(c->ws, websocket::ping_data{});
      if (pec) {
        c->shut();
        co_return signaling(pec.message());
      }
      tick.expires_after(env->timing.keepalive);
    }
    auto next = rx.recv();
    auto wait = tick.async_wait(kTuple);
    // When a message wins, only this wait is cancelled. The timer's expiry stays where it was, so
    // sending does not push the next ping back.
    auto winner = co_await (std::move(next) || std::move(wait));
    if (winner.index() == 1) {
      auto [ec] = std::get<1>(winner);
      if (!ec) {
        tick_due = true;
      }
      continue;
    }
    std::optional<ProviderToServer> message = std::move(std::get<0>(winner));
    if (!message) {
      continue;  // not while the session holds its sender
    }
    const beast::error_code ec = co_await send_text(c, std::move(*message));
    if (ec) {
      c->shut();
      co_return signaling(ec.message());
    }
  }
}

template <typename C>
Task<Result<ConnectionEnd>> run_conn(std::shared_ptr<C> c, SignalTarget t, std::string url, std::vector<IceServer> ice,
                                     std::shared_ptr<Ctx> ctx, std::shared_ptr<const Env> env) {
  using namespace asio::experimental::awaitable_operators;
  // The phase is set before its deadline is armed, here and below, so that a time-out is named
  // after the step it cut short.
  c->phase = Phase::Open;
  c->arm(env->timing.open);
  auto opened = co_await open(c, t);
  if (!opened) {
    co_return tl::unexpected(std::move(opened).error());
  }
  c->phase = Phase::Challenge;
  // Arming replaces the previous deadline, so each step has its full time: the slowest handshake
  // that still succeeds takes the open time plus twice the handshake time.
  c->arm(env->timing.handshake);
  auto first = co_await next_message(c);
  if (!first) {
    co_return tl::unexpected(std::move(first).error());
  }
  const auto* challenge = std::get_if<ServerToProvider::Challenge>(&first->value);
  if (challenge == nullptr) {
    co_return signaling("expected a challenge, got " + signal::debug_text(*first));
  }
  c->phase = Phase::Reply;
  c->arm(env->timing.handshake);
  // The hello is built from this connection's nonce, so it cannot be prepared before the challenge
  // has been read.
  const beast::error_code hec = co_await send_text(c, ctx->key.hello(challenge->nonce));
  if (hec) {
    co_return c->failed(hec.message());
  }
  auto second = co_await next_message(c);
  if (!second) {
    co_return tl::unexpected(std::move(second).error());
  }
  // The server may answer the hello with an error instead of ready; its message then becomes the
  // reason in the log, ahead of the general "expected ready".
  if (const auto* error = std::get_if<ServerToProvider::Error>(&second->value)) {
    co_return signaling(error->message);
  }
  if (!std::holds_alternative<ServerToProvider::Ready>(second->value)) {
    co_return signaling("expected ready, got " + signal::debug_text(*second));
  }
  log::info(kTarget, "đã nối máy chủ bắt tay WebRTC", {{"url", url}, {"node", ctx->key.node_id().hex()}});
  c->phase = Phase::Serving;
  // Without this the deadline of the reply would still fire and close a connection that is being
  // served.
  c->disarm();

  auto [out, rx] = runtime::make_mpsc<ProviderToServer>();
  auto st = std::make_shared<LoopState>(std::move(ctx), std::move(ice), env, std::move(out));
  // Must be set before write_loop starts: its first tick compares this value at once, and an unset
  // time point would look like a long silence.
  c->last_seen = env->now();
  // The callback is stored inside the stream that this object owns, so a shared reference in it
  // would keep the connection alive for ever. The raw pointer is good while `c` is held here, and
  // the callback is removed once both loops are done.
  C* raw = c.get();
  c->ws.control_callback([raw, env](websocket::frame_type, beast::string_view) { raw->last_seen = env->now(); });
  auto reading = read_loop(c, st);
  auto writing = write_loop(c, env, std::move(rx));
  // Each loop closes the socket before it returns, so the other's pending operation fails as well.
  // The operator cancels the loser and waits for it, which is why the shared state can be cleared
  // below.
  auto winner = co_await (std::move(reading) || std::move(writing));
  c->ws.control_callback();
  // The table goes with the connection: every call's candidate channel closes,
  // and the calls' later sends fail as the queue's reader is gone.
  st->calls.clear();
  if (winner.index() == 0) {
    co_return std::move(std::get<0>(winner));
  }
  co_return std::move(std::get<1>(winner));
}

template <typename C, typename... Args>
Task<Result<ConnectionEnd>> connect_and_run(SignalTarget t, std::string url, std::vector<IceServer> ice,
                                            std::shared_ptr<Ctx> ctx, runtime::CancelToken token,
                                            std::shared_ptr<const Env> env, std::shared_ptr<ssl::context> tls_ctx) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<C> c;
  if constexpr (std::is_same_v<C, Conn<TlsWs>>) {
    c = std::make_shared<C>(ex, beast::tcp_stream(ex), *tls_ctx);
    c->tls = std::move(tls_ctx);
  } else {
    c = std::make_shared<C>(ex, beast::tcp_stream(ex));
  }
  // Started ahead of run_conn, so the name lookup and the dial are already under the deadline and
  // the token.
  spawn_detached(ex, watch(c, token));
  auto result = co_await run_conn(c, std::move(t), std::move(url), std::move(ice), std::move(ctx), std::move(env));
  // In this order: `done` is set first, so that the watchdog woken by the cancelled timer finds it
  // and leaves.
  c->done = true;
  c->deadline.cancel();
  c->shut();
  co_return result;
}

Task<Result<ConnectionEnd>> serve_env(std::string url, std::vector<IceServer> ice, std::shared_ptr<Ctx> ctx,
                                      runtime::CancelToken token, std::shared_ptr<const Env> env) {
  auto target = signal_target(url);
  if (!target) {
    co_return signaling(target.error().text());
  }
  if (!target->tls && !is_loopback_host(target->host)) {
    // The hello is not bound to the server: on a plain path anyone could relay
    // another server's challenge and take this host's registration.
    co_return signaling("plain ws is allowed only for a loopback host");
  }
  if (target->tls) {
    // The TLS configuration is built anew for each attempt; a bad extra root therefore ends the
    // attempt before any socket is opened, and shows up as a session error.
    auto config = tls(env->trusted_ca_pem);
    if (!config) {
      co_return tl::unexpected(std::move(config).error());
    }
    auto r = co_await connect_and_run<Conn<TlsWs>>(std::move(*target), std::move(url), std::move(ice), std::move(ctx),
                                                   std::move(token), std::move(env), std::move(*config));
    co_return r;
  }
  auto r = co_await connect_and_run<Conn<PlainWs>>(std::move(*target), std::move(url), std::move(ice), std::move(ctx),
                                                   std::move(token), std::move(env), nullptr);
  co_return r;
}

Task<void> session_loop(std::shared_ptr<Ctx> ctx, std::string url, std::vector<IceServer> ice,
                        runtime::CancelToken token, std::shared_ptr<const Env> env) {
  const SessionTiming& timing = env->timing;
  auto target = signal_target(url);
  if (target && !target->tls && is_loopback_host(target->host)) {
    log::warn(kTarget, "bắt tay qua ws:// không mã hoá, chỉ dùng cho loopback", {{"url", url}});
  }
  std::chrono::milliseconds backoff = timing.backoff_initial;
  for (;;) {
    if (token.is_cancelled()) {
      co_return;
    }
    const auto started = env->now();
    auto result = co_await serve_env(url, ice, ctx, token, env);
    // A cancelled token closes the socket, which comes back as an error result. Checking first
    // keeps an ordinary shutdown from being logged as a failure and followed by a wait.
    if (token.is_cancelled()) {
      co_return;
    }
    // Measured over the whole attempt, connecting included, since it decides whether the backoff
    // starts again.
    const auto lasted = env->now() - started;
    Outcome outcome = Outcome::Closed;
    if (!result) {
      outcome = Outcome::Error;
      log::warn(kTarget, "phiên bắt tay lỗi, nối lại sau", {{"url", url}, {"error", result.error()}});
    } else if (result->replaced) {
      outcome = Outcome::Replaced;
      log::warn(kTarget, "một tiến trình khác cùng khoá node đã thay phiên bắt tay này", {{"url", url}});
    } else {
      log::info(kTarget, "máy chủ bắt tay đóng phiên, nối lại", {{"url", url}});
    }
    const ReconnectPlan plan = plan_reconnect(backoff, outcome, lasted, timing);
    backoff = plan.next_backoff;
    const std::chrono::milliseconds delay = add_jitter(plan.wait, env->random());
    const bool slept = co_await env->sleep(delay, token);
    // A sleep that reports false was cut short by the token, so no further attempt is made.
    if (!slept) {
      co_return;
    }
  }
}

}  // namespace

// Doubles the backoff up to its maximum and starts again after a connection that lasted longer
// than reset_after. With 1 s at first and at most 30 s, short-lived connections wait 1, 2, 4, 8,
// 16 and then 30 s. A replaced session waits replaced_wait instead, but the backoff doubles all
// the same for the attempt after it.
ReconnectPlan plan_reconnect(std::chrono::milliseconds backoff, Outcome outcome, SteadyClock::duration lasted,
                             const SessionTiming& timing) {
  if (lasted > timing.reset_after) {
    backoff = timing.backoff_initial;
  }
  const std::chrono::milliseconds wait = outcome == Outcome::Replaced ? timing.replaced_wait : backoff;
  return ReconnectPlan{wait, std::min(backoff * 2, timing.backoff_max)};
}

// Adds up to a quarter of the wait, so that hosts cut off together do not all return together:
// 1000 ms gets 0 to 250 ms more. The + 1 keeps the divisor from being 0 for waits under 4 ms, and
// a negative wait gets no addition.
std::chrono::milliseconds add_jitter(std::chrono::milliseconds wait, std::uint64_t random) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count(), 0));
  return wait + std::chrono::milliseconds(static_cast<std::int64_t>(random % (ms / 4 + 1)));
}

Result<SignalTarget> signal_target(std::string_view url) {
  const std::string lowered = lower_ascii(url.substr(0, std::min<std::size_t>(url.size(), 6)));
  std::string as_http;
  bool secure = false;
  if (lowered.starts_with("wss://")) {
    secure = true;
    // ws and wss share their default ports with http and https, so the HTTP parser can read the
    // rest once the scheme is exchanged.
    as_http = "https://" + std::string(url.substr(6));
  } else if (lowered.starts_with("ws://")) {
    as_http = "http://" + std::string(url.substr(5));
  } else {
    return AppError::invalid("unsupported scheme");
  }
  auto parsed = http::parse_url(as_http);
  if (!parsed) {
    return tl::unexpected(std::move(parsed).error());
  }
  SignalTarget t;
  t.tls = secure;
  t.host = parsed->host;
  t.port = parsed->port;
  t.host_header = parsed->host_header();
  t.target = parsed->target;
  // Adds the role to whatever query is there: "/s" and "/s?" both become "/s?role=provider", and
  // "/s?a=1" becomes "/s?a=1&role=provider".
  if (t.target.find('?') == std::string::npos) {
    t.target += "?role=provider";
  } else if (t.target.back() == '?') {
    t.target += "role=provider";
  } else {
    t.target += "&role=provider";
  }
  return t;
}

// Decides from the text alone, without a lookup: "localhost" in any case or a loopback address.
// Any other name is refused, even one that would resolve to this machine.
bool is_loopback_host(std::string_view host) {
  if (lower_ascii(host) == "localhost") {
    return true;
  }
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return false;
  }
  // The IPv6 test knows only ::1, so an IPv4 address wrapped in an IPv6 one is unwrapped and
  // judged as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// A single connection without the reconnect loop. It makes no strand, so the caller's executor has
// to run the socket, the watchdog and the token's waits one at a time.
Task<Result<ConnectionEnd>> serve(std::string url, std::vector<IceServer> ice, std::shared_ptr<Ctx> ctx,
                                  runtime::CancelToken token, SessionOptions options) {
  auto env = make_env(std::move(options));
  auto r = co_await serve_env(std::move(url), std::move(ice), std::move(ctx), std::move(token), std::move(env));
  co_return r;
}

Task<void> run_session(std::shared_ptr<Ctx> ctx, std::string url, std::vector<IceServer> ice,
                       runtime::CancelToken token, SessionOptions options) {
  // Everything of one session runs on its own strand: the socket, the watchdog
  // and the token's waits (Asio's cancellation is not thread-safe).
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // The coroutine is only created here; its body starts when it is awaited on the strand below.
  auto body = session_loop(std::move(ctx), std::move(url), std::move(ice), std::move(token), make_env(std::move(options)));
  try {
    co_await runtime::on_strand(strand, std::move(body));
  } catch (const std::exception& e) {
    // An exception, unlike an error result, has left the reconnect loop for good: it is logged and
    // the session ends without another attempt.
    log::error(kTarget, "tác vụ phiên bắt tay lỗi ngoài dự kiến", {{"error", e.what()}});
  }
}

}  // namespace velnar::node::transport::webrtc
