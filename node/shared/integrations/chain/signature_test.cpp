/*
 * Tests secret keys and signatures against sources outside the code under test: known addresses,
 * published signatures and OpenSSL's own secp256k1. For the OpenSSL check, openssl_public_key
 * derives the public key from the secret, openssl_verifier wraps it in a key object, and
 * openssl_verifies checks a signature with that object. The remaining tests cover refused keys and
 * signatures, wiping, the accepted values of v, and recovery from personal messages and speed
 * receipts.
 */
#include "node/shared/integrations/chain/signature.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/key_of.hpp"
#include "node/shared/integrations/chain/u256.hpp"

namespace velnar::node::chain {
namespace {

// Well-known development keys and their addresses.
constexpr const char* kAnvilKey0 = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// Kept in lower case because it is compared as text with the output of to_hex.
constexpr const char* kAnvilAddress0 = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";

using testing::key_of;

core::ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(SecretKey, DevelopmentKeysGiveTheirAddresses) {
  struct Case {
    const char* key;
    const char* address;
  };
  const Case cases[] = {
      {kAnvilKey0, kAnvilAddress0},
      {"0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d",
       "0x70997970c51812dc3a010c7d01b50e0d17dc79c8"},
      {"0x8f2a55949038a9610f50fb23b5883af3b4ecb3c3bb792cbcefbd1542c692be63",
       "0xfe3b557e8fb62b89f4916b721be55ceb828dbd73"},
      {"0x4646464646464646464646464646464646464646464646464646464646464646",
       "0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto key = SecretKey::from_hex(c.key);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_hex(key->address()), c.address);
    EXPECT_EQ(to_hex(address_of(key->public_key())), c.address);
  }
}

TEST(SecretKey, RefusesWhatIsNoKey) {
  const char* bad[] = {
      "0x0000000000000000000000000000000000000000000000000000000000000000",  // zero
      "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",  // the group order
      "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff8",  // 63 digits
      "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff8g",
  };
  // These cover both ends of the scalar range, a missing digit, and a text of the right length
  // whose last character is no hex digit.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SecretKey::from_hex(text).has_value());
  }
  // The group order minus one is the largest valid key, so this and the refused group order above
  // pin the upper bound exactly.
  EXPECT_TRUE(SecretKey::from_hex("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140").has_value());
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 1)).has_value());
}

TEST(SecretKey, IsWipedWhenMovedAndNeverPrinted) {
  SecretKey key = key_of(kAnvilKey0);
  // Cloned before the move, since afterwards the original holds nothing to compare with.
  SecretKey copy = key.clone();
  SecretKey moved = std::move(key);
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(key.reveal(), zero);  // NOLINT(bugprone-use-after-move): the wipe is what is tested
  EXPECT_EQ(moved.reveal(), copy.reveal());
  EXPECT_EQ(to_hex(moved.address()), kAnvilAddress0);

  std::ostringstream os;
  PrintTo(moved, &os);
  // These are the first six digits of the key, so finding them would mean the key was printed.
  EXPECT_EQ(os.str().find("ac0974"), std::string::npos);
  // googletest finds PrintTo through argument-dependent lookup; without it, the fallback would
  // print the object's raw bytes.
  EXPECT_EQ(::testing::PrintToString(moved).find("ac0974"), std::string::npos);

  auto fresh = SecretKey::random();
  ASSERT_OK(fresh);
  auto other = SecretKey::random();
  ASSERT_OK(other);
  // Two random keys agree only with negligible chance, so equal addresses would point to a source
  // that repeats itself.
  EXPECT_NE(fresh->address(), other->address());
}

// ---- an independent check of signatures with OpenSSL's secp256k1 ----

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// OpenSSL's own public key for `secret`: x || y.
PublicKey openssl_public_key(const std::array<std::uint8_t, 32>& secret) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  BIGNUM* d = BN_bin2bn(secret.data(), 32, nullptr);
  EC_POINT* point = EC_POINT_new(group);
  // With no second point or factor given, this computes the secret times the curve's generator,
  // which is the public key.
  EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr);
  unsigned char buf[65];
  // Writes 65 bytes: the 0x04 marker, then x and y. The copy below starts at index 1 to drop the
  // marker.
  EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr);
  EC_POINT_free(point);
  // Clears the number before freeing it, as it holds the secret.
  BN_clear_free(d);
  EC_GROUP_free(group);
  PublicKey out;
  std::copy(buf + 1, buf + 65, out.begin());
  return out;
}

