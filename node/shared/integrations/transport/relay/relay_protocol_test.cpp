/*
 * Checks the relay wire format and the outgoing queue in memory, with no sockets or server. The
 * login cases sign and verify, then damage one input at a time and expect refusal. The frame cases
 * feed for_each_datagram bytes built by hand, so parsing is judged apart from the code that packs.
 * The queue cases push records through FrameQueue and read the popped frames back with the same
 * parser, so packing and parsing have to agree on the layout.
 */
#include "node/shared/integrations/transport/relay/relay_protocol.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace velnar::node::transport::relay {
namespace {

// One byte value gives one fixed key, so key_of(7) and key_of(8) are different identities that
// stay the same from run to run.
NodeSecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return NodeSecretKey(seed);
}

// Counts up from `first` and wraps after 255: bytes(3, 254) holds 254, 255, 0.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// A datagram frame built by hand: records of (id, length, data), lengths as given.
std::vector<std::uint8_t> raw_frame(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& recs) {
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(FrameType::Datagrams)};
  // The stated length is written without a look at data.size(), which lets a case claim 5 bytes
  // and supply 4.
  for (const auto& [len, data] : recs) {
    f.insert(f.end(), 32, 0xAB);
    // Big-endian, as for_each_datagram reads it: 65536 goes out as 00 01 00 00.
    f.push_back(static_cast<std::uint8_t>(len >> 24));
    f.push_back(static_cast<std::uint8_t>(len >> 16));
    f.push_back(static_cast<std::uint8_t>(len >> 8));
    f.push_back(static_cast<std::uint8_t>(len));
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

TEST(RelayUrlTest, CanonicalFormAndWebSocketPath) {
  struct Case {
    const char* in;
    const char* canonical;
    const char* ws_path;
  };
  // Port 443 is the default for https but not for http, so it stays in the second case and goes in
  // the third. The last two canonical texts keep their difference in the final slash, yet both
  // lead to /eu/relay.
  const Case cases[] = {
      {"http://127.0.0.1:8548", "http://127.0.0.1:8548/", "/relay"},
      {"HTTP://Relay.Example.COM:443/", "http://relay.example.com:443/", "/relay"},
      {"https://relay.example.com:443", "https://relay.example.com/", "/relay"},
      {"https://relay.example.com/eu/", "https://relay.example.com/eu/", "/eu/relay"},
      {"https://relay.example.com/eu", "https://relay.example.com/eu", "/eu/relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = canonical_relay_url(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.canonical);
    EXPECT_EQ(relay_ws_path(*got), c.ws_path);
  }
  for (const char* bad : {"ws://127.0.0.1:1/", "127.0.0.1:8548", "http://user:pw@host/", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(canonical_relay_url(bad).has_value());
  }
}

TEST(RelayLoginTest, SignatureBindsNodeUrlAndNonce) {
  const NodeSecretKey key = key_of(7);
  const Nonce nonce = random_nonce();
  const std::string url = "http://127.0.0.1:8548/";
  const Login good{key.public_key(), url, sign_login(key, url, nonce)};
  EXPECT_TRUE(verify_login(good, nonce));

  Login other_url = good;
  other_url.relay_url = "http://127.0.0.1:8549/";
  Login other_id = good;
  other_id.id = key_of(8).public_key();
  Login flipped = good;
  // XOR with 1 is certain to change the byte, whatever value the random nonce led to.
  flipped.signature[10] ^= 1;
  Login not_a_key = good;
  not_a_key.id.fill(0xFF);  // not a point on the curve
  Nonce other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_FALSE(verify_login(other_url, nonce));
  EXPECT_FALSE(verify_login(other_id, nonce));
  EXPECT_FALSE(verify_login(flipped, nonce));
  EXPECT_FALSE(verify_login(not_a_key, nonce));
  EXPECT_FALSE(verify_login(good, other_nonce));
  EXPECT_NE(random_nonce(), random_nonce());
}

TEST(RelayLoginTest, SmallOrderIdsCannotLogInWithAForgedSignature) {
  // With the identity point as the key, R = B (the base point) and s = 1 satisfy
  // the verification equation for every message: anyone could log in as it.
  const Nonce nonce = random_nonce();
  const std::string url = "http://127.0.0.1:8548/";
  Login forged;
  forged.relay_url = url;
  // Key bytes are little-endian, so 01 followed by zeros is y = 1, the identity point.
  forged.id = {0x01};
  forged.signature = {0x58};
  std::fill(forged.signature.begin() + 1, forged.signature.begin() + 32, 0x66);
  forged.signature[32] = 0x01;
  EXPECT_FALSE(verify_login(forged, nonce));
  // The same id written with y = p + 1 instead of 1.
  forged.id.fill(0xFF);
  // p is 2^255 - 19 and its lowest byte is ED, so EE, then FF bytes, then 7F spell p + 1, which
  // reduces to 1.
  forged.id[0] = 0xEE;
  forged.id[31] = 0x7F;
  EXPECT_FALSE(verify_login(forged, nonce));
}

TEST(RelayFrameTest, HandshakeFramesRoundTripAndRefuseJunk) {
  const NodeSecretKey key = key_of(1);
  const Nonce nonce = random_nonce();
  const Login login{key.public_key(), "http://h/", sign_login(key, "http://h/", nonce)};

  Result<Nonce> n = decode_challenge(encode_challenge(nonce));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, nonce);
  Result<Login> l = decode_login(encode_login(login));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, login);
  EXPECT_TRUE(decode_welcome(encode_welcome()).has_value());

  // The URL inside a login varies in length, so a byte too many and a byte too few are both tried.
  std::vector<std::uint8_t> long_login = encode_login(login);
  long_login.push_back(0);
  std::vector<std::uint8_t> short_login = encode_login(login);
  short_login.pop_back();
  std::vector<std::uint8_t> short_challenge = encode_challenge(nonce);
  short_challenge.pop_back();
  EXPECT_FALSE(decode_login(long_login).has_value());
  EXPECT_FALSE(decode_login(short_login).has_value());
  EXPECT_FALSE(decode_login(encode_challenge(nonce)).has_value());
  EXPECT_FALSE(decode_login({}).has_value());
  EXPECT_FALSE(decode_challenge(short_challenge).has_value());
  EXPECT_FALSE(decode_challenge(encode_welcome()).has_value());
  EXPECT_FALSE(decode_welcome(encode_challenge(nonce)).has_value());
}

TEST(RelayFrameTest, DatagramFramesParseOrFailAtTheFault) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::size_t records_before_end;
    bool ok;
  };
  std::vector<std::uint8_t> wrong_type = raw_frame({{3, bytes(3)}});
  wrong_type[0] = static_cast<std::uint8_t>(FrameType::Login);
  std::vector<std::uint8_t> short_header = raw_frame({{3, bytes(3)}});
  // Ten bytes are fewer than the 36 of a record header, so the walk fails after handing over the
  // first record.
  short_header.insert(short_header.end(), 10, 0);
  // Records ahead of a fault are still delivered, hence the expected count beside the result. A
  // lone type byte is a valid frame with no records. The claim of 0xFFFFFFFF fails the range
  // check, while 5 claimed over 4 present passes it and fails on the bytes that remain.
  const Case cases[] = {
      {"empty frame of records", raw_frame({}), 0, true},
      {"two records", raw_frame({{3, bytes(3)}, {1, bytes(1)}}), 2, true},
      {"largest datagram", raw_frame({{kMaxFrameDatagram, bytes(kMaxFrameDatagram)}}), 1, true},
      {"wrong type", wrong_type, 0, false},
      {"no type", {}, 0, false},
      {"truncated header after a record", short_header, 1, false},
      {"truncated datagram", raw_frame({{3, bytes(3)}, {5, bytes(4)}}), 1, false},
      {"zero length", raw_frame({{0, {}}}), 0, false},
      {"over the limit", raw_frame({{kMaxFrameDatagram + 1, bytes(kMaxFrameDatagram + 1)}}), 0, false},
      {"length beyond the frame", raw_frame({{0xFFFFFFFFu, bytes(4)}}), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t seen = 0;
    Result<void> r = for_each_datagram(c.frame, kMaxFrameDatagram,
                                       [&](const NodeId& id, std::span<const std::uint8_t> data) {
                                         EXPECT_EQ(id[0], 0xAB);
                                         EXPECT_FALSE(data.empty());
                                         ++seen;
                                       });
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(seen, c.records_before_end);
  }
}

