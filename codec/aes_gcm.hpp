// AES-256-GCM over OpenSSL's EVP interface, keeping the key schedule between
// messages: 12-byte nonces, the 16-byte tag after the ciphertext. Used by the
// stream and the sealed manifest. One AesGcm serves one thread at a time; move-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

namespace velnar::codec {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;

class AesGcm {
 public:
  // Prepares AES-256 with the key. Never fails: when OpenSSL cannot set up its
  // context, every later seal and open reports failure.
  explicit AesGcm(std::span<const std::uint8_t, 32> key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Encrypts `plaintext` into out[0, n) and puts the tag at out[n, n + 16);
  // out.size() must be plaintext.size() + 16 and out may begin at
  // plaintext.data() (in place). False on a cipher failure.
  [[nodiscard]] bool seal(const GcmNonce& nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Decrypts `sealed` (ciphertext, then tag) into out, which must be
  // sealed.size() - 16 long and may begin at sealed.data(). False when the tag
  // does not check or the cipher fails; out then holds unauthenticated bytes
  // that must not be used.
  [[nodiscard]] bool open(const GcmNonce& nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace velnar::codec
