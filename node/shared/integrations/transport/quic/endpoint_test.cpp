/*
 * Exercises QUIC endpoints end to end over loopback UDP, with both peers living in the test's own
 * process. Most endpoint tests start with connected_pair, which binds a server and a client,
 * connects them and accepts the server's half, and finish with close_all. Payloads come from
 * pattern, so the receiving side recomputes the expected bytes instead of sharing a buffer with
 * the sender. Concurrent tasks are counted by Join, whose counter has no lock, and they borrow
 * streams from the test body, so wait() must finish before those streams go. Hostile or broken
 * network conditions come from InitialFlood, which starts handshakes it never completes, and from
 * UdpForwarder, which can fall silent.
 */
#include "node/shared/integrations/transport/quic/endpoint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/quic/testing/initial_flood.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport::quic {
namespace {

namespace asio = boost::asio;
using runtime::testing::run_task;
using asio::ip::udp;

constexpr std::string_view kAlpn = "velnar/1";

// The same seed gives the same key on each call, so a test can recompute an endpoint's identity
// later. Bytes count up from seed * 31 and wrap at 256: seed 1 gives 31, 32, ... 62, and seed 2
// starts at 62.
NodeSecretKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  }
  return NodeSecretKey(bytes);
}

EndpointConfig config_of(std::uint8_t seed, std::vector<std::string> alpns) {
  EndpointConfig c{key_of(seed)};
  // Binding to one loopback address keeps the traffic on this machine and makes the port clash in
  // PortInUseFailsWithNetworkError a real one, since both endpoints there ask for the same IP.
  c.bind_ip = "127.0.0.1";
  c.alpns = std::move(alpns);
  return c;
}

EndpointConfig config_of(std::uint8_t seed) { return config_of(seed, std::vector<std::string>{std::string(kAlpn)}); }

// Deterministic bytes for integrity checks: byte i of stream `tag`.
std::uint8_t pattern(std::uint64_t tag, std::uint64_t i) {
  // One 64-bit word is mixed for each group of eight bytes, from the group number and the tag, and
  // i % 8 then picks a byte, lowest first. Bytes 0 to 7 thus share a word and byte 8 starts the
  // next. Because the value depends on the position, a lost, repeated or moved block shows up as a
  // mismatch, and so do two streams mixed up.
  std::uint64_t x = (i / 8) * 0x9E3779B97F4A7C15ull + tag * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> ((i % 8) * 8));
}

// Sends len bytes in blocks of up to 64 KiB and then the FIN that read_pattern needs to see an
// end. A failed write returns at once without shutting down. With len 0 the loop is skipped and
// just the FIN goes out.
Task<IoResult<void>> write_pattern(ByteWriter& w, std::uint64_t tag, std::uint64_t len) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::uint64_t off = 0; off < len;) {
    // The last block is cut to what remains: for len 100000 the blocks are 65536 and 34464 bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - off));
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = pattern(tag, off + i);
    }
    auto r = co_await write_all(w, std::span<const std::uint8_t>(buf.data(), n));
    if (!r) {
      co_return r;
    }
    off += n;
  }
  auto r = co_await w.shutdown();
  co_return r;
}

// Reads to the end; the count of bytes, or -1 at the first byte that differs.
Task<std::int64_t> read_pattern(ByteReader& r, std::uint64_t tag) {
  // The odd size, 49159 bytes, does not divide the writer's 65536-byte blocks, so reads end at
  // shifting offsets and pattern is checked across block borders.
  std::vector<std::uint8_t> buf(48 * 1024 + 7);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) {
      // A read error gives -2, apart from the -1 for wrong bytes. Both are negative, so neither
      // can be taken for a byte count.
      co_return -2;
    }
    if (*n == 0) {
      co_return static_cast<std::int64_t>(total);
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != pattern(tag, total + i)) {
        co_return -1;
      }
    }
    total += *n;
  }
}

// Collects text until the peer's FIN. An error ends the loop in the same way and returns what came
// so far, so a caller notices a broken stream by comparing the text, not by a status.
Task<std::string> read_all(ByteReader& r) {
  std::string out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n || *n == 0) {
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The text is taken by value so that it lives in the coroutine frame, because the span given to
// write_all points into it across suspensions. With fin false the stream stays open, and a later
// write, reset or stop can follow.
Task<void> write_text(ByteWriter& w, std::string text, bool fin = true) {
  auto r = co_await write_all(w, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                text.size()));
  EXPECT_TRUE(r.has_value());
  if (fin) {
    auto s = co_await w.shutdown();
    EXPECT_TRUE(s.has_value());
  }
}