// Builds an OpenSSL key from the curve's name and the encoded point. If OpenSSL refuses the data,
// the returned pointer is null, which the caller tests before use.
Pkey openssl_verifier(const PublicKey& pub) {
  unsigned char buf[65];
  // OpenSSL expects the encoded point, so the marker that PublicKey leaves out is put back.
  buf[0] = 0x04;
  std::copy(pub.begin(), pub.end(), buf + 1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf);
  // The builder only refers to buf until this call copies the data out, so buf has to stay alive
  // up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(pkey);
}

// EVP_PKEY_verify expects an ECDSA signature in DER form, so r and s are first packed into an
// ECDSA_SIG and encoded.
bool openssl_verifies(EVP_PKEY* pkey, const core::Hash& digest, const Signature& sig) {
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  // Hands both numbers over to the ECDSA_SIG, so freeing that frees them too; freeing them
  // separately would be a double free.
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig.r.data(), 32, nullptr), BN_bin2bn(sig.s.data(), 32, nullptr));
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the output, which is why it is released with OPENSSL_free
  // below.
  const int der_len = i2d_ECDSA_SIG(ecdsa, &der);
  ECDSA_SIG_free(ecdsa);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  const int ok = EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), digest.data(), digest.size());
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  // The verify call returns 1 for a match, 0 for a mismatch and a negative value for other errors,
  // so a plain truth test would accept errors.
  return ok == 1;
}

TEST(Signature, SignsDigestsThatOpenSslVerifiesAndThatRecover) {
  const SecretKey key = key_of(kAnvilKey0);
  const PublicKey pub = openssl_public_key(key.reveal());
  // Both libraries must derive the same public key first; otherwise the verifier would be testing
  // signatures against another key.
  ASSERT_EQ(pub, key.public_key());
  Pkey verifier = openssl_verifier(pub);
  ASSERT_NE(verifier, nullptr);
  // Half the group order: every s must be at most this (low s).
  const U256 half_order = U256::from_be(*parse_bytes32("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0"));
  // Without the low-s rule about half of all signatures would have a high s, so 64 different
  // digests make it very unlikely that a lapse goes unseen.
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const std::string message = "digest " + std::to_string(i);
    const core::Hash digest = core::keccak256(text_bytes(message));
    auto sig = sign_digest(key, digest);
    ASSERT_OK(sig);
    EXPECT_TRUE(openssl_verifies(verifier.get(), digest, *sig));
    EXPECT_LE(U256::from_be(sig->s), half_order);
    EXPECT_EQ(recover_address(digest, *sig), key.address());
    // Deterministic (RFC 6979): the same digest signs the same way.
    EXPECT_EQ(sign_digest(key, digest).value(), *sig);
    // The other parity recovers another key.
    Signature flipped = *sig;
    // Two curve points share the x coordinate that r stands for, and the parity picks one.
    // Flipping it still gives a well-formed signature, which is why the check is for a different
    // address and not for a failed recovery.
    flipped.y_parity ^= 1;
    EXPECT_NE(recover_address(digest, flipped), key.address());
  }
}

TEST(Signature, RecoveryRefusesInvalidSignatures) {
  const core::Hash digest = core::keccak256(text_bytes("x"));
  Signature zero_r = sign_digest(key_of(kAnvilKey0), digest).value();
  zero_r.r = {};
  EXPECT_EQ(recover_address(digest, zero_r), std::nullopt);
  // Starts from the signature whose r was cleared, so r is first set to 1, a value in range. That
  // leaves s as the part that is out of range.
  Signature big_s = zero_r;
  big_s.r[31] = 1;
  big_s.s.fill(0xff);  // above the group order
  EXPECT_EQ(recover_address(digest, big_s), std::nullopt);
  Signature bad_parity = sign_digest(key_of(kAnvilKey0), digest).value();
  // Here r and s are genuine, so only the parity check can refuse the signature.
  bad_parity.y_parity = 2;
  EXPECT_EQ(recover_address(digest, bad_parity), std::nullopt);
}

