/*
 * Tests the node key, the layout of both signed messages and the strict verification, each against
 * something outside the code under test: a published RFC 8032 vector, OpenSSL called directly, and
 * a second JSON reader. The fixture builds one fixed key, nonce and call id, and Ed25519 draws no
 * random numbers, so signatures can be compared for equality. The forgery table first shows that
 * plain OpenSSL accepts certain signatures, then that verify_hello refuses them. The answer tests
 * follow the SDP texts from signing through the written message and back.
 */
#include "signal/sign.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace velnar::signal {
namespace {

// N counts bytes, so the literal needs 2 * N hex digits. A bad literal is recorded as a failure,
// but the function still returns and the test runs on.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(internal::from_hex(hex, out.data(), N));
  return out;
}

// An independent check: OpenSSL verifies `sig` over `message` against the node
// id as printed (its hex text parsed back).
bool openssl_verifies(const std::string& node_hex, std::span<const std::uint8_t> message, const Sig& sig) {
  const auto pub = bytes_of<32>(node_hex);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // EVP_DigestVerify can return 0 or a negative number on failure, so the result is compared with
  // 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), sig.bytes().data(), sig.bytes().size(), message.data(), message.size()) == 1;
}

// Seed, public key and signature of the first Ed25519 test vector in RFC 8032, whose message is
// empty.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
    "5bbe24655141438e7a100b";

// GoogleTest builds a new fixture for each test. The parse results are dereferenced unchecked, so
// these literals must stay valid: 64 hex digits for the nonce, 32 for the call id.
class SignTest : public ::testing::Test {
 protected:
  NodeKey key_ = NodeKey::from_bytes(bytes_of<32>(kRfcSeed));
  Nonce nonce_ = *Nonce::parse("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  CallId call_ = *CallId::parse("0123456789abcdef0123456789abcdef");
};

TEST_F(SignTest, Rfc8032TestOne) {
  EXPECT_EQ(key_.node_id().hex(), kRfcPublic);
  const Sig sig = internal::ed25519_sign(bytes_of<32>(kRfcSeed), {});
  EXPECT_EQ(sig.hex(), kRfcSig);
  std::ostringstream printed;
  printed << key_;
  EXPECT_EQ(printed.str(), "NodeKey(" + std::string(kRfcPublic) + ")");
  // The seed itself must not show up in printed output, which may end in logs.
  EXPECT_EQ(printed.str().find(kRfcSeed), std::string::npos);
}

// Forgeries that plain Ed25519 verification lets through, and malleated
// encodings: none verifies, while a genuine hello does.
TEST_F(SignTest, WeakKeysAndMalleatedSignaturesNeverVerify) {
  constexpr std::string_view kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
  constexpr std::string_view kBase = "5866666666666666666666666666666666666666666666666666666666666666";
  constexpr std::string_view kOne = "0100000000000000000000000000000000000000000000000000000000000000";
  constexpr std::string_view kZero = "0000000000000000000000000000000000000000000000000000000000000000";
  // y = p + 1: the identity again, in a non-canonical encoding.
  constexpr std::string_view kIdentityAlias = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const Sig genuine = key_.sign_hello(nonce_);
  // S + L: the same signature with a scalar that is not reduced.
  std::array<std::uint8_t, 64> malleated = genuine.bytes();
  constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0x10};
  unsigned carry = 0;
  // Adds L to S, the last 32 bytes of the signature, from the least significant byte up. A byte
  // 0x20 plus 0xed makes 0x10d: 0x0d is stored and 1 carried. S is below L, so the sum stays under
  // 2^254 and nothing is carried out of the last byte.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // Verification checks S * B = R + k * A. With the identity as A the last term vanishes for any
  // message, so R = B with S = 1, or the identity as R with S = 0, solves it without a secret.
  const struct {
    const char* name;
    std::string node;
    Sig sig;
    bool plain_accepts;  // what OpenSSL alone says, where it shows the hole
    bool verifies;
  } cases[] = {
      {"identity key, R = B, S = 1", std::string(kIdentity), Sig(bytes_of<64>(std::string(kBase) + std::string(kOne))),
       true, false},
      {"identity key, identity R, S = 0", std::string(kIdentity),
       Sig(bytes_of<64>(std::string(kIdentity) + std::string(kZero))), true, false},
      {"non-canonical identity key, R = B, S = 1", std::string(kIdentityAlias),
       Sig(bytes_of<64>(std::string(kBase) + std::string(kOne))), false, false},
      {"genuine key, S + L", key_.node_id().hex(), Sig(malleated), false, false},
      {"genuine hello", key_.node_id().hex(), genuine, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeId node(bytes_of<32>(c.node));
    // False here means that OpenSSL's own verdict is not checked, not that it must refuse.
    if (c.plain_accepts) {
      EXPECT_TRUE(openssl_verifies(c.node, hello_message(node, nonce_), c.sig));
    }
    EXPECT_EQ(verify_hello(node, nonce_, c.sig), c.verifies);
  }
}

TEST_F(SignTest, HelloSignsTagNonceAndNodeId) {
  const HelloMessage m = hello_message(key_.node_id(), nonce_);
  ASSERT_EQ(m.size(), 86u);
  // The tag is spelled out, so a changed constant fails here instead of silently breaking
  // agreement with the servers.
  EXPECT_EQ(std::string(m.begin(), m.begin() + 22), "velnar-signal-hello-v1");
  // After the 22-byte tag the nonce takes bytes 22 to 53 and the node id the last 32: 22 + 32 + 32
  // = 86.
  EXPECT_TRUE(std::equal(m.begin() + 22, m.begin() + 54, nonce_.bytes().begin()));
  EXPECT_TRUE(std::equal(m.end() - 32, m.end(), key_.node_id().bytes().begin()));

  const Sig sig = key_.sign_hello(nonce_);
  EXPECT_EQ(key_.sign_hello(nonce_), sig);
  EXPECT_TRUE(openssl_verifies(key_.node_id().hex(), m, sig));

  const ProviderToServer hello = key_.hello(nonce_);
  const auto& h = std::get<ProviderToServer::Hello>(hello.value);
  EXPECT_EQ(h.node_id, key_.node_id());
  EXPECT_EQ(h.sig, sig);
}

TEST_F(SignTest, AnswerSignsTheExactTexts) {
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  const std::string answer = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\n";
  const AnswerMessage m = answer_message(key_.node_id(), call_, offer, answer);
  // 23 for the tag, 32 for the node id, 16 for the call id and 32 for each of the two digests make
  // 135.
  ASSERT_EQ(m.size(), 135u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 23), "velnar-signal-answer-v1");
  EXPECT_TRUE(std::equal(m.begin() + 23, m.begin() + 55, key_.node_id().bytes().begin()));
  EXPECT_TRUE(std::equal(m.begin() + 55, m.begin() + 71, call_.bytes().begin()));