// Runs tasks on one single-threaded context and waits for all of them.
class Join {
 public:
  // The timer is set to the end of time and serves purely as a wake-up: cancelling it is what
  // resumes wait().
  explicit Join(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // The completion handler holds a raw this, so the Join has to outlive the tasks it started. With
  // two tasks the count goes 2, 1, 0, and the timer is cancelled at the last step. A task that
  // throws is reported as a test failure and still counted down, so wait() does not hang on it.
  void spawn(Task<void> task) {
    ++pending_;
    asio::co_spawn(timer_.get_executor(), std::move(task), [this](std::exception_ptr e) {
      if (e) {
        ADD_FAILURE() << "a task threw";
      }
      if (--pending_ == 0) {
        timer_.cancel();
      }
    });
  }
  // If the tasks have already ended, the count is 0 and the loop is skipped, so a cancel that came
  // before the wait is not missed. The count is checked again after a wake-up because a task may
  // have been spawned in the meantime.
  Task<void> wait() {
    while (pending_ > 0) {
      // Cancelling the timer ends the wait with an error code; as_tuple delivers it as a value,
      // where plain use_awaitable would throw.
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  asio::steady_timer timer_;
  int pending_ = 0;
};

// A Network error whose display text holds `needle` (plain function: usable from coroutines).
template <typename T>
void expect_network_error(const Result<T>& r, std::string_view needle) {
  // A fatal assertion leaves the function here, before error() is called on a result that holds a
  // value. It does so with a plain return, which a coroutine body may not contain.
  ASSERT_FALSE(r.has_value()) << "expected an error";
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  EXPECT_NE(r.error().display().find(needle), std::string::npos) << r.error().display();
}

// Builds the address a client dials from the endpoint's own id and its local socket addresses,
// with no relays in it. Tests replace the id or the addresses to build a wrong or indirect route.
EndpointAddr addr_of(const Endpoint& ep) {
  EndpointAddr a;
  a.id = ep.node_id();
  for (const auto& d : ep.local_addrs()) {
    a.direct.insert(d);
  }
  return a;
}

// The two ends of one connection and the endpoints that own them. Both connection handles stay
// null when the connect fails.
struct Pair {
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
  std::shared_ptr<Connection> client_conn;
  std::shared_ptr<Connection> server_conn;
};

Task<Pair> connected_pair(EndpointConfig server_cfg, EndpointConfig client_cfg) {
  Pair p;
  auto s = co_await Endpoint::bind(std::move(server_cfg));
  auto c = co_await Endpoint::bind(std::move(client_cfg));
  EXPECT_TRUE(s.has_value() && c.has_value());
  p.server = *s;
  p.client = *c;
  auto conn = co_await p.client->connect(addr_of(*p.server), std::string(kAlpn));
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().display());
  // The server accepts only after a successful connect; otherwise accept() would wait for a
  // connection that never comes.
  if (conn) {
    p.client_conn = *conn;
    p.server_conn = co_await p.server->accept();
  }
  co_return p;
}

// Works with null connection handles too, since reset() on an empty shared_ptr does nothing; tests
// use this to clean up after a failed accept. The pair is borrowed across suspensions and must
// live until the task ends.
Task<void> close_all(Pair& p) {
  p.client_conn.reset();
  p.server_conn.reset();
  co_await p.client->close();
  co_await p.server->close();
}

// ---------------------------------------------------------------------------

TEST(SocketAddrTest, FormatsParsesAndOrders) {
  struct Case {
    std::string text;
    bool ok;
    std::string canonical;
  };
  // The third field is the expected text after parsing and printing, which shortens IPv6:
  // 2001:0db8:0:0:0:0:0:1 comes back as 2001:db8::1. Strings with an embedded NUL are built with
  // an explicit length, because the plain constructor would stop at the NUL and test a different
  // input.
  const Case cases[] = {
      {"1.2.3.4:5", true, "1.2.3.4:5"},
      {"127.0.0.1:65535", true, "127.0.0.1:65535"},
      {"[::1]:5", true, "[::1]:5"},
      {"[2001:0db8:0:0:0:0:0:1]:443", true, "[2001:db8::1]:443"},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:", false, ""},
      {"::1:5", false, ""},
      {"[::1]5", false, ""},
      {"300.1.1.1:1", false, ""},
      {"1.2.3.4:5x", false, ""},
      {"[::ffff:1.2.3.4]:80", true, "[::ffff:1.2.3.4]:80"},
      // inet_pton stops at a NUL: what follows it must not be ignored.
      {std::string("1.2.3.4\0junk:80", 15), false, ""},
      {std::string("1.2.3.4\0:80", 11), false, ""},
      {std::string("[::1\0junk]:80", 14), false, ""},
      {"1.2.3.4 :80", false, ""},
      {"[fe80::1%eth0]:80", false, ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the embedded NULs, so the failing case can be told apart in the trace.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto a = SocketAddr::parse(c.text);
    // Fatal on purpose: the next step dereferences the parsed address.
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->to_string(), c.canonical);
    }
  }
  // The highest IPv4 address must still sort before the lowest IPv6 one, so the family decides
  // before the address bytes do.
  const auto v4_high = *SocketAddr::parse("255.255.255.255:1");
  const auto v6_low = *SocketAddr::parse("[::]:0");
  EXPECT_LT(v4_high, v6_low);
  EXPECT_LT(*SocketAddr::parse("1.2.3.4:9"), *SocketAddr::parse("1.2.3.5:1"));
  EXPECT_LT(*SocketAddr::parse("1.2.3.4:1"), *SocketAddr::parse("1.2.3.4:2"));
}

TEST(EndpointTest, StreamsBothWaysWithIdentities) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    EXPECT_TRUE(p.server_conn != nullptr);
    // Expectations do not stop a coroutine, so the null case needs its own exit before the pointer
    // is used.
    if (!p.server_conn) {
      co_await close_all(p);
      co_return;
    }
    EXPECT_EQ(p.client_conn->remote_node_id(), p.server->node_id());
    EXPECT_EQ(p.server_conn->remote_node_id(), p.client->node_id());
    EXPECT_EQ(p.client_conn->alpn(), kAlpn);
    EXPECT_EQ(p.server_conn->alpn(), kAlpn);

