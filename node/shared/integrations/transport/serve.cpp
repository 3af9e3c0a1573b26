#include "node/shared/integrations/transport/serve.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnar_node::transport";
constexpr std::size_t kCopyBuffer = 8192;
constexpr std::string_view kShortShard = "The shard on disk is shorter than expected.";

// The races below cancel their loser through Asio's cancellation slots; they run
// inside serve_stream's strand, so slot emission never races the loser's
// completion on another thread.
Task<Result<Request>> read_request_within(BufferedReader& reader, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto winner = co_await (read_request(reader) || timer.async_wait(asio::use_awaitable));
  if (winner.index() == 1) {
    co_return AppError::network(std::string(kRequestLineTimeout));
  }
  co_return std::get<0>(std::move(winner));
}

// One read that must arrive within `limit`; none when it did not.
Task<std::optional<IoResult<std::size_t>>> read_within(ByteReader& reader, std::span<std::uint8_t> buffer,
                                                       std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The timer loses nearly every race: as_tuple spares its cancellation a throw.
  auto winner = co_await (reader.read_some(buffer) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (winner.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(winner));
}

// When a put body of `len` bytes must be whole, from now.
std::chrono::steady_clock::time_point put_deadline(const ServeOptions& options, std::uint64_t len) {
  const double rate = static_cast<double>(std::max<std::uint64_t>(options.put_deadline_rate, 1));
  const double ms = std::min(static_cast<double>(len) * 1000.0 / rate, 1e12);
  return std::chrono::steady_clock::now() + options.put_deadline_base +
         std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// A put body whose every read must bring a byte within `limit`, which must
// keep up an average of `rate` bytes a second once `grace` has passed since
// `start`, and be read by `deadline`. Once it has not, every read fails, so
// the shard server gives up and lets go of the shard.
class IdleLimitedReader final : public ByteReader {
 public:
  using Clock = std::chrono::steady_clock;
  IdleLimitedReader(ByteReader& inner, std::chrono::milliseconds limit, std::uint64_t rate,
                    std::chrono::milliseconds grace, Clock::time_point deadline)
      : inner_(inner), limit_(limit), rate_(rate), grace_(grace), start_(Clock::now()), deadline_(deadline) {}

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Checked before each read: a body that keeps coming never times a read out.
    stalled_ = stalled_ || Clock::now() >= deadline_;
    if (!stalled_) {
      std::optional<IoResult<std::size_t>> n = co_await read_within(inner_, buffer, next_limit());
      if (n) {
        if (*n) {
          got_ += **n;
        }
        co_return std::move(*n);
      }
      stalled_ = true;
    }
    co_return tl::unexpected(core::IoError::from_errno(ETIMEDOUT, std::string(kRequestBodyTimeout)));
  }

  bool stalled() const { return stalled_; }

 private:
  // The wait for the next byte: the idle limit, or less when the bytes so far
  // fall below the minimum average sooner.
  std::chrono::milliseconds next_limit() const {
    const auto to_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    const auto limit = std::clamp(to_deadline, std::chrono::milliseconds(1), limit_);
    if (rate_ == 0) {
      return limit;
    }
    // got_ bytes at rate_ a second last this long past the grace.
    const double covered_ms = static_cast<double>(got_) * 1000.0 / static_cast<double>(rate_);
    const auto behind_at = start_ + grace_ + std::chrono::milliseconds(static_cast<std::int64_t>(
                                                 std::min(covered_ms, 1e15)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(behind_at - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), limit);
  }

  ByteReader& inner_;
  const std::chrono::milliseconds limit_;
  const std::uint64_t rate_;
  const std::chrono::milliseconds grace_;
  const Clock::time_point start_;
  const Clock::time_point deadline_;
  std::uint64_t got_ = 0;
  bool stalled_ = false;
};

// Discards what is left of a put body, so that a requester that writes its whole
// body before reading still gets to read the answer. Bounded by the announced
// length; stops at the end of the stream, an error, an idle read, a rate below
// the minimum or the put's deadline.
Task<void> drain(LimitedReader& body, const ServeOptions& options, std::chrono::steady_clock::time_point deadline) {
  IdleLimitedReader limited(body, options.drain_idle_timeout, options.min_body_rate, options.min_rate_grace, deadline);
  std::vector<std::uint8_t> buf(kCopyBuffer);
  while (body.remaining() > 0) {
    IoResult<std::size_t> n = co_await limited.read_some(buf);
    if (!n || *n == 0) {
      co_return;
    }
  }
}

std::vector<std::string> hex_list(const std::vector<core::Hash>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) {
    out.push_back(hex32(h));
  }
  return out;
}

Task<Result<void>> copy_shard(ShardHandle& handle, ByteWriter& writer) {
  std::vector<std::uint8_t> scratch;
  IoResult<std::uint64_t> copied = co_await copy_bytes(*handle.reader, writer, handle.len, kCopyBatch, scratch);
  if (!copied) {
    co_return AppError::network(copied.error().display());
  }
  if (*copied < handle.len) {
    co_return AppError::storage(std::string(kShortShard));
  }
  co_return Result<void>();
}

Task<Result<void>> serve_on_strand(std::shared_ptr<ShardServer> server, std::unique_ptr<ByteReader> raw_reader,
                                   std::unique_ptr<ByteWriter> writer, ServeOptions options,
                                   std::shared_ptr<PutSlots> slots, std::array<std::uint8_t, 32> peer) {
  BufferedReader reader(*raw_reader, kCopyBuffer);
  Result<Request> request = co_await read_request_within(reader, options.request_line_timeout);
  if (!request) {
    co_return tl::unexpected(std::move(request).error());
  }

  Response response;
  std::optional<ShardHandle> handle;
  std::optional<LimitedReader> put_body;
  std::chrono::steady_clock::time_point deadline{};
  std::shared_ptr<void> slot;
  if (auto* put = std::get_if<Request::Put>(&request->op)) {
    put_body.emplace(reader, put->len);
    deadline = put_deadline(options, put->len);
    if (slots) {
      slot = slots->take(peer, put->len);
    }
    if (slots && !slot) {
      // Refused before a byte of the body is read; the drain below discards it.
      response = Response::refused(err_code(AppError::rule(ErrorCode::ProviderUnavailable, std::string(kTooManyPuts))));
    } else {
      IdleLimitedReader body(*put_body, options.request_line_timeout, options.min_body_rate, options.min_rate_grace,
                             deadline);
      Result<void> r = co_await server->put(put->order, put->slot, put->len, body);
      slot.reset();
      if (r && slots) {
        slots->matched(peer);
      }
      if (body.stalled()) {
        // Whatever the server answered, the requester is gone or stalling: drop
        // the stream (both halves are reset) rather than wait on it any longer.
        co_return AppError::network(std::string(kRequestBodyTimeout));
      }
      response = r ? Response::accepted() : Response::refused(err_code(r.error()));
    }
  } else if (auto* get = std::get_if<Request::Get>(&request->op)) {
    const ReadAuth* auth = get->auth ? &*get->auth : nullptr;
    Result<ShardHandle> r = co_await server->get(get->order, get->slot, get->check_leaf, auth);
    if (r) {
      response.ok = true;
      response.len = r->len;
      response.leaf = hex32(r->leaf);
      response.proof = hex_list(r->proof);
      handle.emplace(std::move(*r));
    } else {
      response = Response::refused(err_code(r.error()));
    }
  } else if (auto* seg = std::get_if<Request::Segment>(&request->op)) {
    const ReadAuth* auth = seg->auth ? &*seg->auth : nullptr;
    Result<SegmentRead> r = co_await server->segment(seg->order, seg->slot, seg->start, seg->count, auth);
    if (r) {
      response.ok = true;
      response.proof = hex_list(r->proof);
      response.data = hex_bytes(r->data);
    } else {
      response = Response::refused(err_code(r.error()));
    }
  } else if (auto* rc = std::get_if<Request::Receipt>(&request->op)) {
    Result<void> r = co_await server->receipt(rc->owner, rc->period, rc->step, rc->points, rc->signature);
    response = r ? Response::accepted() : Response::refused(err_code(r.error()));
  } else {
    response = Response::accepted();
  }

  Result<void> written = co_await write_line(*writer, response);
  if (!written) {
    co_return written;
  }
  if (handle) {
    Result<void> copied = co_await copy_shard(*handle, *writer);
    if (!copied) {
      if (copied.error().kind() == AppError::Kind::Storage) {
        // A short shard: end the stream so the requester sees the body end early,
        // rather than a reset that loses the bytes already sent.
        co_await writer->shutdown();
      }
      co_return copied;
    }
  }
  IoResult<void> shut = co_await writer->shutdown();
  if (!shut) {
    co_return AppError::network(shut.error().display());
  }
  if (put_body && put_body->remaining() > 0) {
    co_await drain(*put_body, options, deadline);
  }
  co_return Result<void>();
}

}  // namespace

