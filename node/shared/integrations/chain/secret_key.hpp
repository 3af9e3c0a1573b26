// A secp256k1 secret key held in memory, its public key and its Ethereum
// address. The key's bytes are wiped when it is destroyed and are never
// printed. A SecretKey is immutable once built: safe to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::chain {

// An uncompressed public key without its 0x04 prefix: x then y, big-endian.
using PublicKey = std::array<std::uint8_t, 64>;

// The address of a public key: the last 20 bytes of keccak256(x || y).
core::Address address_of(const PublicKey& key);

class SecretKey {
 public:
  // A key of exactly 32 bytes that is a valid scalar (not zero, below the
  // curve order); none otherwise.
  static std::optional<SecretKey> from_bytes(core::ByteView bytes);
  // The same from exactly 64 hex digits, "0x"/"0X" optional.
  static std::optional<SecretKey> from_hex(std::string_view text);
  // A fresh key from the operating system's random source; a Crypto-coded
  // rule error when that source fails.
  static Result<SecretKey> random();

  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  // An explicit copy, for a holder that needs its own.
  SecretKey clone() const;

  PublicKey public_key() const;
  core::Address address() const;

  // The raw key, for signing and for sealing it into a key file. Never log it.
  const std::array<std::uint8_t, 32>& reveal() const { return bytes_; }

  // Test output shows no key material.
  friend void PrintTo(const SecretKey& key, std::ostream* os);

 private:
  explicit SecretKey(const std::uint8_t* bytes);
  std::array<std::uint8_t, 32> bytes_{};
};

}  // namespace velnar::node::chain
