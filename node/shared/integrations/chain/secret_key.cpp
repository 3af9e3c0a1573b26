/*
 * Builds, moves and wipes secp256k1 keys and derives public keys and addresses from them. from_hex
 * and random both end in from_bytes, the one place where a scalar is checked, and the later steps
 * rely on that check. Temporary buffers of key bytes are cleared with OPENSSL_cleanse, which the
 * optimiser does not drop as it may a plain memset. The library context, created here on first
 * use, is shared with signing.
 */
#include "node/shared/integrations/chain/secret_key.hpp"

#include <cstring>
#include <ostream>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "node/shared/integrations/chain/internal/secp256k1_context.hpp"

namespace velnar::node::chain {

namespace internal {

// Initialising a function-local static is thread-safe, so concurrent first callers get the same
// context. If creation throws, the next call tries again. The context is kept until the process
// ends.
const secp256k1_context* secp256k1_ctx() {
  // Randomising the context blinds signing against side channels; it is the
  // only mutation and happens here, before the context is shared.
  static const secp256k1_context* const kContext = [] {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (ctx == nullptr) {
      throw std::runtime_error("secp256k1_context_create failed");
    }
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      // Randomising cannot fail on a fresh context; without it signing is
      // still correct, only unblinded.
      const int randomized = secp256k1_context_randomize(ctx, seed);
      (void)randomized;
    }
    OPENSSL_cleanse(seed, sizeof seed);
    return ctx;
  }();
  return kContext;
}

}  // namespace internal

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

core::Address address_of(const PublicKey& key) {
  const core::Hash h = core::keccak256(key);
  core::Address a;
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

// Reads 32 bytes without checking them: the caller must pass a scalar already verified, as
// from_bytes does, or the bytes of an existing key, as clone does.
SecretKey::SecretKey(const std::uint8_t* bytes) { std::memcpy(bytes_.data(), bytes, bytes_.size()); }

// Moving an array copies it, so the source is wiped by hand. It is left as zeros, which is no
// valid scalar: public_key() on a moved-from key throws.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test a self-assignment would wipe the key it should keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<SecretKey> SecretKey::from_bytes(core::ByteView bytes) {
  // The length is tested first because the library reads 32 bytes whatever the view's size.
  if (bytes.size() != 32 || secp256k1_ec_seckey_verify(internal::secp256k1_ctx(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return SecretKey(bytes.data());
}

std::optional<SecretKey> SecretKey::from_hex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.size() != 64) {
    return std::nullopt;
  }
  std::uint8_t raw[32];
  bool ok = true;
  // A bad digit clears ok but does not end the loop. The masks keep its -1 within four bits, and
  // the byte is then discarded. For example, 'a' and 'c' give 10 and 12, so the byte is 0xac.
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    ok = ok && hi >= 0 && lo >= 0;
    raw[i] = static_cast<std::uint8_t>(((hi & 15) << 4) | (lo & 15));
  }
  // The key takes its own copy before the buffer is wiped.
  std::optional<SecretKey> key = ok ? from_bytes(core::ByteView(raw, sizeof raw)) : std::nullopt;
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

Result<SecretKey> SecretKey::random() {
  std::uint8_t raw[32];
  // A random 32-byte string is a valid scalar except with negligible chance;
  // draw again in that case.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (RAND_bytes(raw, sizeof raw) != 1) {
      // A failing random source ends the attempts at once; only a refused scalar leads to another
      // draw.
      break;
    }
    auto key = from_bytes(core::ByteView(raw, sizeof raw));
    if (key) {
      OPENSSL_cleanse(raw, sizeof raw);
      return std::move(*key);
    }
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return AppError::rule(ErrorCode::Crypto, "Could not create a new key.");
}

SecretKey SecretKey::clone() const { return SecretKey(bytes_.data()); }

PublicKey SecretKey::public_key() const {
  const secp256k1_context* ctx = internal::secp256k1_ctx();
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, bytes_.data()) != 1) {
    // The key was checked when it was built.
    throw std::logic_error("secp256k1_ec_pubkey_create refused a checked key");
  }
  unsigned char out[65];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(ctx, out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  PublicKey key;
  // Byte 0 is the 0x04 marker of the uncompressed form, which PublicKey leaves out.
  std::memcpy(key.data(), out + 1, 64);
  return key;
}

core::Address SecretKey::address() const { return address_of(public_key()); }

void PrintTo(const SecretKey& key, std::ostream* os) {
  (void)key;
  *os << "SecretKey(redacted)";
}

}  // namespace velnar::node::chain
