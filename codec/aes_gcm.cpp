#include "codec/aes_gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace velnar::codec {
namespace {

// EVP takes int lengths; feed longer inputs in pieces well below INT_MAX.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

bool add_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  while (!aad.empty()) {
    const std::size_t n = std::min(aad.size(), kMaxUpdate);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(n)) != 1) {
      return false;
    }
    aad = aad.subspan(n);
  }
  return true;
}

bool crypt(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kMaxUpdate);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(outl) != n) {
      return false;
    }
    in = in.subspan(n);
    out += n;
  }
  return true;
}

}  // namespace

void AesGcm::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

AesGcm::AesGcm(std::span<const std::uint8_t, 32> key) : ctx_(EVP_CIPHER_CTX_new()) {
  // The key schedule is computed once here; each message then only sets its
  // nonce (a null key keeps the schedule). EVP_CIPHER_CTX_free cleanses it.
  if (ctx_ && EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr, 1) != 1) {
    ctx_.reset();
  }
}

AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

bool AesGcm::seal(const GcmNonce& nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (!ctx_ || out.size() != plaintext.size() + kGcmTagSize) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int outl = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 && add_aad(ctx, aad) &&
         crypt(ctx, plaintext, out.data()) &&
         EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &outl) == 1 && outl == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                             out.data() + plaintext.size()) == 1;
}

bool AesGcm::open(const GcmNonce& nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (!ctx_ || sealed.size() < kGcmTagSize || out.size() != sealed.size() - kGcmTagSize) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const std::size_t n = out.size();
  // The tag is set before the final check; copying it keeps it apart from
  // `out`, which may alias the ciphertext.
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  int outl = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 && add_aad(ctx, aad) &&
         crypt(ctx, sealed.first(n), out.data()) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + n, &outl) == 1 && outl == 0;
}

}  // namespace velnar::codec
