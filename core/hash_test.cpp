/*
 * Checks the Keccak-256 code three ways: against fixed digests, against OpenSSL with the SHA-3 pad
 * byte, and against itself by running different routes over the same input. Byte strings go
 * through keccak256, the incremental KeccakSponge and TinyKeccak::hash_parts, which must agree
 * however the input is cut. The batch functions hash_leaves and hash_nodes run once per kernel and
 * are compared with one-at-a-time hashing. The kernel choice is state shared by the tests, so a
 * test that forces one saves the previous choice first and puts it back at the end.
 */
#include "core/hash.hpp"
#include "core/keccak_kernels.hpp"
#include "core/testing/hex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velnar::core {
namespace {

// Stops the build, before a test can run, if TinyKeccak no longer meets the Keccak requirement.
static_assert(Keccak<TinyKeccak>);

using testing::hex;

// The view borrows the string's storage. A call such as bytes(c.signature) builds a temporary
// string that lives until the end of the full expression, so the hash must be taken in that same
// expression.
ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Bytes 0, 1, 2, ... wrapping at 256.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The cast keeps the low eight bits, so index 255 gives 0xff and index 256 gives 0x00 again.
    v[i] = static_cast<std::uint8_t>(i);
  }
  return v;
}

// Spends one 64-bit draw per byte and keeps its low eight bits. The generator is passed by
// reference, so each call moves the caller's sequence on and the order of calls decides the data.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<std::uint8_t>(rng());
  }
  return v;
}

// Takes the pad byte as a parameter so that one sponge serves both Keccak-256 and SHA3-256. A new
// sponge is made per call, so no absorbed data carries over.
Hash sponge_hash(ByteView data, std::uint8_t pad) {
  KeccakSponge sponge(pad);
  sponge.update(data);
  return sponge.finalize();
}

