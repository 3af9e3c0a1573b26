// bench-libs: velnar_node_quic velnar_node_runtime velnar_node_error node/shared/integrations/transport/quic/testing/initial_flood.cpp ngtcp2 ngtcp2_crypto_gnutls gnutls
// QUIC endpoint throughput on 127.0.0.1: 256 MiB over one stream each way, a
// plain TCP copy of the same bytes as the yardstick, and 64 concurrent 4 MiB
// uploads. The peer runs in a forked child process; memory growth is the rise
// of the current resident set during each transfer, of this process and of the
// sending one (the child for a download). Also: how long a good client takes to
// connect while 5,000 handshakes that never finish are in flight, and how far
// the peer's resident set rises during that flood.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench/rss_sampler.hpp"
#include "bench/tcp_copy.hpp"
#include "node/shared/integrations/transport/quic/endpoint.hpp"
#include "node/shared/integrations/transport/quic/testing/initial_flood.hpp"

namespace {

namespace asio = boost::asio;
using namespace velnar::node;
using namespace velnar::node::transport;
using namespace velnar::node::transport::quic;

// The parallel case moves as much as the single stream: 64 x 4 MiB = 256 MiB.
constexpr std::uint64_t kBig = 256ull << 20;
constexpr std::uint64_t kSmall = 4ull << 20;
constexpr int kParallel = 64;
// Size of each read and write buffer: a big transfer takes 1,024 full writes, a small one 16.
constexpr std::size_t kBuf = 256 * 1024;

// Fixed seeds give fixed identities: 1 for the peer, 2 for the local client. The client can
// therefore work out the peer's public key itself, and only the port has to cross the pipe.
NodeSecretKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  return NodeSecretKey(b);
}

// ----------------------------- the peer process -----------------------------

// Stream protocol: 'U' then bytes until FIN -> answers "k"; 'D' + 8-byte length ->
// sends that many bytes then FIN.
Task<void> serve_stream(BiStream s) {
  std::vector<std::uint8_t> buf(kBuf);
  std::array<std::uint8_t, 9> head{};
  std::size_t got = 0;
  // Takes the tag byte alone, so that whatever follows it stays in the stream for the branch that
  // handles it.
  while (got < 1) {
    auto n = co_await s.reader->read_some(std::span(head).subspan(got, 1));
    if (!n || *n == 0) {
      co_return;
    }
    got += *n;
  }
  if (head[0] == 'U') {
    // Throws the body away. The end of the stream and a read error both leave the loop.
    for (;;) {
      auto n = co_await s.reader->read_some(buf);
      if (!n || *n == 0) {
        break;
      }
    }
    // Sent only after the loop above has ended, so a client that waits for this byte times the
    // delivery of its data and not just the handing over to its own send buffers.
    const std::uint8_t ok = 'k';
    auto w = co_await write_all(*s.writer, std::span(&ok, 1));
    (void)w;
    auto d = co_await s.writer->shutdown();
    (void)d;
    co_return;
  }
  // The eight length bytes may arrive in pieces, so reading goes on until all nine header bytes
  // are there.
  while (got < 9) {
    auto n = co_await s.reader->read_some(std::span(head).subspan(got, 9 - got));
    if (!n || *n == 0) {
      co_return;
    }
    got += *n;
  }
  std::uint64_t len = 0;
  // Copied in host byte order, which matches because the client is the process this one was forked
  // from.
  std::memcpy(&len, head.data() + 1, 8);
  std::memset(buf.data(), 0x5a, buf.size());
  for (std::uint64_t off = 0; off < len;) {
    // The last chunk is cut to what is left, so exactly len bytes are sent; a length of 0 sends
    // only the end of the stream.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - off));
    auto w = co_await write_all(*s.writer, std::span<const std::uint8_t>(buf.data(), n));
    if (!w) {
      co_return;
    }
    off += n;
  }
  auto d = co_await s.writer->shutdown();
  (void)d;
}

