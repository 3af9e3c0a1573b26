#include "node/shared/integrations/transport/peer/net.hpp"

#include "node/shared/runtime/huge_pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/merkle.hpp"
#include "node/shared/integrations/transport/peer/file_reader.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnar_node::transport";
constexpr std::size_t kCopyBuffer = 8192;
constexpr std::size_t kGetStep = 1 << 20;  // bytes a get's buffer grows by
// A get's buffer is faulted in ahead of the bytes, this far at most, in steps of
// kFaultStep, from kFaultAheadMin bytes on.
constexpr std::size_t kFaultAhead = 16 << 20;
constexpr std::size_t kFaultStep = 4 << 20;
constexpr std::size_t kFaultAheadMin = 4 << 20;
constexpr std::string_view kDone = "done";

// Serves one accepted connection; the handler's copy keeps it alive for the call.
Task<void> serve_connection(std::shared_ptr<Handler> handler, std::shared_ptr<quic::Connection> connection) {
  try {
    co_await handler->accept(std::move(connection));
  } catch (const std::exception& e) {
    log::error(kTarget, "kết nối velnar/1 gặp ngoại lệ", {{"error", std::string_view(e.what())}});
  }
}

// The router: hands every accepted "velnar/1" connection to the handler on a task
// of its own. Ends when the endpoint is closed (accept gives none).
Task<void> run_router(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<Handler> handler) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<quic::Connection> connection;
    try {
      connection = co_await endpoint->accept();
    } catch (const std::exception& e) {
      log::error(kTarget, "bộ định tuyến velnar/1 gặp ngoại lệ", {{"error", std::string_view(e.what())}});
      co_return;
    }
    if (!connection) {
      co_return;
    }
    if (connection->alpn() != kProtocol) {
      connection->close(0, "");
      continue;
    }
    asio::co_spawn(executor, serve_connection(handler, std::move(connection)), asio::detached);
  }
}

// Ends a call that failed: the connection goes without the "done" close.
void drop(const std::shared_ptr<quic::Connection>& connection) {
  if (connection) {
    connection->close(0, "");
  }
}

Result<std::vector<core::Hash>> decode_proof(const std::optional<std::vector<std::string>>& proof) {
  std::vector<core::Hash> out;
  if (!proof) {
    return out;
  }
  out.reserve(proof->size());
  for (const std::string& text : *proof) {
    VELNAR_TRY_ASSIGN(core::Hash h, parse_hex32(text));
    out.push_back(h);
  }
  return out;
}

// "0x"-prefixed (any number of times) hex of whole bytes, digits of either case.
Result<std::vector<std::uint8_t>> decode_hex_data(std::string_view text) {
  while (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  if (text.size() % 2 != 0) {
    return AppError::network("Expected hex data.");
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return AppError::network("Expected hex data.");
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Task<Result<void>> finish(ByteWriter& writer) {
  IoResult<void> shut = co_await writer.shutdown();
  if (!shut) {
    co_return net(shut.error());
  }
  co_return Result<void>();
}

std::vector<std::string> url_texts(const std::vector<RelayUrl>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const RelayUrl& u : urls) {
    out.push_back(u.url);
  }
  return out;
}

}  // namespace

Net::Net(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<PeerLog> log, std::shared_ptr<Handler> handler,
         std::optional<std::set<std::string>> relays, NetOptions options)
    : endpoint_(std::move(endpoint)),
      log_(std::move(log)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      relays_(std::move(relays)) {}

Net::~Net() = default;

Task<Result<std::shared_ptr<Net>>> Net::start(NodeSecretKey key, NetSettings network,
                                               std::shared_ptr<ShardServer> server,
                                               std::optional<std::vector<std::string>> relays, NetOptions options) {
  std::optional<std::set<std::string>> relay_set;
  if (relays) {
    relay_set.emplace(relays->begin(), relays->end());
  }
  quic::EndpointConfig config{.key = std::move(key)};
  config.bind_ip = options.bind_ip;
  config.port = network.iroh_port;
  config.opened_stream_window = options.answer_window;
  if (server) {
    config.alpns = {std::string(kProtocol)};
  }
  if (relay_set) {
    config.relays = std::vector<std::string>(relay_set->begin(), relay_set->end());
  }
  Result<std::shared_ptr<quic::Endpoint>> bound = co_await quic::Endpoint::bind(std::move(config));
  if (!bound) {
    co_return net(bound.error());
  }
  auto log = std::make_shared<PeerLog>();
  std::shared_ptr<Handler> handler;
  if (server) {
    handler = std::make_shared<Handler>(std::move(server), log, options.serve);
  }
  auto out = std::make_shared<Net>(*bound, log, handler, std::move(relay_set), options);
  if (handler) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_router(*bound, handler), asio::detached);
  }
  co_return out;
}

