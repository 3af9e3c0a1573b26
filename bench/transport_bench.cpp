// Serving a 256 MiB shard read over the in-memory pipe: the host's serving loop
// (8 KiB copy buffer) on one side, a requester draining the body on the other.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "node/shared/integrations/transport/pipe.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/wire.hpp"

namespace {

using namespace velnar::node;
using namespace velnar::node::transport;

constexpr std::uint64_t kShard = 256ull << 20;

// Yields `size` bytes without producing them: the disk is not what is measured.
class BlankReader final : public ByteReader {
 public:
  explicit BlankReader(std::uint64_t size) : left_(size) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    left_ -= n;
    co_return n;
  }

 private:
  std::uint64_t left_;
};

class OneShardServer final : public ShardServer {
 public:
  Task<Result<void>> put(std::uint64_t, std::uint32_t, std::uint64_t, ByteReader&) override {
    co_return AppError::invalid("read only");
  }
  Task<Result<ShardHandle>> get(std::uint64_t, std::uint32_t, std::uint64_t, const ReadAuth*) override {
    ShardHandle h;
    h.len = kShard;
    h.proof.resize(20);
    h.reader = std::make_unique<BlankReader>(kShard);
    co_return h;
  }
  Task<Result<SegmentRead>> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                    const ReadAuth*) override {
    co_return AppError::invalid("no segments");
  }
  Task<Result<void>> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                             const std::string&) override {
    co_return Result<void>();
  }
};

Task<void> serve(std::shared_ptr<ShardServer> server, DuplexEnd end) {
  Result<void> r = co_await serve_stream(std::move(server), std::move(end.reader), std::move(end.writer));
  if (!r) {
    std::abort();
  }
}

// The requester: writes the get line, reads the answer and the body through an
// 8 KiB buffered reader, as a peer client does.
Task<void> fetch(DuplexEnd end, std::uint64_t* received) {
  Request request{Request::Get{1, 0, 0, {}}};
  Result<void> sent = co_await write_line(*end.writer, request);
  co_await end.writer->shutdown();
  BufferedReader reader(*end.reader);
  Result<Response> response = co_await read_response(reader);
  if (!sent || !response || !response->ok || response->len != kShard) {
    std::abort();
  }
  std::vector<std::uint8_t> buf(8192);
  std::uint64_t got = 0;
  for (;;) {
    IoResult<std::size_t> n = co_await reader.read_some(buf);
    if (!n || *n == 0) {
      break;
    }
    got += *n;
  }
  *received = got;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Get256MiBThroughPipe(benchmark::State& state) {
  auto server = std::make_shared<OneShardServer>();
  const long rss_before = max_rss_kib();
  for (auto _ : state) {
    boost::asio::io_context io;
    auto [host, peer] = make_duplex(static_cast<std::size_t>(state.range(0)));
    std::uint64_t received = 0;
    boost::asio::co_spawn(io, serve(server, std::move(host)), boost::asio::detached);
    boost::asio::co_spawn(io, fetch(std::move(peer), &received), boost::asio::detached);
    io.run();
    if (received != kShard) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShard));
  // Peak memory growth over the run: stays near the pipe and copy buffers.
  state.counters["rss_growth_KiB"] = static_cast<double>(max_rss_kib() - rss_before);
}
BENCHMARK(BM_Get256MiBThroughPipe)->Arg(64 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