// Gives each accepted stream its own coroutine, so a slow stream does not hold up the next accept
// and the 64 uploads can overlap. It ends when no further stream can be accepted.
Task<void> serve_conn(std::shared_ptr<Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) {
      co_return;
    }
    asio::co_spawn(ex, serve_stream(std::move(*s)), asio::detached);
  }
}

Task<void> quic_peer(int fd) {
  EndpointConfig cfg{key_of(1)};
  cfg.bind_ip = "127.0.0.1";
  cfg.alpns = {"velnar/1"};
  auto ep = co_await Endpoint::bind(std::move(cfg));
  if (!ep) {
    _exit(2);
  }
  const std::uint16_t port = (*ep)->local_addrs().front().port;
  // Written only after the bind succeeded, so once the parent has read the port the peer's socket
  // exists. The raw bytes suffice because both ends of the pipe run the same program.
  if (write(fd, &port, sizeof port) != sizeof port) {
    _exit(3);
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await (*ep)->accept();
    if (!c) {
      co_return;
    }
    // Connections are served side by side, which lets a good client in while other handshakes are
    // pending.
    asio::co_spawn(ex, serve_conn(std::move(c)), asio::detached);
  }
}

// Forks the peer; returns its pid and UDP port.
std::pair<pid_t, std::uint16_t> spawn_peer() {
  int fds[2];
  if (pipe(fds) != 0) {
    std::abort();
  }
  // Only the calling thread survives in the child. The benchmarks call this before they create
  // Local, so its io thread is not running at the fork.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    asio::io_context ctx;
    asio::co_spawn(ctx, quic_peer(fds[1]), asio::detached);
    // Two threads run the peer's context, this one and the child's main thread.
    std::thread second([&] { ctx.run(); });
    ctx.run();
    second.join();
    // Leaves without running the exit handlers and static destructors that the child inherited
    // from the parent.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a peer that exits before sending its port
  // makes the read below return 0 instead of blocking for ever.
  close(fds[1]);
  std::uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) {
    std::abort();
  }
  close(fds[0]);
  return {pid, port};
}

// The peer's accept loop has no stop command, so it is killed. The waitpid collects the child, so
// that no zombie stays behind for the next benchmark.
void stop_peer(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ----------------------------- the local side -------------------------------

struct Local {
  // The declaration order matters: the guard must exist before the thread calls run(), which would
  // return at once on a context without work.
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  // stop() makes run() return even with operations pending, and the join has to finish before the
  // context is destroyed.
  ~Local() {
    guard.reset();
    ctx.stop();
    thread.join();
  }
  // Runs a coroutine on the context's thread and blocks the caller until it has a result. Calling
  // it from that thread would deadlock, since nothing would be left to complete the future. An
  // exception in the coroutine is thrown again by get().
  template <typename T>
  T run(Task<T> t) {
    return asio::co_spawn(ctx, std::move(t), asio::use_future).get();
  }
};

// Returns null when either the bind or the connect fails. The endpoint goes out through keep
// because callers need it later to close it or to connect again; the reference stays valid as the
// caller is blocked in Local::run meanwhile.
Task<std::shared_ptr<Connection>> dial(std::shared_ptr<Endpoint>& keep, std::uint16_t port) {
  EndpointConfig cfg{key_of(2)};
  cfg.bind_ip = "127.0.0.1";
  auto ep = co_await Endpoint::bind(std::move(cfg));
  if (!ep) {
    co_return nullptr;
  }
  keep = *ep;
  EndpointAddr addr;
  // The expected identity is derived from the peer's fixed seed.
  addr.id = key_of(1).public_key();
  addr.direct.insert(*SocketAddr::parse("127.0.0.1:" + std::to_string(port)));
  auto c = co_await keep->connect(addr, "velnar/1");
  co_return c ? *c : nullptr;
}

Task<bool> upload(std::shared_ptr<Connection> c, std::uint64_t len) {
  auto s = co_await c->open_bi();
  if (!s) {
    co_return false;
  }
  std::vector<std::uint8_t> buf(kBuf, 0xa5);
  // The tag replaces the first data byte, so the stream carries exactly len bytes, tag included.
  // The buffer is reused, so later chunks begin with the same byte, but the peer looks only at the
  // first one of the stream.
  buf[0] = 'U';
  for (std::uint64_t off = 0; off < len;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - off));
    auto w = co_await write_all(*s->writer, std::span<const std::uint8_t>(buf.data(), n));
    if (!w) {
      co_return false;
    }
    off += n;
  }
  // Ends the sending side. The peer answers only after seeing that end, so without this the read
  // below would wait for an answer that does not come.
  auto d = co_await s->writer->shutdown();
  if (!d) {
    co_return false;
  }
  std::array<std::uint8_t, 4> ack{};
  auto n = co_await s->reader->read_some(ack);
  co_return n && *n == 1 && ack[0] == 'k';
}

