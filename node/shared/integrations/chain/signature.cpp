/*
 * Signs digests and recovers signers with libsecp256k1, and converts signatures to and from their
 * 65-byte form. The signers for personal messages and speed receipts only compute a digest and
 * pass it to sign_digest. In the other direction, recover_address hashes the key that
 * recover_public_key finds. Both directions use the shared library context; unusable input to
 * parsing or recovery gives an empty optional, while a failed signing gives an error.
 */
#include "node/shared/integrations/chain/signature.hpp"

#include <cstring>
#include <string_view>

#include <secp256k1_recovery.h>

#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/internal/secp256k1_context.hpp"

namespace velnar::node::chain {

std::array<std::uint8_t, 65> Signature::to_bytes65() const {
  std::array<std::uint8_t, 65> out{};
  std::memcpy(out.data(), r.data(), 32);
  std::memcpy(out.data() + 32, s.data(), 32);
  out[64] = static_cast<std::uint8_t>(27 + y_parity);
  return out;
}

// The qualifier is needed because inside the class the member to_hex hides the free function.
std::string Signature::to_hex() const { return chain::to_hex(to_bytes65()); }

std::optional<Signature> Signature::from_bytes65(core::ByteView bytes) {
  if (bytes.size() != 65) {
    return std::nullopt;
  }
  // EIP-155 sets v to 35 + 2 * chain id + parity, so on chain 1 the values are 37 for parity 0 and
  // 38 for parity 1: from 35 up, odd means 0 and even means 1. The gaps 2 to 26 and 29 to 34 are
  // refused.
  const std::uint8_t v = bytes[64];
  Signature sig;
  if (v == 0 || v == 1) {
    sig.y_parity = v;
  } else if (v == 27 || v == 28) {
    sig.y_parity = static_cast<std::uint8_t>(v - 27);
  } else if (v >= 35) {
    sig.y_parity = (v % 2 == 0) ? 1 : 0;
  } else {
    return std::nullopt;
  }
  // The ranges of r and s are not checked here; recovery refuses bad ones.
  std::memcpy(sig.r.data(), bytes.data(), 32);
  std::memcpy(sig.s.data(), bytes.data() + 32, 32);
  return sig;
}

Result<Signature> sign_digest(const SecretKey& key, const core::Hash& digest) {
  const secp256k1_context* ctx = internal::secp256k1_ctx();
  secp256k1_ecdsa_recoverable_signature rsig;
  // A null nonce function selects RFC 6979; libsecp256k1 always yields low s.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &rsig, digest.data(), key.reveal().data(), nullptr, nullptr) != 1) {
    // Reached for a key that is no valid scalar, such as the zeros left in a moved-from SecretKey.
    return AppError::chain("secp256k1 signing failed");
  }
  unsigned char compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &rsig);
  Signature sig;
  std::memcpy(sig.r.data(), compact, 32);
  std::memcpy(sig.s.data(), compact + 32, 32);
  sig.y_parity = static_cast<std::uint8_t>(recid);
  return sig;
}

std::optional<PublicKey> recover_public_key(const core::Hash& digest, const Signature& signature) {
  // Must come before the parse: the library takes recovery ids 0 to 3 and treats others as an
  // illegal argument, which by default aborts the process. Only 0 and 1 can be expressed as a
  // parity.
  if (signature.y_parity > 1) {
    return std::nullopt;
  }
  const secp256k1_context* ctx = internal::secp256k1_ctx();
  unsigned char compact[64];
  std::memcpy(compact, signature.r.data(), 32);
  std::memcpy(compact + 32, signature.s.data(), 32);
  secp256k1_ecdsa_recoverable_signature rsig;
  // Refuses an r or s that is not below the group order. A zero passes here and is refused by the
  // recovery below.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, compact, signature.y_parity) != 1) {
    return std::nullopt;
  }
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data()) != 1) {
    return std::nullopt;
  }
  unsigned char out[65];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(ctx, out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  PublicKey key;
  // Skips the 0x04 marker, leaving x and y.
  std::memcpy(key.data(), out + 1, 64);
  return key;
}

std::optional<core::Address> recover_address(const core::Hash& digest, const Signature& signature) {
  auto key = recover_public_key(digest, signature);
  if (!key) {
    return std::nullopt;
  }
  return address_of(*key);
}

core::Hash personal_message_hash(core::ByteView message) {
  // The literal is split after \x19 because a hex escape takes as many hex digits as follow, and
  // the E of "Ethereum" would be read as one.
  static constexpr std::string_view kPrefix = "\x19" "Ethereum Signed Message:\n";
  // The length is counted in bytes and written as decimal text: "hello world" contributes "11".
  const std::string length = std::to_string(message.size());
  // Hashing piece by piece avoids joining the prefix and the message in a new buffer.
  core::KeccakSponge sponge;
  sponge.update({reinterpret_cast<const std::uint8_t*>(kPrefix.data()), kPrefix.size()});
  sponge.update({reinterpret_cast<const std::uint8_t*>(length.data()), length.size()});
  sponge.update(message);
  return sponge.finalize();
}

Result<Signature> sign_personal_message(const SecretKey& key, core::ByteView message) {
  return sign_digest(key, personal_message_hash(message));
}

Result<Signature> sign_speed_receipt(const SecretKey& key, std::uint64_t chain_id, const core::Address& market,
                                     const core::SpeedReceipt& receipt) {
  return sign_digest(key, core::check_receipt_digest(chain_id, market, receipt));
}

}  // namespace velnar::node::chain
