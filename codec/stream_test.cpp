/*
 * Exercises the segmented authenticated encryption stream: a 52-byte header, then segments of up
 * to 1 MiB, each followed by a 16-byte tag. Seeded keys and data with a fixed nonce prefix make
 * the ciphertext repeatable, so the in-memory, segment-by-segment, reader/writer and file routes
 * can be compared byte for byte. The small readers and writers defined first drive the streaming
 * routes with awkward chunk sizes, known or unknown lengths and failing output. The damage tests
 * share one three-segment stream, alter a copy of it and pass it to a helper that expects the same
 * failure from the decryption routes it tries. The remaining tests cover refused parameters,
 * descriptors, atomic file output and standard streams.
 */
#include "codec/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace velnar::codec {
namespace {

// The name holds only while a segment is 1048576 bytes. The layout table spells 3 * kMiB + 5 as
// 3145733, so a different segment size fails there first.
constexpr std::uint64_t kMiB = kSegmentSize;

// Fills the key with an arithmetic pattern modulo 256: seed 9 gives 9, 16, 23 and so on. Two
// different seeds differ in every byte, so neighbouring seeds serve as unrelated keys.
FileKey test_key(std::uint8_t seed) {
  FileKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  }
  return key;
}

// A fixed prefix makes encryption deterministic for a given key and plaintext, which the
// byte-for-byte comparisons between routes depend on.
constexpr NoncePrefix kPrefix = {1, 2, 3, 4, 5, 6, 7};

// The same n and seed give the same bytes on every run, so a failure can be reproduced. Only the
// low 8 bits of each generator output are kept, and n = 0 gives an empty buffer.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// Hands out the data in uneven chunks, and optionally tells its size.
class ChunkReader final : public ByteReader {
 public:
  ChunkReader(core::ByteView data, bool tell_size) : data_(data), tell_size_(tell_size) {}
  tl::expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buf) override {
    // The smallest of three limits: room in the buffer, data left and the current chunk. As chunk_
    // is at least 1, a result of 0 means the data is used up or the buffer is empty, never a pause
    // in mid-stream.
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    // From 4099 the sizes run 12298, 36895, 110686, then 332058 % 300007 + 1 = 32052. The modulus
    // caps a chunk at 300007 bytes, below one segment, so a full segment needs several reads. The
    // + 1 keeps the size from reaching 0, which would look like the end of the data.
    chunk_ = chunk_ * 3 % 300007 + 1;  // uneven, sometimes tiny, sometimes large
    return n;
  }
  // The count shrinks as data is read. An empty optional stands for a source such as a pipe, whose
  // length shows only when it ends.
  std::optional<std::uint64_t> remaining() const override {
    return tell_size_ ? std::optional<std::uint64_t>(data_.size() - pos_) : std::nullopt;
  }

 private:
  core::ByteView data_;
  bool tell_size_;
  std::size_t pos_ = 0;
  std::size_t chunk_ = 4099;
};

