/*
 * Pins how EIP-1559 transactions are signed, serialised and read back, using published vectors,
 * round trips and deliberately damaged input. The round trips go from a key through
 * sign_transaction to raw bytes, then through decode_signed_transaction, and compare the fields,
 * the signature and the recovered sender. The fixed hex strings keep the writer and the reader
 * from merely agreeing on a shared mistake. The legacy case drives RlpList and sign_digest
 * directly, which checks the layers underneath on their own.
 */
#include "node/shared/integrations/chain/transaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/rlp.hpp"
#include "node/shared/integrations/chain/testing/key_of.hpp"

namespace velnar::node::chain {
namespace {

using testing::key_of;
U256 amount(std::uint64_t v) { return U256(U128{v}); }

// Published EIP-1559 vectors (RFC 6979 signatures are deterministic, so the
// raw bytes must match exactly).
struct Vector {
  const char* name;
  const char* key;
  Eip1559Transaction tx;
  // The complete transaction, type byte included, in the lower-case "0x" form that to_hex gives,
  // since the two are compared as text.
  const char* raw;
  const char* hash;  // empty when not published
};

// Builds a fresh table on each call, so a test may copy an entry and change it freely. The strings
// are literals, so a copied Vector stays valid after the table is gone.
std::vector<Vector> vectors() {
  const U256 gwei2 = amount(2'000'000'000);
  // The transaction fields are positional: chain id, nonce, priority fee, maximum fee, gas limit,
  // recipient, value, data, access list. The first entry has equal fees and would not notice the
  // two being swapped; the later entries have different ones. The table also covers both parities,
  // written as 80 for 0 and 01 for 1.
  return {
      {"first development account, chain 1",
       "0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a",
       {1, 785, gwei2, gwei2, 0, parse_address("0x70997970c51812dc3a010c7d01b50e0d17dc79c8"),
        amount(1'000'000'000'000'000'000), {}, {}},
       "0x02f8720182031184773594008477359400809470997970c51812dc3a010c7d01b50e0d17dc79c8880de0b6b3a764000080c001a0ce18"
       "214ff9d06ecaacb61811f9d6dc2be922e8cebddeaf6df0b30d5c498f6d33a05f0487c6dbbf2139f7c705d8054dbb16ecac8ae6256ce2c4c6"
       "f2e7ef35b3a496",
       "0xcc495c8c8d08e5a167af93259581c34bd4fb5728f16f7ba80570459e074a2d6b"},
      {"chain 4, nonce 819", "0x8f2a55949038a9610f50fb23b5883af3b4ecb3c3bb792cbcefbd1542c692be63",
       {4, 819, amount(75853), amount(121212), 35552, parse_address("0x000000000000000000000000000000000000aaaa"),
        amount(43203529), {}, {}},
       "0x02f86e048203338301284d8301d97c828ae094000000000000000000000000000000000000aaaa8402933bc980c080a00f924cb68412c8"
       "f1cfd74d9b581c71eeaf94fff6abdde3e5b02ca6b2931dcf47a07dd1c50027c3e31f8b565e25ce68a5072110f61fce5eee81b195dd51273c"
       "2f83",
       "0x2e564c87eb4b40e7f469b2eec5aa5d18b0b46a24e8bf0919439cfb0e8fcae446"},
      {"chain 4, single-byte nonce, parity 1", "0x8f2a55949038a9610f50fb23b5883af3b4ecb3c3bb792cbcefbd1542c692be63",
       {4, 119, amount(24721), amount(107729), 62341, parse_address("0x000000000000000000000000000000000000aaaa"),
        amount(65456115), {}, {}},
       "0x02f86b04778260918301a4d182f38594000000000000000000000000000000000000aaaa8403e6c7f380c001a05e40977f4064a2bc0878"
       "5e422ed8a47b56aa219abe93251d2b3b4d0cf937b8c0a071e600cd15589c3607bd9627314b99e9b5976bd427b774aa685bd0d036b1771e",
       ""},
      {"chain 1559", "0x4646464646464646464646464646464646464646464646464646464646464646",
       {1559, 0, amount(5678), amount(1100000), 30000, parse_address("0x627306090abab3a6e1400e9345bc60c78a8bef57"),
        amount(123), {}, {}},
       "0x02f8698206178082162e8310c8e082753094627306090abab3a6e1400e9345bc60c78a8bef577b80c001a0d1f9ee3bdde4d4e0792c70"
       "89b84059fb28e17f494556d8a775450b1dd6c318a1a038bd3e2fb9e018528e0a41f57c7a32a8d23b2693e0451aa6ef4519b234466e7f",
       ""},
  };
}

TEST(Eip1559, SignsPublishedVectorsExactly) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    const SecretKey key = key_of(v.key);
    auto signed_tx = sign_transaction(key, v.tx);
    ASSERT_OK(signed_tx);
    EXPECT_EQ(to_hex(signed_tx->raw), v.raw);
    // The transaction hash covers the type byte as well as the list, so it is taken over the whole
    // of raw.
    EXPECT_EQ(signed_tx->hash, core::keccak256(signed_tx->raw));
    if (*v.hash != '\0') {
      EXPECT_EQ(to_hex(signed_tx->hash), v.hash);
    }
    // Recovers the address from the signature, so a wrong parity or a wrong signing hash shows up
    // here as a different sender.
    EXPECT_EQ(transaction_sender(*signed_tx), key.address());

    auto decoded = decode_signed_transaction(signed_tx->raw);
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->tx, v.tx);
    EXPECT_EQ(decoded->signature, signed_tx->signature);
    EXPECT_EQ(decoded->hash, signed_tx->hash);
  }
}

