/*
 * Serves WebSocket connections on loopback, each driven by a script coroutine that the test
 * supplies. start() binds the listener and spawns run_accept, which wraps each socket in a
 * PeerImpl and spawns run_peer to take it through TLS, the upgrade and the script. These
 * coroutines share one State and keep it alive through their own shared_ptr copies. stop() closes
 * the acceptor, drops the registered peers and waits until the count kept by Running is zero.
 */
#include "node/shared/integrations/transport/webrtc/testing/signal_server.hpp"

#include <atomic>
#include <functional>
#include <exception>
#include <list>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/testing/changed_within.hpp"
#include "node/shared/ws/ws_ops.hpp"
#include "signal/sign.hpp"

namespace velnar::node::transport::webrtc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ops = node::ws;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <typename Ws>
class PeerImpl final : public SignalPeer {
 public:
  template <typename... Args>
  explicit PeerImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  void set_request(const bhttp::request<bhttp::string_body>& req) {
    // Copies everything out of the request, because req belongs to run_peer's frame while a script
    // may keep its peer longer. A repeated field gives one entry per occurrence.
    target_ = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      headers_.emplace_back(std::move(name), std::string(f.value()));
    }
  }

  const std::string& target() const override { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }
  Task<bool> send(std::string text) override {
    ws_.text(true);
    // asio::buffer only points at text; the by-value parameter keeps the bytes alive in the
    // coroutine frame until the write is done.
    auto [ec, n] = co_await ops::write(ws_, asio::buffer(text));
    (void)n;
    co_return !ec;
  }
  Task<bool> send_binary(std::string data) override {
    ws_.binary(true);
    auto [ec, n] = co_await ops::write(ws_, asio::buffer(data));
    (void)n;
    co_return !ec;
  }
  Task<std::optional<std::string>> read() override {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ops::read(ws_, buf);
      (void)n;
      if (ec) {
        // Only a completed closing handshake has a reason to record; after a plain disconnect
        // code_ keeps its value.
        if (ec == websocket::error::closed) {
          code_ = ws_.reason().code;
        }
        co_return std::nullopt;
      }
      if (ws_.got_text()) {
        co_return beast::buffers_to_string(buf.data());
      }
    }
  }
  std::uint16_t close_code() const override { return code_; }
  Task<void> close(std::uint16_t code) override {
    websocket::close_reason reason;
    if (code != 0) {
      reason.code = code;
    }
    const beast::error_code ec = co_await ops::close(ws_, reason);
    (void)ec;
    drop();
  }
  // Errors are ignored because a socket may be dropped twice, for example by close() and again at
  // the end of run_peer. Closing cancels pending operations, which is how a script suspended in
  // read() wakes with none.
  void drop() override {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  Ws ws_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::uint16_t code_ = 0;
};

using PlainPeer = PeerImpl<ops::PlainWs>;
using TlsPeer = PeerImpl<ops::TlsWs>;

}  // namespace

// The script, tls and port are set before run_accept is spawned and read without a lock
// afterwards; mutex guards peers and stopping. The peers are weak so that the list does not keep
// finished connections alive.
struct ScriptedSignalServer::State {
  State(runtime::Executor ex, SignalScript s) : executor(ex), script(std::move(s)), acceptor(ex) {}
  runtime::Executor executor;
  SignalScript script;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<std::size_t> accepted{0};
  std::atomic<int> running{0};
  runtime::EventCount ended;
  std::mutex mutex;
  std::list<std::weak_ptr<SignalPeer>> peers;
  bool stopping = false;
};

namespace {

using State = ScriptedSignalServer::State;

// Counts a coroutine as running for exactly its scope, whether it ends by co_return or by an
// exception. The count falls before the notification, so a waiter that wakes reads the new value.
struct Running {
  explicit Running(State& s) : st(s) { st.running.fetch_add(1); }
  ~Running() {
    st.running.fetch_sub(1);
    st.ended.notify_all();
  }
  State& st;
};

void spawn(const runtime::Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) {
      std::rethrow_exception(e);
    }
  });
}

template <typename P>
Task<void> run_peer(std::shared_ptr<State> st, std::shared_ptr<P> peer) {
  Running running(*st);
  if constexpr (std::is_same_v<P, TlsPeer>) {
    const beast::error_code hec = co_await ops::tls_handshake(peer->ws().next_layer(), asio::ssl::stream_base::server);
    if (hec) {
      peer->drop();
      co_return;
    }
  }
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  // The request is read here instead of inside the accept so that its target and headers can be
  // kept for the script; ops::accept then answers the request already parsed.
  auto [rec, rn] = co_await ops::http_read(peer->ws().next_layer(), buf, req);
  (void)rn;
  if (rec || !websocket::is_upgrade(req)) {
    peer->drop();
    co_return;
  }
  peer->set_request(req);
  const beast::error_code aec = co_await ops::accept(peer->ws(), req);
  if (aec) {
    peer->drop();
    co_return;
  }
  {
    // Checking stopping and registering under one lock leaves no gap: either stop() finds this
    // peer in the list, or this coroutine sees the flag and drops the peer itself.
    std::lock_guard lock(st->mutex);
    if (st->stopping) {
      peer->drop();
      co_return;
    }
    st->peers.push_back(peer);
  }
  auto script = st->script(peer);
  co_await std::move(script);
  peer->drop();
}