// Collects everything written, so a test can also see what got out before a later failure.
class VecWriter final : public ByteWriter {
 public:
  tl::expected<void, core::IoError> write(core::ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Bytes bytes;
};

// Refuses the first write already, with an error code that the tests can recognise when it comes
// back.
class FailingWriter final : public ByteWriter {
 public:
  tl::expected<void, core::IoError> write(core::ByteView) override {
    return tl::unexpected(core::IoError{std::make_error_code(std::errc::no_space_on_device), "disk"});
  }
};

// The error for a ciphertext whose size disagrees with the length stored in its header. It is kept
// apart from the decrypt error, which reports a failed tag.
const CodecError kBadLength = CodecError::format("độ dài bản mã");

// ---- Layout arithmetic ----

TEST(StreamLayout, CountsSpansAndLengths) {
  struct Case {
    std::uint64_t len;
    std::uint64_t count;
    std::uint64_t ciphertext;
  };
  // The cases sit on the segment boundary. Empty plaintext still has one segment, which is only a
  // tag: 52 + 0 + 16 = 68. Exactly kMiB stays in one segment with no empty one after it, while
  // kMiB + 1 needs a second segment and so a second tag.
  const Case cases[] = {
      {0, 1, 68},
      {1, 1, 52 + 1 + 16},
      {kMiB, 1, 52 + kMiB + 16},
      {kMiB + 1, 2, 52 + kMiB + 1 + 32},
      {3 * kMiB + 5, 4, 52 + 3145733 + 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(segment_count(c.len), c.count);
    EXPECT_EQ(ciphertext_len(c.len), c.ciphertext);
    // The spans tile the stream exactly.
    std::uint64_t offset = kHeaderSize;
    std::uint64_t plain = 0;
    for (std::uint64_t i = 0; i < c.count; ++i) {
      auto span = segment_span(c.len, i);
      ASSERT_TRUE(span.has_value());
      EXPECT_EQ(span->offset, offset);
      // Span lengths count plaintext only, so the tag is added to reach the next segment's offset.
      offset += span->len + kTagSize;
      plain += span->len;
      // Only the last segment may be short; any earlier one must be full.
      if (i + 1 < c.count) {
        EXPECT_EQ(span->len, kMiB);
      }
    }
    EXPECT_EQ(offset, c.ciphertext);
    EXPECT_EQ(plain, c.len);
    EXPECT_FALSE(segment_span(c.len, c.count).has_value());
  }
  // The second segment starts after the header, one full segment and its tag: 52 + 1048576 + 16 =
  // 1048644. It holds the single byte left over.
  EXPECT_EQ(segment_span(kMiB + 1, 1), (SegmentSpan{1048644, 1}));
  // Lengths no stream can have saturate instead of wrapping round.
  EXPECT_EQ(ciphertext_len(UINT64_MAX), UINT64_MAX);
  // UINT64_MAX - 100 still fits in 64 bits, but the header and one tag for each of its 2^44
  // segments push the sum past the limit.
  EXPECT_EQ(ciphertext_len(UINT64_MAX - 100), UINT64_MAX);
}

// ---- Header ----

TEST(StreamHeader, LayoutAndCommitment) {
  const FileKey key = test_key(9);
  Encryptor enc(key, kPrefix, 0x0102030405060708ULL);
  const HeaderBytes& h = enc.header();
  // The header is laid out as 4 magic bytes, a version byte at 4, the prefix at 5 to 11, the
  // plaintext length at 12 to 19 and the key commitment at 20 to 51.
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "VLNR");
  EXPECT_EQ(h[4], 1);
  EXPECT_TRUE(std::equal(kPrefix.begin(), kPrefix.end(), h.begin() + 5));
  for (int i = 0; i < 8; ++i) {
    // The length was chosen so that each byte names its own position: byte 12 must be 1 and byte
    // 19 must be 8, which only big-endian order gives.
    EXPECT_EQ(h[12 + i], i + 1);
  }
  const core::Hash commitment = key_commitment(key);
  EXPECT_TRUE(std::equal(commitment.begin(), commitment.end(), h.begin() + 20));
  // The commitment must not be the bare hash of the key, and it must change with the key, or it
  // could not tell a wrong key from damage.
  EXPECT_NE(commitment, core::keccak256(key));
  EXPECT_NE(commitment, key_commitment(test_key(10)));

  auto decoded = Header::decode(h);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->nonce_prefix, kPrefix);
  EXPECT_EQ(decoded->plaintext_len, 0x0102030405060708ULL);
  EXPECT_EQ(decoded->key_commitment, commitment);
  EXPECT_EQ(decoded->encode(), h);
}