    // Client-opened stream: request, FIN, answer, FIN.
    auto bi = co_await p.client_conn->open_bi();
    EXPECT_TRUE(bi.has_value());
    const std::string msg1 = "hello";
    // The request is written before the server accepts, because opening a QUIC stream sends
    // nothing by itself; the peer learns of it from the first frame. The FIN sent here also lets
    // read_all on the server side return.
    co_await write_text(*bi->writer, msg1);
    auto in = co_await p.server_conn->accept_bi();
    EXPECT_TRUE(in.has_value());
    const std::string text1 = co_await read_all(*in->reader);
    EXPECT_EQ(text1, "hello");
    const std::string msg2 = "world";
    co_await write_text(*in->writer, msg2);
    const std::string text2 = co_await read_all(*bi->reader);
    EXPECT_EQ(text2, "world");

    // Server-opened stream.
    auto back = co_await p.server_conn->open_bi();
    EXPECT_TRUE(back.has_value());
    const std::string msg3 = "from server";
    co_await write_text(*back->writer, msg3);
    auto got = co_await p.client_conn->accept_bi();
    EXPECT_TRUE(got.has_value());
    const std::string text3 = co_await read_all(*got->reader);
    EXPECT_EQ(text3, "from server");
    co_await close_all(p);
  }());
}

TEST(EndpointTest, ResetAndStopShowAsIoErrors) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    // A writer dropped before its FIN resets the stream.
    {
      auto bi = co_await p.client_conn->open_bi();
      const std::string msg4 = "partial";
      co_await write_text(*bi->writer, msg4, false);
      auto in = co_await p.server_conn->accept_bi();
      std::array<std::uint8_t, 64> buf{};
      // The seven bytes of "partial" were written without a FIN, so dropping the writer leaves the
      // stream unfinished.
      bi->writer.reset();
      // Starting from 1 gets the loop going. It may first read some of the bytes already sent, and
      // then stops on an error or on a clean end, which is 0. Only the error passes, so a reset
      // reported as a normal end of stream would fail the test.
      IoResult<std::size_t> r = std::size_t{1};
      while (r && *r > 0) {
        r = co_await in->reader->read_some(buf);
      }
      EXPECT_FALSE(r.has_value());
    }
    // A reader dropped by the peer stops the writer.
    {
      auto bi = co_await p.client_conn->open_bi();
      const std::string msg5 = "x";
      co_await write_text(*bi->writer, msg5, false);
      auto in = co_await p.server_conn->accept_bi();
      in->reader.reset();
      std::vector<std::uint8_t> chunk(64 * 1024, 7);
      // A default result counts as success, which lets the loop start.
      IoResult<void> w;
      // The first writes can succeed, since they are buffered and the peer's stop needs time to
      // arrive. The limit of 2000 chunks of 64 KiB, 125 MiB in total, keeps the test finite if the
      // stop never shows.
      for (int i = 0; i < 2000 && w; ++i) {
        w = co_await write_all(*bi->writer, chunk);
      }
      EXPECT_FALSE(w.has_value());
    }
    co_await close_all(p);
  }());
}

