#include "node/shared/integrations/transport/webrtc/framing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "node/shared/integrations/transport/pipe.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::transport::webrtc {

namespace asio = boost::asio;

AppError rtc_error(std::string_view text) { return AppError::network("WebRTC: " + std::string(text) + "."); }

namespace {

using SteadyClock = std::chrono::steady_clock;

AppError invalid_message(std::string_view reason) {
  return AppError::network("Invalid velnar/1 data channel message: " + std::string(reason) + ".");
}

AppError send_failed(const std::string& text) { return rtc_error(text); }

// One send at a time on the inner sender, for senders that share a channel.
class SerialSender final : public MessageSender {
 public:
  explicit SerialSender(MessageSender& inner) : inner_(inner) {}
  Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    runtime::AsyncMutex::Guard guard = co_await mutex_.lock();
    tl::expected<void, std::string> r = co_await inner_.send(message);
    co_return r;
  }

 private:
  MessageSender& inner_;
  runtime::AsyncMutex mutex_;
};

// When the exchange last received or sent a message, and when its answer had
// been sent whole.
class Stamp {
 public:
  Stamp() { touch(); }
  void touch() { last_.store(now(), std::memory_order_relaxed); }
  SteadyClock::duration idle() const { return since(last_.load(std::memory_order_relaxed)); }
  void answered() { answered_.store(now(), std::memory_order_relaxed); }
  std::optional<SteadyClock::duration> answered_for() const {
    const SteadyClock::rep at = answered_.load(std::memory_order_relaxed);
    if (at == kNever) {
      return std::nullopt;
    }
    return since(at);
  }

 private:
  static constexpr SteadyClock::rep kNever = 0;
  static SteadyClock::rep now() { return SteadyClock::now().time_since_epoch().count(); }
  static SteadyClock::duration since(SteadyClock::rep at) {
    return SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(at));
  }
  std::atomic<SteadyClock::rep> last_{0};
  std::atomic<SteadyClock::rep> answered_{kNever};
};

class StampedStream final : public MessageStream {
 public:
  StampedStream(MessageStream& inner, Stamp& stamp) : inner_(inner), stamp_(stamp) {}
  Task<std::optional<std::vector<std::uint8_t>>> next() override {
    std::optional<std::vector<std::uint8_t>> m = co_await inner_.next();
    stamp_.touch();
    co_return m;
  }

 private:
  MessageStream& inner_;
  Stamp& stamp_;
};

class StampedSender final : public MessageSender {
 public:
  StampedSender(MessageSender& inner, Stamp& stamp) : inner_(inner), stamp_(stamp) {}
  Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    tl::expected<void, std::string> r = co_await inner_.send(message);
    stamp_.touch();
    co_return r;
  }

 private:
  MessageSender& inner_;
  Stamp& stamp_;
};