Task<void> Net::set_relays(std::vector<std::string> urls) {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(relays_mutex_);
    if (!relays_) {
      co_return;
    }
    std::set<std::string> next(urls.begin(), urls.end());
    std::set_difference(next.begin(), next.end(), relays_->begin(), relays_->end(), std::back_inserter(added));
    std::set_difference(relays_->begin(), relays_->end(), next.begin(), next.end(), std::back_inserter(removed));
    *relays_ = std::move(next);
  }
  // The endpoint is changed outside the lock.
  for (const std::string& url : added) {
    if (!endpoint_->is_closed()) {
      endpoint_->insert_relay(url);
    }
  }
  for (const std::string& url : removed) {
    if (!endpoint_->is_closed()) {
      endpoint_->remove_relay(url);
    }
  }
}

std::optional<std::set<std::string>> Net::relays() const {
  std::lock_guard lock(relays_mutex_);
  return relays_;
}

Result<std::string> Net::addr_json() const { return write_addr_json(endpoint_->addr()); }

Result<std::optional<std::string>> Net::public_addr_json() const {
  quic::EndpointAddr addr = endpoint_->addr();
  if (addr.relay_urls.empty()) {
    return std::optional<std::string>();
  }
  addr.direct.clear();
  VELNAR_TRY_ASSIGN(std::string text, write_addr_json(addr));
  return std::optional<std::string>(std::move(text));
}

std::size_t Net::peers_recent() const { return peers_recent_at(PeerLog::Clock::now()); }

std::size_t Net::peers_recent_at(PeerLog::Clock::time_point now) const {
  return log_->prune_and_count(now, kRecentPeerWindow);
}

bool Net::relay_connected() const {
  for (const auto& [url, state] : endpoint_->home_relays()) {
    if (state == quic::RelayState::Connected) {
      return true;
    }
  }
  return false;
}

Task<void> Net::close() { co_await endpoint_->close(); }

namespace {

// When a call's stream last moved and whether it waits for the host's answer.
// Written by the call's halves, read by its watchdog on another thread.
struct CallClock {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  std::atomic<bool> awaiting_answer{false};
  std::atomic<bool> fired{false};

  void moved(bool answer_begun) {
    last.store(Clock::now().time_since_epoch().count());
    if (answer_begun) {
      awaiting_answer.store(false);
    }
  }
  // The error a half reports once the watchdog dropped the call.
  template <typename T>
  IoResult<T> checked(IoResult<T> r) const {
    if (!r && fired.load()) {
      return tl::unexpected(core::IoError::from_errno(ETIMEDOUT, std::string(kHostStalled)));
    }
    return r;
  }
};

class WatchedReader final : public ByteReader {
 public:
  WatchedReader(std::unique_ptr<ByteReader> inner, std::shared_ptr<CallClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    IoResult<std::size_t> r = co_await inner_->read_some(buffer);
    if (r && *r > 0) {
      clock_->moved(true);
    }
    co_return clock_->checked(std::move(r));
  }
  Task<IoResult<std::span<const std::uint8_t>>> read_view(std::size_t max, std::vector<std::uint8_t>& scratch) override {
    IoResult<std::span<const std::uint8_t>> r = co_await inner_->read_view(max, scratch);
    if (r && !r->empty()) {
      clock_->moved(true);
    }
    co_return clock_->checked(std::move(r));
  }

 private:
  const std::unique_ptr<ByteReader> inner_;
  const std::shared_ptr<CallClock> clock_;
};

class WatchedWriter final : public ByteWriter {
 public:
  WatchedWriter(std::unique_ptr<ByteWriter> inner, std::shared_ptr<CallClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    IoResult<std::size_t> r = co_await inner_->write_some(data);
    if (r && *r > 0) {
      clock_->moved(false);
    }
    co_return clock_->checked(std::move(r));
  }
  Task<IoResult<void>> write_vectored(std::span<const std::span<const std::uint8_t>> parts) override {
    IoResult<void> r = co_await inner_->write_vectored(parts);
    if (r) {
      clock_->moved(false);
    }
    co_return clock_->checked(std::move(r));
  }
  // The request is complete: from here the host's answer is awaited.
  Task<IoResult<void>> shutdown() override {
    IoResult<void> r = co_await inner_->shutdown();
    clock_->moved(false);
    clock_->awaiting_answer.store(true);
    co_return clock_->checked(std::move(r));
  }