// Turns the result of write_pattern into an expectation, giving the Task<void> that Join takes.
// The writer is borrowed, so its stream must outlive the task.
Task<void> expect_pattern_written(ByteWriter& w, std::uint64_t tag, std::uint64_t len) {
  auto r = co_await write_pattern(w, tag, len);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
}

// A wrong byte (-1), a read error (-2) and a wrong length all fail the one comparison.
Task<void> expect_pattern_read(ByteReader& r, std::uint64_t tag, std::uint64_t len) {
  const std::int64_t got = co_await read_pattern(r, tag);
  EXPECT_EQ(got, static_cast<std::int64_t>(len));
}

TEST(EndpointTest, LargeTransfersKeepEveryByteBothWays) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    // 24 MiB exceeds both kStreamSendBuffer (4 MiB) and kConnSendBuffer (16 MiB), so the writers
    // cannot simply park everything in memory and need acknowledgements to go on.
    const std::uint64_t len = 24u << 20;
    auto ex = co_await asio::this_coro::executor;
    Join join(ex);
    auto bi = co_await p.client_conn->open_bi();
    // The client's writer has to be running before accept_bi below, which waits for the stream's
    // first data. Tag 1 travels to the server and tag 2 back, so bytes that ended up in the wrong
    // direction would not match.
    join.spawn(expect_pattern_written(*bi->writer, 1, len));
    join.spawn(expect_pattern_read(*bi->reader, 2, len));
    auto in = co_await p.server_conn->accept_bi();
    EXPECT_TRUE(in.has_value());
    join.spawn(expect_pattern_written(*in->writer, 2, len));
    join.spawn(expect_pattern_read(*in->reader, 1, len));
    // The tasks hold references into bi and in, so they must finish before either goes out of
    // scope or the connection is closed.
    co_await join.wait();
    co_await close_all(p);
  }());
}

// One vectored write of parts cut at odd places (an empty one among them) that
// together hold more than the send buffers take at once; a write after the
// shutdown fails.
Task<void> expect_vectored_written(ByteWriter& w, std::uint64_t tag, std::uint64_t len) {
  std::vector<std::uint8_t> all(len);
  for (std::uint64_t i = 0; i < len; ++i) {
    all[i] = pattern(tag, i);
  }
  const std::span<const std::uint8_t> bytes(all);
  // For len 9437189 the parts hold 1, 4718594, 0 and 4718594 bytes, which add up to len. The
  // single leading byte shifts what follows off the 64 KiB chunk borders, and the empty part must
  // neither end the write nor disturb the order. len must be at least 1 for first(1) to be valid.
  const std::span<const std::uint8_t> parts[] = {bytes.first(1), bytes.subspan(1, len / 2), bytes.subspan(0, 0),
                                                 bytes.subspan(1 + len / 2)};
  auto r = co_await w.write_vectored(parts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  auto shut = co_await w.shutdown();
  EXPECT_TRUE(shut.has_value());
  auto late = co_await w.write_vectored(parts);
  EXPECT_FALSE(late.has_value());
}

TEST(EndpointTest, VectoredWritesKeepEveryPartInOrder) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    const std::uint64_t len = (9u << 20) + 5;
    auto ex = co_await asio::this_coro::executor;
    Join join(ex);
    auto bi = co_await p.client_conn->open_bi();
    join.spawn(expect_vectored_written(*bi->writer, 3, len));
    auto in = co_await p.server_conn->accept_bi();
    EXPECT_TRUE(in.has_value());
    // The reader must count exactly len bytes, so bytes added by the write after the shutdown
    // would be noticed here as well.
    join.spawn(expect_pattern_read(*in->reader, 3, len));
    co_await join.wait();
    co_await close_all(p);
  }());
}

// The stream is taken by value, because the task may run detached and has to keep both halves
// alive. It answers after the request's FIN, so a client that never finishes its request gets no
// echo.
Task<void> echo_one(BiStream s) {
  const std::string text = co_await read_all(*s.reader);
  const std::string answer = "echo:" + text;
  co_await write_text(*s.writer, answer);
}

// Accepts exactly count streams and then returns, letting go of the connection. Answers run in
// tasks of their own, so a stream whose request is not complete yet does not hold up the next
// accept.
Task<void> echo_streams(std::shared_ptr<Connection> conn, int count) {
  for (int i = 0; i < count; ++i) {
    auto in = co_await conn->accept_bi();
    EXPECT_TRUE(in.has_value());
    if (!in) {
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_one(std::move(*in)), asio::detached);
  }
}