TEST(Keccak256, PublishedVectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* digest;
  };
  // Copies the characters without the terminating zero, which would otherwise be hashed as an
  // extra byte.
  auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const Case cases[] = {
      {"empty", {}, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", text("abc"), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"fox", text("The quick brown fox jumps over the lazy dog"),
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
      {"448 bits", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "45d3b367a6904e6e8d502ee04999a7c27647f91fa845d456525fd352ae3d7371"},
      {"896 bits",
       text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
            "opqrstnopqrstu"),
       "f519747ed599024f3882238e5ab43960132572b7345fbeb9a90769dafd21ad67"},
      {"200 x 0xa3", std::vector<std::uint8_t>(200, 0xa3),
       "3a57666b048777f2c953dc4456f45a2588e1cb6f2da760122d530ac2ce607d4a"},
      {"one million a", std::vector<std::uint8_t>(1000000, 'a'),
       "fadae6b49f129bbb812be8407b7b2894f34aecf6dbd1f9b0f0c7e9853098fc96"},
      // Around the 136-byte rate: the pad alone filling a block, the pad
      // starting a new block, two full blocks.
      {"135 bytes", counting(135), "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
      {"136 bytes", counting(136), "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
      {"137 bytes", counting(137), "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
      {"271 bytes", counting(271), "7c974895b2a88303ff2dc6b58f438ceb0b298cac91099ac0539cc0f477506191"},
      {"272 bytes", counting(272), "fdf2ec49e749960d3c8521a0219af8d03e30e2b3bf19bd16150ee0eaf133d66e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(keccak256(c.input)), c.digest);
    // The same input passed as a single part must give the digest of the one-shot call.
    EXPECT_EQ(hex(TinyKeccak::hash_parts({ByteView(c.input)})), c.digest);
  }
}

// From an all-zero state the nonzero output can come only from the round constants, since the
// other steps map zero to zero. The lanes compared are the first two and the last of the 25.
TEST(Keccak256, PermutationOfZeroState) {
  std::uint64_t state[25] = {};
  keccak_f1600(state);
  EXPECT_EQ(state[0], 0xf1258f7940e1dde7ULL);
  EXPECT_EQ(state[1], 0x84d5ccf933c0478aULL);
  EXPECT_EQ(state[24], 0xeaf1ff7b5ceca249ULL);
}

// keccak_f1600 runs one of two scalar permutations depending on the
// processor; both must agree on every state, not just the one picked here.
TEST(Keccak256, ScalarPermutationsAgree) {
  // The fixed seed makes a failing trial number reproducible.
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 50; ++trial) {
    std::uint64_t expected[25];
    for (auto& lane : expected) {
      // Trial 0 uses the all-zero state; the other 49 use random lanes.
      lane = trial == 0 ? 0 : rng();
    }
    std::uint64_t complemented[25];
    std::uint64_t bmi[25];
    // The copies must be taken before the first permutation, which overwrites its argument in
    // place.
    std::copy(std::begin(expected), std::end(expected), complemented);
    std::copy(std::begin(expected), std::end(expected), bmi);
    keccak_f1600(expected);
    keccak_detail::keccak_f1600_complemented(complemented);
    ASSERT_TRUE(std::equal(std::begin(expected), std::end(expected), complemented)) << "trial " << trial;
    // The BMI version uses instructions that would fault on a processor without them, so it is
    // called only after the check.
    if (keccak_detail::cpu_has_bmi()) {
      keccak_detail::keccak_f1600_bmi(bmi);
      ASSERT_TRUE(std::equal(std::begin(expected), std::end(expected), bmi)) << "trial " << trial;
    }
  }
}

TEST(Keccak256, SplitUpdatesGiveTheSameDigest) {
  // The lengths sit around multiples of the 136-byte block: 135, 136 and 137 straddle one block,
  // 300 is two blocks and 28 bytes, and 409 is three blocks and one byte.
  for (std::size_t len : {1, 8, 135, 136, 137, 300, 409}) {
    const std::vector<std::uint8_t> input = counting(len);
    const Hash whole = keccak256(input);
    // Both ends are included, so cut 0 gives an empty first update and cut len an empty second
    // one. Length 8 is therefore tried with nine cuts.
    for (std::size_t cut = 0; cut <= len; ++cut) {
      SCOPED_TRACE(::testing::Message() << "length " << len << " cut at " << cut);
      KeccakSponge sponge;
      sponge.update(ByteView(input).first(cut));
      sponge.update(ByteView(input).subspan(cut));
      ASSERT_EQ(sponge.finalize(), whole);
    }
    SCOPED_TRACE(::testing::Message() << "length " << len << " byte by byte");
    // A second sponge takes one byte per update, so a block is completed by a single byte rather
    // than by a long run.
    KeccakSponge sponge;
    for (std::uint8_t b : input) {
      sponge.update(ByteView(&b, 1));
    }
    EXPECT_EQ(sponge.finalize(), whole);
  }
}

// The first list has parts of 1, 0, 150 and 149 bytes, 300 in all, with the empty part in the
// middle. The second has 136, 64 and 100, so its first part ends exactly on a block boundary, and
// it goes in as a span instead of a braced list. An empty list must equal the hash of no bytes.
TEST(Keccak256, HashPartsIsTheHashOfTheConcatenation) {
  const std::vector<std::uint8_t> input = counting(300);
  const ByteView all(input);
  EXPECT_EQ(TinyKeccak::hash_parts({all.first(1), all.subspan(1, 0), all.subspan(1, 150), all.subspan(151)}),
            keccak256(input));
  const ByteView parts[] = {all.first(136), all.subspan(136, 64), all.subspan(200)};
  EXPECT_EQ(TinyKeccak::hash_parts(std::span<const ByteView>(parts)), keccak256(input));
  EXPECT_EQ(TinyKeccak::hash_parts({}), keccak256({}));
}

// SHA3-256 differs from Keccak-256 only in its pad byte, so the same sponge
// with 0x06 must agree with OpenSSL on every length, however it is fed.
TEST(Keccak256, SpongeWithSha3PadMatchesOpenssl) {
  std::mt19937_64 rng(1234);
  // The fixed lengths cover the empty input and the block edges; 60 more are drawn from 0 to 1000.
  std::vector<std::size_t> lengths = {0, 1, 135, 136, 137, 271, 272, 1000};
  for (int i = 0; i < 60; ++i) {
    lengths.push_back(rng() % 1001);
  }
  for (std::size_t len : lengths) {
    SCOPED_TRACE(::testing::Message() << "length " << len);
    const std::vector<std::uint8_t> input = random_bytes(rng, len);
    Hash expected{};
    unsigned int size = 0;
    // EVP_Digest returns 1 on success. The assertion ends the test on failure, because expected
    // would otherwise not hold a digest to compare with.
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected.data(), &size, EVP_sha3_256(), nullptr), 1);
    ASSERT_EQ(size, 32u);
    EXPECT_EQ(sponge_hash(input, 0x06), expected);

    // The test for zero avoids a remainder by zero. For other lengths the cut is at most len - 1,
    // so the second update has at least one byte.
    const std::size_t cut = len == 0 ? 0 : rng() % len;
    KeccakSponge sponge(0x06);
    sponge.update(ByteView(input).first(cut));
    sponge.update(ByteView(input).subspan(cut));
    EXPECT_EQ(sponge.finalize(), expected);
  }
}