TEST(StreamHeader, DecodeRefusals) {
  // Copied into a local because the temporary Encryptor is gone after this statement.
  const HeaderBytes good = Encryptor(test_key(1), kPrefix, 5).header();
  HeaderBytes wrong_magic = good;
  wrong_magic[3] = 'M';
  HeaderBytes wrong_version = good;
  wrong_version[4] = 2;
  struct Case {
    const char* name;
    Bytes bytes;
    CodecError error;
  };
  const Case cases[] = {
      {"empty", {}, CodecError::format("header")},
      {"51 bytes", Bytes(good.begin(), good.end() - 1), CodecError::format("header")},
      {"magic", Bytes(wrong_magic.begin(), wrong_magic.end()), CodecError::format("header")},
      {"version", Bytes(wrong_version.begin(), wrong_version.end()), CodecError::format("version")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Header::decode(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // The key is the one the header commits to, so only the altered bytes can cause the refusal.
    // Creating a decryptor must report the same error as decoding the header alone.
    auto d = Decryptor::create(test_key(1), c.bytes);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.error);
  }
}

// ---- Round trips ----

class StreamRoundTrip : public ::testing::TestWithParam<std::uint64_t> {};

// Takes the in-memory result as the reference, then requires the other encryption routes to match
// it and both decryption routes to restore the plaintext.
TEST_P(StreamRoundTrip, InMemoryAndStreamingAgree) {
  const std::uint64_t len = GetParam();
  const FileKey key = test_key(3);
  const Bytes plain = random_bytes(len, static_cast<unsigned>(len));

  auto stream = encrypt(key, kPrefix, plain);
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(stream->size(), ciphertext_len(len));

  // Piece by piece through encrypt_segment gives the same bytes.
  Encryptor enc(key, kPrefix, len);
  Bytes pieced(enc.header().begin(), enc.header().end());
  for (std::uint64_t i = 0; i < segment_count(len); ++i) {
    const SegmentSpan span = *segment_span(len, i);
    // Each piece starts at a multiple of kMiB in the plaintext. For length 0 the loop still runs
    // once with an empty piece, which yields the lone tag.
    auto sealed = enc.encrypt_segment(i, core::ByteView(plain).subspan(i * kMiB, span.len));
    ASSERT_TRUE(sealed.has_value());
    // Checked before the append: the bytes gathered so far must end exactly where this segment is
    // due to start.
    EXPECT_EQ(pieced.size(), span.offset);
    pieced.insert(pieced.end(), sealed->begin(), sealed->end());
  }
  EXPECT_EQ(pieced, *stream);

  // Streaming encryption gives the same bytes too.
  for (bool tell_size : {false, true}) {
    SCOPED_TRACE(tell_size);
    ChunkReader in(plain, tell_size);
    VecWriter out;
    ASSERT_TRUE(encrypt_stream(key, kPrefix, len, in, out).has_value());
    EXPECT_EQ(out.bytes, *stream);

    ChunkReader sin(*stream, tell_size);
    VecWriter sout;
    auto n = decrypt_stream(key, sin, sout);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, len);
    EXPECT_EQ(sout.bytes, plain);
  }

  auto back = decrypt(key, *stream);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plain);

  // Another prefix under the same key shares no nonce: no sealed segment repeats.
  auto other = encrypt(key, NoncePrefix{7, 6, 5, 4, 3, 2, 1}, plain);
  ASSERT_TRUE(other.has_value());
  for (std::uint64_t i = 0; i < segment_count(len); ++i) {
    const SegmentSpan span = *segment_span(len, i);
    // The comparison includes the tag. For the empty plaintext the tag is all there is to compare.
    EXPECT_FALSE(std::equal(stream->begin() + span.offset, stream->begin() + span.offset + span.len + kTagSize,
                            other->begin() + span.offset));
  }
}

// Covers one segment that is empty, nearly empty, one byte short of full and full, then two
// segments with a single byte in the second, then four segments.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamRoundTrip,
                         ::testing::Values(0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5));

// The format checked against OpenSSL directly: nonce = prefix || index (u32
// big-endian) || last flag, associated data = the 52 header bytes, tag after
// the ciphertext.
TEST(StreamFormat, SegmentsOpenWithPlainOpenSsl) {
  const FileKey key = test_key(5);
  // Gives one full segment and one of 10 bytes, so both values of the last flag are checked.
  const Bytes plain = random_bytes(kMiB + 10, 1);
  const Bytes stream = *encrypt(key, kPrefix, plain);
  for (std::uint64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const SegmentSpan span = *segment_span(plain.size(), i);
    std::uint8_t nonce[12];
    std::copy(kPrefix.begin(), kPrefix.end(), nonce);
    // The index fills bytes 7 to 10. It is only 0 or 1 here, so the three high bytes stay zero and
    // byte 10 carries the value.
    nonce[7] = nonce[8] = nonce[9] = 0;
    nonce[10] = static_cast<std::uint8_t>(i);
    nonce[11] = i == 1 ? 1 : 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // No IV length is set because 12 bytes, the size of this nonce, is the default for GCM.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 1);
    int outl = 0;
    // A null output pointer makes OpenSSL take the input as associated data, which must be
    // supplied before any ciphertext.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &outl, stream.data(), 52), 1);
    Bytes out(span.len);
    ASSERT_EQ(
        EVP_DecryptUpdate(ctx, out.data(), &outl, stream.data() + span.offset, static_cast<int>(span.len)), 1);
    Bytes tag(stream.begin() + span.offset + span.len, stream.begin() + span.offset + span.len + 16);
    // GCM compares the tag in the final call, so the expected tag has to be set before it.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
    // This call returns 1 only when the tag matches. The plaintext has already come out of the
    // update call, and GCM adds no bytes here.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + out.size(), &outl), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + i * kMiB));
  }
}