// ok is a plain int shared by the tasks without a lock, which relies on them running on one thread
// and on the caller waiting before the counter goes away.
Task<void> echo_once(std::shared_ptr<Connection> c, int i, int& ok) {
  auto bi = co_await c->open_bi();
  EXPECT_TRUE(bi.has_value());
  if (!bi) {
    co_return;
  }
  const std::string request = std::to_string(i);
  co_await write_text(*bi->writer, request);
  const std::string answer = co_await read_all(*bi->reader);
  if (answer == "echo:" + std::to_string(i)) {
    ++ok;
  }
}

TEST(EndpointTest, ManyStreamsBeyondTheStreamLimit) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    // With 8 streams allowed and 100 tasks started together, most of them have to wait for earlier
    // streams to finish. An open_bi that failed at the limit instead of waiting would trip the
    // expectation in echo_once.
    server_cfg.max_bidi_streams = 8;
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    constexpr int kStreams = 100;
    auto ex = co_await asio::this_coro::executor;
    // This loop is not counted by the Join, and need not be: it ends after kStreams accepts, and
    // an answer to a client proves that its stream was accepted.
    asio::co_spawn(ex, echo_streams(p.server_conn, kStreams), asio::detached);
    int ok = 0;
    Join join(ex);
    for (int i = 0; i < kStreams; ++i) {
      join.spawn(echo_once(p.client_conn, i, ok));
    }
    co_await join.wait();
    EXPECT_EQ(ok, kStreams);
    co_await close_all(p);
  }());
}

TEST(EndpointTest, ImpostorAtTheRightAddressIsRefused) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto server = co_await Endpoint::bind(std::move(server_cfg));
    auto client_cfg = config_of(2);
    auto client = co_await Endpoint::bind(std::move(client_cfg));
    EndpointAddr wrong = addr_of(**server);
    // The address leads to the real server, which holds key 1, while the dialled id belongs to key
    // 3. Reaching the right address must not be enough to connect.
    wrong.id = key_of(3).public_key();
    auto conn = co_await (*client)->connect(wrong, std::string(kAlpn));
    expect_network_error(conn, "does not match");
    co_await (*client)->close();
    co_await (*server)->close();
  }());
}

TEST(EndpointTest, UnknownProtocolIsRefused) {
  struct Case {
    std::vector<std::string> server_alpns;
    std::string wanted;
  };
  // The server first offers a different protocol than the one wanted, then none at all. Both must
  // give the same refusal.
  const Case cases[] = {{{"velnar/1"}, "other/1"}, {{}, "velnar/1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    // The case is passed as a parameter, which puts a copy in the coroutine frame, so nothing
    // depends on lambda captures.
    run_task([](Case c) -> Task<void> {
      auto server_cfg = config_of(1, c.server_alpns);
    auto server = co_await Endpoint::bind(std::move(server_cfg));
      auto client_cfg = config_of(2);
    auto client = co_await Endpoint::bind(std::move(client_cfg));
      auto conn = co_await (*client)->connect(addr_of(**server), c.wanted);
      expect_network_error(conn, "refused the protocol");
      co_await (*client)->close();
      co_await (*server)->close();
    }(c));
  }
}

TEST(EndpointTest, PortInUseFailsWithNetworkError) {
  run_task([]() -> Task<void> {
    auto first_cfg = config_of(1);
    auto first = co_await Endpoint::bind(std::move(first_cfg));
    EXPECT_OK(first);
    if (!first) {
      co_return;
    }
    auto cfg = config_of(2);
    // Asks for the port that the first endpoint really holds, read back from its bound address.
    cfg.port = (*first)->local_addrs().front().port;
    auto second = co_await Endpoint::bind(std::move(cfg));
    expect_network_error(second, "in use");
    auto bad = config_of(3);
    bad.bind_ip = "not an ip";
    auto third = co_await Endpoint::bind(std::move(bad));
    expect_network_error(third, "invalid bind address");
    co_await (*first)->close();
  }());
}

TEST(EndpointTest, CloseWithCodeAndReasonReachesThePeer) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    // Opened before the close and left idle, so that the end of the test can check what a read on
    // an already open stream does once the connection has gone.
    auto pending = co_await p.server_conn->open_bi();
    p.client_conn->close(0, "done");
    // Waiting here makes sure the close has reached the server before the checks below, which are
    // about a connection that has ended.
    const CloseInfo info = co_await p.server_conn->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
    EXPECT_TRUE(info.remote);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "done");
    const CloseInfo mine = co_await p.client_conn->closed();
    EXPECT_FALSE(mine.remote);
    // The ended connection hands out no streams and refuses new ones.
    auto none = co_await p.server_conn->accept_bi();
    EXPECT_FALSE(none.has_value());
    auto refused = co_await p.server_conn->open_bi();
    // The refusal carries the reason given by the peer, so a caller learns why the connection
    // ended.
    expect_network_error(refused, "done");
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await pending->reader->read_some(buf);
    EXPECT_FALSE(r.has_value());
    co_await close_all(p);
  }());
}