// Returns the bytes received, 0 if the request could not be sent. A read error ends the loop like
// a normal end of stream, so callers must compare the total with len.
Task<std::uint64_t> download(std::shared_ptr<Connection> c, std::uint64_t len) {
  auto s = co_await c->open_bi();
  if (!s) {
    co_return 0;
  }
  std::array<std::uint8_t, 9> head{};
  head[0] = 'D';
  std::memcpy(head.data() + 1, &len, 8);
  auto w = co_await write_all(*s->writer, head);
  if (!w) {
    co_return 0;
  }
  std::vector<std::uint8_t> buf(kBuf);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s->reader->read_some(buf);
    if (!n || *n == 0) {
      break;
    }
    total += *n;
  }
  co_return total;
}

// Starts all the uploads first and only then collects them, so they share the connection at the
// same time. Returns how many succeeded.
Task<int> parallel_uploads(std::shared_ptr<Connection> c) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<bool>> all;
  for (int i = 0; i < kParallel; ++i) {
    all.push_back(asio::co_spawn(ex, upload(c, kSmall), asio::use_future));
  }
  // The futures complete on this context's thread; poll without blocking it.
  int ok = 0;
  asio::steady_timer t(ex);
  // Waiting in start order costs nothing, since the result needs all of them. Once a future is
  // ready, get() does not block.
  for (auto& f : all) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    ok += f.get() ? 1 : 0;
  }
  co_return ok;
}

double g_tcp_rate = 0;  // bytes per second of the TCP copy in this run

void BM_TcpCopy256MiB(benchmark::State& state) {
  velnar::bench::TcpCopy tcp;
  g_tcp_rate = tcp.run(state, kBig);
  state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * state.iterations());
}