// ---- Damage, truncation, reordering, wrong key ----

// A three-segment stream and every way of opening it; each damaged form must
// fail the same way through all of them, with nothing reported as success.
class StreamDamage : public ::testing::Test {
 protected:
  // Two full segments and a last one of 100 bytes, so there is a first, a middle and a short final
  // segment to damage.
  static constexpr std::uint64_t kLen = 2 * kMiB + 100;
  const FileKey key_ = test_key(11);
  const Bytes plain_ = random_bytes(kLen, 42);
  // Members are initialised in declaration order, so key_ and plain_ must stay above this one.
  const Bytes stream_ = *encrypt(key_, kPrefix, plain_);

  // Start of segment i when all segments before it are full: seg(1) is 1048644 and seg(2) is
  // 2097236.
  static std::uint64_t seg(std::uint64_t i) { return kHeaderSize + i * (kMiB + kTagSize); }

  // Expects every decryption route to fail with `want` (or, when `want2` is
  // set, either error), and no route to leave output behind as success.
  void expect_fails(const Bytes& damaged, const CodecError& want,
                    const std::optional<CodecError>& want2 = std::nullopt) {
    auto matches = [&](const CodecError& got, const CodecError& w) {
      return got == w || (want2 && got == *want2);
    };
    auto r = decrypt(key_, damaged);
    // A fatal assertion returns from this helper only, so a caller looping over cases carries on
    // with the next one.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(matches(r.error(), want)) << r.error().display();

    for (bool tell_size : {true, false}) {
      SCOPED_TRACE(tell_size ? "size known" : "size unknown");
      ChunkReader in(damaged, tell_size);
      VecWriter out;
      auto s = decrypt_stream(key_, in, out);
      ASSERT_FALSE(s.has_value());
      // Streaming can fail with a codec error or an I/O error. Damaged input must give the codec
      // kind, so a null pointer here means the wrong kind came back.
      const CodecError* got = std::get_if<CodecError>(&s.error());
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(matches(*got, want)) << got->display();
      // Whatever reached the writer is a prefix of the true plaintext.
      EXPECT_LE(out.bytes.size(), plain_.size());
      EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), plain_.begin()));
    }

    // The file route leaves no file and no temporary behind.
    const auto dir = std::filesystem::temp_directory_path() / ("stream_damage_" + std::to_string(::getpid()));
    // The directory is shared by successive calls in one process, so it is removed at the end to
    // let the next call start from an empty one.
    std::filesystem::create_directories(dir);
    ChunkReader in(damaged, false);
    auto f = decrypt_to_file(key_, in, dir / "out.bin");
    EXPECT_FALSE(f.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
  }
};

TEST_F(StreamDamage, FlippedByteAnywhere) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    CodecError error;
  };
  // The prefix flip at offset 6 leaves the commitment intact, so the key is accepted and the fault
  // shows only when a tag is checked. Offset seg(2) + 99 is the last ciphertext byte of the
  // 100-byte segment, and seg(0) + kMiB is the first byte of the first tag.
  const Case cases[] = {
      {"magic", 0, CodecError::format("header")},
      {"version", 4, CodecError::format("version")},
      {"nonce prefix", 6, CodecError::decrypt()},
      {"commitment", 40, CodecError::key_mismatch()},
      {"first segment", seg(0) + 5, CodecError::decrypt()},
      {"middle segment", seg(1) + kMiB / 2, CodecError::decrypt()},
      {"last segment", seg(2) + 99, CodecError::decrypt()},
      {"last tag", stream_.size() - 1, CodecError::decrypt()},
      {"first tag", seg(0) + kMiB, CodecError::decrypt()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = stream_;
    damaged[c.offset] ^= 0x01;
    expect_fails(damaged, c.error);
  }
}