 private:
  const std::unique_ptr<ByteWriter> inner_;
  const std::shared_ptr<CallClock> clock_;
};

// Drops the call's connection once its stream has not moved for `stall`, or
// once the host has not begun its answer for `answer` after the request.
// Ends when `stop` is cancelled (the call's watch is gone).
Task<void> watch_call(std::shared_ptr<quic::Connection> connection, std::shared_ptr<CallClock> clock,
                      std::chrono::milliseconds stall, std::chrono::milliseconds answer, runtime::CancelToken stop) {
  using Clock = CallClock::Clock;
  for (;;) {
    const auto limit = clock->awaiting_answer.load() ? answer : stall;
    const Clock::time_point deadline = Clock::time_point(Clock::duration(clock->last.load())) + limit;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      clock->fired.store(true);
      drop(connection);
      co_return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    const bool slept = co_await runtime::sleep_or_cancel(wait, stop);
    if (!slept) {
      co_return;
    }
  }
}

// Stops the watchdog when the last holder of the call lets go.
struct CallWatch {
  runtime::CancelToken stop;
  ~CallWatch() { stop.cancel(); }
};

}  // namespace

Task<Result<Net::Opened>> Net::open(quic::EndpointAddr addr) {
  Result<std::shared_ptr<quic::Connection>> connected =
      co_await endpoint_->connect(std::move(addr), std::string(kProtocol));
  if (!connected) {
    co_return net(connected.error());
  }
  std::shared_ptr<quic::Connection> connection = std::move(*connected);
  log_->saw(connection->remote_node_id());
  Result<BiStream> stream = co_await connection->open_bi();
  if (!stream) {
    drop(connection);
    co_return net(stream.error());
  }
  auto clock = std::make_shared<CallClock>();
  auto watch = std::make_shared<CallWatch>();
  BiStream watched{std::make_unique<WatchedReader>(std::move(stream->reader), clock),
                   std::make_unique<WatchedWriter>(std::move(stream->writer), clock)};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 watch_call(connection, clock, options_.stall_timeout, options_.answer_timeout, watch->stop),
                 asio::detached);
  co_return Opened{std::move(connection), std::move(watched), std::move(watch)};
}

Task<Result<Response>> Net::simple(quic::EndpointAddr addr, Request request) {
  Result<Opened> opened = co_await open(std::move(addr));
  if (!opened) {
    co_return tl::unexpected(std::move(opened).error());
  }
  Opened call = std::move(*opened);
  Result<void> written = co_await write_line(*call.stream.writer, request);
  if (!written) {
    drop(call.connection);
    co_return tl::unexpected(std::move(written).error());
  }
  Result<void> finished = co_await finish(*call.stream.writer);
  if (!finished) {
    drop(call.connection);
    co_return tl::unexpected(std::move(finished).error());
  }
  BufferedReader reader(*call.stream.reader, kCopyBuffer);
  Result<Response> response = co_await read_response(reader);
  if (!response) {
    drop(call.connection);
    co_return response;
  }
  call.connection->close(0, kDone);
  co_return response;
}

Task<Result<Response>> Net::put(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot, ByteReader& body,
                                std::uint64_t len) {
  Result<Opened> opened = co_await open(std::move(addr));
  if (!opened) {
    co_return tl::unexpected(std::move(opened).error());
  }
  Opened call = std::move(*opened);
  ByteWriter& writer = *call.stream.writer;
  Request request{Request::Put{.order = order, .slot = slot, .len = len}};
  Result<void> written = co_await write_line(writer, request);
  if (!written) {
    drop(call.connection);
    co_return tl::unexpected(std::move(written).error());
  }
  // The body: at most `len` bytes of the source, in large batches.
  std::vector<std::uint8_t> scratch;
  IoResult<std::uint64_t> body_copied = co_await copy_bytes(body, writer, len, kCopyBatch, scratch);
  if (!body_copied) {
    drop(call.connection);
    co_return net(body_copied.error());
  }
  const std::uint64_t copied = *body_copied;
  if (copied < len) {
    drop(call.connection);
    co_return AppError::storage(std::string(kShardShorterThanDeclared));
  }
  Result<void> finished = co_await finish(writer);
  if (!finished) {
    drop(call.connection);
    co_return tl::unexpected(std::move(finished).error());
  }
  BufferedReader reader(*call.stream.reader, kCopyBuffer);
  Result<Response> response = co_await read_response(reader);
  if (!response) {
    drop(call.connection);
    co_return response;
  }
  call.connection->close(0, kDone);
  co_return response;
}

namespace {

// Closes the call's connection when `abort` is cancelled before the call ended.
// Wakes when either happens (`finished` is a child of `abort`); runs on the
// call's strand, so `ended` needs no lock.
Task<void> close_on_abort(std::shared_ptr<quic::Connection> connection, std::shared_ptr<bool> ended,
                          runtime::CancelToken finished, runtime::CancelToken abort) {
  try {
    co_await finished.cancelled();
  } catch (const std::exception&) {
    co_return;
  }
  if (!*ended && abort.is_cancelled()) {
    drop(connection);
  }
}

// Marks the call ended and lets its watcher go, on every path out of the call.
struct EndWatch {
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  runtime::CancelToken finished;
  ~EndWatch() {
    *ended = true;
    finished.cancel();
  }
};

}  // namespace

