// Recoverable secp256k1 signatures as Ethereum uses them: signing a 32-byte
// digest (RFC 6979 nonces, low s), recovering the signer, EIP-191 personal
// messages and the EIP-712 speed-receipt digest. Pure functions over an
// immutable key; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/hash.hpp"
#include "core/receipt.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/secret_key.hpp"

namespace velnar::node::chain {

struct Signature {
  core::Bytes32 r{};
  core::Bytes32 s{};
  std::uint8_t y_parity = 0;  // 0 or 1: the recovery id

  // r || s || v with v = 27 + y_parity: the 65-byte form of signed messages.
  std::array<std::uint8_t, 65> to_bytes65() const;
  // "0x" and the 130 lower-case hex digits of to_bytes65().
  std::string to_hex() const;
  // Reads the 65-byte form. v may be 0 or 1 (the parity itself), 27 or 28,
  // or 35 and above (EIP-155 style: even means parity 1); none for any other
  // v or length.
  static std::optional<Signature> from_bytes65(core::ByteView bytes);

  friend bool operator==(const Signature&, const Signature&) = default;
};

// Signs a 32-byte digest as it is (no prefix). The nonce is RFC 6979's and s
// is always in the lower half of the curve order. Fails (a Chain error) only
// when the signing library refuses.
Result<Signature> sign_digest(const SecretKey& key, const core::Hash& digest);

// The public key or address that made `signature` over `digest`; none when the
// signature does not recover (r or s zero or out of range, no such point).
std::optional<PublicKey> recover_public_key(const core::Hash& digest, const Signature& signature);
std::optional<core::Address> recover_address(const core::Hash& digest, const Signature& signature);

// keccak256("\x19Ethereum Signed Message:\n" + decimal length + message).
core::Hash personal_message_hash(core::ByteView message);
Result<Signature> sign_personal_message(const SecretKey& key, core::ByteView message);

// Signs the EIP-712 digest of a speed receipt for the market on `chain_id`.
Result<Signature> sign_speed_receipt(const SecretKey& key, std::uint64_t chain_id, const core::Address& market,
                                     const core::SpeedReceipt& receipt);

}  // namespace velnar::node::chain
