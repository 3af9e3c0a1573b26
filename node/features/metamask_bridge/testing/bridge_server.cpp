/*
 * Answers HTTP requests on a loopback port by turning them into calls on a shared BridgeService.
 * The constructor binds the port, tells the service and starts the thread that runs the
 * io_context. accept_loop then spawns a serve_connection coroutine per client, which reads a
 * request, hands it to dispatch and writes the RouteResponse back. One thread runs all these
 * coroutines, so a slow call inside dispatch holds up the other connections.
 */
#include "node/features/metamask_bridge/testing/bridge_server.hpp"

#include <array>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "node/features/metamask_bridge/routes.hpp"

namespace velnar::node::metamask_bridge::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Keeps an absent header (none) apart from one that is present but empty, so the routes can treat
// the two differently.
std::optional<std::string> header(const http::request<http::string_body>& req, http::field field) {
  auto it = req.find(field);
  if (it == req.end()) {
    return std::nullopt;
  }
  return std::string(it->value());
}

// Percent-decodes one path segment; none for a bad escape or a '/'.
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/') {
      return std::nullopt;
    }
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both hex digits must lie inside the text: for "%41" at i = 0, 2 < 3 passes; for "%4", 2 >= 2
    // is refused.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

RouteResponse text_response(unsigned status, std::string body) {
  RouteResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Path and token are checked before the method, so a bad path answers 404 or 400 whatever the
// verb.
RouteResponse dispatch(BridgeService& bridge, std::uint16_t port, const http::request<http::string_body>& req) {
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/bridge/";
  constexpr std::string_view kResult = "/result";
  if (!target.starts_with(kPrefix)) {
    return text_response(404, "not found");
  }
  std::string_view rest = target.substr(kPrefix.size());
  // The suffix includes its slash: "/bridge/ab/result" posts a result for "ab", while
  // "/bridge/result" asks for the page of a token named "result".
  const bool result_route = rest.ends_with(kResult);
  if (result_route) {
    rest.remove_suffix(kResult.size());
  }
  auto token = decode_segment(rest);
  if (!token || token->empty()) {
    // An extra slash means a path that no route has, so "/bridge/a/b" gives 404; an empty token or
    // a bad escape, as in "/bridge/" or "/bridge/%zz", gives 400.
    return text_response(rest.find('/') == std::string_view::npos ? 400 : 404, "bad path");
  }
  RouteRequest request{header(req, http::field::host), header(req, http::field::origin),
                       header(req, http::field::content_type), header(req, http::field::cookie), req.body()};
  if (result_route) {
    if (req.method() != http::verb::post) {
      return text_response(405, "method not allowed");
    }
    return bridge_result(bridge, port, *token, request);
  }
  if (req.method() != http::verb::get) {
    return text_response(405, "method not allowed");
  }
  return bridge_page(bridge, port, *token, request);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<BridgeService> bridge, std::uint16_t port) {
  // Outlives the single request, because one read may already take in the start of the next; a new
  // buffer per turn would lose those bytes. A parser handles one message and is made anew.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxResultBody);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    RouteResponse routed;
    bool close = false;
    // The refused body is still partly unread, so the next request could not be found in the
    // stream: the connection has to close after the answer.
    if (ec == http::error::body_limit) {
      routed = text_response(413, "length limit exceeded");
      close = true;
    } else if (ec) {
      co_return;
    } else {
      try {
        routed = dispatch(*bridge, port, parser.get());
      } catch (const std::exception& e) {
        routed = text_response(500, e.what());
      }
      close = !parser.get().keep_alive();
    }
    http::response<http::string_body> res{static_cast<http::status>(routed.status), 11};
    for (const auto& [name, value] : routed.headers) {
      res.set(name, value);
    }
    res.body() = std::move(routed.body);
    res.keep_alive(!close);
    // Derives Content-Length from the body, so it must come after the body is set.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      co_return;
    }
    if (close) {
      // Reads what the client still sends (a refused body) before closing, so
      // that the close does not reset the connection under the answer.
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      std::array<char, 16384> sink{};
      // The cap ends the drain for a client that keeps sending; end of stream or an error ends it
      // sooner.
      for (std::size_t drained = 0; drained < 4 * kMaxResultBody;) {
        auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) {
          break;
        }
        drained += got;
      }
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<BridgeService> bridge, std::uint16_t port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), bridge, port), asio::detached);
  }
}

}  // namespace

// io is declared before the acceptor built on it, and so is destroyed after it.
struct BridgeServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
};

BridgeServer::BridgeServer(std::shared_ptr<BridgeService> bridge) : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port; the real number is known once bind has run, hence the
  // later local_endpoint call.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must precede both the move of bridge below and the start of the thread, so that no request is
  // served before the bridge knows its port.
  bridge->set_port(impl_->port);
  // Queued before run() starts, since run() returns when it has no work; the pending accept keeps
  // it going.
  asio::co_spawn(impl_->io, accept_loop(impl_->acceptor, std::move(bridge), impl_->port), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// stop() makes run() return without waiting for open connections. The join must come before impl_
// is freed, as the thread uses it through a raw pointer.
BridgeServer::~BridgeServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t BridgeServer::port() const { return impl_->port; }

}  // namespace velnar::node::metamask_bridge::testing