// Measures one direction over a single connection that is reused by all iterations. The peer is
// forked first, then the local side connects; at the end the inner block tears down the local side
// before the peer is killed.
void quic_one_way(benchmark::State& state, bool up) {
  auto [pid, port] = spawn_peer();
  {
    Local local;
    std::shared_ptr<Endpoint> ep;
    auto conn = local.run(dial(ep, port));
    if (!conn) {
      state.SkipWithError("connect failed");
      stop_peer(pid);
      return;
    }
    double growth = 0;
    double sender_growth = 0;
    double secs = 0;  // of the transfers alone, not of starting and stopping the samplers
    for (auto _ : state) {
      // New samplers in every iteration give each transfer its own starting point, and the largest
      // rise over the iterations is kept.
      velnar::bench::RssSampler rss;
      std::optional<velnar::bench::RssSampler> peer_rss;  // the sender of a download
      if (!up) {
        peer_rss.emplace(pid);
      }
      const auto start = std::chrono::steady_clock::now();
      if (up) {
        if (!local.run(upload(conn, kBig))) {
          state.SkipWithError("upload failed");
          break;
        }
      } else if (local.run(download(conn, kBig)) != kBig) {
        state.SkipWithError("download failed");
        break;
      }
      secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      growth = std::max(growth, rss.growth());
      // In an upload this process is the sender, so its own growth is used; in a download it is
      // the child's.
      sender_growth = std::max(sender_growth, up ? growth : peer_rss->growth());
    }
    // Based on the summed transfer times: three transfers of 256 MiB are 805,306,368 bytes, which
    // in 2 s gives about 403 MB/s. The library's own real time also covers the samplers.
    const double rate = secs > 0 ? static_cast<double>(kBig) * static_cast<double>(state.iterations()) / secs : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * state.iterations());
    state.counters["MB_per_s"] = rate / 1e6;
    state.counters["rss_growth_MiB"] = growth;
    state.counters["sender_rss_growth_MiB"] = sender_growth;
    // Still 0 when the TCP benchmark has not run in this process, for instance when a filter left
    // it out; the ratio is then omitted.
    if (g_tcp_rate > 0) {
      state.counters["ratio_to_tcp"] = rate / g_tcp_rate;
    }
    // Drops the connection before closing its endpoint. The close is itself a coroutine, so it
    // needs Local's thread still running.
    conn.reset();
    local.run(ep->close());
  }
  stop_peer(pid);
}

void BM_QuicUpload256MiB(benchmark::State& state) { quic_one_way(state, true); }
void BM_QuicDownload256MiB(benchmark::State& state) { quic_one_way(state, false); }