// Forwards UDP datagrams between one client and a target until told to drop them.
class UdpForwarder {
 public:
  // Port 0 lets the system choose a free port, which local() then reports for use in the dialled
  // address.
  UdpForwarder(asio::any_io_executor ex, udp::endpoint target)
      : socket_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(target) {}
  udp::endpoint local() const { return socket_.local_endpoint(); }
  // Datagrams are still received and then discarded, so the sender's packets go to an open port
  // and simply stay unanswered, as on a dead path.
  void blackhole() { blackhole_ = true; }
  // Closing the socket makes the pending receive complete with an error, which is how run() ends.
  // run() uses this object throughout, so stop it before destroying it.
  void stop() { socket_.close(); }
  Task<void> run() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      if (blackhole_) {
        continue;
      }
      // A datagram that does not come from the target is taken as the client's, and its sender is
      // remembered as the place for answers. Datagrams from the target before any client has
      // spoken are dropped. A second client would take over the return path, hence one client per
      // forwarder.
      if (from != target_) {
        client_ = from;
        socket_.send_to(asio::buffer(buf.data(), n), target_);
      } else if (client_) {
        socket_.send_to(asio::buffer(buf.data(), n), *client_);
      }
    }
  }

 private:
  udp::socket socket_;
  udp::endpoint target_;
  std::optional<udp::endpoint> client_;
  bool blackhole_ = false;
};

// Polls `done` on the endpoint's executor without blocking it; false after `limit`.
Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested before the deadline, so one that has become true is reported as true
    // even when the limit has passed.
    if (std::chrono::steady_clock::now() > until) {
      co_return false;
    }
    // The short sleep gives the executor back, which lets the endpoints make the progress being
    // waited for.
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// One full round trip on a fresh connection. The peer must answer in the manner of echo_one, and
// the connection is closed afterwards so that the server's connection count can fall again.
Task<void> ping_once(std::shared_ptr<Endpoint> client, EndpointAddr to) {
  auto conn = co_await client->connect(std::move(to), std::string(kAlpn));
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().display());
  if (!conn) {
    co_return;
  }
  auto bi = co_await (*conn)->open_bi();
  EXPECT_TRUE(bi.has_value());
  if (bi) {
    const std::string msg = "ping";
    co_await write_text(*bi->writer, msg);
    const std::string back = co_await read_all(*bi->reader);
    EXPECT_EQ(back, "echo:ping");
  }
  (*conn)->close(0, "done");
}