// Fails with kStalled once nothing has moved for `limit`, or once the answer
// has been out for `drain_limit` while the browser has still not ended its
// request (a refused put it never finishes).
Task<Result<void>> watch_stall(const Stamp& stamp, std::chrono::milliseconds limit,
                               std::chrono::milliseconds drain_limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const SteadyClock::duration idle = stamp.idle();
    const std::optional<SteadyClock::duration> answered = stamp.answered_for();
    if (idle >= limit || (answered && *answered >= drain_limit)) {
      co_return AppError::network(std::string(kStalled));
    }
    // Woken at least once a drain limit: the answer is not announced here.
    SteadyClock::duration wait = std::min<SteadyClock::duration>(limit - idle, drain_limit);
    if (answered) {
      wait = std::min<SteadyClock::duration>(wait, drain_limit - *answered);
    }
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// send_stream, and the stamp of an answer sent whole.
Task<Result<std::uint64_t>> send_answer(PipeReader& response, MessageSender& sender, Stamp& stamp) {
  Result<std::uint64_t> sent = co_await send_stream(response, sender);
  if (sent) {
    stamp.answered();
  }
  co_return sent;
}

// Cancels the other parts of an exchange as soon as one fails.
struct CancelOnFailure {
  template <typename T>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<T>& r) const {
    return (e || !r) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

template <typename T>
std::optional<AppError> error_of(const Result<T>& r) {
  if (r) {
    return std::nullopt;
  }
  return r.error();
}

// The three parts and the end marker. Every part is spawned on this coroutine's
// strand, so the group's cancellation never races a part's completion; the group
// completes only once every part has, so the references they hold stay valid.
Task<Result<void>> exchange(MessageStream& stream, MessageSender& channel_sender, std::shared_ptr<ShardServer> server,
                            ServeOptions options, std::optional<CreditOptions> credit, Stamp& stamp) {
  // The grants and send_stream share the channel.
  SerialSender serial(channel_sender);
  MessageSender& sender = credit ? static_cast<MessageSender&>(serial) : channel_sender;
  std::optional<CreditGrants> grants;
  if (credit) {
    grants.emplace(sender, *credit);
    Result<void> opened = co_await grants->open();
    if (!opened) {
      co_return std::move(opened).error();
    }
  }
  Pipe request = make_pipe(kExchangePipeCapacity);
  Pipe response = make_pipe(kExchangePipeCapacity);
  auto executor = co_await asio::this_coro::executor;
  auto served = serve_stream(std::move(server), std::move(request.reader), std::move(response.writer), options);
  auto received = recv_stream(stream, *request.writer, grants ? &*grants : nullptr);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(received), asio::deferred),
      asio::co_spawn(executor, std::move(served), asio::deferred),
      asio::co_spawn(executor, send_answer(*response.reader, sender, stamp), asio::deferred));
  auto results = co_await group.async_wait(CancelOnFailure{}, asio::use_awaitable);
  auto& [order, recv_e, recv_r, serve_e, serve_r, send_e, send_r] = results;

  // A part cancelled for another's failure ends aborted; any other exception is
  // a bug and goes on up.
  for (const std::exception_ptr* e : {&recv_e, &serve_e, &send_e}) {
    if (*e && !internal::is_cancellation(*e)) {
      std::rethrow_exception(*e);
    }
  }
  // The first part to fail gives the result; an abort that came first is the
  // exchange's own cancellation and stays one.
  for (std::size_t part : order) {
    const std::exception_ptr& e = part == 0 ? recv_e : part == 1 ? serve_e : send_e;
    if (e) {
      std::rethrow_exception(e);
    }
    std::optional<AppError> failed = part == 0 ? error_of(recv_r) : part == 1 ? error_of(serve_r) : error_of(send_r);
    if (failed) {
      co_return std::move(*failed);
    }
  }

  const std::array<std::uint8_t, 1> end{kEndType};
  tl::expected<void, std::string> sent = co_await sender.send(end);
  if (!sent) {
    co_return send_failed(sent.error());
  }
  co_return Result<void>();
}

Task<Result<void>> serve_on_strand(MessageStream& stream, MessageSender& sender, std::shared_ptr<ShardServer> server,
                                   ExchangeOptions options) {
  Stamp stamp;
  StampedStream stamped_stream(stream, stamp);
  StampedSender stamped_sender(sender, stamp);
  auto executor = co_await asio::this_coro::executor;
  auto work = exchange(stamped_stream, stamped_sender, std::move(server), options.serve, options.credit, stamp);
  auto watch = watch_stall(stamp, options.stall_limit, options.drain_limit);
  // Whichever ends first, with a result or an exception, cancels the other.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       asio::co_spawn(executor, std::move(watch), asio::deferred));
  auto results = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& [order, work_e, work_r, watch_e, watch_r] = results;
  if (order[0] == 0) {
    if (work_e) {
      std::rethrow_exception(work_e);
    }
    co_return std::move(work_r);
  }
  if (watch_e) {
    std::rethrow_exception(watch_e);
  }
  co_return std::move(watch_r);
}

}  // namespace

namespace internal {

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& err) {
    // A race inside a cancelled part (the server's own deadlines) reports its
    // first branch's exception this way.
    return is_cancellation(err.first_exception());
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (const std::system_error& err) {
    return err.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

}  // namespace internal

Result<Frame> parse(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessage) {
    return invalid_message("larger than 16 KiB");
  }
  if (message.empty()) {
    return invalid_message("empty");
  }
  if (message[0] == kDataType) {
    return Frame{false, message.subspan(1)};
  }
  if (message[0] == kEndType) {
    if (message.size() == 1) {
      return Frame{true, {}};
    }
    return invalid_message("the end marker carries data");
  }
  return invalid_message("unknown type");
}

AppError io(const core::IoError& error) { return AppError::network(error.display()); }