TEST(Signature, SixtyFiveByteFormAndItsVValues) {
  const Signature sig = sign_digest(key_of(kAnvilKey0), core::keccak256(text_bytes("v"))).value();
  const auto bytes = sig.to_bytes65();
  EXPECT_EQ(bytes[64], 27 + sig.y_parity);
  // Two characters for "0x" and two for each of the 65 bytes make 132.
  EXPECT_EQ(sig.to_hex().size(), 132u);
  struct Case {
    int v;
    std::optional<int> parity;
  };
  // The refused values are the edges of the two gaps, 2 and 26, then 29 and 34. From 35 up the
  // parity alternates, starting with 0.
  const Case cases[] = {{0, 0}, {1, 1}, {27, 0}, {28, 1}, {35, 0}, {36, 1}, {37, 0}, {2, std::nullopt},
                        {26, std::nullopt}, {29, std::nullopt}, {34, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // Only the last byte is replaced, so r and s must come back unchanged whatever v is.
    auto raw = bytes;
    raw[64] = static_cast<std::uint8_t>(c.v);
    auto parsed = Signature::from_bytes65(raw);
    // Stops the test on a mismatch, so the expected parity is known to be present wherever a
    // parsed signature is examined below.
    ASSERT_EQ(parsed.has_value(), c.parity.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->y_parity, *c.parity);
      EXPECT_EQ(parsed->r, sig.r);
      EXPECT_EQ(parsed->s, sig.s);
    }
  }
  // The 64 bytes of r and s alone are refused, since nothing then gives the parity.
  EXPECT_FALSE(Signature::from_bytes65(core::ByteView(bytes).first(64)).has_value());
}

TEST(PersonalMessage, MatchesPublishedSignatures) {
  // EIP-191 hash of "Hello World", and a personal_sign of "hello world" by
  // the first development account, as published by common wallet libraries.
  EXPECT_EQ(to_hex(personal_message_hash(text_bytes("Hello World"))),
            "0xa1de988600a42c4b4ab089b619297c17d53cffae5d5120d82d8a92d0bb3b78f2");
  auto sig = sign_personal_message(key_of(kAnvilKey0), text_bytes("hello world"));
  ASSERT_OK(sig);
  // The whole signature can be compared with a fixed text because the nonce is derived from the
  // key and digest, not drawn at random. Its last byte, 0x1b, is 27, so the parity is 0.
  EXPECT_EQ(sig->to_hex(),
            "0xa461f509887bd19e312c0c58467ce8ff8e300d3c1a90b608a760c5b80318eaf15fe57c96f9175d6cd4daad4663763baa7e"
            "78836e067d0163e9a2ccf2ff753f5b1b");
  // The eth_sign example of the execution API documents: 0xdeadbeaf signed by
  // 0x9b2055d3...; recovering gives that address back.
  auto published = Signature::from_bytes65(
      *from_hex("0xa3f20717a250c2b0b729b7e5becbff67fdaef7e0699da4de7ca5895b02a170a12d887fd3b17bfdce3481f10bea41f45ba"
                "9f709d39ce8325427b57afcfc994cee1b"));
  ASSERT_TRUE(published.has_value());
  // The message is the four bytes that the hex stands for, not its text, so the length hashed into
  // the prefix is "4". Only the signer's address is at hand, so the example is checked by recovery
  // instead of by signing again.
  auto signer = recover_address(personal_message_hash(*from_hex("0xdeadbeaf")), *published);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(to_hex(*signer), "0x9b2055d370f73ec7d8a03e965129118dc8f5bf83");
  // The length prefix counts bytes in decimal: a 10-byte message differs from a 1-byte one plus "0".
  EXPECT_NE(personal_message_hash(text_bytes("0123456789")), personal_message_hash(text_bytes("0")));
  // An empty message still has its length hashed, so the digest is that of the prefix followed by
  // the single digit 0.
  EXPECT_EQ(personal_message_hash({}), core::keccak256(text_bytes("\x19" "Ethereum Signed Message:\n0")));
}

TEST(SpeedReceiptSignature, RecoversToTheSigner) {
  const SecretKey key = key_of(kAnvilKey0);
  core::SpeedReceipt receipt;
  // The owner is set to the signing key's address, the same address that recovery must give below.
  receipt.owner = key.address();
  receipt.provider.fill(0x44);
  receipt.period = 12;
  receipt.step = 4;
  receipt.points = 3;
  core::Address market;
  market.fill(0x99);
  auto sig = sign_speed_receipt(key, 412346, market, receipt);
  ASSERT_OK(sig);
  // The digest is computed again here from the same chain, market and receipt, which shows that
  // sign_speed_receipt passes its arguments on unchanged. Recovery over a different digest may
  // still yield some key, so the check after this one compares addresses and does not expect an
  // empty result.
  EXPECT_EQ(recover_address(core::check_receipt_digest(412346, market, receipt), *sig), key.address());
  // Another chain's digest does not recover to the signer.
  EXPECT_NE(recover_address(core::check_receipt_digest(1, market, receipt), *sig), key.address());
}

}  // namespace
}  // namespace velnar::node::chain