Task<Result<Net::GetOpened>> Net::open_get(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                                           std::uint64_t check_leaf, std::uint64_t max_len,
                                           std::optional<ReadAuth> auth, std::optional<runtime::CancelToken> abort) {
  Result<Opened> opened = co_await open(std::move(addr));
  if (!opened) {
    co_return tl::unexpected(std::move(opened).error());
  }
  GetOpened out{std::move(*opened)};
  if (abort) {
    if (abort->is_cancelled()) {
      drop(out.call.connection);
      co_return AppError::network(std::string(kGetAborted));
    }
    auto watch = std::make_shared<EndWatch>();
    watch->finished = abort->child();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, close_on_abort(out.call.connection, watch->ended, watch->finished, *abort),
                   asio::detached);
    out.watch = std::move(watch);
  }
  Request request{Request::Get{.order = order, .slot = slot, .check_leaf = check_leaf, .auth = std::move(auth)}};
  Result<void> written = co_await write_line(*out.call.stream.writer, request);
  if (!written) {
    drop(out.call.connection);
    co_return tl::unexpected(std::move(written).error());
  }
  Result<void> finished = co_await finish(*out.call.stream.writer);
  if (!finished) {
    drop(out.call.connection);
    co_return tl::unexpected(std::move(finished).error());
  }
  // The reader points at the stream's reader, which the moved call keeps in place.
  out.reader = std::make_unique<BufferedReader>(*out.call.stream.reader, kCopyBuffer);
  Result<Response> response = co_await read_response(*out.reader);
  if (!response) {
    drop(out.call.connection);
    co_return tl::unexpected(std::move(response).error());
  }
  if (!response->ok) {
    drop(out.call.connection);
    co_return AppError::network(response->err.value_or(std::string(kGetFailed)));
  }
  out.len = response->len.value_or(0);
  if (out.len > max_len) {
    drop(out.call.connection);
    co_return AppError::network(std::string(kShardTooLong));
  }
  Result<core::Bytes32> leaf = parse_hex32(response->leaf.value_or(std::string()));
  if (!leaf) {
    drop(out.call.connection);
    co_return tl::unexpected(std::move(leaf).error());
  }
  out.leaf = *leaf;
  Result<std::vector<core::Hash>> proof = decode_proof(response->proof);
  if (!proof) {
    drop(out.call.connection);
    co_return tl::unexpected(std::move(proof).error());
  }
  out.proof = std::move(*proof);
  co_return out;
}

namespace {

// Faults in `size` bytes at `data` on the blocking pool, then reports on `done`.
Task<void> fault_in_step(std::uint8_t* data, std::size_t size, runtime::MpscSender<bool> done) {
  auto fault = [data, size] { return runtime::fault_in(data, size); };
  Task<bool> faulting = runtime::blocking(std::move(fault));
  bool ok = false;
  try {
    ok = co_await std::move(faulting);
  } catch (const std::exception&) {
  }
  done.send(ok);
}

}  // namespace

Task<Result<GetResult>> Net::get(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                                 std::uint64_t check_leaf, std::uint64_t max_len, std::optional<ReadAuth> auth) {
  Result<GetOpened> opened = co_await open_get(std::move(addr), order, slot, check_leaf, max_len, std::move(auth));
  if (!opened) {
    co_return tl::unexpected(std::move(opened).error());
  }
  GetOpened call = std::move(*opened);
  // Bytes buffered behind the line come first; a host that ends early yields less.
  GetResult out;
  out.data.reserve(static_cast<std::size_t>(call.len));
  runtime::prefer_huge_pages(out.data.data(), out.data.capacity());
  // The buffer grows a step at a time as bytes arrive: filling (and faulting in)
  // the whole of it at once would hold the thread while the stream backs up.
  // The blocking pool faults the pages in ahead of the bytes (one step at a
  // time), so the reading thread only copies.
  const std::size_t total = static_cast<std::size_t>(call.len);
  auto executor = co_await asio::this_coro::executor;
  auto [faulted_tx, faulted_rx] = runtime::make_mpsc<bool>();
  // Bytes handed to the pool to fault in; the first step is the reader's own.
  std::size_t faulted = std::min(total, kGetStep);
  bool faulting = false;
  bool fault_ahead = total >= kFaultAheadMin;
  std::size_t got = 0;
  std::optional<core::IoError> read_error;
  while (got < total) {
    if (faulting) {
      if (std::optional<bool> step = faulted_rx.try_recv()) {
        faulting = false;
        fault_ahead = *step;
      }
    }
    if (fault_ahead && !faulting && faulted < total && faulted < got + kFaultAhead) {
      const std::size_t n = std::min(kFaultStep, total - faulted);
      asio::co_spawn(executor, fault_in_step(out.data.data() + faulted, n, faulted_tx), asio::detached);
      faulted += n;
      faulting = true;
    }
    if (got == out.data.size()) {
      out.data.resize(std::min(total, got + kGetStep));
    }
    IoResult<std::size_t> n = co_await call.reader->read_some(std::span<std::uint8_t>(out.data).subspan(got));
    if (!n) {
      read_error = n.error();
      break;
    }
    if (*n == 0) {
      break;
    }
    got += *n;
  }
  // Nothing touches the buffer once the call has returned.
  if (faulting) {
    std::optional<bool> last = co_await faulted_rx.recv();
    (void)last;
  }
  if (read_error) {
    drop(call.call.connection);
    co_return net(*read_error);
  }
  out.data.resize(got);
  call.call.connection->close(0, kDone);
  out.leaf = call.leaf;
  out.proof = std::move(call.proof);
  co_return out;
}

