#include "node/shared/http/testing/scripted_server.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velnar::node::http::testing {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}
}  // namespace

std::string Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      return v;
    }
  }
  return {};
}

struct ScriptedServer::Impl {
  // The TLS context outlives the io_context, whose destruction drops the sessions.
  std::optional<ssl::context> tls;
  asio::io_context context;
  tcp::acceptor acceptor{context};
  Handler handler;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};
  mutable std::mutex mutex;
  std::vector<Received> received;

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t index, std::string server_name) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, kTuple);
      if (ec) {
        co_return;
      }
      Received got;
      got.method = std::string(request.method_string());
      got.target = std::string(request.target());
      got.body = request.body();
      for (const auto& f : request) {
        got.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      got.connection = index;
      got.server_name = server_name;
      {
        std::lock_guard lock(mutex);
        received.push_back(got);
      }
      Reply reply = handler(got);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(context, reply.delay);
        co_await timer.async_wait(kTuple);
      }
      if (reply.raw) {
        co_await asio::async_write(stream, asio::buffer(*reply.raw), kTuple);
        co_return;
      }
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), 11};
      for (const auto& [k, v] : reply.headers) {
        response.set(k, v);
      }
      response.body() = reply.body;
      response.keep_alive(!reply.close && request.keep_alive());
      response.prepare_payload();
      auto [wec, w] = co_await bhttp::async_write(stream, response, kTuple);
      if (wec || !response.keep_alive()) {
        co_return;
      }
    }
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t index) {
    if (!tls) {
      co_await serve(socket, index, "");
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) {
      co_return;
    }
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(stream, index, name != nullptr ? name : "");
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        co_return;
      }
      const std::size_t index = ++connections;
      asio::co_spawn(context, session(std::move(socket), index), asio::detached);
    }
  }
};

ScriptedServer::ScriptedServer(Handler handler, std::optional<TestCert> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

ScriptedServer::~ScriptedServer() {
  impl_->context.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::size_t ScriptedServer::connections() const { return impl_->connections.load(); }

std::vector<Received> ScriptedServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

runtime::Task<void> cancel_once_received(const ScriptedServer* server, runtime::CancelToken token) {
  for (int i = 0; i < 1000 && server->received().empty(); ++i) {
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  token.cancel();
}

std::uint16_t closed_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace velnar::node::http::testing