TEST(EndpointTest, HandshakesThatNeverFinishAreBoundedAndAGoodPeerIsServed) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    // Eight sources with 4 handshakes each could hold 32, twice the total of 16, so the flood runs
    // into the overall bound and not just the one per source.
    server_cfg.max_handshakes = 16;
    server_cfg.max_handshakes_per_source = 4;
    server_cfg.handshake_timeout = std::chrono::milliseconds(1500);
    auto server = co_await Endpoint::bind(std::move(server_cfg));
    EXPECT_OK(server);
    if (!server) {
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    Join serving(ex);
    // The endpoint goes in as a parameter, not a capture: the lambda object dies at the end of
    // this statement while its coroutine runs on. Connections are served one at a time, and the
    // loop ends when accept() returns null, which happens once the endpoint is closed.
    serving.spawn([](std::shared_ptr<Endpoint> ep) -> Task<void> {
      for (;;) {
        auto conn = co_await ep->accept();
        if (!conn) {
          co_return;
        }
        auto bi = co_await conn->accept_bi();
        if (bi) {
          co_await echo_one(std::move(*bi));
        }
      }
    }(*server));

    // 400 handshakes from eight other loopback addresses, whose answers nobody reads.
    const SocketAddr target = (*server)->local_addrs().front();
    std::size_t sent = 0;
    for (int i = 2; i < 10; ++i) {
      auto flood = testing::InitialFlood::open("127.0.0." + std::to_string(i));
      EXPECT_OK(flood);
      if (flood) {
        sent += (*flood)->send(target, 50);
      }
    }
    EXPECT_EQ(sent, 400u);
    auto ep = *server;
    // Of 400 first packets at most 16 may become handshakes, so at least 384 must be answered with
    // a Retry.
    std::function<bool()> seen_cond = [ep] { return ep->stats().retries >= 400u - 16u; };
    const bool seen = co_await eventually(std::move(seen_cond));
    EXPECT_TRUE(seen) << "retries " << ep->stats().retries << ", handshakes " << ep->stats().handshakes;
    EXPECT_LE(ep->stats().handshakes, 16u);
    EXPECT_LE(ep->stats().connections, 16u);

    // A good peer still gets in while the bound is full: through a Retry, whose
    // token it brings back from its own address.
    auto client_cfg = config_of(2);
    auto client = co_await Endpoint::bind(std::move(client_cfg));
    EXPECT_OK(client);
    if (client) {
      co_await ping_once(*client, addr_of(*ep));
      // And after the half-open ones have timed out and let go of everything.
      std::function<bool()> drained_cond = [ep] { return ep->stats().handshakes == 0; };
      const bool drained = co_await eventually(std::move(drained_cond));
      EXPECT_TRUE(drained);
      co_await ping_once(*client, addr_of(*ep));
      co_await (*client)->close();
    }
    // Connections must be gone too, not merely uncounted as handshakes, which covers the two
    // finished pings as well.
    std::function<bool()> empty_cond = [ep] { return ep->stats().connections == 0; };
    const bool empty = co_await eventually(std::move(empty_cond));
    EXPECT_TRUE(empty) << ep->stats().connections;
    // The close has to come before the wait: it is what makes the serving task's accept() return
    // null, and without it the Join would never finish.
    co_await ep->close();
    co_await serving.wait();
  }());
}

TEST(EndpointTest, OneSourceGetsOnlyItsShareOfHandshakes) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    server_cfg.max_handshakes = 16;
    server_cfg.max_handshakes_per_source = 2;
    auto server = co_await Endpoint::bind(std::move(server_cfg));
    EXPECT_OK(server);
    if (!server) {
      co_return;
    }
    auto ep = *server;
    // Different ports, one address: the bound is per address.
    for (int i = 0; i < 2; ++i) {
      auto flood = testing::InitialFlood::open("127.0.0.2");
      EXPECT_OK(flood);
      if (flood) {
        EXPECT_EQ((*flood)->send(ep->local_addrs().front(), 5), 5u);
      }
    }
    // Two sockets send 5 packets each from the same address. Of these 10, 2 may become handshakes
    // and 8 get a Retry. The total bound of 16 is not reached, so it is the limit per source that
    // acts, and a limit kept per port would have let 4 through.
    std::function<bool()> seen_cond = [ep] { return ep->stats().retries >= 8; };
    const bool seen = co_await eventually(std::move(seen_cond));
    EXPECT_TRUE(seen) << ep->stats().retries;
    EXPECT_EQ(ep->stats().handshakes, 2u);
    EXPECT_EQ(ep->stats().retries, 8u);
    co_await ep->close();
  }());
}

TEST(EndpointTest, SilentPeerHitsTheIdleLimit) {
  run_task([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_cfg = config_of(1);
    auto server = co_await Endpoint::bind(std::move(server_cfg));
    auto client_cfg = config_of(2);
    // The keep-alive interval of 100 ms is shorter than the idle limit of 300 ms, so the
    // connection stays up while packets get through and times out once the path goes silent.
    client_cfg.idle_timeout = std::chrono::milliseconds(300);
    client_cfg.keep_alive = std::chrono::milliseconds(100);
    auto client = co_await Endpoint::bind(std::move(client_cfg));
    const SocketAddr target = (*server)->local_addrs().front();
    UdpForwarder fwd(ex, udp::endpoint(asio::ip::make_address(target.to_string().substr(0, target.to_string().rfind(':'))),
                                       target.port));
    asio::co_spawn(ex, fwd.run(), asio::detached);
    EndpointAddr via;
    // The id is the server's while the address is the forwarder's, so the identity check still
    // passes although the packets take a detour.
    via.id = (*server)->node_id();
    via.direct.insert(*SocketAddr::parse("127.0.0.1:" + std::to_string(fwd.local().port())));
    auto conn = co_await (*client)->connect(via, std::string(kAlpn));
    EXPECT_TRUE(conn.has_value());
    auto accepted = co_await (*server)->accept();
    fwd.blackhole();
    const CloseInfo info = co_await (*conn)->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::IdleTimeout);
    fwd.stop();
    conn->reset();
    accepted.reset();
    co_await (*client)->close();
    co_await (*server)->close();
  }());
}