namespace {

// The file a streamed get writes; closed when the last holder lets go, so a
// write still running on the blocking pool keeps it open.
struct BodyFile {
  explicit BodyFile(int f) : fd(f) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  int fd;
  // Chunks are written one at a time: pool threads writing one file at once
  // spin on its inode's lock in the kernel, taking the CPU the hashing needs.
  std::mutex writing;
};

struct FileStep {
  int fd = -1;
  int err = 0;
};

constexpr std::size_t kBodyChunk = std::size_t{1} << 20;
static_assert(kBodyChunk == kBodyUnitBytes, "a body chunk is one hashed unit");

// One chunk of a streamed body: the first `size` bytes of `bytes`, which
// starts at `offset` of the body.
struct BodyChunk {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  std::uint64_t offset = 0;
};

// The file a streamed get writes, created exclusively, and the buffers of its
// chunks.
struct BodyStart {
  std::shared_ptr<BodyFile> file;
  std::vector<std::shared_ptr<BodyChunk>> chunks;
};

// Creates the file and allocates (and so faults in) `count` chunk buffers of
// `len` bytes on the blocking pool, which keeps that work off the network
// thread that fills them.
Task<Result<BodyStart>> start_body(std::string name, std::size_t count, std::size_t len) {
  auto create = [name, count, len] {
    FileStep made;
    made.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    made.err = made.fd < 0 ? errno : 0;
    std::vector<std::shared_ptr<BodyChunk>> chunks;
    if (made.fd >= 0) {
      for (std::size_t i = 0; i < count; ++i) {
        auto c = std::make_shared<BodyChunk>();
        c->bytes.resize(len);
        chunks.push_back(std::move(c));
      }
    }
    return std::pair(made, std::move(chunks));
  };
  Task<std::pair<FileStep, std::vector<std::shared_ptr<BodyChunk>>>> creating = runtime::blocking(std::move(create));
  auto [made, chunks] = co_await std::move(creating);
  if (made.fd < 0) {
    co_return AppError::io(core::IoError::from_errno(made.err, name));
  }
  co_return BodyStart{std::make_shared<BodyFile>(made.fd), std::move(chunks)};
}

// Hashes a full chunk as kHashParts subtrees, idle pool threads taking parts
// from a shared counter beside the thread that stores the chunk; that thread
// takes what is left, so it only ever waits for parts already being hashed.
// A chunk takes longer to hash than to arrive, and a get holds only a few.
class ChunkHasher {
 public:
  explicit ChunkHasher(std::shared_ptr<BodyChunk> chunk) : parts_(std::make_shared<Parts>()) {
    parts_->chunk = std::move(chunk);
    if (parts_->chunk->size == kBodyChunk) {
      for (std::size_t i = 1; i < kHashParts; ++i) {
        runtime::post_blocking([parts = parts_] { parts->work(); });
      }
    }
  }
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  // The chunk's unit root, once every part is hashed. Throws when a part could not be.
  core::Hash root() {
    Parts& p = *parts_;
    if (p.chunk->size != kBodyChunk) {
      return core::subtree_root(core::ByteView(p.chunk->bytes.data(), p.chunk->size), kBodyUnitHeight);
    }
    finish();
    if (p.failed) {
      throw std::runtime_error("a part of a chunk could not be hashed");
    }
    return core::node_hash(core::node_hash(p.roots[0], p.roots[1]), core::node_hash(p.roots[2], p.roots[3]));
  }

  ~ChunkHasher() {
    // Parts still being hashed read the chunk: wait for them.
    if (parts_->chunk->size == kBodyChunk) {
      finish();
    }
  }

