// "velnar/1" over the messages of one data channel. Each message is a type byte
// (1 = data, 2 = end) and for data up to 16,383 payload bytes; each direction of
// an exchange is its data payloads in order, closed by one end marker. On a
// channel opened with the sub-protocol "velnar-credit/1" the host also sends
// credit messages (type 3 and an 8-byte grant) and the browser sends no more
// than it has been granted.
// serve_channel runs serve_stream between two 256 KiB pipes, fed by recv_stream
// and drained by send_stream. One exchange is driven by one task; the stream and
// sender it is given must not be used by anyone else meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/byte_stream.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport {
class PipeReader;
}  // namespace velnar::node::transport

namespace velnar::node::transport::webrtc {

inline constexpr std::uint8_t kDataType = 1;
inline constexpr std::uint8_t kEndType = 2;
inline constexpr std::uint8_t kCreditType = 3;
inline constexpr std::size_t kCreditMessage = 9;
// What a received message costs beyond its bytes, queued at the host and against
// a browser's credit alike.
inline constexpr std::size_t kMessageOverhead = 64;
inline constexpr std::string_view kCreditProtocol = "velnar-credit/1";
inline constexpr std::size_t kMaxMessage = 16'384;
inline constexpr std::size_t kMaxPayload = kMaxMessage - 1;
inline constexpr std::size_t kExchangePipeCapacity = 262'144;

inline constexpr std::string_view kClosedEarly = "The data channel closed before the end of the request.";
inline constexpr std::string_view kStalled = "The data channel exchange stalled.";

// The Network error of a WebRTC library's error text: "WebRTC: {text}.".
AppError rtc_error(std::string_view text);

// The messages received on a channel, one at a time.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // The next message's bytes; none once the channel has closed. Cancellable
  // through Asio's cancellation slot (throws operation_aborted).
  virtual Task<std::optional<std::vector<std::uint8_t>>> next() = 0;
};

// Sends one message on a channel.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // The error is the WebRTC library's own text. Cancellable like MessageStream::next.
  virtual Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) = 0;
};

// One received message: data with its payload (a view into the message), or the end marker.
struct Frame {
  bool end = false;
  std::span<const std::uint8_t> payload;
};

// Network error "Invalid velnar/1 data channel message: {reason}." for a message
// over 16,384 bytes, an empty one, an end marker with data or an unknown type.
Result<Frame> parse(std::span<const std::uint8_t> message);

// The Network error of a failed pipe read or write, with its display text.
AppError io(const core::IoError& error);

// A credit message: the browser may send `grant` more bytes of messages on the
// channel, each counted as its length (type byte included) plus
// kMessageOverhead. The grant is big-endian.
std::array<std::uint8_t, kCreditMessage> credit_message(std::uint64_t grant);

// The grant of a credit message, as the browser reads it. Network error
// "Invalid velnar/1 credit message: {reason}." for another type, another length
// than 9 bytes or a grant of nothing.
Result<std::uint64_t> parse_credit(std::span<const std::uint8_t> message);

struct CreditOptions {
  // Granted when the exchange starts.
  std::uint64_t window = std::uint64_t{4} << 20;
  // Granted again each time the host has taken this much more off the channel.
  // The window must hold a step and a full message, or a sender can be left
  // short of credit with nothing queued.
  std::uint64_t step = std::uint64_t{1} << 20;
};

// Grants a browser's credit back as recv_stream takes its messages: the window
// at open, then what has been taken, once it reaches a step. The browser thus
// never has more than the window queued at the host.
class CreditGrants {
 public:
  CreditGrants(MessageSender& sender, CreditOptions options) : sender_(sender), options_(options) {}
  // Sends the opening window.
  Task<Result<void>> open();
  // Counts one message of `bytes` taken; grants when a step has been reached.
  Task<Result<void>> taken(std::size_t bytes);

 private:
  Task<Result<void>> grant(std::uint64_t bytes);

  MessageSender& sender_;
  const CreditOptions options_;
  std::uint64_t pending_ = 0;
};

struct ExchangeOptions {
  // The exchange fails with kStalled once nothing has been received or sent for this long.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
  // It fails with kStalled too once its answer has been sent whole this long
  // before the browser's end marker.
  std::chrono::milliseconds drain_limit{std::chrono::seconds(30)};
  ServeOptions serve;
  // Set for a browser that takes credit.
  std::optional<CreditOptions> credit;
};

// Writes the payloads of the stream's data messages into `request` until the end
// marker, then shuts `request` down; the payload bytes written. When the reading
// side has gone (the server answered without reading the whole request), the
// rest is dropped up to the end marker. Errors: kClosedEarly, parse errors, and
// io() of any other write failure. With `credit`, every message taken before
// the end marker is counted there, and a failed grant is the error.
Task<Result<std::uint64_t>> recv_stream(MessageStream& stream, ByteWriter& request, CreditGrants* credit = nullptr);

// Sends what `response` yields as data messages of up to 16,383 payload bytes,
// gathering whatever is ready without waiting, until its end; the payload bytes
// sent. Errors: io() of a read failure, Network "WebRTC: {text}." of a send failure.
Task<Result<std::uint64_t>> send_stream(PipeReader& response, MessageSender& sender);

// Runs one exchange: recv_stream, serve_stream and send_stream at once (the first
// failure abandons the others and is the result), then the end marker. With
// credit, the opening window goes out first and the grants share the sender
// with send_stream, one send at a time. Runs on a strand of its own.
Task<Result<void>> serve_channel(MessageStream& stream, MessageSender& sender, std::shared_ptr<ShardServer> server,
                                 ExchangeOptions options = {});

namespace internal {
// True for the exception of a cancelled wait (operation_aborted, also when a
// race reports it as its first exception).
bool is_cancellation(const std::exception_ptr& e);
}  // namespace internal

}  // namespace velnar::node::transport::webrtc