TEST(EndpointTest, ReadsAreCancellable) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    auto bi = co_await p.client_conn->open_bi();
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    // Nothing has been sent on the stream, so the read is still waiting when the signal fires
    // after 20 ms.
    timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    // On the heap, and freed once the read is cancelled: bytes arriving later
    // must not go into it.
    auto buf = std::make_unique<std::array<std::uint8_t, 16>>();
    // Spawning the read with its own slot confines the cancellation to it; the test's coroutine
    // goes on and receives the aborted result as a value.
    auto r = co_await asio::co_spawn(ex, bi->reader->read_some(*buf),
                                     asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r ? std::error_code() : r.error().code, std::error_code(boost::system::error_code(asio::error::operation_aborted)));
    // If StreamState::lent still pointed at this buffer, the later "pong" would be copied into
    // freed memory and be missing from the last read.
    buf.reset();
    // The stream still works after the cancelled read, both ways.
    const std::string msg7 = "ping";
    co_await write_text(*bi->writer, msg7);
    auto in = co_await p.server_conn->accept_bi();
    const std::string text4 = co_await read_all(*in->reader);
    EXPECT_EQ(text4, "ping");
    const std::string reply = "pong";
    co_await write_text(*in->writer, reply);
    asio::steady_timer settle(ex, std::chrono::milliseconds(100));  // the reply arrives before the next read
    co_await settle.async_wait(asio::use_awaitable);
    const std::string back = co_await read_all(*bi->reader);
    EXPECT_EQ(back, "pong");
    co_await close_all(p);
  }());
}

// Cancels reads in the same turn as the data that completes them arrives: the
// cancellation must reach a read still running or nothing at all.
TEST(EndpointTest, ACancelMeetingACompletedReadIsDropped) {
  run_task([]() -> Task<void> {
    auto server_cfg = config_of(1);
    auto client_cfg = config_of(2);
    auto p = co_await connected_pair(std::move(server_cfg), std::move(client_cfg));
    auto bi = co_await p.client_conn->open_bi();
    // The first byte makes the stream known to the server, so that accept_bi can return it.
    co_await write_text(*bi->writer, "x", false);
    auto in = co_await p.server_conn->accept_bi();
    auto ex = co_await asio::this_coro::executor;
    std::size_t got = 0;
    for (int i = 0; i < 300; ++i) {
      co_await write_text(*bi->writer, "y", false);
      asio::cancellation_signal signal;
      // The emission is queued just before the read is started, so the two compete, and which one
      // wins may differ from round to round.
      asio::post(ex, [&signal] { signal.emit(asio::cancellation_type::terminal); });
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await asio::co_spawn(ex, in->reader->read_some(buf),
                                       asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
      // Both outcomes are allowed: a cancelled read adds 0. The check after the loop asks merely
      // that some reads got data, so a run in which cancellation won throughout would not pass.
      got += r.value_or(0);
      // Give a stray cancellation the time to arrive after its read.
      asio::steady_timer pause(ex, std::chrono::microseconds(50 * (i % 4)));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_GT(got, 0u);
    co_await close_all(p);
  }());
}

TEST(EndpointTest, AddressListsTheBoundPortAndNoRelays) {
  run_task([]() -> Task<void> {
    auto cfg = config_of(1);
    // Binding to the wildcard address makes the endpoint work out concrete addresses, since a peer
    // cannot dial 0.0.0.0.
    cfg.bind_ip = "0.0.0.0";
    auto ep = co_await Endpoint::bind(std::move(cfg));
    EXPECT_OK(ep);
    if (!ep) {
      co_return;
    }
    const EndpointAddr a = (*ep)->addr();
    EXPECT_EQ(a.id, key_of(1).public_key());
    EXPECT_TRUE(a.relay_urls.empty());
    const std::uint16_t port = (*ep)->local_addrs().front().port;
    EXPECT_TRUE(a.direct.contains(*SocketAddr::parse("127.0.0.1:" + std::to_string(port))));
    for (const auto& d : a.direct) {
      EXPECT_EQ(d.port, port);
      EXPECT_FALSE(d.is_unspecified());
    }
    EXPECT_TRUE((*ep)->home_relays().empty());
    EXPECT_FALSE((*ep)->is_closed());
    co_await (*ep)->close();
    EXPECT_TRUE((*ep)->is_closed());
    // On a closed endpoint accept() answers null instead of waiting; the serving loop in the flood
    // test depends on this to end.
    auto none = co_await (*ep)->accept();
    EXPECT_EQ(none, nullptr);
  }());
}

}  // namespace
}  // namespace velnar::node::transport::quic