Task<Result<void>> serve_stream(std::shared_ptr<ShardServer> server, std::unique_ptr<ByteReader> reader,
                                std::unique_ptr<ByteWriter> writer, ServeOptions options,
                                std::shared_ptr<PutSlots> slots, std::array<std::uint8_t, 32> peer) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = serve_on_strand(std::move(server), std::move(reader), std::move(writer), options, std::move(slots), peer);
  Result<void> r = co_await runtime::on_strand(strand, std::move(work));
  co_return r;
}

std::shared_ptr<void> PutSlots::take(const std::array<std::uint8_t, 32>& peer, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const bool unmatched = !matched_.contains(peer);
  Held& held = held_[peer];
  const bool over_count = held.count >= limits_.per_peer || held_in_all_ >= limits_.in_all;
  const bool over_peer = bytes > limits_.bytes_per_peer - std::min(held.bytes, limits_.bytes_per_peer);
  const bool over_unmatched =
      unmatched && bytes > limits_.bytes_unmatched - std::min(reserved_unmatched_, limits_.bytes_unmatched);
  if (over_count || over_peer || over_unmatched) {
    if (held.count == 0) {
      held_.erase(peer);
    }
    return nullptr;
  }
  ++held.count;
  held.bytes += bytes;
  ++held_in_all_;
  reserved_ += bytes;
  if (unmatched) {
    reserved_unmatched_ += bytes;
  }
  // The handle gives the slot back; whoever holds it keeps the slots alive.
  struct Slot {
    Slot(PutSlots* s, const std::array<std::uint8_t, 32>& p, std::uint64_t b, bool u)
        : slots(s), peer(p), bytes(b), unmatched(u) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    PutSlots* const slots;
    const std::array<std::uint8_t, 32> peer;
    const std::uint64_t bytes;
    const bool unmatched;  // charged to reserved_unmatched_
    ~Slot() {
      std::lock_guard lock(slots->mutex_);
      --slots->held_in_all_;
      slots->reserved_ -= bytes;
      if (unmatched) {
        slots->reserved_unmatched_ -= bytes;
      }
      auto it = slots->held_.find(peer);
      if (it != slots->held_.end()) {
        it->second.bytes -= bytes;
        if (--it->second.count == 0) {
          slots->held_.erase(it);
        }
      }
    }
  };
  return std::make_shared<Slot>(this, peer, bytes, unmatched);
}

