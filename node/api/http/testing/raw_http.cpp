/*
 * Speaks HTTP/1.1 over a plain TCP socket so that the caller controls the request text.
 * raw_request builds that text, and raw_exchange connects, writes it and parses one response into
 * a RawReply. Socket and parse errors come back as codes, not exceptions, so a failed connect or
 * read returns the default reply with status 0.
 */
#include "node/api/http/testing/raw_http.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velnar::node::api::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

Task<RawReply> raw_exchange(std::uint16_t port, std::string request) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  RawReply reply;
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  std::tuple<boost::system::error_code> connected = co_await socket.async_connect(server, kTuple);
  if (std::get<0>(connected)) {
    co_return reply;
  }
  // The buffer only points into `request`, which is a by-value parameter and so lives in the
  // coroutine frame until the write is over.
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)wn;
  (void)wec;  // a refused body may reset the write; the answer may still be there
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 8 MiB, or 8388608 bytes; a longer answer fails the read and gives status 0, even if its header
  // was fine.
  parser.body_limit(8 * 1024 * 1024);
  auto [rec, rn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
  (void)rn;
  if (rec) {
    co_return reply;
  }
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Assignment means that of several fields with one name, the last one visited is kept.
    reply.headers[name] = std::string(field.value());
  }
  reply.body = parser.get().body();
  co_return reply;
}

std::string raw_request(std::string_view method, std::string_view target,
                        const std::map<std::string, std::string>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
  }
  // Added after the given headers, so a Content-Length among them is sent as well as this one.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace velnar::node::api::http::testing