TEST(FrameQueueTest, PacksRecordsIntoFramesWithinBounds) {
  // The type byte plus three records of 36 + 100 bytes makes 409; a fourth would need 545 and has
  // to open a new frame.
  const std::size_t max_frame = 1 + 3 * (kRecordHeader + 100);
  FrameQueue q(10 * max_frame, max_frame);
  NodeId to{};
  to[0] = 9;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(q.push(to, bytes(100, static_cast<std::uint8_t>(i))));
  }
  // 3 + 3 + 1 records.
  std::vector<std::vector<std::uint8_t>> frames;
  while (auto f = q.pop()) {
    EXPECT_LE(f->size(), max_frame);
    frames.push_back(std::move(*f));
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  int next = 0;
  for (const auto& f : frames) {
    ASSERT_TRUE(for_each_datagram(f, kMaxFrameDatagram, [&](const NodeId& id, std::span<const std::uint8_t> d) {
                  EXPECT_EQ(id, to);
                  EXPECT_EQ(d.size(), 100u);
                  // The count runs on from frame to frame, so this checks the order both inside
                  // and between frames.
                  EXPECT_EQ(d[0], next);
                  ++next;
                }).has_value());
  }
  EXPECT_EQ(next, 7);
  // A reused buffer starts clean.
  q.recycle(std::move(frames[0]));
  ASSERT_TRUE(q.push(to, bytes(5)));
  auto f = q.pop();
  ASSERT_TRUE(f.has_value());
  // Bytes left over from the recycled 409-byte frame would make this larger than 42.
  EXPECT_EQ(f->size(), 1 + kRecordHeader + 5);
}