TEST_F(StreamDamage, ChangedPlaintextLength) {
  // Every bit of the stored length: the length check or a tag check catches it.
  for (std::uint64_t byte = 12; byte < 20; ++byte) {
    // Flips the lowest and the highest bit of each length byte, sixteen cases in all. Two errors
    // are allowed because the length is also associated data: a route that does not yet know the
    // total size can meet a failed tag before it finds the size wrong.
    for (int bit : {0, 7}) {
      SCOPED_TRACE(byte * 8 + bit);
      Bytes damaged = stream_;
      damaged[byte] ^= static_cast<std::uint8_t>(1 << bit);
      expect_fails(damaged, kBadLength, CodecError::decrypt());
    }
  }
}

TEST_F(StreamDamage, TruncatedOrExtended) {
  struct Case {
    const char* name;
    std::uint64_t size;
    CodecError error;
  };
  // Below 52 bytes the header itself is incomplete. From 52 on it parses, and the shortfall must
  // be reported as a length error even inside a segment or tag, where the bytes present could not
  // verify anyway.
  const Case cases[] = {
      {"nothing", 0, CodecError::format("header")},
      {"inside header", 51, CodecError::format("header")},
      {"header only", 52, kBadLength},
      {"inside first segment", 1000, kBadLength},
      {"first segment boundary", seg(1), kBadLength},
      {"second segment boundary", seg(2), kBadLength},
      {"inside last tag", stream_.size() - 8, kBadLength},
      {"one byte short", stream_.size() - 1, kBadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fails(Bytes(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(c.size)), c.error);
  }
  SCOPED_TRACE("one byte longer");
  Bytes longer = stream_;
  // The sealed segments are untouched, so a decryptor has to notice input left over after the last
  // one.
  longer.push_back(0);
  expect_fails(longer, kBadLength);
}

TEST_F(StreamDamage, TruncationPassedOffAsShorterFile) {
  // Cut at a segment boundary and rewrite the stored length to match: the
  // header is every segment's associated data, and the new last segment was
  // not sealed with the last flag, so this is damage, not a shorter file.
  Bytes cut(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(seg(2)));
  const std::uint64_t fake_len = 2 * kMiB;
  for (int i = 0; i < 8; ++i) {
    // Writes the new length in big-endian order at bytes 12 to 19. 2 * kMiB is 0x200000, so byte
    // 17 becomes 0x20 and the others 0.
    cut[12 + i] = static_cast<std::uint8_t>(fake_len >> (56 - 8 * i));
  }
  // Confirms that the forged length agrees with the size, so the length check passes and only the
  // tags can expose the cut.
  ASSERT_EQ(cut.size(), ciphertext_len(fake_len));
  expect_fails(cut, CodecError::decrypt());
}

TEST_F(StreamDamage, ReorderedDroppedOrRepeatedSegments) {
  // Copies a full segment with its tag. It fits indexes 0 and 1 only; the shorter last segment is
  // taken as tail.
  const auto full = [&](std::uint64_t i) {
    return Bytes(stream_.begin() + static_cast<std::ptrdiff_t>(seg(i)),
                 stream_.begin() + static_cast<std::ptrdiff_t>(seg(i) + kMiB + kTagSize));
  };
  const Bytes header(stream_.begin(), stream_.begin() + kHeaderSize);
  const Bytes tail(stream_.begin() + static_cast<std::ptrdiff_t>(seg(2)), stream_.end());
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"swapped 0 and 1", join({header, full(1), full(0), tail})},
      {"first repeated", join({header, full(0), full(0), tail})},
      {"second repeated", join({header, full(1), full(1), tail})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the total size unchanged the length check cannot help. The segment index inside the
    // nonce is what makes a moved or repeated segment fail.
    ASSERT_EQ(c.bytes.size(), stream_.size());
    expect_fails(c.bytes, CodecError::decrypt());
  }
  SCOPED_TRACE("middle dropped");
  // Dropping a whole segment makes the stream shorter than its header claims, so this is a length
  // error and not a failed tag.
  expect_fails(join({header, full(0), tail}), kBadLength);
}