// Same set-up and teardown as the one-way transfers, but each iteration opens 64 streams on the
// one connection and succeeds only if all of them are acknowledged.
void BM_Quic64x4MiB(benchmark::State& state) {
  auto [pid, port] = spawn_peer();
  {
    Local local;
    std::shared_ptr<Endpoint> ep;
    auto conn = local.run(dial(ep, port));
    if (!conn) {
      state.SkipWithError("connect failed");
      stop_peer(pid);
      return;
    }
    int ok = 0;
    for (auto _ : state) {
      ok = local.run(parallel_uploads(conn));
      if (ok != kParallel) {
        state.SkipWithError("a transfer failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(kSmall) * kParallel * state.iterations());
    state.counters["succeeded"] = ok;
    conn.reset();
    local.run(ep->close());
  }
  stop_peer(pid);
}

// ------------------------- handshakes that never finish ----------------------

constexpr std::size_t kFloodInFlight = 5000;
constexpr int kFloodSources = 64;  // 127.0.0.2 ... 127.0.0.65
// An even count, so the median taken below is the upper of the two middle values.
constexpr int kConnects = 30;

// The median time of `kConnects` fresh connections from `client`, in ms; -1 when one fails.
Task<double> median_connect_ms(std::shared_ptr<Endpoint> client, std::uint16_t port) {
  EndpointAddr addr;
  addr.id = key_of(1).public_key();
  addr.direct.insert(*SocketAddr::parse("127.0.0.1:" + std::to_string(port)));
  std::vector<double> times;
  for (int i = 0; i < kConnects; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = co_await client->connect(addr, "velnar/1");
    const auto t1 = std::chrono::steady_clock::now();
    if (!c) {
      // No real duration is negative, so -1 can't be mistaken for a result.
      co_return -1;
    }
    (*c)->close(0, "");
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  // Index 15 of 30 sorted times, the sixteenth smallest.
  co_return times[times.size() / 2];
}

// Sends kFloodInFlight Initials from kFloodSources addresses, then keeps that
// many in flight against the peer's 10 s handshake time-out until told to stop.
class Flood {
 public:
  // The thread starts in the constructor body, when all the members that run() uses have been
  // initialised.
  explicit Flood(std::uint16_t port) : target_(*SocketAddr::parse("127.0.0.1:" + std::to_string(port))) {
    thread_ = std::thread([this] { run(); });
  }
  // Sets the flag before joining, as run() loops until it sees it. The join can take one pause of
  // 128 ms plus a round of sends.
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Blocks until the first batch has been sent or a source could not be opened; false means the
  // latter.
  bool wait_in_flight() {
    while (!in_flight_ && !failed_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return in_flight_;
  }
  std::size_t sent() const { return sent_; }

 private:
  void run() {
    std::vector<std::unique_ptr<quic::testing::InitialFlood>> floods;
    for (int i = 0; i < kFloodSources; ++i) {
      auto f = quic::testing::InitialFlood::open("127.0.0." + std::to_string(2 + i));
      if (!f) {
        failed_ = true;
        return;
      }
      floods.push_back(std::move(*f));
    }
    // 5,000 / 64 is 78 after rounding down, and the + 1 makes it 79. Over 64 sources that is
    // 5,056, so the batch does not fall short of the target.
    const std::size_t each = kFloodInFlight / kFloodSources + 1;
    for (auto& f : floods) {
      sent_ += f->send(target_, each);
    }
    // Set only after the whole first batch, so connects timed from here on meet the full load.
    in_flight_ = true;
    // 5,000 per 10 s: one from every source each 128 ms.
    while (!stop_) {
      for (auto& f : floods) {
        sent_ += f->send(target_, 1);
      }
      // The time spent sending comes on top of this pause, so the real rate lies slightly below 64
      // / 0.128 s = 500 per second.
      std::this_thread::sleep_for(std::chrono::milliseconds(128));
    }
  }

  const SocketAddr target_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> in_flight_{false};
  std::atomic<bool> failed_{false};
  // Atomic because the benchmark thread reads it through sent() while run() is still adding.
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Times the same 30 connects twice against one peer, first idle and then under the flood, so that
// their ratio shows what the flood costs a good client.
void BM_QuicConnectDuringHandshakeFlood(benchmark::State& state) {
  auto [pid, port] = spawn_peer();
  {
    Local local;
    std::shared_ptr<Endpoint> ep;
    // One connection up front proves that the peer answers and creates the endpoint that both
    // series of connects then share.
    auto warm = local.run(dial(ep, port));
    if (!warm) {
      state.SkipWithError("connect failed");
      stop_peer(pid);
      return;
    }
    warm->close(0, "");
    warm.reset();
    double idle = 0;
    double flooded = 0;
    double growth = 0;
    std::size_t sent = 0;
    for (auto _ : state) {
      idle = local.run(median_connect_ms(ep, port));
      // Created after the idle series and before the flood, so the growth covers the flood and the
      // connects made during it.
      velnar::bench::RssSampler peer_rss(pid);
      {
        // The block ends the flood: its destructor stops and joins the thread before the growth is
        // read.
        Flood flood(port);
        if (!flood.wait_in_flight()) {
          state.SkipWithError("cannot bind the flood's loopback addresses");
          break;
        }
        flooded = local.run(median_connect_ms(ep, port));
        // Read while the flood is still running, so it leaves out what is sent during the
        // shutdown.
        sent = flood.sent();
      }
      growth = peer_rss.growth();
      if (idle < 0 || flooded < 0) {
        state.SkipWithError("a good client's connect failed");
        break;
      }
    }
    state.counters["idle_connect_ms"] = idle;
    state.counters["flood_connect_ms"] = flooded;
    state.counters["flood_to_idle"] = idle > 0 ? flooded / idle : 0;
    state.counters["peer_peak_growth_MiB"] = growth;
    state.counters["flood_initials"] = static_cast<double>(sent);
    local.run(ep->close());
  }
  stop_peer(pid);
}

// Registered first because benchmarks run in this order, and the QUIC transfers divide by the rate
// this one stores.
BENCHMARK(BM_TcpCopy256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_QuicUpload256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_QuicDownload256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Quic64x4MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// One iteration is enough, as it already holds two series of 30 connects.
BENCHMARK(BM_QuicConnectDuringHandshakeFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
