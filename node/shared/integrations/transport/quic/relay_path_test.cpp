/*
 * Runs two endpoints on loopback against an in-process relay server and checks that a QUIC
 * connection works when the relay is its only route. Endpoint a gets its home relay from its
 * config, while b starts without one and gains it through insert_relay. Both must report the relay
 * connected before b dials a with nothing but the relay URL. A ping and a pong then cross one
 * bidirectional stream, and the teardown goes from connection to relay to endpoints to server.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/quic/endpoint.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "tools/relay/relay_server.hpp"

namespace velnar::node::transport::quic {
namespace {

namespace asio = boost::asio;
using runtime::testing::run_task;

// Repeats the seed through all 32 bytes, so a seed gives the same key on every run and seeds 7 and
// 8 give two different ones.
NodeSecretKey relay_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return NodeSecretKey(bytes);
}

// Polls until `ep` reports its home relay connected (at most ~5 s).
Task<bool> wait_home_connected(const Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  for (int i = 0; i < 500; ++i) {
    const auto relays = ep.home_relays();
    // Looks at the first relay only, which is enough here because each endpoint has at most one.
    // The empty check must come first, since front() on an empty vector is undefined.
    if (!relays.empty() && relays.front().second == RelayState::Connected) {
      co_return true;
    }
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

// Collects bytes until a read fails or returns 0. The two cases look the same to the caller, so a
// broken stream shows up as text that is too short.
Task<std::string> read_to_end(ByteReader& r) {
  std::string out;
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n || *n == 0) {
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(RelayPathTest, ConnectsAndStreamsThroughTheHomeRelay) {
  run_task([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = tools::relay::RelayServer::start(ex, tools::relay::RelayServerOptions{});
    // EXPECT with a manual co_return, because the ASSERT macros expand to a plain return, which a
    // coroutine cannot contain.
    EXPECT_TRUE(server.has_value());
    if (!server) {
      co_return;
    }
    const std::string url = (*server)->url();
    EndpointConfig a_cfg{relay_key(7)};
    a_cfg.bind_ip = "127.0.0.1";
    a_cfg.alpns = {"velnar/1"};
    a_cfg.relays = std::vector<std::string>{url};
    EndpointConfig b_cfg{relay_key(8)};
    b_cfg.bind_ip = "127.0.0.1";
    b_cfg.relays = std::vector<std::string>{};
    auto a = co_await Endpoint::bind(std::move(a_cfg));
    auto b = co_await Endpoint::bind(std::move(b_cfg));
    EXPECT_TRUE(a.has_value() && b.has_value());
    const bool up = co_await wait_home_connected(**a);
    EXPECT_TRUE(up);
    EXPECT_TRUE((*a)->addr().relay_urls.contains(url));
    EXPECT_TRUE((*b)->home_relays().empty());
    b->get()->insert_relay(url);
    const bool b_up = co_await wait_home_connected(**b);
    EXPECT_TRUE(b_up);

    EndpointAddr target;
    target.id = (*a)->node_id();
    target.relay_urls.insert(url);  // no direct address: the relay carries the packets
    auto conn = co_await (*b)->connect(target, "velnar/1");
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().display());
    if (conn) {
      EXPECT_TRUE((*conn)->is_relayed());
      auto accepted = co_await (*a)->accept();
      EXPECT_TRUE(accepted != nullptr);
      if (accepted) {
        EXPECT_EQ(accepted->remote_node_id(), (*b)->node_id());
        auto bi = co_await (*conn)->open_bi();
        const std::string ping = "ping over relay";
        auto w = co_await write_all(*bi->writer,
                                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ping.data()),
                                                                  ping.size()));
        EXPECT_TRUE(w.has_value());
        // Without this end of stream, read_to_end on the other side would keep waiting after the
        // last byte.
        auto fin = co_await bi->writer->shutdown();
        EXPECT_TRUE(fin.has_value());
        // A QUIC peer learns of a stream only when frames for it arrive, so the ping is written
        // before this accept.
        auto in = co_await accepted->accept_bi();
        EXPECT_TRUE(in.has_value());
        const std::string got = co_await read_to_end(*in->reader);
        EXPECT_EQ(got, ping);
        // The answer goes back through the relay the request came from.
        const std::string pong = "pong";
        auto w2 = co_await write_all(*in->writer,
                                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pong.data()),
                                                                   pong.size()));
        EXPECT_TRUE(w2.has_value());
        auto fin2 = co_await in->writer->shutdown();
        EXPECT_TRUE(fin2.has_value());
        const std::string back = co_await read_to_end(*bi->reader);
        EXPECT_EQ(back, pong);
      }
      conn->reset();
    }
    b->get()->remove_relay(url);
    // The relay must be gone from the list as soon as remove_relay returns, with no wait in
    // between.
    EXPECT_TRUE((*b)->home_relays().empty());
    co_await (*b)->close();
    co_await (*a)->close();
    co_await (*server)->stop();
  }());
}

}  // namespace
}  // namespace velnar::node::transport::quic