TEST(FrameQueueTest, RefusesPastTheByteBoundAndTooLargeRecords) {
  // A 400-byte datagram makes a frame of 437 bytes, and two do not fit into 600, so two pushes
  // give two frames and 874 bytes. A third would reach 1311, past 1000. The 50-byte one adds 86 to
  // the newest frame, giving 523 there and 960 in all, so it is accepted.
  FrameQueue q(1000, 600);
  NodeId to{};
  EXPECT_FALSE(q.push(to, bytes(600)));  // can never fit one frame
  ASSERT_TRUE(q.push(to, bytes(400)));
  ASSERT_TRUE(q.push(to, bytes(400)));
  EXPECT_FALSE(q.push(to, bytes(400)));  // the bound
  EXPECT_TRUE(q.push(to, bytes(50)));
  q.clear();
  EXPECT_TRUE(q.empty());
  // Passes only if clear() also reset the byte count, since 437 on top of 960 would break the
  // bound.
  EXPECT_TRUE(q.push(to, bytes(400)));
}

TEST(FrameQueueTest, DropOldestGivesBackTheOldestFramesBytes) {
  FrameQueue q(2000, 600);
  NodeId to{};
  EXPECT_EQ(q.drop_oldest(), 0u);
  ASSERT_TRUE(q.push(to, bytes(400, 1)));  // frame 1
  ASSERT_TRUE(q.push(to, bytes(300, 2)));  // frame 2: does not fit beside the first
  const std::size_t total = q.bytes();
  // The type byte goes with its frame: 437 of the 774 queued bytes are given back and 337 remain.
  EXPECT_EQ(q.drop_oldest(), 1 + kRecordHeader + 400);
  EXPECT_EQ(q.bytes(), total - (1 + kRecordHeader + 400));
  auto left = q.pop();
  ASSERT_TRUE(left.has_value());
  std::size_t n = 0;
  ASSERT_TRUE(for_each_datagram(*left, kMaxFrameDatagram, [&](const NodeId&, std::span<const std::uint8_t> d) {
                EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), bytes(300, 2));
                ++n;
              }).has_value());
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace velnar::node::transport::relay
