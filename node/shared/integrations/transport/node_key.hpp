// The node key: the Ed25519 secret key (32-byte seed) that is this node's identity
// on the peer network, kept as 32 raw bytes in the data folder's "iroh.key", and
// load_or_create_key, which reads it or makes and saves a new one.
// A NodeSecretKey is immutable once built and wiped when destroyed; safe to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/serve.hpp"

namespace velnar::node::transport {

inline constexpr std::string_view kNodeKeyFile = "iroh.key";

class NodeSecretKey {
 public:
  explicit NodeSecretKey(const std::array<std::uint8_t, 32>& seed) : bytes_(seed) {}
  NodeSecretKey(const NodeSecretKey&) = delete;
  NodeSecretKey& operator=(const NodeSecretKey&) = delete;
  NodeSecretKey(NodeSecretKey&& other) noexcept;
  NodeSecretKey& operator=(NodeSecretKey&& other) noexcept;
  ~NodeSecretKey();

  NodeSecretKey clone() const { return NodeSecretKey(bytes_); }
  // The node id: the Ed25519 public key of this seed.
  NodeId public_key() const;
  // The raw seed, for the networking library. Never log it.
  const std::array<std::uint8_t, 32>& reveal() const { return bytes_; }

  friend bool operator==(const NodeSecretKey& a, const NodeSecretKey& b) { return a.bytes_ == b.bytes_; }
  // Test output shows no key material.
  friend void PrintTo(const NodeSecretKey& key, std::ostream* os);

 private:
  std::array<std::uint8_t, 32> bytes_;
};

// True when `key` is a node id that can sign: the canonical encoding of a point
// of the Ed25519 curve (RFC 8032: y below p, no negative zero x) that is not one
// of the eight points of small order, the identity among them.
bool is_ed25519_public_key(const NodeId& key);

// Reads `data_dir`/iroh.key. A missing file, or one that does not hold exactly 32
// bytes, is replaced by a fresh random key, written owner-only (0600) through a
// temporary file, fsync and a rename (missing folders are created 0700). Io error
// when the file exists but cannot be read (so a passing fault never changes the
// node's identity), or when the new key cannot be saved. Blocking: run it on the
// blocking pool from async code.
Result<NodeSecretKey> load_or_create_key(const std::filesystem::path& data_dir);

}  // namespace velnar::node::transport