 private:
  // Hashes what no pool thread has taken, then waits for the parts taken.
  void finish() {
    parts_->work();
    std::unique_lock lock(parts_->mutex);
    parts_->finished.wait(lock, [&] { return parts_->done == kHashParts; });
  }

  static constexpr std::size_t kHashParts = 4;
  static constexpr std::uint32_t kPartHeight = kBodyUnitHeight - 2;
  static_assert(kBodyChunk == kHashParts * (std::size_t{32} << kPartHeight), "four parts make a chunk");

  struct Parts {
    std::shared_ptr<BodyChunk> chunk;
    std::array<core::Hash, kHashParts> roots{};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    bool failed = false;

    void work() {
      for (std::size_t i = next.fetch_add(1); i < kHashParts; i = next.fetch_add(1)) {
        bool ok = true;
        try {
          constexpr std::size_t len = kBodyChunk / kHashParts;
          roots[i] = core::subtree_root(core::ByteView(chunk->bytes.data() + i * len, len), kPartHeight);
        } catch (const std::exception&) {
          ok = false;
        }
        {
          std::lock_guard lock(mutex);
          failed = failed || !ok;
          ++done;
        }
        finished.notify_all();
      }
    }
  };
  std::shared_ptr<Parts> parts_;
};

// How writing and hashing one chunk went.
struct ChunkStored {
  std::shared_ptr<BodyChunk> chunk;
  core::Hash root{};
  int err = 0;
};

// Writes the chunk at its offset and hashes it as one unit on the blocking
// pool, then reports on `done` (always, so the getter never waits in vain).
Task<void> store_chunk(std::shared_ptr<BodyFile> file, std::shared_ptr<BodyChunk> chunk,
                       runtime::MpscSender<ChunkStored> done) {
  auto store = [file, chunk] {
    ChunkStored out;
    ChunkHasher hashing(chunk);
    std::unique_lock writing(file->writing);
    std::size_t written = 0;
    while (written < chunk->size) {
      const ssize_t n = ::pwrite(file->fd, chunk->bytes.data() + written, chunk->size - written,
                                 static_cast<off_t>(chunk->offset + written));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        out.err = errno;
        return out;
      }
      written += static_cast<std::size_t>(n);
    }
    writing.unlock();
    out.root = hashing.root();
    return out;
  };
  Task<ChunkStored> storing = runtime::blocking(std::move(store));
  ChunkStored stored;
  try {
    stored = co_await std::move(storing);
  } catch (const std::exception&) {
    stored.err = ENOMEM;
  }
  stored.chunk = std::move(chunk);
  done.send(std::move(stored));
}

}  // namespace

