/*
 * Turns a seed into a tree of private keys. The seed goes through HMAC-SHA512 to give a master key
 * and chain code, and each path step hashes the parent's chain code with key material and an index
 * to give the next pair. derive_path chains these steps, and ethereum_key runs it on one fixed
 * path. Path text is parsed separately into the index list that derive_path takes.
 */
#include "node/features/wallet/bip32.hpp"

#include <array>
#include <charconv>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

namespace velnar::node::wallet::bip32 {
namespace {

const secp256k1_context* context() {
  // Created once and never destroyed: contexts are safe to share for these calls.
  static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

SecretBytes<64> hmac_sha512(core::ByteView key, core::ByteView data) {
  SecretBytes<64> out;
  unsigned int length = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  return out;
}

// The left 32 bytes become the key and the right 32 the chain code, for the master and for
// children alike. The key half is unchecked here, so callers verify it.
ExtendedKey split(const SecretBytes<64>& i) {
  ExtendedKey k;
  std::copy(i.data(), i.data() + 32, k.key.data());
  std::copy(i.data() + 32, i.data() + 64, k.chain_code.data());
  return k;
}

}  // namespace

// "m/44'/0" gives {0x8000002C, 0}, and "m" alone gives an empty list, which means the master key
// itself.
std::optional<std::vector<std::uint32_t>> parse_path(std::string_view path) {
  if (path.empty() || path[0] != 'm') {
    return std::nullopt;
  }
  std::vector<std::uint32_t> out;
  path.remove_prefix(1);
  while (!path.empty()) {
    if (path[0] != '/') {
      return std::nullopt;
    }
    path.remove_prefix(1);
    std::size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    // The next slash stays at the front of the rest, so the check at the top of the loop sees it.
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    bool hardened = false;
    if (!part.empty() && (part.back() == '\'' || part.back() == 'h' || part.back() == 'H')) {
      hardened = true;
      part.remove_suffix(1);
    }
    std::uint32_t index = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    // The ptr test refuses trailing characters, as in "1x". The top bit is kept for the hardened
    // mark, so 2147483647 is the largest number accepted.
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || index >= kHardened) {
      return std::nullopt;
    }
    out.push_back(hardened ? (index | kHardened) : index);
  }
  return out;
}

Result<ExtendedKey> master_key(core::ByteView seed) {
  if (seed.size() < 16 || seed.size() > 64) {
    return AppError::invalid("seed must be 16 to 64 bytes");
  }
  static constexpr std::string_view kKey = "Bitcoin seed";
  ExtendedKey k = split(hmac_sha512(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()), seed));
  if (secp256k1_ec_seckey_verify(context(), k.key.data()) != 1) {
    return AppError::invalid("master key is not a valid secp256k1 key");
  }
  return k;
}

Result<ExtendedKey> derive_child(const ExtendedKey& parent, std::uint32_t index) {
  // data = 0x00 || k || index (hardened) or serP(point(k)) || index.
  SecretBytes<37> data;
  if (index >= kHardened) {
    // The zero byte pads the 32-byte key to 33, the length of a compressed public key, so the
    // index starts at byte 33 in both cases.
    data.data()[0] = 0;
    std::copy(parent.key.data(), parent.key.data() + 32, data.data() + 1);
  } else {
    secp256k1_pubkey pub;
    if (secp256k1_ec_pubkey_create(context(), &pub, parent.key.data()) != 1) {
      return AppError::invalid("parent key is not a valid secp256k1 key");
    }
    std::size_t length = 33;
    secp256k1_ec_pubkey_serialize(context(), data.data(), &length, &pub, SECP256K1_EC_COMPRESSED);
  }
  // The index goes in big-endian: 0x8000002C is written as 80 00 00 2C.
  data.data()[33] = static_cast<std::uint8_t>(index >> 24);
  data.data()[34] = static_cast<std::uint8_t>(index >> 16);
  data.data()[35] = static_cast<std::uint8_t>(index >> 8);
  data.data()[36] = static_cast<std::uint8_t>(index);
  ExtendedKey child = split(hmac_sha512(parent.chain_code.view(), data.view()));
  // child key = parse256(IL) + k (mod n); IL >= n or a zero sum make the child unusable.
  if (secp256k1_ec_seckey_verify(context(), child.key.data()) != 1) {
    return AppError::invalid("derived key is not valid");
  }
  // Addition works either way round, so the parent key is added onto the left half in place and
  // child.key ends up as the child's scalar.
  if (secp256k1_ec_seckey_tweak_add(context(), child.key.data(), parent.key.data()) != 1) {
    return AppError::invalid("derived key is not valid");
  }
  return child;
}

Result<ExtendedKey> derive_path(core::ByteView seed, std::span<const std::uint32_t> path) {
  VELNAR_TRY_ASSIGN(ExtendedKey key, master_key(seed));
  for (std::uint32_t index : path) {
    // Each child replaces its parent as the base of the next step; an empty path returns the
    // master key.
    VELNAR_TRY_ASSIGN(key, derive_child(key, index));
  }
  return key;
}

Result<Secret32> ethereum_key(core::ByteView seed) {
  static constexpr std::array<std::uint32_t, 5> kPath{44 | kHardened, 60 | kHardened, 0 | kHardened, 0, 0};
  VELNAR_TRY_ASSIGN(ExtendedKey key, derive_path(seed, kPath));
  return std::move(key.key);
}

}  // namespace velnar::node::wallet::bip32