// Checks the signing input separately, so a failure here points at the encoding rather than at the
// signer. The list header ef means 47 bytes of fields; the signed form adds 1 byte of parity and
// 33 each for r and s, giving 114, the 72 in its f872 header.
TEST(Eip1559, UnsignedPayloadOfTheFirstVector) {
  const Eip1559Transaction tx = vectors()[0].tx;
  EXPECT_EQ(to_hex(tx.signing_payload()),
            "0x02ef0182031184773594008477359400809470997970c51812dc3a010c7d01b50e0d17dc79c8880de0b6b3a764000080c0");
  EXPECT_EQ(to_hex(tx.signing_hash()), "0x3d8203ae910f7ec03aae20a014030990d10a97cc96fdf9741e171951689df710");
}

TEST(Eip155, LegacyExampleSharesTheRlpAndSigner) {
  // The EIP-155 example, built from the same RLP writer and signer: it pins
  // RLP integers, the RFC 6979 nonce and the recovery id against a published
  // raw transaction.
  const SecretKey key = key_of("0x4646464646464646464646464646464646464646464646464646464646464646");
  const core::Address to = *parse_address("0x3535353535353535353535353535353535353535");
  // Returns a new list each time, because the signing form and the raw form share these six fields
  // and then end differently.
  auto base = [&] {
    RlpList l;
    l.uint(std::uint64_t{9}).uint(std::uint64_t{20'000'000'000}).uint(std::uint64_t{21000}).bytes(to);
    l.uint(std::uint64_t{1'000'000'000'000'000'000}).bytes({});
    return l;
  };
  // EIP-155 signs the chain id followed by two zeros in the places where v, r and s go later,
  // which ties the signature to chain 1.
  const Bytes signing = base().uint(std::uint64_t{1}).uint(std::uint64_t{0}).uint(std::uint64_t{0}).encode();
  EXPECT_EQ(to_hex(signing),
            "0xec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
  auto sig = sign_digest(key, core::keccak256(signing));
  ASSERT_OK(sig);
  // v is 35 + 2 * chain id + parity; for chain 1 and parity 0 that is 37, the 25 after the empty
  // data in the expected bytes. r and s pass through U256 so that they are written as integers,
  // without leading zero bytes.
  const Bytes raw =
      base().uint(static_cast<std::uint64_t>(35 + 2 + sig->y_parity)).uint(U256::from_be(sig->r)).uint(U256::from_be(sig->s)).encode();
  EXPECT_EQ(to_hex(raw),
            "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc21"
            "95fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d"
            "83");
}

TEST(Eip1559, SignatureWordsWithLeadingZerosAreShortIntegers) {
  // Search nonces for an r whose first byte is zero (about one in 256): its
  // RLP integer is 31 bytes, and the raw form still reads back identically.
  const SecretKey key = key_of("0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a");
  Eip1559Transaction tx = vectors()[0].tx;
  bool found = false;
  // Signatures are deterministic, so the search stops at the same nonce on every run. With odds of
  // one in 256, 5000 tries without a hit are very unlikely.
  for (std::uint64_t nonce = 0; nonce < 5000 && !found; ++nonce) {
    tx.nonce = nonce;
    auto signed_tx = sign_transaction(key, tx);
    ASSERT_OK(signed_tx);
    if (signed_tx->signature.r[0] != 0) {
      continue;
    }
    found = true;
    SCOPED_TRACE(nonce);
    auto decoded = decode_signed_transaction(signed_tx->raw);
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->signature, signed_tx->signature);
    EXPECT_EQ(transaction_sender(*decoded), key.address());
    // Find the r item: the second-to-last field, one byte shorter than 0xa0 + 32.
    auto top = rlp_decode(core::ByteView(signed_tx->raw).subspan(1));
    ASSERT_TRUE(top.has_value());
    auto items = rlp_items(top->payload);
    ASSERT_TRUE(items.has_value());
    // Nine transaction fields followed by parity, r and s, which puts r at index 10.
    ASSERT_EQ(items->size(), 12u);
    EXPECT_LT((*items)[10].payload.size(), 32u);
    // A shorter payload alone would not prove that every leading zero was removed.
    EXPECT_NE((*items)[10].payload[0], 0);
  }
  // Fails the test if no nonce qualified, since the checks inside the loop would then never have
  // run.
  EXPECT_TRUE(found);
}

TEST(Eip1559, AccessListsAndContractCreationRoundTrip) {
  const SecretKey key = key_of("0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a");
  // The recipient is left unset, which makes this a contract creation.
  Eip1559Transaction tx;
  tx.chain_id = 412346;
  tx.nonce = 3;
  tx.max_priority_fee_per_gas = amount(1);
  // 2^128, the smallest value that needs the high half, so a fee cut down to 128 bits would come
  // back as 0.
  tx.max_fee_per_gas = U256(U128{1}, U128{0});
  tx.gas_limit = 1'000'000;
  tx.value = amount(0);
  // More than 55 bytes, so RLP has to use its long string form with a separate length byte.
  tx.data = Bytes(100, 0x60);
  core::Bytes32 slot{};
  slot[31] = 7;
  // One entry with two slots, one of them all zeros, and one entry with no slots: fixed-width
  // words must keep their zeros, and an empty inner list must survive.
  tx.access_list = {{*parse_address("0x00000000000000000000000000000000000000aa"), {slot, core::Bytes32{}}},
                    {*parse_address("0x00000000000000000000000000000000000000bb"), {}}};
  auto signed_tx = sign_transaction(key, tx);
  ASSERT_OK(signed_tx);
  auto decoded = decode_signed_transaction(signed_tx->raw);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->tx, tx);
  // An empty recipient must read back as none, not as the zero address.
  EXPECT_FALSE(decoded->tx.to.has_value());
  EXPECT_EQ(transaction_sender(*decoded), key.address());
}

TEST(Eip1559, ReaderRefusesMalformedRawTransactions) {
  const Vector v = vectors()[0];
  const Bytes good = *from_hex(v.raw);
  // Shows that the starting bytes are accepted, so each refusal below comes from the change made
  // to them.
  ASSERT_OK(decode_signed_transaction(good));
  struct Case {
    const char* name;
    Bytes raw;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  Bytes legacy = good;
  legacy[0] = 0x01;
  cases.push_back({"another type", legacy});
  Bytes trailing = good;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing});
  // Every strict prefix is truncated.
  for (std::size_t n = 1; n < good.size(); n += 7) {
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))});
  }
  // Joins already encoded items under a newly computed list header, so that an edited field is
  // refused for itself and not for a wrong outer length.
  auto relist = [](const std::vector<Bytes>& items) {
    RlpList l;
    for (const Bytes& item : items) {
      l.raw(item);
    }
    Bytes out{0x02};
    const Bytes body = l.encode();
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Splits the good transaction into its encoded fields. An item's payload leaves out its own
  // header, so each field is taken from the end of the previous payload to the end of its own,
  // which brings the header in. This relies on payload views pointing into the buffer even when
  // they are empty.
  auto field_bytes = [&] {
    std::vector<Bytes> out;
    auto top = rlp_decode(core::ByteView(good).subspan(1));
    const std::uint8_t* start = top->payload.data();
    const std::vector<RlpItem> items = rlp_items(top->payload).value();
    for (const RlpItem& item : items) {
      const std::uint8_t* end = item.payload.data() + item.payload.size();
      out.emplace_back(start, end);
      start = end;
    }
    return out;
  }();
  // Splitting and rejoining without an edit must give the same bytes, or the cases below would
  // prove nothing.
  ASSERT_EQ(relist(field_bytes), good);
  {
    auto f = field_bytes;
    f.pop_back();
    cases.push_back({"eleven fields", relist(f)});
  }
  {
    auto f = field_bytes;
    // The number is still 785, whose only valid form is 82 03 11.
    f[1] = {0x83, 0x00, 0x03, 0x11};  // nonce with a leading zero byte
    cases.push_back({"non-canonical integer", relist(f)});
  }
  {
    auto f = field_bytes;
    f[9] = {0x02};
    cases.push_back({"y parity 2", relist(f)});
  }
  {
    auto f = field_bytes;
    // A well-formed two-byte string, so only the recipient's length rule can refuse it.
    f[5] = {0x82, 0x12, 0x34};
    cases.push_back({"two-byte recipient", relist(f)});
  }
  {
    auto f = field_bytes;
    // 80 is the empty string; an empty access list is c0.
    f[8] = {0x80};
    cases.push_back({"access list not a list", relist(f)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERR(decode_signed_transaction(c.raw), AppError::Kind::Invalid);
  }
}

}  // namespace
}  // namespace velnar::node::chain