// A function selector is the first four bytes of the hash of the signature, written with its
// parameter types and no names or spaces. One changed type, such as uint32 for uint64, gives a
// different selector.
TEST(Keccak256, FunctionSelectors) {
  struct Case {
    const char* signature;
    const char* selector;
  };
  const Case cases[] = {
      {"placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)", "93250fa7"},
      {"postOffer(uint256,uint64,uint64,uint32,bool,string)", "358cfd28"},
      {"withdrawOffer()", "aa352ca4"},
      {"matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])", "76415711"},
      {"openPeriod(uint64)", "c95bc415"},
      {"submitProof(address,uint64,uint64,bytes,uint64,bytes)", "38356329"},
      {"settleRewards(uint64,uint64)", "d2d3b10d"},
      {"reportMissedProof(address,address,uint64,uint64)", "f4359dee"},
      {"withdrawCollateral(uint64,uint32)", "d16f9066"},
      {"answerRetrieval(uint64,bytes,bytes32[])", "e6816d33"},
      {"markPublic(uint64,bytes32)", "bd9f3f6e"},
      {"cancelUnmatched(uint64)", "fb9588f2"},
      {"openRetrieval(uint64,uint32,uint64,uint32)", "e26e6802"},
      {"reportMissedRetrieval(uint64)", "77d3317d"},
      {"genesis()", "a7f0b3de"},
      {"periodLen()", "d8901d20"},
      {"windowLen()", "abe11093"},
      {"stepTiming(uint64)", "54d3a724"},
      {"getOffer(address)", "eb75c410"},
      {"getOrder(uint64)", "cdf9d07c"},
      {"getSlot(uint64,uint32)", "0cf7cd7a"},
      {"proven(address,address,uint64,uint64)", "5d789632"},
      {"publicKey(uint64)", "aa10bb41"},
      {"periodSeed(uint64)", "eb7c4170"},
      {"rewardPool(uint64,uint64)", "aeaff693"},
      {"datasetSlots(address,address,uint64,uint64)", "f7808a31"},
      {"getChallenge(uint64)", "9d7db5be"},
      {"balanceOf(address)", "70a08231"},
      {"allowance(address,address)", "dd62ed3e"},
      {"approve(address,uint256)", "095ea7b3"},
      {"mint(address,uint256)", "40c10f19"},
      {"transfer(address,uint256)", "a9059cbb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    // Four bytes are eight hex digits, hence substr(0, 8): "transfer(address,uint256)" must begin
    // with a9059cbb.
    EXPECT_EQ(hex(keccak256(bytes(c.signature))).substr(0, 8), c.selector);
  }
}

// Unlike a selector, an event topic is the whole 32-byte hash, so the full 64 hex digits are
// compared. The signature lists types alone, without names or the indexed keyword.
TEST(Keccak256, EventTopics) {
  struct Case {
    const char* signature;
    const char* topic;
  };
  const Case cases[] = {
      {"OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)",
       "df89769dce1b3b79ec4675f0d72fb9e02bed7baff29aa60cdfcbf0d6019f32ab"},
      {"OfferWithdrawn(address)", "40828a4550534dd587ed582cc5a8f00a179fd2ffca2da74e90a1a2f956c4d732"},
      {"OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)",
       "7b85c968a5a8e8ef0b902af38aa934852847daef5a76b8dad3a9145724baa5fa"},
      {"SlotMatched(uint64,uint32,address,uint256,uint64)",
       "b0adecfbeb577911dfe62ef5dcabea9684fff41b4489d881075006151af0074e"},
      {"OrderCancelled(uint64,address,uint32,uint256)",
       "34c221d2a119d487b881079cedd61acd80534daf4ddb782d81a0adb4dd418278"},
      {"PeriodOpened(uint64,bytes32)", "930d277ab0300323ecfdb58b9d8a4bb1be89c3066d219cdcf7ebca261855591a"},
      {"ProofAccepted(address,address,uint64,uint64)",
       "181402bb75727221fe347254842b6aeb3012ef20c211473c9243e1d009173ac9"},
      {"ReceiptAccepted(address,address,uint64,uint64,uint64)",
       "c1d45f9c7bfb4743a184920e5e4137c54665e300e2e1867fd22270a8a7ca430e"},
      {"Slashed(uint64,uint32,address,address,uint64,uint8,uint8,uint256,uint256)",
       "a46b69352ce27d00635364264ad60101d49ca26fdad77cc6787e1e1bf2577054"},
      {"RewardsSettled(uint64,uint64,uint256,uint32)",
       "107906e3dfb31a17dc5927fdf4aa9b72ef9c6f9290db2089239d1440d4b5339e"},
      {"RetrievalOpened(uint64,uint64,address,uint32,uint64,uint32,uint64,uint256)",
       "b18b05a6ea5eaf3eb52bccf0dd22200b549014e7103067bcb1a79005c3e53505"},
      {"RetrievalAnswered(uint64,bytes)", "3fc2dec6d02125917fa1161b716bb34b875bf1538627e344729d9978d99155fb"},
      {"MarkedPublic(uint64,bytes32)", "cc80697687a2f19b58cf20a7db00133af31f07261bbfad70e507c63603bf45ce"},
      {"CollateralWithdrawn(uint64,uint32,address,uint256,uint256)",
       "aa79370f4c2e99baf20b50a4a06beff7719e5ee86ed7ea4c77aef66cfb3b5edb"},
      {"PaymentReleased(uint64,uint32,address,uint64,uint256,uint8)",
       "402e51ab2ae9a50d5e7949718a670cb60dccdcef7fb6c90b7c1c812a281575e8"},
      {"Transfer(address,address,uint256)", "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(hex(keccak256(bytes(c.signature))), c.topic);
  }
}

// Pins one kernel for the test and restores the previous one afterwards.
class KernelTest : public ::testing::TestWithParam<KeccakKernel> {
 protected:
  void SetUp() override {
    // The old kernel must be read before the next line changes it, or TearDown would restore the
    // forced one.
    previous_ = active_keccak_kernel();
    // force_keccak_kernel returns the kernel now in force, so a result other than the one asked
    // for means that it cannot run here.
    if (force_keccak_kernel(GetParam()) != GetParam()) {
      GTEST_SKIP() << "this processor lacks the kernel";
    }
  }
  // GoogleTest runs this after a skip in SetUp as well, so the kernel chosen as a fallback is
  // undone too.
  void TearDown() override { force_keccak_kernel(previous_); }

 private:
  // The initial value is a placeholder; SetUp overwrites it before TearDown reads it.
  KeccakKernel previous_ = KeccakKernel::Scalar;
};

// The counts lie on and beside multiples of four and eight, the number of 64-bit lanes in a
// 256-bit and a 512-bit register. 1000 is 125 groups of eight, and 1003 leaves three over. Zero
// checks that an empty batch writes nothing.
constexpr std::size_t kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 1000, 1003};

TEST_P(KernelTest, LeavesMatchOneHashPerInput) {
  // Confirms that the fixture's choice holds; otherwise the comparison below could pass while
  // running another kernel.
  EXPECT_EQ(active_keccak_kernel(), GetParam());
  std::mt19937_64 rng(7);
  for (std::size_t count : kCounts) {
    SCOPED_TRACE(::testing::Message() << count << " leaves");
    // Exactly sized input so a sanitizer sees any read past it; one spare
    // output slot that must stay untouched.
    const std::vector<std::uint8_t> leaves = random_bytes(rng, 32 * count);
    Hash guard;
    guard.fill(0x5a);
    std::vector<Hash> out(count + 1, guard);
    // The span ends before the last slot of out, so a write to that slot is a write past the end
    // of the batch.
    hash_leaves(leaves, std::span<Hash>(out).first(count));
    for (std::size_t i = 0; i < count; ++i) {
      // A leaf is hashed as 33 bytes: the tag 0x00 and then its 32 bytes. Leaf i starts at byte 32
      // * i, so leaf 2 covers bytes 64 to 95.
      const std::uint8_t tag = 0x00;
      ASSERT_EQ(out[i], TinyKeccak::hash_parts({ByteView(&tag, 1), ByteView(leaves).subspan(32 * i, 32)}))
          << "leaf " << i;
    }
    EXPECT_EQ(out[count], guard);
  }
}

// Node i hashes 65 bytes: the tag 0x01, then children 2i and 2i + 1 in that order. Node 3
// therefore takes children 6 and 7, and swapping a pair would change the digest.
TEST_P(KernelTest, NodesMatchOneHashPerInput) {
  std::mt19937_64 rng(8);
  for (std::size_t count : kCounts) {
    SCOPED_TRACE(::testing::Message() << count << " nodes");
    std::vector<Hash> children(2 * count);
    for (Hash& h : children) {
      for (auto& b : h) {
        b = static_cast<std::uint8_t>(rng());
      }
    }
    Hash guard;
    guard.fill(0x5a);
    std::vector<Hash> out(count + 1, guard);
    hash_nodes(children, std::span<Hash>(out).first(count));
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t tag = 0x01;
      ASSERT_EQ(out[i], TinyKeccak::hash_parts({ByteView(&tag, 1), children[2 * i], children[2 * i + 1]}))
          << "node " << i;
    }
    // The guard slot must still hold its 0x5a fill, which shows that no batch size writes one hash
    // too many.
    EXPECT_EQ(out[count], guard);
  }
}

