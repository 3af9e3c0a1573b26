// The host's Ed25519 signalling key (NodeKey) and its two signatures: the hello,
// which answers a server's challenge, and the answer, which binds an SDP answer
// to the node, the call and both SDP texts byte for byte. A NodeKey is read-only
// once made: any number of tasks may sign with it at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "signal/ids.hpp"
#include "signal/messages.hpp"

namespace velnar::signal {

// Domain tags, the first bytes of each signed message. They keep a signature made
// for one use of the node's key (QUIC handshakes, relay logins) from counting in
// another; the signalling servers verify with the same values.
inline constexpr std::string_view kHelloTag = "velnar-signal-hello-v1";
inline constexpr std::string_view kAnswerTag = "velnar-signal-answer-v1";
inline constexpr std::size_t kHelloMessageSize = 86;
inline constexpr std::size_t kAnswerMessageSize = 135;
static_assert(kHelloTag.size() == 22 && kAnswerTag.size() == 23);

using HelloMessage = std::array<std::uint8_t, kHelloMessageSize>;
using AnswerMessage = std::array<std::uint8_t, kAnswerMessageSize>;

// The signed bytes: tag, nonce, node id.
HelloMessage hello_message(const NodeId& node, const Nonce& nonce);
// The signed bytes: tag, node id, call id, SHA-256 of the offer and of the answer text.
AnswerMessage answer_message(const NodeId& node, const CallId& call, std::string_view offer_sdp,
                             std::string_view answer_sdp);

class NodeKey {
 public:
  // The key of a 32-byte Ed25519 seed (the node's peer-network secret).
  static NodeKey from_bytes(const std::array<std::uint8_t, 32>& seed);

  NodeKey(const NodeKey&) = delete;
  NodeKey& operator=(const NodeKey&) = delete;
  NodeKey(NodeKey&& other) noexcept;
  NodeKey& operator=(NodeKey&& other) noexcept;
  // Wipes the seed.
  ~NodeKey();

  const NodeId& node_id() const { return node_id_; }

  Sig sign_hello(const Nonce& nonce) const;
  ProviderToServer hello(const Nonce& nonce) const;
  Sig sign_answer(const CallId& call, std::string_view offer_sdp, std::string_view answer_sdp) const;
  // The answer to `to`: its sdp is `answer_sdp` itself, moved in, and the
  // signature covers exactly those bytes.
  ProviderToServer answer(const SessionId& to, const CallId& call, std::string_view offer_sdp,
                          std::string answer_sdp) const;

  // Test output and logs show the node id only.
  friend std::ostream& operator<<(std::ostream& os, const NodeKey& key);

 private:
  explicit NodeKey(const std::array<std::uint8_t, 32>& seed);

  std::array<std::uint8_t, 32> seed_;
  NodeId node_id_;
};

// True when `point` is the canonical encoding of a point of the Ed25519 curve
// (RFC 8032: y below p, no negative zero x) that is not one of the eight points
// of small order, the identity among them.
bool is_strong_ed25519_point(std::span<const std::uint8_t, 32> point);

// Both verifications are strict: `node` and the signature's R must pass
// is_strong_ed25519_point and its S must be below the group order.
// Whether `sig` is the hello signature of `node` over `nonce` (for servers).
bool verify_hello(const NodeId& node, const Nonce& nonce, const Sig& sig);
// Whether `sig` is the answer signature of `node` over the call and both texts.
bool verify_answer(const NodeId& node, const CallId& call, std::string_view offer_sdp, std::string_view answer_sdp,
                   const Sig& sig);

namespace internal {
// Plain Ed25519 (RFC 8032, no context, no pre-hash) of `message` under `seed`.
Sig ed25519_sign(const std::array<std::uint8_t, 32>& seed, std::span<const std::uint8_t> message);
NodeId ed25519_public_key(const std::array<std::uint8_t, 32>& seed);
}  // namespace internal

}  // namespace velnar::signal
