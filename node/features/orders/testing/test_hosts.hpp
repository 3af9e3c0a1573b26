// Hosts on 127.0.0.1 for the matching loop's tests: a Net serving a
// ShardServer that keeps shards in memory, refuses every put with a chosen
// code or holds every put until released, and bare "velnar/1" endpoints that
// answer a put with a refusal without a code, or accept the stream and then
// never read or answer. Start and close them from the test's own io_context.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/integrations/transport/peer/peer_addr.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/integrations/transport/quic/endpoint.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::orders::testing {

namespace quic = transport::quic;

inline transport::NodeSecretKey host_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return transport::NodeSecretKey(seed);
}

// Refuses every put with `code`; everything else is unsupported.
class RefusingServer final : public transport::ShardServer {
 public:
  explicit RefusingServer(ErrorCode code) : code_(code) {}
  Task<Result<void>> put(std::uint64_t, std::uint32_t, std::uint64_t, transport::ByteReader&) override {
    co_return AppError::rule(code_, "refused by the test host");
  }
  Task<Result<transport::ShardHandle>> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                           const transport::ReadAuth*) override {
    co_return AppError::not_found("no shards here");
  }
  Task<Result<transport::SegmentRead>> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                               const transport::ReadAuth*) override {
    co_return AppError::not_found("no shards here");
  }
  Task<Result<void>> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                             const std::string&) override {
    co_return AppError::not_found("no receipts here");
  }

 private:
  const ErrorCode code_;
};

// Holds every put, its body unread, until release(); then hands it to a
// memory store. Reads go to the store at once.
class HoldingServer final : public transport::ShardServer {
 public:
  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len,
                         transport::ByteReader& body) override {
    ++held_;
    co_await release_.cancelled();
    --held_;
    co_return co_await store_->put(order, slot, len, body);
  }
  Task<Result<transport::ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                           const transport::ReadAuth* auth) override {
    co_return co_await store_->get(order, slot, check_leaf, auth);
  }
  Task<Result<transport::SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                               std::uint32_t count, const transport::ReadAuth* auth) override {
    co_return co_await store_->segment(order, slot, start, count, auth);
  }
  Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, const std::string& signature) override {
    co_return co_await store_->receipt(owner, period, step, points, signature);
  }

  // Puts waiting for release().
  int held() const { return held_; }
  void release() { release_.cancel(); }
  const std::shared_ptr<transport::testing::MemoryShardServer>& store() const { return store_; }

 private:
  const std::shared_ptr<transport::testing::MemoryShardServer> store_ =
      std::make_shared<transport::testing::MemoryShardServer>();
  runtime::CancelToken release_;
  std::atomic<int> held_{0};
};

// A client Net on 127.0.0.1 (serving nothing), or a host Net serving `server`.
inline Task<std::shared_ptr<transport::Net>> start_loopback_net(std::uint8_t fill,
                                                               std::shared_ptr<transport::ShardServer> server) {
  transport::NetOptions options;
  options.bind_ip = "127.0.0.1";
  Task<Result<std::shared_ptr<transport::Net>>> starting =
      transport::Net::start(host_key(fill), transport::NetSettings{}, std::move(server), std::nullopt, options);
  Result<std::shared_ptr<transport::Net>> net = co_await std::move(starting);
  if (!net) {
    ADD_FAILURE() << net.error().display();
    co_return nullptr;
  }
  co_return *net;
}

// A bare endpoint speaking just enough "velnar/1": with `answer`, each stream
// is read to its end and answered with that raw line; without, each stream is
// accepted and held, never read or answered.
class BareHost {
 public:
  static Task<std::shared_ptr<BareHost>> start(std::uint8_t fill, std::optional<std::string> answer) {
    quic::EndpointConfig config{.key = host_key(fill)};
    config.bind_ip = "127.0.0.1";
    config.alpns = {std::string(transport::kProtocol)};
    config.relays = std::nullopt;
    Result<std::shared_ptr<quic::Endpoint>> bound = co_await quic::Endpoint::bind(std::move(config));
    if (!bound) {
      ADD_FAILURE() << bound.error().display();
      co_return nullptr;
    }
    auto host = std::make_shared<BareHost>(std::move(*bound), std::move(answer));
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, serve(host), boost::asio::detached);
    co_return host;
  }

  BareHost(std::shared_ptr<quic::Endpoint> endpoint, std::optional<std::string> answer)
      : endpoint_(std::move(endpoint)), answer_(std::move(answer)) {}

  std::string peer() const { return transport::write_addr_json(endpoint_->addr()).value_or(""); }
  // Streams accepted so far.
  std::size_t streams() const { return held_.size() + answered_; }
  Task<void> close() {
    held_.clear();
    connections_.clear();
    co_await endpoint_->close();
  }

 private:
  static Task<void> serve(std::shared_ptr<BareHost> self) {
    for (;;) {
      std::shared_ptr<quic::Connection> connection = co_await self->endpoint_->accept();
      if (!connection) {
        co_return;
      }
      self->connections_.push_back(connection);
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, streams_of(self, std::move(connection)), boost::asio::detached);
    }
  }

  static Task<void> streams_of(std::shared_ptr<BareHost> self, std::shared_ptr<quic::Connection> connection) {
    for (;;) {
      std::optional<transport::BiStream> stream = co_await connection->accept_bi();
      if (!stream) {
        co_return;
      }
      if (!self->answer_) {
        self->held_.push_back(std::move(*stream));
        continue;
      }
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = co_await stream->reader->read_some(buf);
        if (!n || *n == 0) {
          break;
        }
      }
      const std::string line = *self->answer_ + "\n";
      auto written = co_await transport::write_all(
          *stream->writer, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()),
                                                         line.size()));
      (void)written;
      auto shut = co_await stream->writer->shutdown();
      (void)shut;
      ++self->answered_;
    }
  }

  const std::shared_ptr<quic::Endpoint> endpoint_;
  const std::optional<std::string> answer_;
  std::vector<std::shared_ptr<quic::Connection>> connections_;
  std::vector<transport::BiStream> held_;
  std::size_t answered_ = 0;
};

}  // namespace velnar::node::orders::testing
