// The seam to a WebRTC library's data channel: its label and sub-protocol, sending one binary
// message, its next event and closing it. The library's adapter implements it;
// tests use testing/fake_data_channel.hpp. One task drives a channel: at most one
// send and one next_event may be in flight at a time, on one strand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport::webrtc {

struct ChannelEvent {
  enum class Kind : std::uint8_t { Message, Close, Other };
  Kind kind = Kind::Other;
  // A message's bytes; text and binary messages alike.
  std::vector<std::uint8_t> data;
  bool binary = true;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // The channel's label; none when the library cannot tell it.
  virtual std::optional<std::string> label() const = 0;
  // The sub-protocol the browser opened the channel with; empty for none.
  virtual std::string protocol() const { return {}; }
  // Sends `message` as one binary message. The error is the library's own text.
  // Cancellable through Asio's cancellation slot (throws operation_aborted).
  virtual Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) = 0;
  // The next event; none once the channel has no more. Cancellable like send;
  // a cancelled wait loses no event.
  virtual Task<std::optional<ChannelEvent>> next_event() = 0;
  // Closes the channel; the library's error text on failure.
  virtual Task<tl::expected<void, std::string>> close() = 0;
};

}  // namespace velnar::node::transport::webrtc