Task<Result<StreamedShard>> Net::get_into(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                                          std::uint64_t check_leaf, std::uint64_t max_len,
                                          std::optional<ReadAuth> auth, std::filesystem::path file,
                                          runtime::CancelToken abort, std::function<void(std::uint64_t)> written) {
  const std::string name = file.string();
  if (abort.is_cancelled()) {
    co_return AppError::network(std::string(kGetAborted));
  }
  // The body in 1 MiB chunks, each written and hashed on the blocking pool
  // while the next ones are read: at most kChunksInFlight + 1 chunks in
  // memory whatever the shard's length, and their buffers are reused.
  constexpr std::size_t kChunksInFlight = 4;
  const std::size_t chunk_cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_len, kBodyChunk));
  Result<BodyStart> created = co_await start_body(name, kChunksInFlight + 1, chunk_cap);
  if (!created) {
    co_return tl::unexpected(std::move(created).error());
  }
  std::shared_ptr<BodyFile> body = std::move(created->file);
  std::vector<std::shared_ptr<BodyChunk>> spare = std::move(created->chunks);
  Result<GetOpened> opened =
      co_await open_get(std::move(addr), order, slot, check_leaf, max_len, std::move(auth), abort);
  if (!opened) {
    co_return tl::unexpected(std::move(opened).error());
  }
  GetOpened call = std::move(*opened);
  const std::size_t chunk_len = static_cast<std::size_t>(std::min<std::uint64_t>(call.len, kBodyChunk));
  auto executor = co_await asio::this_coro::executor;
  auto [stored_tx, stored_rx] = runtime::make_mpsc<ChunkStored>();
  std::size_t in_flight = 0;
  bool failed = false;
  int err = 0;
  std::optional<core::IoError> read_error;
  StreamedShard out;
  out.unit_roots.resize(static_cast<std::size_t>(call.len / kBodyChunk + (call.len % kBodyChunk != 0 ? 1 : 0)));
  auto fresh_chunk = [&] {
    if (!spare.empty()) {
      std::shared_ptr<BodyChunk> c = std::move(spare.back());
      spare.pop_back();
      c->size = 0;
      return c;
    }
    auto c = std::make_shared<BodyChunk>();
    c->bytes.resize(chunk_len);
    return c;
  };
  // Offsets of the chunks being stored: the file is written up to the lowest
  // (chunks may finish out of order), or up to out.len when none is.
  std::vector<std::uint64_t> storing;
  std::uint64_t told = 0;
  // Takes one stored chunk's report; false when it failed.
  auto take = [&](std::optional<ChunkStored> stored) {
    --in_flight;
    if (!stored || stored->err != 0) {
      err = stored ? stored->err : EIO;
      return false;
    }
    std::erase(storing, stored->chunk->offset);
    out.unit_roots[static_cast<std::size_t>(stored->chunk->offset / kBodyChunk)] = stored->root;
    spare.push_back(std::move(stored->chunk));
    const std::uint64_t prefix = storing.empty() ? out.len : *std::min_element(storing.begin(), storing.end());
    if (written && prefix > told) {
      told = prefix;
      written(prefix);
    }
    return true;
  };
  // Takes the reports already in without waiting, so the prefix is told soon.
  auto take_ready = [&] {
    while (in_flight > 0) {
      std::optional<ChunkStored> stored = stored_rx.try_recv();
      if (!stored) {
        return true;
      }
      if (!take(std::move(stored))) {
        return false;
      }
    }
    return true;
  };
  std::shared_ptr<BodyChunk> chunk = fresh_chunk();
  std::uint64_t left = call.len;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_len - chunk->size));
    IoResult<std::size_t> n =
        co_await call.reader->read_some(std::span<std::uint8_t>(chunk->bytes).subspan(chunk->size, want));
    if (!n) {
      read_error = n.error();
      break;
    }
    chunk->size += *n;
    left -= *n;
    const bool ended = *n == 0;
    if (chunk->size == chunk_len || ((ended || left == 0) && chunk->size > 0)) {
      if (in_flight == kChunksInFlight) {
        std::optional<ChunkStored> stored = co_await stored_rx.recv();
        if (!take(std::move(stored))) {
          failed = true;
          break;
        }
      }
      chunk->offset = out.len;
      out.len += chunk->size;
      storing.push_back(chunk->offset);
      asio::co_spawn(executor, store_chunk(body, chunk, stored_tx), asio::detached);
      ++in_flight;
      chunk = fresh_chunk();
    }
    if (!take_ready()) {
      failed = true;
      break;
    }
    if (ended) {
      break;
    }
  }
  // Nothing writes to the file once the call has returned.
  while (in_flight > 0) {
    std::optional<ChunkStored> stored = co_await stored_rx.recv();
    failed = !take(std::move(stored)) || failed;
  }
  if (read_error) {
    drop(call.call.connection);
    co_return net(*read_error);
  }
  if (failed) {
    drop(call.call.connection);
    co_return AppError::io(core::IoError::from_errno(err, name));
  }
  // A host that ended early hashed fewer units.
  out.unit_roots.resize(static_cast<std::size_t>(out.len / kBodyChunk + (out.len % kBodyChunk != 0 ? 1 : 0)));
  if (abort.is_cancelled()) {
    drop(call.call.connection);
    co_return AppError::network(std::string(kGetAborted));
  }
  call.call.connection->close(0, kDone);
  out.leaf = call.leaf;
  out.proof = std::move(call.proof);
  co_return out;
}

Task<Result<SegmentRead>> Net::segment(quic::EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                                       std::uint64_t start, std::uint32_t count, std::optional<ReadAuth> auth) {
  Request request{Request::Segment{.order = order, .slot = slot, .start = start, .count = count, .auth = std::move(auth)}};
  Result<Response> response = co_await simple(std::move(addr), std::move(request));
  if (!response) {
    co_return tl::unexpected(std::move(response).error());
  }
  if (!response->ok) {
    co_return AppError::network(response->err.value_or(std::string()));
  }
  SegmentRead out;
  Result<std::vector<std::uint8_t>> data = decode_hex_data(response->data.value_or(std::string()));
  if (!data) {
    co_return tl::unexpected(std::move(data).error());
  }
  out.data = std::move(*data);
  Result<std::vector<core::Hash>> proof = decode_proof(response->proof);
  if (!proof) {
    co_return tl::unexpected(std::move(proof).error());
  }
  out.proof = std::move(*proof);
  co_return out;
}

Task<Result<void>> Net::receipt(quic::EndpointAddr addr, std::string owner, std::uint64_t period, std::uint64_t step,
                                std::uint64_t points, std::string signature) {
  Request request{Request::Receipt{
      .owner = std::move(owner), .period = period, .step = step, .points = points, .signature = std::move(signature)}};
  Result<Response> response = co_await simple(std::move(addr), std::move(request));
  if (!response) {
    co_return tl::unexpected(std::move(response).error());
  }
  if (!response->ok) {
    co_return AppError::network(response->err.value_or(std::string()));
  }
  co_return Result<void>();
}

