#include "signal/sign.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace velnar::signal {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Every 32-byte seed is a valid Ed25519 key and signing memory has no error
// path: a failure here is a broken crypto library, not an input error.
[[noreturn]] void crypto_broken() { std::abort(); }

PKey private_key(const std::array<std::uint8_t, 32>& seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (!key) {
    crypto_broken();
  }
  return key;
}

void sha256(std::string_view text, std::uint8_t* out) {
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// The y coordinates (little-endian, sign bit clear) of the eight points of order
// 1, 2, 4 and 8: the identity (y = 1), (0, -1), the two points with y = 0, and the
// four points of order 8 with y = +-c. A key among them verifies forged signatures.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};


// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// True when the little-endian scalar is below L (RFC 8032's check on S).
bool canonical_scalar(std::span<const std::uint8_t, 32> s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) {
      return s[i] < kOrder[i];
    }
  }
  return false;
}

}  // namespace

namespace internal {

Sig ed25519_sign(const std::array<std::uint8_t, 32>& seed, std::span<const std::uint8_t> message) {
  PKey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    crypto_broken();
  }
  return Sig(sig);
}

NodeId ed25519_public_key(const std::array<std::uint8_t, 32>& seed) {
  PKey key = private_key(seed);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    crypto_broken();
  }
  return NodeId(out);
}

}  // namespace internal

bool is_strong_ed25519_point(std::span<const std::uint8_t, 32> key) {
  // A compressed Edwards point (RFC 8032, 5.1.3): y in the low 255 bits
  // (little-endian), the sign of x in the top bit. It decodes when y < p and
  // (y^2 - 1) / (d y^2 + 1) is a square mod p, and x = 0 only with the sign clear.
  std::array<std::uint8_t, 32> y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  y_bytes[31] &= 0x7f;
  const bool x_negative = (key[31] & 0x80) != 0;
  for (const auto& small : kSmallOrderY) {
    if (y_bytes == small) {
      return false;
    }
  }
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), t = bn();
  Bn one = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !e || !t || !one) {
    return false;
  }
  BIGNUM* praw = p.get();
  BIGNUM* draw = d.get();
  if (BN_hex2bn(&praw, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") == 0 ||
      BN_hex2bn(&draw, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3") == 0) {
    return false;
  }
  BN_one(one.get());
  if (BN_lebin2bn(y_bytes.data(), 32, y.get()) == nullptr || BN_cmp(y.get(), p.get()) >= 0) {
    return false;  // a non-canonical y
  }
  bool ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()) == 1;
  if (!ok) {
    return false;
  }
  if (BN_is_zero(x2.get())) {
    return !x_negative;
  }
  // Euler's criterion: x2^((p-1)/2) is 1 for a square.
  ok = BN_sub(e.get(), p.get(), one.get()) == 1 && BN_rshift1(e.get(), e.get()) == 1 &&
       BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()) == 1;
  return ok && BN_is_one(t.get());
}

// Strict Ed25519: besides the equation, the key and R must be canonical points
// outside the small-order subgroup and S below L. OpenSSL checks S but takes a
// small-order key, and the identity point as key verifies R = B, S = 1 for
// every message.
bool ed25519_verify(const NodeId& node, std::span<const std::uint8_t> message, const Sig& sig) {
  const std::span<const std::uint8_t, 64> raw(sig.bytes());
  if (!is_strong_ed25519_point(std::span<const std::uint8_t, 32>(node.bytes())) ||
      !is_strong_ed25519_point(raw.first<32>()) || !canonical_scalar(raw.last<32>())) {
    return false;
  }
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, node.bytes().data(), node.bytes().size()),
           &EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.bytes().data(), sig.bytes().size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

HelloMessage hello_message(const NodeId& node, const Nonce& nonce) {
  HelloMessage m{};
  std::uint8_t* p = m.data();
  std::memcpy(p, kHelloTag.data(), kHelloTag.size());
  p += kHelloTag.size();
  std::memcpy(p, nonce.bytes().data(), Nonce::kSize);
  p += Nonce::kSize;
  std::memcpy(p, node.bytes().data(), NodeId::kSize);
  return m;
}

AnswerMessage answer_message(const NodeId& node, const CallId& call, std::string_view offer_sdp,
                             std::string_view answer_sdp) {
  AnswerMessage m{};
  std::uint8_t* p = m.data();
  std::memcpy(p, kAnswerTag.data(), kAnswerTag.size());
  p += kAnswerTag.size();
  std::memcpy(p, node.bytes().data(), NodeId::kSize);
  p += NodeId::kSize;
  std::memcpy(p, call.bytes().data(), CallId::kSize);
  p += CallId::kSize;
  sha256(offer_sdp, p);
  p += SHA256_DIGEST_LENGTH;
  sha256(answer_sdp, p);
  return m;
}

NodeKey::NodeKey(const std::array<std::uint8_t, 32>& seed)
    : seed_(seed), node_id_(internal::ed25519_public_key(seed)) {}

NodeKey NodeKey::from_bytes(const std::array<std::uint8_t, 32>& seed) { return NodeKey(seed); }

NodeKey::NodeKey(NodeKey&& other) noexcept : seed_(other.seed_), node_id_(other.node_id_) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

NodeKey& NodeKey::operator=(NodeKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    node_id_ = other.node_id_;
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

NodeKey::~NodeKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Sig NodeKey::sign_hello(const Nonce& nonce) const {
  const HelloMessage m = hello_message(node_id_, nonce);
  return internal::ed25519_sign(seed_, m);
}

ProviderToServer NodeKey::hello(const Nonce& nonce) const {
  return ProviderToServer{ProviderToServer::Hello{node_id_, sign_hello(nonce)}};
}

Sig NodeKey::sign_answer(const CallId& call, std::string_view offer_sdp, std::string_view answer_sdp) const {
  const AnswerMessage m = answer_message(node_id_, call, offer_sdp, answer_sdp);
  return internal::ed25519_sign(seed_, m);
}

ProviderToServer NodeKey::answer(const SessionId& to, const CallId& call, std::string_view offer_sdp,
                                 std::string answer_sdp) const {
  ProviderToServer::Answer a{to, call, std::move(answer_sdp), Sig()};
  // Signed after the move, over the very bytes the message carries.
  a.sig = sign_answer(call, offer_sdp, a.sdp);
  return ProviderToServer{std::move(a)};
}

bool verify_hello(const NodeId& node, const Nonce& nonce, const Sig& sig) {
  const HelloMessage message = hello_message(node, nonce);
  return ed25519_verify(node, message, sig);
}

bool verify_answer(const NodeId& node, const CallId& call, std::string_view offer_sdp, std::string_view answer_sdp,
                   const Sig& sig) {
  const AnswerMessage message = answer_message(node, call, offer_sdp, answer_sdp);
  return ed25519_verify(node, message, sig);
}

std::ostream& operator<<(std::ostream& os, const NodeKey& key) {
  return os << "NodeKey(" << key.node_id_.hex() << ")";
}

}  // namespace velnar::signal
