// The relay protocol's frames (docs/relay-protocol.md), shared by RelayClient and
// the relay service: the login challenge and its signature, and datagram frames
// that pack many datagrams into one WebSocket message, with FrameQueue, the
// bounded outgoing queue of such frames. Plain values and pure functions;
// FrameQueue is not synchronised (its owner locks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/serve.hpp"

namespace velnar::node::transport::relay {

// The protocol label: the WebSocket subprotocol and the domain of login signatures.
inline constexpr std::string_view kProtocol = "velnar-relay/1";
// The largest WebSocket message either side accepts; bigger ones close the connection.
inline constexpr std::size_t kMaxFrame = 1024 * 1024;
// The largest datagram inside a frame (RelayClient's kMaxDatagram is the same).
inline constexpr std::size_t kMaxFrameDatagram = 64 * 1024;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
// Node id and 32-bit length before each datagram of a datagram frame.
inline constexpr std::size_t kRecordHeader = 32 + 4;

// The first byte of every frame.
enum class FrameType : std::uint8_t {
  Challenge = 0x01,  // server → client: a fresh nonce
  Login = 0x02,      // client → server: node id, relay URL, signature
  Welcome = 0x03,    // server → client: login accepted
  Datagrams = 0x10,  // both ways: records of (node id, datagram)
};

// WebSocket close codes the relay uses.
inline constexpr std::uint16_t kCloseProtocolError = 1002;  // malformed frame
inline constexpr std::uint16_t kClosePolicy = 1008;         // missing or bad login
inline constexpr std::uint16_t kCloseTooBig = 1009;         // frame over kMaxFrame
inline constexpr std::uint16_t kCloseReplaced = 4000;       // a newer login of the same node id

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

struct Login {
  NodeId id{};
  // The relay's canonical URL as the client dialled it ("http://127.0.0.1:8548/").
  std::string relay_url;
  Signature signature{};
  friend bool operator==(const Login&, const Login&) = default;
};

// The canonical form of a relay URL ("scheme://host[:port]" + path, lower-case
// scheme and host, default port left out, "/" for an empty path): the text a login
// signs. Invalid error for anything but an http(s) URL.
Result<std::string> canonical_relay_url(std::string_view url);
// The WebSocket path under a relay URL's path: "/relay" for "http://h/".
std::string relay_ws_path(std::string_view canonical_url);

Nonce random_nonce();
// The bytes a login signs: label, NUL, relay URL, NUL, nonce.
std::vector<std::uint8_t> login_message(std::string_view relay_url, const Nonce& nonce);
Signature sign_login(const NodeSecretKey& key, std::string_view relay_url, const Nonce& nonce);
// True when `login.id` is a node id that can sign (is_ed25519_public_key) and
// `login.signature` is its signature of the login message.
bool verify_login(const Login& login, const Nonce& nonce);

std::vector<std::uint8_t> encode_challenge(const Nonce& nonce);
std::vector<std::uint8_t> encode_login(const Login& login);
std::vector<std::uint8_t> encode_welcome();
// Network errors name the fault ("unexpected frame type", "truncated login", ...).
Result<Nonce> decode_challenge(std::span<const std::uint8_t> frame);
Result<Login> decode_login(std::span<const std::uint8_t> frame);
Result<void> decode_welcome(std::span<const std::uint8_t> frame);

// Walks a datagram frame, calling `f(const NodeId&, std::span<const std::uint8_t>)`
// for each record in order. Network error (after the records before the fault were
// handed over) for a wrong type byte, a truncated record, an empty datagram or one
// over `max_datagram`. The spans point into `frame`.
template <typename F>
Result<void> for_each_datagram(std::span<const std::uint8_t> frame, std::size_t max_datagram, F&& f) {
  if (frame.empty() || frame[0] != static_cast<std::uint8_t>(FrameType::Datagrams)) {
    return AppError::network("unexpected frame type");
  }
  std::size_t at = 1;
  while (at < frame.size()) {
    if (frame.size() - at < kRecordHeader) {
      return AppError::network("truncated datagram header");
    }
    NodeId id;
    std::memcpy(id.data(), frame.data() + at, id.size());
    const std::uint8_t* l = frame.data() + at + 32;
    const std::size_t len = (std::size_t{l[0]} << 24) | (std::size_t{l[1]} << 16) | (std::size_t{l[2]} << 8) | l[3];
    at += kRecordHeader;
    if (len == 0 || len > max_datagram) {
      return AppError::network("datagram length out of range");
    }
    if (frame.size() - at < len) {
      return AppError::network("truncated datagram");
    }
    f(static_cast<const NodeId&>(id), frame.subspan(at, len));
    at += len;
  }
  return {};
}

// A bounded queue of outgoing datagram frames: records are appended to the newest
// frame while it stays within `max_frame`, so a burst of small datagrams leaves in
// few large WebSocket messages. Written frames come back through recycle() so
// their buffers are reused.
class FrameQueue {
 public:
  FrameQueue(std::size_t max_bytes, std::size_t max_frame);

  // Appends one record; false (nothing queued) when it would take the queue past
  // max_bytes. A record larger than max_frame - 1 is refused too.
  bool push(const NodeId& id, std::span<const std::uint8_t> datagram);
  // The oldest frame to write, or none when the queue is empty.
  std::optional<std::vector<std::uint8_t>> pop();
  // Hands a written frame's buffer back for reuse.
  void recycle(std::vector<std::uint8_t> frame);
  // Drops the oldest frame; the bytes it held (0 when the queue is empty).
  std::size_t drop_oldest();
  void clear();

  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> fresh_frame();

  std::size_t max_bytes_;
  std::size_t max_frame_;
  std::size_t bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> frames_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace velnar::node::transport::relay
