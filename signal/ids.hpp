// The signalling protocol's identifiers: fixed-size byte strings that travel as
// lower-case hex text (SessionId, CallId, Nonce, NodeId, Sig), and HexIdError,
// the error of reading one. Plain values, compared and hashed by their bytes;
// safe to copy between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velnar::signal {

// An identifier that did not parse; `expected` is the hex length its type wants.
struct HexIdError {
  std::size_t expected = 0;
  // "expected {expected} lowercase hex characters"
  std::string text() const;
  friend bool operator==(const HexIdError&, const HexIdError&) = default;
};

// Lower-case hex of `bytes`, two characters a byte, high nibble first.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);

namespace internal {
// Decodes exactly `size` bytes from `text`: empty text, a byte that is not 0-9
// or a-f, and a wrong length fail, in that order.
bool from_hex(std::string_view text, std::uint8_t* out, std::size_t size);
}  // namespace internal

template <std::size_t N, typename Tag>
class HexId {
 public:
  static constexpr std::size_t kSize = N;
  static constexpr std::size_t kHexSize = 2 * N;

  HexId() = default;
  explicit HexId(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}

  static tl::expected<HexId, HexIdError> parse(std::string_view text) {
    HexId id;
    if (!internal::from_hex(text, id.bytes_.data(), N)) {
      return tl::unexpected(HexIdError{kHexSize});
    }
    return id;
  }

  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  // The display form: lower-case hex, no prefix.
  std::string hex() const { return to_hex(bytes_.data(), N); }
  // "SessionId(…)" and the like.
  std::string debug() const { return std::string(Tag::kName) + "(" + hex() + ")"; }

  friend bool operator==(const HexId&, const HexId&) = default;
  friend auto operator<=>(const HexId&, const HexId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HexId& id) { return os << id.hex(); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

namespace tags {
struct Session {
  static constexpr std::string_view kName = "SessionId";
};
struct Call {
  static constexpr std::string_view kName = "CallId";
};
struct Nonce {
  static constexpr std::string_view kName = "Nonce";
};
struct Node {
  static constexpr std::string_view kName = "NodeId";
};
struct Sig {
  static constexpr std::string_view kName = "Sig";
};
}  // namespace tags

// A browser's signalling session.
using SessionId = HexId<16, tags::Session>;
// One WebRTC connection within a session.
using CallId = HexId<16, tags::Call>;
// A signalling server's challenge.
using Nonce = HexId<32, tags::Nonce>;
// A host's Ed25519 public key.
using NodeId = HexId<32, tags::Node>;
// An Ed25519 signature.
using Sig = HexId<64, tags::Sig>;

}  // namespace velnar::signal

template <std::size_t N, typename Tag>
struct std::hash<velnar::signal::HexId<N, Tag>> {
  std::size_t operator()(const velnar::signal::HexId<N, Tag>& id) const noexcept {
    // Every word counts: browsers choose their ids, so no prefix decides the bucket.
    std::size_t h = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i + sizeof(std::uint64_t) <= N; i += sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, id.bytes().data() + i, sizeof word);
      h ^= word + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return h;
  }
};