void PutSlots::matched(const std::array<std::uint8_t, 32>& peer) {
  std::lock_guard lock(mutex_);
  if (limits_.matched_kept == 0 || !matched_.insert(peer).second) {
    return;
  }
  matched_order_.push_back(peer);
  if (matched_order_.size() > limits_.matched_kept) {
    matched_.erase(matched_order_.front());
    matched_order_.pop_front();
  }
}

std::size_t PutSlots::held() const {
  std::lock_guard lock(mutex_);
  return held_in_all_;
}

std::uint64_t PutSlots::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::uint64_t PutSlots::reserved_unmatched() const {
  std::lock_guard lock(mutex_);
  return reserved_unmatched_;
}

std::size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
  // Node ids are public keys: their bytes are already well mixed.
  std::size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

void PeerLog::saw_at(const NodeId& id, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  seen_[id] = at;
}

std::size_t PeerLog::prune_and_count(Clock::time_point now, Clock::duration max_age) {
  std::lock_guard lock(mutex_);
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= max_age; });
  return seen_.size();
}

std::size_t PeerLog::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

Task<void> run_stream(std::shared_ptr<ShardServer> server, BiStream stream, ServeOptions options,
                      std::shared_ptr<PutSlots> slots, std::array<std::uint8_t, 32> peer) {
  std::optional<AppError> failure;
  try {
    Result<void> r = co_await serve_stream(std::move(server), std::move(stream.reader), std::move(stream.writer),
                                           options, std::move(slots), peer);
    if (!r) {
      failure = std::move(r).error();
    }
  } catch (const std::exception& e) {
    // A bug in a shard server must not take the connection down with it.
    log::error(kTarget, "yêu cầu velnar/1 gặp ngoại lệ", {{"error", std::string_view(e.what())}});
    co_return;
  }
  if (failure) {
    log::debug(kTarget, "yêu cầu velnar/1 lỗi", {{"error", *failure}});
  }
}

Task<void> Handler::accept(std::shared_ptr<PeerConnection> connection) const {
  const NodeId peer = connection->remote_node_id();
  log_->saw(peer);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<BiStream> stream = co_await connection->accept_bi();
    if (!stream) {
      break;
    }
    // Free-standing: the task owns its halves and a copy of the server pointer.
    asio::co_spawn(executor, run_stream(server_, std::move(*stream), options_, slots_, peer), asio::detached);
  }
}

}  // namespace velnar::node::transport