  const Sig sig = key_.sign_answer(call_, offer, answer);
  EXPECT_TRUE(openssl_verifies(key_.node_id().hex(), m, sig));

  // One changed line end in either text changes the signature.
  std::string lf_offer = offer;
  // Drops just the first carriage return, so the two texts differ by a single byte.
  lf_offer.erase(lf_offer.find('\r'), 1);
  std::string lf_answer = answer;
  lf_answer.erase(lf_answer.find('\r'), 1);
  EXPECT_NE(key_.sign_answer(call_, lf_offer, answer), sig);
  EXPECT_NE(key_.sign_answer(call_, offer, lf_answer), sig);

  // The session is not signed: two sessions get the same signature.
  const auto s1 = *SessionId::parse("11111111111111111111111111111111");
  const auto s2 = *SessionId::parse("22222222222222222222222222222222");
  // The text is passed as an lvalue and therefore copied into the parameter, which leaves it
  // intact for the second call and the comparison below.
  const ProviderToServer a1 = key_.answer(s1, call_, offer, answer);
  const ProviderToServer a2 = key_.answer(s2, call_, offer, answer);
  const auto& m1 = std::get<ProviderToServer::Answer>(a1.value);
  const auto& m2 = std::get<ProviderToServer::Answer>(a2.value);
  EXPECT_EQ(m1.to, s1);
  EXPECT_EQ(m1.call, call_);
  EXPECT_EQ(m1.sdp, answer);
  EXPECT_EQ(m1.sig, sig);
  EXPECT_EQ(m2.sig, sig);
}

TEST_F(SignTest, WrittenAnswerReadsBackAsTheSignedBytes) {
  const std::string offer = "v=0\r\na=x\r\n";
  // Holds quotes, a backslash and CR LF, which JSON must escape, so a wrong escape would change
  // the signed bytes.
  std::string answer = "v=0\r\ns=\"q\"\r\na=y\\z\r\n";
  // Kept because the original is moved into the message below.
  const std::string copy = answer;
  const auto to = *SessionId::parse("11111111111111111111111111111111");
  const std::string text = write_message(key_.answer(to, call_, offer, std::move(answer)));
  EXPECT_NE(text.find(R"("sdp":"v=0\r\ns=\"q\"\r\na=y\\z\r\n")"), std::string::npos) << text;

  // Read back with another JSON reader: the same bytes, and their signature holds.
  const nlohmann::json j = nlohmann::json::parse(text);
  const std::string sdp = j.at("sdp").get<std::string>();
  EXPECT_EQ(sdp, copy);
  const auto sig = Sig::parse(j.at("sig").get<std::string>());
  ASSERT_TRUE(sig.has_value());
  // The signed message is rebuilt from the decoded text, so one byte lost between writing and
  // reading makes this fail.
  EXPECT_TRUE(openssl_verifies(key_.node_id().hex(), answer_message(key_.node_id(), call_, offer, sdp), *sig));
}

}  // namespace
}  // namespace velnar::signal
