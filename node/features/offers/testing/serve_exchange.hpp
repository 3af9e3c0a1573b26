// One "velnar/1" exchange with a ShardServer through serve_stream over the
// in-memory duplex pipe: the request line goes in, the answer line and the
// body bytes come back. For tests and benchmarks; one exchange per call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "node/shared/integrations/transport/pipe.hpp"
#include "node/shared/integrations/transport/serve.hpp"

namespace velnar::node::offers::testing {

struct Exchange {
  Result<void> served;
  std::string line;          // the answer line, without its line feed
  std::string body;          // the bytes after it (kept only when asked)
  std::uint64_t body_bytes = 0;
};

namespace internal {

inline Task<Exchange> read_answer(transport::DuplexEnd end, std::string request, bool keep_body) {
  Exchange out;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  auto wrote = co_await transport::write_all(*end.writer, bytes);
  if (!wrote) {
    co_return out;
  }
  co_await end.writer->shutdown();
  std::vector<std::uint8_t> buf(256 * 1024);
  bool in_line = true;
  for (;;) {
    auto n = co_await end.reader->read_some(buf);
    if (!n || *n == 0) {
      break;
    }
    std::size_t i = 0;
    while (in_line && i < *n) {
      const char c = static_cast<char>(buf[i++]);
      if (c == '\n') {
        in_line = false;
      } else {
        out.line.push_back(c);
      }
    }
    out.body_bytes += *n - i;
    if (keep_body) {
      out.body.append(reinterpret_cast<const char*>(buf.data() + i), *n - i);
    }
  }
  co_return out;
}

}  // namespace internal

inline Task<Exchange> exchange(std::shared_ptr<transport::ShardServer> server, std::string request,
                               bool keep_body = true) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ends = transport::make_duplex();
  Task<Result<void>> serving = transport::serve_stream(std::move(server), std::move(ends.first.reader),
                                                       std::move(ends.first.writer));
  Task<Exchange> reading = internal::read_answer(std::move(ends.second), std::move(request), keep_body);
  auto [served, answer] = co_await (std::move(serving) && std::move(reading));
  answer.served = std::move(served);
  co_return answer;
}

}  // namespace velnar::node::offers::testing
