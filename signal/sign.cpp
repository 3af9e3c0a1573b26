#include "signal/sign.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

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

bool ed25519_verify(const NodeId& node, std::span<const std::uint8_t> message, const Sig& sig) {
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
