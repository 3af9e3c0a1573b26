/*
 * Checks the peer address text in both directions, and the Ed25519 key check that every read id
 * must pass. The helpers derive keys from fixed seeds and spell them in hex or base-32 with their
 * own small encoders, so the expected texts do not depend on the code under test. Table-driven
 * tests then feed good and bad texts to parse_peer and compare either the whole address or the
 * kind of error, while the writer tests pin the exact output and read it back.
 */
#include "node/shared/integrations/transport/peer/peer_addr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::transport {
namespace {

// Derives the key from a seed of 32 equal bytes, so the same fill gives the same id on every run
// and the id is a real curve point that parse_peer accepts.
NodeId key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return NodeSecretKey(seed).public_key();
}

// The upper-case form exists to build a text that parse_peer must refuse, since hex ids are lower
// case only.
std::string hex_of(const NodeId& id, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Unpadded base-32, high bits first. 32 bytes are 256 bits, which gives 51 full groups of five and
// one bit over, hence 52 characters.
std::string base32_of(const NodeId& id, bool lower = false) {
  const char* alphabet = lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : id) {
    // Bits already written are never cleared from acc; they move up and the mask with 31 hides
    // them. At most 4 bits wait here, so 12 bits are live after a new byte, well within 32.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // The one bit left of a 32-byte id becomes the top bit of the last group: a 1 is shifted left by
  // 4 to 16, which is written as Q, and a 0 gives A.
  if (bits > 0) {
    out += alphabet[(acc << (5 - bits)) & 31];
  }
  return out;
}

// Dereferences the parse result unchecked, so pass only literals that are valid socket addresses.
quic::SocketAddr ip(const std::string& text) { return *quic::SocketAddr::parse(text); }

TEST(Ed25519Key, RealKeysDecodeAndOffCurveValuesDoNot) {
  for (std::uint8_t fill : {0, 1, 7, 200}) {
    SCOPED_TRACE(int(fill));
    EXPECT_TRUE(is_ed25519_public_key(key_of(fill)));
  }
  // The id holds y in little-endian order, so byte 0 is the lowest and the top bit of byte 31 lies
  // above y.
  NodeId y{};
  y[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(is_ed25519_public_key(y));
  y[0] = 3;  // y = 3 does
  EXPECT_TRUE(is_ed25519_public_key(y));
  y[31] = 0x80;  // the sign bit is not part of y
  EXPECT_TRUE(is_ed25519_public_key(y));
}

// Needs 64 hex digits. A text that ends early leaves an empty piece, on which std::stoi throws, so
// a truncated table row fails the test instead of passing as zeros.
NodeId id_of_hex(std::string_view hex) {
  NodeId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return id;
}

TEST(Ed25519Key, NonCanonicalAndSmallOrderIdsAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  };
  // Rows with y = p or more are second spellings of a smaller y: p + 3 reduces to 3, yet only the
  // plain y = 3 may pass, so that one key has one id.
  const Case cases[] = {
      {"identity (order 1)", "0100000000000000000000000000000000000000000000000000000000000000", false},
      {"identity as y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"identity with the sign of x set", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"(0, -1), order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"(0, -1) with the sign of x set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = 0, order 4", "0000000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 0, order 4, other x", "0000000000000000000000000000000000000000000000000000000000000080", false},
      {"y = 0 as y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},
      {"order 8, other x", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
      {"order 8, -y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
      {"order 8, -y, other x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
      {"y = 3 as y = p + 3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"the base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeId id = id_of_hex(c.hex);
    EXPECT_EQ(is_ed25519_public_key(id), c.ok);
    // A peer address naming it is read only when the id is a real key.
    Result<quic::EndpointAddr> read = parse_peer("{\"id\":\"" + std::string(c.hex) + "\",\"addrs\":[]}");
    EXPECT_EQ(read.has_value(), c.ok);
    // EXPECT_EQ does not stop the test, so a wrongly accepted id still gets here; testing read
    // again keeps error() from being called on a success. The message check proves that the key
    // check refused the id, not the JSON or hex reading.
    if (!c.ok && !read) {
      EXPECT_NE(read.error().display().find("an Ed25519 public key"), std::string::npos) << read.error().display();
    }
  }
}

TEST(ParsePeer, IpAddressesWithStrayCharactersAreRefused) {
  const std::string id = hex_of(key_of(1));
  struct Case {
    const char* ip;  // JSON text
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3.4:80", true},
      {"[::1]:80", true},
      {"1.2.3.4\\u0000junk:80", false},
      {"1.2.3.4\\u0000:80", false},
      {"[::1\\u0000]:80", false},
      {"1.2.3.4\\n:80", false},
      {"\\u00001.2.3.4:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Result<quic::EndpointAddr> read =
        parse_peer("{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"" + std::string(c.ip) + "\"}]}");
    // Must be an ASSERT: the size check below dereferences read.
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().display());
    if (c.ok) {
      EXPECT_EQ(read->direct.size(), 1u);
    }
  }
}

TEST(WriteAddrJson, RelaysFirstThenIpv4ThenIpv6EachInOrder) {
  quic::EndpointAddr addr;
  addr.id = key_of(1);
  // Already in normal form, with lower-case host and final slash; otherwise the address read back
  // would differ from this one.
  addr.relay_urls = {"https://relay-b.example/", "https://relay-a.example/"};
  addr.direct = {ip("[::1]:5"), ip("10.0.0.2:1"), ip("10.0.0.1:9"), ip("10.0.0.1:2"), ip("[2001:db8::1]:4")};
  Result<std::string> text = write_addr_json(addr);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "{\"id\":\"" + hex_of(addr.id) +
                       "\",\"addrs\":[{\"Relay\":\"https://relay-a.example/\"},{\"Relay\":\"https://relay-b.example/\"},"
                       "{\"Ip\":\"10.0.0.1:2\"},{\"Ip\":\"10.0.0.1:9\"},{\"Ip\":\"10.0.0.2:1\"},"
                       "{\"Ip\":\"[::1]:5\"},{\"Ip\":\"[2001:db8::1]:4\"}]}");

  // What is written reads back as the same address.
  Result<quic::EndpointAddr> back = parse_peer(*text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, addr);
}

TEST(WriteAddrJson, EmptyAddressAndUnwritableUrl) {
  quic::EndpointAddr addr;
  addr.id = key_of(2);
  // The empty list is still written, because parse_peer refuses a text without "addrs".
  EXPECT_EQ(*write_addr_json(addr), "{\"id\":\"" + hex_of(addr.id) + "\",\"addrs\":[]}");
  // The byte 0xff never occurs in valid UTF-8. The dot after it also ends the hex escape, which
  // would otherwise swallow following hex digits.
  addr.relay_urls = {"https://bad\xff.example/"};
  EXPECT_ERR(write_addr_json(addr), AppError::Kind::Network);
}

TEST(ParsePeer, ReadForms) {
  const NodeId id = key_of(3);
  const NodeId other = key_of(4);
  const std::string hex = hex_of(id);
  const std::string plain = R"({"id":")" + hex + R"(","addrs":[{"Relay":"HTTPS://Relay.Example"},{"Ip":"127.0.0.1:4433"}]})";

  quic::EndpointAddr expected;
  expected.id = id;
  // Reading normalises the URL: scheme and host become lower case and the root slash is added.
  expected.relay_urls = {"https://relay.example/"};
  expected.direct = {ip("127.0.0.1:4433")};

  struct Case {
    std::string name;
    std::string text;
    std::optional<quic::EndpointAddr> want;  // none: a Network error
  };
  quic::EndpointAddr bare{.id = id};
  quic::EndpointAddr v6 = bare;
  v6.direct = {ip("[::1]:7")};
  // Unknown members are ignored beside "id" and "addrs", but an entry of "addrs" must have exactly
  // one known member. The off-curve id is "02" plus 62 zeros, a full 64 digits, so its length
  // cannot be the reason for refusal.
  const std::vector<Case> cases = {
      {"plain", plain, expected},
      {"wrapped", R"({"iroh":)" + plain + "}", expected},
      {"wrapper wins over a top-level id",
       R"({"id":")" + hex_of(other) + R"(","addrs":[],"iroh":)" + plain + "}", expected},
      {"members in any order, others ignored",
       R"( {"addrs":[],"note":[1,{"x":null}],"id":")" + hex + "\"}\n", bare},
      {"base-32 upper case", R"({"id":")" + base32_of(id) + R"(","addrs":[]})", bare},
      {"base-32 lower case", R"({"id":")" + base32_of(id, true) + R"(","addrs":[]})", bare},
      {"duplicates collapse",
       R"({"id":")" + hex + R"(","addrs":[{"Ip":"[::1]:7"},{"Ip":"[0:0::1]:7"}]})", v6},
      {"custom addresses are read and dropped",
       R"({"id":")" + hex + R"(","addrs":[{"Custom":{"id":42,"data":[1,2]}}]})", bare},
      {"array form", R"([")" + hex + R"(",[]])", bare},
      {"upper-case hex", R"({"id":")" + hex_of(id, true) + R"(","addrs":[]})", std::nullopt},
      {"missing addrs", R"({"id":")" + hex + R"("})", std::nullopt},
      {"missing id", R"({"addrs":[]})", std::nullopt},
      {"two members in an address",
       R"({"id":")" + hex + R"(","addrs":[{"Ip":"127.0.0.1:1","Relay":"https://r.example/"}]})", std::nullopt},
      {"empty address object", R"({"id":")" + hex + R"(","addrs":[{}]})", std::nullopt},
      {"unknown kind", R"({"id":")" + hex + R"(","addrs":[{"Tcp":"127.0.0.1:1"}]})", std::nullopt},
      {"bad socket address", R"({"id":")" + hex + R"(","addrs":[{"Ip":"127.0.0.1"}]})", std::nullopt},
      {"bad relay URL", R"({"id":")" + hex + R"(","addrs":[{"Relay":"not a url"}]})", std::nullopt},
      {"custom without data", R"({"id":")" + hex + R"(","addrs":[{"Custom":{"id":1}}]})", std::nullopt},
      {"a member twice", R"({"id":")" + hex + R"(","id":")" + hex + R"(","addrs":[]})", std::nullopt},
      {"id off the curve", R"({"id":"02)" + std::string(62, '0') + R"(","addrs":[]})", std::nullopt},
      {"id too short", R"({"id":")" + hex.substr(2) + R"(","addrs":[]})", std::nullopt},
      {"id as a number", R"({"id":5,"addrs":[]})", std::nullopt},
      {"addrs not a list", R"({"id":")" + hex + R"(","addrs":{}})", std::nullopt},
      {"trailing characters", plain + " x", std::nullopt},
      {"not JSON", "id=" + hex, std::nullopt},
      {"iroh member of the wrong type", R"({"iroh":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<quic::EndpointAddr> got = parse_peer(c.text);
    if (c.want) {
      ASSERT_OK(got);
      // Compares the whole address, so an extra or lost relay or direct address fails too.
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_ERR(got, AppError::Kind::Network);
    }
  }
}

TEST(ParsePeer, ErrorsCarryTheReadersMessage) {
  const std::string hex = hex_of(key_of(5));
  Result<quic::EndpointAddr> missing = parse_peer(R"({"id":")" + hex + R"("})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `addrs`"), std::string::npos) << missing.error().text();
  // The value 1 is not a string either, so this also pins that the kind's name is judged before
  // its value.
  Result<quic::EndpointAddr> kind = parse_peer(R"({"id":")" + hex + R"(","addrs":[{"Tcp":1}]})");
  ASSERT_FALSE(kind);
  EXPECT_NE(kind.error().text().find("unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"),
            std::string::npos)
      << kind.error().text();
}

}  // namespace
}  // namespace velnar::node::transport