std::array<std::uint8_t, kCreditMessage> credit_message(std::uint64_t grant) {
  std::array<std::uint8_t, kCreditMessage> m{kCreditType};
  for (std::size_t i = 0; i < 8; ++i) {
    m[8 - i] = static_cast<std::uint8_t>(grant >> (8 * i));
  }
  return m;
}

Result<std::uint64_t> parse_credit(std::span<const std::uint8_t> message) {
  const auto invalid = [](std::string_view reason) {
    return AppError::network("Invalid velnar/1 credit message: " + std::string(reason) + ".");
  };
  if (message.empty() || message[0] != kCreditType) {
    return invalid("not a credit message");
  }
  if (message.size() != kCreditMessage) {
    return invalid("not 9 bytes long");
  }
  std::uint64_t grant = 0;
  for (std::size_t i = 1; i < kCreditMessage; ++i) {
    grant = (grant << 8) | message[i];
  }
  if (grant == 0) {
    return invalid("a grant of nothing");
  }
  return grant;
}

Task<Result<void>> CreditGrants::grant(std::uint64_t bytes) {
  const std::array<std::uint8_t, kCreditMessage> m = credit_message(bytes);
  tl::expected<void, std::string> sent = co_await sender_.send(m);
  if (!sent) {
    co_return send_failed(sent.error());
  }
  co_return Result<void>();
}

Task<Result<void>> CreditGrants::open() {
  Result<void> r = co_await grant(options_.window);
  co_return r;
}

Task<Result<void>> CreditGrants::taken(std::size_t bytes) {
  pending_ += bytes;
  if (pending_ < options_.step) {
    co_return Result<void>();
  }
  const std::uint64_t bytes_back = std::exchange(pending_, 0);
  Result<void> r = co_await grant(bytes_back);
  co_return r;
}

Task<Result<std::uint64_t>> recv_stream(MessageStream& stream, ByteWriter& request, CreditGrants* credit) {
  std::uint64_t total = 0;
  // Set once the server has stopped reading: it has answered (or failed, which
  // then fails the exchange on its own), and what the browser still sends up to
  // its end marker is neither a second request nor a reason to fail.
  bool dropping = false;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> message = co_await stream.next();
    if (!message) {
      co_return AppError::network(std::string(kClosedEarly));
    }
    Result<Frame> frame = parse(*message);
    if (!frame) {
      co_return std::move(frame).error();
    }
    if (frame->end) {
      if (!dropping) {
        IoResult<void> shut = co_await request.shutdown();
        if (!shut) {
          co_return io(shut.error());
        }
      }
      co_return total;
    }
    if (!dropping && !frame->payload.empty()) {
      IoResult<void> written = co_await write_all(request, frame->payload);
      if (written) {
        total += frame->payload.size();
      } else if (written.error().code == std::errc::broken_pipe) {
        dropping = true;
      } else {
        co_return io(written.error());
      }
    }
    // Taken once written or dropped: what is still held here is not queued.
    if (credit != nullptr) {
      Result<void> granted = co_await credit->taken(message->size() + kMessageOverhead);
      if (!granted) {
        co_return std::move(granted).error();
      }
    }
  }
}

Task<Result<std::uint64_t>> send_stream(PipeReader& response, MessageSender& sender) {
  // One buffer for the whole exchange, its type byte set once.
  std::vector<std::uint8_t> buf(kMaxMessage);
  buf[0] = kDataType;
  const std::span<std::uint8_t> payload(buf.data() + 1, kMaxPayload);
  std::uint64_t total = 0;
  for (;;) {
    IoResult<std::size_t> n = co_await response.read_some(payload);
    if (!n) {
      co_return io(n.error());
    }
    if (*n == 0) {
      co_return total;
    }
    std::size_t filled = *n;
    while (filled < kMaxPayload) {
      const std::size_t more = response.try_read(payload.subspan(filled));
      if (more == 0) {
        break;
      }
      filled += more;
    }
    tl::expected<void, std::string> sent = co_await sender.send(std::span<const std::uint8_t>(buf.data(), 1 + filled));
    if (!sent) {
      co_return send_failed(sent.error());
    }
    total += filled;
  }
}

Task<Result<void>> serve_channel(MessageStream& stream, MessageSender& sender, std::shared_ptr<ShardServer> server,
                                 ExchangeOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = serve_on_strand(stream, sender, std::move(server), options);
  Result<void> r = co_await runtime::on_strand(strand, std::move(work));
  co_return r;
}

}  // namespace velnar::node::transport::webrtc