// All-zero and all-ones inputs: the byte carried across lanes by the tag shift.
TEST_P(KernelTest, ExtremeBytes) {
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xff}}) {
    SCOPED_TRACE(::testing::Message() << "fill " << int{fill});
    // Nine leaves are one more than a group of eight, so both a full group and a remainder see the
    // extreme values.
    const std::vector<std::uint8_t> leaves(32 * 9, fill);
    std::vector<Hash> out(9);
    hash_leaves(leaves, out);
    // The expected input is built by hand: 33 bytes of the fill, then the first replaced by the
    // tag. With fill 0xff this is 00 followed by 32 bytes of ff.
    std::vector<std::uint8_t> leaf_input(33, fill);
    leaf_input[0] = 0x00;
    for (const Hash& h : out) {
      EXPECT_EQ(h, keccak256(leaf_input));
    }
    Hash child;
    child.fill(fill);
    // Nine nodes need eighteen children. The vector out is reused, and its leaf hashes must be
    // replaced by node hashes.
    const std::vector<Hash> children(18, child);
    hash_nodes(children, out);
    std::vector<std::uint8_t> node_input(65, fill);
    node_input[0] = 0x01;
    for (const Hash& h : out) {
      EXPECT_EQ(h, keccak256(node_input));
    }
  }
}