TEST_F(StreamDamage, WrongKeyIsToldApartAndWritesNothing) {
  const FileKey other = test_key(12);
  auto r = decrypt(other, stream_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::key_mismatch());
  ChunkReader in(stream_, false);
  VecWriter out;
  auto s = decrypt_stream(other, in, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(std::get<CodecError>(s.error()), CodecError::key_mismatch());
  // The header alone reveals the wrong key, so not even the first segment may reach the writer.
  EXPECT_TRUE(out.bytes.empty());
  // A wrong key with damage is still a key mismatch: checked before anything else.
  Bytes damaged = stream_;
  damaged[seg(1)] ^= 1;
  EXPECT_EQ(decrypt(other, damaged).error(), CodecError::key_mismatch());
}

TEST_F(StreamDamage, KnownSizeIsCheckedBeforeAnyOutput) {
  Bytes cut(stream_.begin(), stream_.end() - 1);
  ChunkReader in(cut, true);
  VecWriter out;
  auto s = decrypt_stream(key_, in, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(std::get<CodecError>(s.error()), kBadLength);
  // The first two segments are intact and would verify, so an empty writer shows that the size was
  // compared before any segment was written.
  EXPECT_TRUE(out.bytes.empty());
}

// ---- Parameter errors ----

TEST(StreamParams, EncryptSegmentRefusals) {
  const FileKey key = test_key(2);
  // Expects two segments, of kMiB bytes and of 1 byte. Every case below breaks either the index
  // range or the exact length due at its index.
  Encryptor enc(key, kPrefix, kMiB + 1);
  struct Case {
    const char* name;
    std::uint64_t index;
    std::size_t len;
    CodecError error;
  };
  const Case cases[] = {
      {"short first piece", 0, kMiB - 1, CodecError::param("độ dài đoạn")},
      {"long last piece", 1, 2, CodecError::param("độ dài đoạn")},
      {"index equal to count", 2, 1, CodecError::param("chỉ số đoạn")},
      {"index far out", 1000, 1, CodecError::param("chỉ số đoạn")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = enc.encrypt_segment(c.index, Bytes(c.len));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  Bytes small(10);
  // Segment 1 holds 1 byte, so 10 bytes are refused by the in-place variant with the same error as
  // the copying one.
  EXPECT_EQ(enc.encrypt_segment_in_place(1, small).error(), CodecError::param("độ dài đoạn"));
}

TEST(StreamParams, TooManySegments) {
  // A length of 2^53 has 2^33 segments; index 2^32 does not fit the nonce.
  const FileKey key = test_key(2);
  const std::uint64_t huge = std::uint64_t{1} << 53;
  // Constructing the encryptor for such a length works; the limit applies when a segment is
  // sealed.
  Encryptor enc(key, kPrefix, huge);
  // This index is below the segment count of 2^33, so the range check lets it through and only the
  // 32-bit index field rules it out.
  const std::uint64_t index = std::uint64_t{1} << 32;
  auto r = enc.encrypt_segment(index, Bytes(kMiB));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::param("quá nhiều đoạn"));

  auto dec = Decryptor::create(key, enc.header());
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->decrypt_segment(index, Bytes(kMiB + kTagSize)).error(), CodecError::param("quá nhiều đoạn"));
  // 2^32 - 1 is the largest index that fits. The call gets as far as the tag, which the
  // zero-filled input fails.
  EXPECT_EQ(dec->decrypt_segment(index - 1, Bytes(kMiB + kTagSize)).error(), CodecError::decrypt());
  // huge / kMiB is 2^33, equal to the count. It is also too large for the nonce, yet the
  // out-of-range error is the one reported.
  EXPECT_EQ(dec->decrypt_segment(huge / kMiB, Bytes(16)).error(), CodecError::format("chỉ số đoạn"));
  // A full segment's plaintext size without the 16 tag bytes is not a valid sealed length.
  EXPECT_EQ(dec->decrypt_segment(0, Bytes(kMiB)).error(), CodecError::format("độ dài đoạn"));

  // A stream claiming that length is refused by its length, not read forever.
  ChunkReader in(enc.header(), false);
  VecWriter out;
  EXPECT_EQ(std::get<CodecError>(decrypt_stream(key, in, out).error()), kBadLength);
}

TEST(StreamParams, ReaderOfTheWrongLength) {
  const FileKey key = test_key(4);
  const Bytes plain = random_bytes(kMiB + 3, 8);
  // Against kMiB + 3 real bytes, the claims are one byte too few, one too many and a whole segment
  // too many. In the last case segment 1 should be full but gets only 3 bytes.
  for (std::uint64_t claimed : {kMiB + 2, kMiB + 4, kMiB + 3 + kMiB}) {
    for (bool tell_size : {false, true}) {
      SCOPED_TRACE(claimed);
      SCOPED_TRACE(tell_size);
      ChunkReader in(plain, tell_size);
      VecWriter out;
      auto r = encrypt_stream(key, kPrefix, claimed, in, out);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(std::get<CodecError>(r.error()), CodecError::param("độ dài đoạn"));
    }
  }
}

TEST(StreamParams, WriterErrorsComeBackAsIoErrors) {
  const FileKey key = test_key(4);
  const Bytes plain = random_bytes(100, 8);
  ChunkReader in(plain, false);
  FailingWriter out;
  auto r = encrypt_stream(key, kPrefix, plain.size(), in, out);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<core::IoError>(r.error()));
  // The writer's own code must come through unchanged, so a caller can tell a full disk from other
  // failures.
  EXPECT_EQ(std::get<core::IoError>(r.error()).code, std::errc::no_space_on_device);

  const Bytes stream = *encrypt(key, kPrefix, plain);
  ChunkReader sin(stream, false);
  auto d = decrypt_stream(key, sin, out);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(std::holds_alternative<core::IoError>(d.error()));
}

// ---- Files and standard streams ----

class StreamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and different tests out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("stream_files_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name, since later checks count the entries in this
    // directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void write_file(const std::filesystem::path& p, const Bytes& b) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  std::filesystem::path dir_;
  const FileKey key_ = test_key(21);
};

TEST_F(StreamFiles, FileDescriptorsRoundTripAtomically) {
  const Bytes plain = random_bytes(2 * kMiB + 7, 3);
  write_file(dir_ / "plain", plain);

  {
    const int in = ::open((dir_ / "plain").c_str(), O_RDONLY);
    const int out = ::open((dir_ / "enc").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    FdReader reader(in);
    // For a regular file the descriptor reader can tell its size up front.
    EXPECT_EQ(reader.remaining(), plain.size());
    FdWriter writer(out);
    ASSERT_TRUE(encrypt_stream(key_, kPrefix, plain.size(), reader, writer).has_value());
    ::close(in);
    ::close(out);
  }
  EXPECT_EQ(read_file(dir_ / "enc"), *encrypt(key_, kPrefix, plain));

  // Success: the whole file appears, owner-only, and no temporary remains.
  write_file(dir_ / "dec", Bytes{'o', 'l', 'd'});
  {
    const int in = ::open((dir_ / "enc").c_str(), O_RDONLY);
    FdReader reader(in);
    auto n = decrypt_to_file(key_, reader, dir_ / "dec");
    ::close(in);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, plain.size());
  }
  EXPECT_EQ(read_file(dir_ / "dec"), plain);
  // The mask drops everything but the permission bits, leaving exactly owner read and write to
  // compare.
  EXPECT_EQ(std::filesystem::status(dir_ / "dec").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The three entries are plain, enc and dec; a leftover temporary would make it four.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3);

  // Failure: a truncated stream leaves the existing file as it was.
  std::filesystem::resize_file(dir_ / "enc", ciphertext_len(plain.size()) - 1);
  write_file(dir_ / "dec", Bytes{'o', 'l', 'd'});
  {
    const int in = ::open((dir_ / "enc").c_str(), O_RDONLY);
    FdReader reader(in);
    auto n = decrypt_to_file(key_, reader, dir_ / "dec");
    ::close(in);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(std::get<CodecError>(n.error()), kBadLength);
  }
  // The stream is one byte short, so its leading segments decrypt correctly before the fault can
  // show. The old contents must survive even so.
  EXPECT_EQ(read_file(dir_ / "dec"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3);
}

TEST_F(StreamFiles, StandardStreams) {
  const Bytes plain = random_bytes(kMiB + 9, 4);
  // Built from an iterator range, so zero bytes in the random data are kept and do not end the
  // string.
  std::string text(plain.begin(), plain.end());
  std::istringstream in(text);
  std::ostringstream enc;
  IstreamReader reader(in);
  OstreamWriter writer(enc);
  ASSERT_TRUE(encrypt_stream(key_, kPrefix, plain.size(), reader, writer).has_value());

  std::istringstream enc_in(enc.str());
  std::ostringstream dec;
  IstreamReader dec_reader(enc_in);
  OstreamWriter dec_writer(dec);
  auto n = decrypt_stream(key_, dec_reader, dec_writer);
  ASSERT_TRUE(n.has_value());
  // Comparing whole strings checks both length and content, including any zero or newline bytes
  // that text handling could alter.
  EXPECT_EQ(dec.str(), text);
}

}  // namespace
}  // namespace velnar::codec