Task<void> run_accept(std::shared_ptr<State> st) {
  Running running(*st);
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(kTuple);
    // Closing the acceptor in stop() completes the pending accept with an error, and that ends the
    // loop.
    if (ec) {
      co_return;
    }
    st->accepted.fetch_add(1);
    if (st->tls) {
      auto peer = std::make_shared<TlsPeer>(beast::tcp_stream(std::move(socket)), *st->tls);
      spawn(st->executor, run_peer(st, peer));
    } else {
      auto peer = std::make_shared<PlainPeer>(beast::tcp_stream(std::move(socket)));
      spawn(st->executor, run_peer(st, peer));
    }
  }
}

}  // namespace

std::unique_ptr<ScriptedSignalServer> ScriptedSignalServer::start(runtime::Executor executor, SignalScript script,
                                                                  std::optional<http::testing::TestCert> tls) {
  auto st = std::make_shared<State>(executor, std::move(script));
  if (tls) {
    st->tls.emplace(asio::ssl::context::tls_server);
    st->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    st->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose; the result is read back after bind and stored, so port() and
  // url() still work once the acceptor is closed. Listening begins before run_accept runs, so a
  // client may connect as soon as start() returns.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  st->acceptor.open(endpoint.protocol());
  st->acceptor.set_option(asio::socket_base::reuse_address(true));
  st->acceptor.bind(endpoint);
  st->acceptor.listen();
  st->port = st->acceptor.local_endpoint().port();
  spawn(executor, run_accept(st));
  return std::unique_ptr<ScriptedSignalServer>(new ScriptedSignalServer(std::move(st)));
}

ScriptedSignalServer::~ScriptedSignalServer() = default;

std::uint16_t ScriptedSignalServer::port() const { return state_->port; }

std::string ScriptedSignalServer::url(std::string_view path) const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

std::size_t ScriptedSignalServer::accepted() const { return state_->accepted.load(); }

Task<void> ScriptedSignalServer::stop() {
  // The local copy keeps State alive across the wait even if the server object goes away.
  auto st = state_;
  beast::error_code ignored;
  st->acceptor.close(ignored);
  {
    // The lock ends before the wait below, because a run_peer still in its handshake needs the
    // same mutex to see the flag and finish.
    std::lock_guard lock(st->mutex);
    st->stopping = true;
    for (const auto& weak : st->peers) {
      if (auto peer = weak.lock()) {
        peer->drop();
      }
    }
  }
  // A script that waits on something other than its socket would hold the
  // stop for good: it fails the test instead.
  std::function<bool()> idle = [st] { return st->running.load() == 0; };
  const bool ended = co_await runtime::testing::changed_within(st->ended, std::move(idle), runtime::testing::kFakeWaitLimit);
  if (!ended) {
    ADD_FAILURE() << "a signalling script was still running when the scripted server stopped";
  }
}

std::optional<signal::NodeId> check_hello(const std::string& text, const signal::Nonce& nonce) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // A failed parse gives a discarded value, not an exception, and is_object() is false for it. The
  // contains() tests come before the indexing because operator[] on a const object requires the
  // key to exist.
  if (!j.is_object() || j.value("t", "") != "hello" || !j.contains("node_id") || !j.contains("sig") ||
      !j["node_id"].is_string() || !j["sig"].is_string()) {
    return std::nullopt;
  }
  auto node = signal::NodeId::parse(j["node_id"].get<std::string>());
  auto sig = signal::Sig::parse(j["sig"].get<std::string>());
  if (!node || !sig || !signal::verify_hello(*node, nonce, *sig)) {
    return std::nullopt;
  }
  return *node;
}

std::string challenge_text(const signal::Nonce& nonce) { return R"({"t":"challenge","nonce":")" + nonce.hex() + "\"}"; }

signal::Nonce test_nonce(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return signal::Nonce(bytes);
}

Task<bool> greet(std::shared_ptr<SignalPeer> peer) {
  // The default fill gives 32 bytes of 7, the same on each call; the hello must be signed over
  // this very nonce.
  const signal::Nonce nonce = test_nonce();
  const bool sent = co_await peer->send(challenge_text(nonce));
  if (!sent) {
    co_return false;
  }
  auto hello = co_await peer->read();
  if (!hello || !check_hello(*hello, nonce)) {
    co_return false;
  }
  const bool ready = co_await peer->send(R"({"t":"ready"})");
  co_return ready;
}

}  // namespace velnar::node::transport::webrtc::testing
