/*
 * Checks the receipt digest from its parts up to the whole: the domain separator and final digest
 * against the EIP-712 document's example, then check_receipt_digest against a fixed digest and
 * against inputs changed one case at a time. The literal digests pin the exact encoding, which
 * comparing the code with itself could not do. The last test rebuilds a struct hash word by word.
 */
#include "core/receipt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/hex.hpp"

namespace velnar::core {
namespace {

using testing::hex;

// Expects 64 hex digits with no 0x prefix. Byte i comes from digits 2i and 2i + 1, so "c52c"
// starts the hash with 0xc5, 0x2c.
Hash from_hex(std::string_view text) {
  Hash h{};
  for (std::size_t i = 0; i < 32; ++i) {
    h[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return h;
}

Address address_of(std::uint8_t byte) {
  Address a;
  a.fill(byte);
  return a;
}

TEST(Eip712, MatchesTheStandardMailExample) {
  // The example of the EIP-712 document: domain "Ether Mail" / "1" / chain 1 /
  // 0xCcCC...cccC, and its published Mail struct hash and digest.
  Address contract = address_of(0xcc);
  const Hash domain = eip712_domain_separator("Ether Mail", "1", 1, contract);
  EXPECT_EQ(hex(domain), "f2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f");
  // The Mail struct hash is taken as given because the header encodes only receipts; this test
  // covers the domain separator and the 0x19 0x01 step.
  const Hash mail = from_hex("c52c0ee5d84264471806290a3f2c4cecfc5490626bf912d01f240d7a274b371e");
  EXPECT_EQ(hex(eip712_digest(domain, mail)), "be609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");
}

TEST(CheckReceiptDigest, TypeStringsAreTheContractOnes) {
  // Lengths catch an added space or a dropped field in a type string. An edit that keeps the
  // length passes here and is left to the known digest below.
  EXPECT_EQ(kSpeedReceiptType.size(), 84U);
  EXPECT_EQ(kEip712DomainType.size(), 82U);
  EXPECT_EQ(kReceiptDomainName.size(), 6U);
  EXPECT_EQ(kReceiptDomainVersion.size(), 1U);
}

TEST(CheckReceiptDigest, KnownDigest) {
  // Computed independently from the EIP-712 encoding rules.
  const SpeedReceipt receipt{address_of(0xaa), address_of(0xbb), 5, 10, 77};
  EXPECT_EQ(hex(check_receipt_digest(412346, address_of(0x11), receipt)),
            "c951ffc919bd75688c7b5a78bdabac9b516bb5ea8c39ff1b83528e690ded8b42");
}

TEST(CheckReceiptDigest, EveryInputChangesTheDigest) {
  const SpeedReceipt base{address_of(0xaa), address_of(0xbb), 5, 10, 77};
  const Address market = address_of(0x11);
  const Hash reference = check_receipt_digest(412346, market, base);

  struct Case {
    const char* name;
    std::uint64_t chain;
    Address market;
    SpeedReceipt receipt;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh copy of the base inputs, so changes do not add up and a failure
  // points to one change.
  auto with = [&](const char* name, auto change) {
    Case c{name, 412346, market, base};
    change(c);
    cases.push_back(c);
  };
  with("chain", [](Case& c) { c.chain = 412347; });
  // Index 19 is the last byte of an address and index 0, used for the owner, the first, so both
  // ends are shown to reach the hash.
  with("market", [](Case& c) { c.market[19] ^= 1; });
  with("owner", [](Case& c) { c.receipt.owner[0] ^= 1; });
  with("provider", [](Case& c) { c.receipt.provider[19] ^= 1; });
  with("period", [](Case& c) { c.receipt.period += 1; });
  with("step", [](Case& c) { c.receipt.step += 1; });
  with("points", [](Case& c) { c.receipt.points += 1; });
  with("swapped parties", [](Case& c) { std::swap(c.receipt.owner, c.receipt.provider); });
  // period and step hold the same value 10 here: swapping their places must still tell.
  with("period/step order", [](Case& c) {
    // The base has period 5 and step 10. Exchanging them keeps the same two values, so only their
    // position in the encoding can change the digest.
    c.receipt.period = 10;
    c.receipt.step = 5;
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(check_receipt_digest(c.chain, c.market, c.receipt), reference);
  }
}

TEST(CheckReceiptDigest, ZeroPointsEncodeAsAZeroWord) {
  const SpeedReceipt receipt{address_of(0xaa), address_of(0xbb), 5, 10, 0};
  const Hash type_hash = keccak256(internal::ascii_bytes(kSpeedReceiptType));
  // A zero uint64 still fills a whole 32-byte word, so the hashed input stays six words, 192
  // bytes, long.
  const Bytes32 zero{};
  const Hash want = TinyKeccak::hash_parts({type_hash, address_word(receipt.owner), address_word(receipt.provider),
                                            u256_be(5), u256_be(10), zero});
  EXPECT_EQ(speed_receipt_struct_hash(receipt), want);
}

}  // namespace
}  // namespace velnar::core