// The ports keep the Net alive for the whole call through a shared pointer of
// their own, so a caller may drop its handle while a request runs.

Task<Result<Response>> Net::put(std::string peer, std::uint64_t order, std::uint32_t slot, std::filesystem::path path,
                                std::uint64_t len) {
  std::shared_ptr<Net> self = shared_from_this();
  Result<quic::EndpointAddr> addr = parse_peer(peer);
  if (!addr) {
    co_return tl::unexpected(std::move(addr).error());
  }
  Result<std::unique_ptr<FileReader>> file = co_await FileReader::open(std::move(path));
  if (!file) {
    co_return tl::unexpected(std::move(file).error());
  }
  std::unique_ptr<FileReader> body = std::move(*file);
  Result<Response> response = co_await self->put(std::move(*addr), order, slot, *body, len);
  co_return response;
}

Task<Result<GetResult>> Net::get(std::string peer, std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                 std::uint64_t max_len, std::optional<ReadAuth> auth) {
  std::shared_ptr<Net> self = shared_from_this();
  Result<quic::EndpointAddr> addr = parse_peer(peer);
  if (!addr) {
    co_return tl::unexpected(std::move(addr).error());
  }
  Result<GetResult> got = co_await self->get(std::move(*addr), order, slot, check_leaf, max_len, std::move(auth));
  co_return got;
}

Task<Result<StreamedShard>> Net::get_into(std::string peer, std::uint64_t order, std::uint32_t slot,
                                          std::uint64_t check_leaf, std::uint64_t max_len,
                                          std::optional<ReadAuth> auth, std::filesystem::path file,
                                          runtime::CancelToken abort, std::function<void(std::uint64_t)> written) {
  std::shared_ptr<Net> self = shared_from_this();
  Result<quic::EndpointAddr> addr = parse_peer(peer);
  if (!addr) {
    co_return tl::unexpected(std::move(addr).error());
  }
  Result<StreamedShard> got =
      co_await self->get_into(std::move(*addr), order, slot, check_leaf, max_len, std::move(auth), std::move(file),
                              std::move(abort), std::move(written));
  co_return got;
}

Task<Result<SegmentRead>> Net::segment(std::string peer, std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                       std::uint32_t count, std::optional<ReadAuth> auth) {
  std::shared_ptr<Net> self = shared_from_this();
  Result<quic::EndpointAddr> addr = parse_peer(peer);
  if (!addr) {
    co_return tl::unexpected(std::move(addr).error());
  }
  Result<SegmentRead> read = co_await self->segment(std::move(*addr), order, slot, start, count, std::move(auth));
  co_return read;
}

Task<Result<void>> Net::send(std::string peer, std::string owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, std::string signature) {
  std::shared_ptr<Net> self = shared_from_this();
  Result<quic::EndpointAddr> addr = parse_peer(peer);
  if (!addr) {
    co_return tl::unexpected(std::move(addr).error());
  }
  Result<void> sent =
      co_await self->receipt(std::move(*addr), std::move(owner), period, step, points, std::move(signature));
  co_return sent;
}

namespace {

// One wait for a relay-list change or the token, raced on the caller's strand.
// True when a change arrived; false on cancellation or when the sender is gone.
Task<bool> next_change(runtime::WatchReceiver<RelayList::Snapshot>& changes, const runtime::CancelToken& token) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (changes.changed() || token.cancelled());
  if (winner.index() != 0 || token.is_cancelled()) {
    co_return false;
  }
  co_return std::get<0>(winner);
}

Task<void> follow_on_strand(std::shared_ptr<Net> net, runtime::WatchReceiver<RelayList::Snapshot> changes,
                            runtime::CancelToken token) {
  for (;;) {
    const bool changed = co_await next_change(changes, token);
    if (!changed) {
      co_return;
    }
    RelayList::Snapshot list = changes.get_and_mark_seen();
    if (!list) {
      continue;
    }
    std::vector<std::string> urls = url_texts(list->relay_urls());
    co_await net->set_relays(std::move(urls));
  }
}

}  // namespace

Task<void> follow_relays(std::shared_ptr<Net> net, runtime::WatchReceiver<RelayList::Snapshot> changes,
                         runtime::CancelToken token) {
  if (token.is_cancelled()) {
    co_return;
  }
  // Asio's cancellation slots are not thread-safe: the race runs on a strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = follow_on_strand(std::move(net), std::move(changes), std::move(token));
  co_await runtime::on_strand(strand, std::move(work));
}

}  // namespace velnar::node::transport