// The input size must match the output size exactly. Here 96 bytes are three leaves for two slots,
// and five children face two nodes that need four. Each mismatch must throw under every kernel,
// not be cut short to fit.
TEST_P(KernelTest, SizeMismatchIsRefused) {
  std::vector<std::uint8_t> leaves(32 * 3);
  std::vector<Hash> out(2);
  EXPECT_THROW(hash_leaves(leaves, out), std::invalid_argument);
  std::vector<Hash> children(5);
  EXPECT_THROW(hash_nodes(children, out), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(AllKernels, KernelTest,
                         ::testing::Values(KeccakKernel::Scalar, KeccakKernel::Avx2, KeccakKernel::Avx512),
                         [](const ::testing::TestParamInfo<KeccakKernel>& info) {
                           // The returned text becomes part of the test name, where GoogleTest
                           // accepts letters, digits and underscores, and it must differ for each
                           // parameter. Scalar leaves the switch and takes the final return.
                           switch (info.param) {
                             case KeccakKernel::Avx2:
                               return std::string("Avx2");
                             case KeccakKernel::Avx512:
                               return std::string("Avx512");
                             case KeccakKernel::Scalar:
                               break;
                           }
                           return std::string("Scalar");
                         });

TEST(KeccakKernelChoice, ForcingReportsTheKernelInForce) {
  // Saved for the last line of the test. The checks between use EXPECT, which carries on after a
  // failure, so the restore is still reached.
  const KeccakKernel previous = active_keccak_kernel();
  EXPECT_EQ(force_keccak_kernel(KeccakKernel::Scalar), KeccakKernel::Scalar);
  EXPECT_EQ(active_keccak_kernel(), KeccakKernel::Scalar);
  // Asking for the widest kernel gives the best one this processor has.
  EXPECT_EQ(force_keccak_kernel(KeccakKernel::Avx512), best_keccak_kernel());
  EXPECT_EQ(active_keccak_kernel(), best_keccak_kernel());
  force_keccak_kernel(previous);
}

// The 20 address bytes a0 to b3 fill the low end of the 32-byte word, after 12 zero bytes, which
// print as 24 zeros.
TEST(Words, AddressWord) {
  Address address;
  for (std::size_t i = 0; i < address.size(); ++i) {
    address[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  EXPECT_EQ(hex(address_word(address)),
            "000000000000000000000000a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  EXPECT_EQ(hex(address_word(Address{})), std::string(64, '0'));
}

// A 64-bit value takes the last eight bytes, most significant first. The third case has eight
// different bytes, so a reversed order would show, and UINT64_MAX must leave the upper 24 bytes
// zero.
TEST(Words, U256BigEndian) {
  struct Case {
    std::uint64_t value;
    const char* word;
  };
  const Case cases[] = {
      {0, "0000000000000000000000000000000000000000000000000000000000000000"},
      {1, "0000000000000000000000000000000000000000000000000000000000000001"},
      {0x0102030405060708ULL, "0000000000000000000000000000000000000000000000000102030405060708"},
      {UINT64_MAX, "000000000000000000000000000000000000000000000000ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hex(u256_be(c.value)), c.word);
  }
}

}  // namespace
}  // namespace velnar::core
