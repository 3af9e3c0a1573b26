/*
 * Splits a plaintext into 1 MiB pieces, seals each with AES-GCM behind a header, and reverses the
 * process. One set of length functions decides where each piece sits, and both directions use it,
 * so sealing and opening agree on offsets, sizes and which segment is last. Encryptor and
 * Decryptor hold the per-stream state: cipher, nonce prefix and the encoded header, which is bound
 * into each tag. The whole-buffer functions drive them over memory, the streaming ones over
 * ByteReader and ByteWriter with a single reused buffer. Decryption starts at Decryptor::create,
 * which checks the header and key before any segment is opened.
 */
#include "codec/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>

namespace velnar::codec {
namespace {

// The key-commitment domain tag: 24 ASCII bytes, stream format version 1.
// Part of the stored format: never change it while streams written under it exist.
constexpr std::array<std::uint8_t, 24> kCommitTag = {'v', 'e', 'l', 'n', 'a', 'r', '/', 's',
                                                     't', 'r', 'e', 'a', 'm', '/', 'k', 'e',
                                                     'y', '-', 'c', 'o', 'm', '/', 'v', '1'};

// The nonce has four bytes for the index, so 2^32 is the first index that no longer fits. Sealing
// and opening both refuse it before building a nonce.
constexpr std::uint64_t kMaxSegments = std::uint64_t{1} << 32;
// Stride between sealed segments in the stream: 1,048,576 + 16 = 1,048,592 bytes. Only the last
// segment may be shorter.
constexpr std::uint64_t kSealedSegment = kSegmentSize + kTagSize;

constexpr std::string_view kDetailHeader = "header";
constexpr std::string_view kDetailVersion = "version";
constexpr std::string_view kDetailStreamLen = "độ dài bản mã";
constexpr std::string_view kDetailIndex = "chỉ số đoạn";
// Also reported by encrypt_stream when its source holds fewer or more bytes than the declared
// plaintext length.
constexpr std::string_view kDetailPieceLen = "độ dài đoạn";
constexpr std::string_view kDetailTooMany = "quá nhiều đoạn";

// Lays out the 12 nonce bytes as prefix (0-6), big-endian index (7-10) and last flag (11). The
// nonce depends on nothing else, so a key and prefix pair must serve one plaintext only: GCM needs
// a different nonce for each message under a key.
GcmNonce segment_nonce(const NoncePrefix& prefix, std::uint64_t index, bool last) {
  GcmNonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  // The cast drops the high bits, so callers must have refused indexes from kMaxSegments up. Index
  // 258 is stored as 00 00 01 02.
  const auto i = static_cast<std::uint32_t>(index);
  nonce[7] = static_cast<std::uint8_t>(i >> 24);
  nonce[8] = static_cast<std::uint8_t>(i >> 16);
  nonce[9] = static_cast<std::uint8_t>(i >> 8);
  nonce[10] = static_cast<std::uint8_t>(i);
  // Marking the last segment gives it a nonce that no middle segment has, so a segment sealed in
  // the middle does not open as the final one.
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// Plaintext length of piece `index`, which must be below segment_count(len).
std::uint64_t piece_len(std::uint64_t len, std::uint64_t index) {
  // With an index past the end the unsigned subtraction would wrap and yield a full piece, hence
  // the precondition. For 2,500,000 bytes, piece 2 is 2,500,000 - 2,097,152 = 402,848; for an
  // empty plaintext, piece 0 is 0.
  return std::min(kSegmentSize, len - index * kSegmentSize);
}

// Reads until buf is full or the reader ends; returns the bytes read.
tl::expected<std::size_t, core::IoError> read_full(ByteReader& in, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // A reader may return less than asked, as a pipe does, so a short count only means asking
    // again for the rest. Only 0 ends the data.
    auto n = in.read(buf.subspan(got));
    if (!n) {
      return tl::unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      break;
    }
    // A count above the space offered would push got past buf.size() and make the next subspan
    // invalid, so a misbehaving reader becomes an error here.
    if (*n > buf.size() - got) {
      return tl::unexpected(
          core::IoError{std::make_error_code(std::errc::invalid_argument), "reader overran its buffer"});
    }
    got += *n;
  }
  return got;
}

// True when the reader has at least one byte left (consumes it).
tl::expected<bool, core::IoError> has_more(ByteReader& in) {
  // Used once all expected segments are read: losing the probed byte does not matter, because
  // finding one already makes the call fail.
  std::array<std::uint8_t, 1> probe{};
  auto n = read_full(in, probe);
  if (!n) {
    return tl::unexpected(std::move(n.error()));
  }
  return *n != 0;
}

// These two wrap an error in the variant alternative that tells the caller whether the codec or
// the I/O failed.
StreamError codec_failure(CodecError e) { return StreamError(std::in_place_type<CodecError>, std::move(e)); }
StreamError io_failure(core::IoError e) { return StreamError(std::in_place_type<core::IoError>, std::move(e)); }

}  // namespace

std::uint64_t segment_count(std::uint64_t plaintext_len) {
  if (plaintext_len == 0) {
    return 1;
  }
  // Dividing first and then adding one for a remainder avoids the overflow that rounding up by
  // addition would hit near UINT64_MAX. An exact multiple gets no extra segment: 2,097,152 bytes
  // give 2, and 2,097,153 give 3.
  return plaintext_len / kSegmentSize + (plaintext_len % kSegmentSize != 0 ? 1 : 0);
}

// For 2,500,000 bytes and index 2, the offset is 52 + 2 * 1,048,592 = 2,097,236 and the length
// 402,848. Adding the 16-byte tag ends at 2,500,100, which is what ciphertext_len returns.
std::optional<SegmentSpan> segment_span(std::uint64_t plaintext_len, std::uint64_t index) {
  if (index >= segment_count(plaintext_len)) {
    return std::nullopt;
  }
  // index < 2^44 here, so neither product overflows.
  return SegmentSpan{kHeaderSize + index * kSealedSegment, piece_len(plaintext_len, index)};
}

std::uint64_t ciphertext_len(std::uint64_t plaintext_len) {
  // The overhead itself cannot overflow: at most 2^44 segments of 16 tag bytes come to 2^48, plus
  // the header. Only the final sum needs the check below.
  const std::uint64_t overhead = kHeaderSize + kTagSize * segment_count(plaintext_len);
  if (plaintext_len > std::numeric_limits<std::uint64_t>::max() - overhead) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return plaintext_len + overhead;
}

// The fixed tag in front separates this hash from other hashes of the same key. Encryptor stores
// the result in the header and Decryptor::create recomputes it, so changing the input makes
// existing streams fail as a key mismatch.
core::Hash key_commitment(const FileKey& key) { return core::TinyKeccak::hash_parts({kCommitTag, key}); }

CodecResult<Header> Header::decode(core::ByteView bytes) {
  // The size test must come first: it guards the magic comparison and all the fixed offsets read
  // below.
  if (bytes.size() < kHeaderSize || !std::equal(kStreamMagic.begin(), kStreamMagic.end(), bytes.begin())) {
    return tl::unexpected(CodecError::format(kDetailHeader));
  }
  if (bytes[4] != kStreamVersion) {
    return tl::unexpected(CodecError::format(kDetailVersion));
  }
  Header header;
  // Offsets shared with encode: magic 0-3, version 4, nonce prefix 5-11, length 12-19, commitment
  // 20-51. Both functions must change together.
  std::copy_n(bytes.begin() + 5, 7, header.nonce_prefix.begin());
  // Big-endian, accumulated from the field's initial zero. Bytes 00 00 00 00 00 10 00 00 give
  // 0x100000, one full segment. Any 64-bit value is accepted here; callers compare it with the
  // real data.
  for (std::size_t i = 12; i < 20; ++i) {
    header.plaintext_len = (header.plaintext_len << 8) | bytes[i];
  }
  std::copy_n(bytes.begin() + 20, 32, header.key_commitment.begin());
  return header;
}

HeaderBytes Header::encode() const {
  HeaderBytes out{};
  std::copy(kStreamMagic.begin(), kStreamMagic.end(), out.begin());
  out[4] = kStreamVersion;
  std::copy(nonce_prefix.begin(), nonce_prefix.end(), out.begin() + 5);
  for (std::size_t i = 0; i < 8; ++i) {
    // The shift runs from 56 down to 0, so the most significant byte lands at offset 12, as decode
    // expects.
    out[12 + i] = static_cast<std::uint8_t>(plaintext_len >> (56 - 8 * i));
  }
  std::copy(key_commitment.begin(), key_commitment.end(), out.begin() + 20);
  return out;
}

// ---- Encryptor ----

Encryptor::Encryptor(const FileKey& key, const NoncePrefix& nonce_prefix, std::uint64_t plaintext_len)
    : cipher_(key),
      nonce_prefix_(nonce_prefix),
      plaintext_len_(plaintext_len),
      header_bytes_(Header{nonce_prefix, plaintext_len, key_commitment(key)}.encode()) {}

CodecResult<void> Encryptor::seal_segment(std::uint64_t index, core::ByteView piece,
                                          std::span<std::uint8_t> out) {
  const std::uint64_t count = segment_count(plaintext_len_);
  // Must precede the piece_len call, which is only defined for an index below the count.
  if (index >= count) {
    return tl::unexpected(CodecError::param(kDetailIndex));
  }
  // The output must be exactly one tag longer than the piece. Each piece but the last must be
  // full, otherwise the fixed offsets of segment_span would not hold.
  if (piece.size() != piece_len(plaintext_len_, index) || out.size() != piece.size() + kTagSize) {
    return tl::unexpected(CodecError::param(kDetailPieceLen));
  }
  // Without this, index 2^32 would be cut to 0 and repeat the index bytes of the first segment.
  if (index >= kMaxSegments) {
    return tl::unexpected(CodecError::param(kDetailTooMany));
  }
  const GcmNonce nonce = segment_nonce(nonce_prefix_, index, index + 1 == count);
  // The encoded header goes in as associated data, so altering the stored prefix, length or
  // commitment makes the segments fail to open.
  if (!cipher_.seal(nonce, header_bytes_, piece, out)) {
    return tl::unexpected(CodecError::decrypt());
  }
  return {};
}

CodecResult<void> Encryptor::encrypt_segment_in_place(std::uint64_t index, std::span<std::uint8_t> buf) {
  // Avoids the unsigned wrap of buf.size() - kTagSize. Passing an empty piece with a buffer under
  // 16 bytes cannot satisfy the size check, so seal_segment returns the ordinary index or length
  // error.
  if (buf.size() < kTagSize) {
    return seal_segment(index, {}, buf);
  }
  // Input and output start at the same address; the ciphertext overwrites the piece and the tag
  // fills the spare bytes.
  return seal_segment(index, buf.first(buf.size() - kTagSize), buf);
}

// An index past the end skips the early length check, since piece_len is not defined there, and is
// refused by seal_segment.
CodecResult<Bytes> Encryptor::encrypt_segment(std::uint64_t index, core::ByteView piece) {
  // A wrong piece length is refused before anything is allocated.
  if (index < segment_count(plaintext_len_) && piece.size() != piece_len(plaintext_len_, index)) {
    return tl::unexpected(CodecError::param(kDetailPieceLen));
  }
  Bytes out(piece.size() + kTagSize);
  if (auto r = seal_segment(index, piece, out); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return out;
}

// ---- Decryptor ----

Decryptor::Decryptor(AesGcm cipher, const Header& header)
    : cipher_(std::move(cipher)), header_(header), header_bytes_(header.encode()) {}

// Only the header bytes of `stream` are read, so decrypt can pass everything and decrypt_stream
// just the header. The constructor is private, so callers obtain a Decryptor only after the
// commitment matched.
CodecResult<Decryptor> Decryptor::create(const FileKey& key, core::ByteView stream) {
  auto header = Header::decode(stream);
  if (!header) {
    return tl::unexpected(std::move(header.error()));
  }
  if (key_commitment(key) != header->key_commitment) {
    return tl::unexpected(CodecError::key_mismatch());
  }
  return Decryptor(AesGcm(key), *header);
}

CodecResult<void> Decryptor::open_segment(std::uint64_t index, core::ByteView sealed,
                                          std::span<std::uint8_t> out) {
  const std::uint64_t len = header_.plaintext_len;
  const std::uint64_t count = segment_count(len);
  if (index >= count) {
    return tl::unexpected(CodecError::format(kDetailIndex));
  }
  const std::uint64_t expected = piece_len(len, index);
  if (sealed.size() != expected + kTagSize || out.size() != expected) {
    return tl::unexpected(CodecError::format(kDetailPieceLen));
  }
  if (index >= kMaxSegments) {
    return tl::unexpected(CodecError::param(kDetailTooMany));
  }
  // The last flag is derived from the header's length, not from where the data stops, so it must
  // equal the flag used in sealing for the tag to check.
  const GcmNonce nonce = segment_nonce(header_.nonce_prefix, index, index + 1 == count);
  if (!cipher_.open(nonce, header_bytes_, sealed, out)) {
    return tl::unexpected(CodecError::decrypt());
  }
  return {};
}

CodecResult<void> Decryptor::decrypt_segment_in_place(std::uint64_t index, std::span<std::uint8_t> buf) {
  // Too short to hold a tag: the call can only end in the index or length error, and the
  // subtraction below stays in range.
  if (buf.size() < kTagSize) {
    return open_segment(index, buf, {});
  }
  return open_segment(index, buf, buf.first(buf.size() - kTagSize));
}

CodecResult<Bytes> Decryptor::decrypt_segment(std::uint64_t index, core::ByteView sealed) {
  // Refused before allocating: the index first, then the slice length.
  if (index >= segment_count(header_.plaintext_len)) {
    return tl::unexpected(CodecError::format(kDetailIndex));
  }
  if (sealed.size() != piece_len(header_.plaintext_len, index) + kTagSize) {
    return tl::unexpected(CodecError::format(kDetailPieceLen));
  }
  // Cannot wrap, because the length check above guarantees at least 16 bytes, exactly 16 for an
  // empty piece.
  Bytes out(sealed.size() - kTagSize);
  if (auto r = open_segment(index, sealed, out); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return out;
}

// ---- Whole buffers ----

CodecResult<Bytes> encrypt(const FileKey& key, const NoncePrefix& nonce_prefix, core::ByteView plaintext) {
  Encryptor enc(key, nonce_prefix, plaintext.size());
  // Sized for header, pieces and tags together, so each segment is sealed straight into its final
  // place with no intermediate buffer.
  Bytes out(ciphertext_len(plaintext.size()));
  std::copy(enc.header().begin(), enc.header().end(), out.begin());
  const std::uint64_t count = segment_count(plaintext.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    // Dereferencing is valid because i stays below the same segment_count that segment_span tests.
    const SegmentSpan span = *segment_span(plaintext.size(), i);
    const auto piece = plaintext.subspan(i * kSegmentSize, span.len);
    if (auto r = enc.seal_segment(i, piece, std::span(out).subspan(span.offset, span.len + kTagSize)); !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  return out;
}

CodecResult<Bytes> decrypt(const FileKey& key, core::ByteView stream) {
  auto dec = Decryptor::create(key, stream);
  if (!dec) {
    return tl::unexpected(std::move(dec.error()));
  }
  const std::uint64_t len = dec->header().plaintext_len;
  // Equality refuses both missing and trailing bytes, and it is what keeps the subspan calls in
  // the loop within the stream.
  if (stream.size() != ciphertext_len(len)) {
    return tl::unexpected(CodecError::format(kDetailStreamLen));
  }
  // The length check bounds len by the input's size, so this one allocation
  // is never larger than what the caller already holds. On failure it is
  // dropped: unauthenticated bytes never leave this function.
  Bytes out(len);
  const std::uint64_t count = segment_count(len);
  for (std::uint64_t i = 0; i < count; ++i) {
    const SegmentSpan span = *segment_span(len, i);
    auto r = dec->open_segment(i, stream.subspan(span.offset, span.len + kTagSize),
                               std::span(out).subspan(i * kSegmentSize, span.len));
    if (!r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  return out;
}

// ---- Readers and writers ----

namespace {
// Iostreams report failure through state bits without a dependable errno, so a generic I/O error
// stands in with the operation's name.
core::IoError stream_error(const char* what) {
  return core::IoError{std::make_error_code(std::errc::io_error), what};
}
}  // namespace

tl::expected<std::size_t, core::IoError> IstreamReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) {
    return 0;
  }
  in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  const auto n = static_cast<std::size_t>(in_.gcount());
  // A final short read sets both failbit and eofbit and is still a valid result, with the count in
  // gcount. The next call then yields 0, the end marker. Failure without eof, or badbit, is a real
  // error.
  if (in_.bad() || (in_.fail() && !in_.eof())) {
    return tl::unexpected(stream_error("read stream"));
  }
  return n;
}

tl::expected<void, core::IoError> OstreamWriter::write(core::ByteView data) {
  out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Nothing is flushed here: success means the stream accepted the bytes, and a later flush can
  // still fail.
  if (!out_) {
    return tl::unexpected(stream_error("write stream"));
  }
  return {};
}

FdReader::FdReader(int fd) : fd_(fd) {
  struct stat st {};
  // Only a regular file with its position inside the size gets a known remainder. Pipes, sockets
  // and failed calls leave it empty, and the streaming functions then find a wrong length while
  // reading.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos >= 0 && pos <= st.st_size) {
      remaining_ = static_cast<std::uint64_t>(st.st_size - pos);
    }
  }
}

tl::expected<std::size_t, core::IoError> FdReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      // Keeps remaining() current after each read, which decrypt_stream relies on once it has
      // consumed the header. The subtraction is clamped at zero because the file may grow after
      // construction.
      if (remaining_) {
        *remaining_ -= std::min<std::uint64_t>(*remaining_, static_cast<std::uint64_t>(n));
      }
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return tl::unexpected(core::IoError::from_errno(errno, "read"));
    }
  }
}

tl::expected<void, core::IoError> FdWriter::write(core::ByteView data) {
  while (!data.empty()) {
    // write may take only part of the data, so the view shrinks by what was accepted until none is
    // left. An interrupted call is repeated with the same view.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(core::IoError::from_errno(errno, "write"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// ---- Streaming ----

StreamResult<void> encrypt_stream(const FileKey& key, const NoncePrefix& nonce_prefix,
                                  std::uint64_t plaintext_len, ByteReader& in, ByteWriter& out) {
  // A known wrong size is refused before the header is written. Readers without a known size are
  // held to the same rule by the short-read test in the loop and the probe at the end.
  if (auto left = in.remaining(); left && *left != plaintext_len) {
    return tl::unexpected(codec_failure(CodecError::param(kDetailPieceLen)));
  }
  Encryptor enc(key, nonce_prefix, plaintext_len);
  if (auto w = out.write(enc.header()); !w) {
    return tl::unexpected(io_failure(std::move(w.error())));
  }
  // One buffer of at most one sealed segment: memory stays bounded whatever the length.
  Bytes buf(std::min(plaintext_len, kSegmentSize) + kTagSize);
  // An empty plaintext still runs once: it reads nothing and writes a 16-byte tag, giving a
  // 68-byte stream.
  const std::uint64_t count = segment_count(plaintext_len);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t n = piece_len(plaintext_len, i);
    // The piece goes to the front of the buffer, leaving the following 16 bytes free for the tag.
    auto got = read_full(in, std::span(buf).first(n));
    if (!got) {
      return tl::unexpected(io_failure(std::move(got.error())));
    }
    if (*got != n) {
      return tl::unexpected(codec_failure(CodecError::param(kDetailPieceLen)));
    }
    const std::span<std::uint8_t> sealed = std::span(buf).first(n + kTagSize);
    if (auto r = enc.encrypt_segment_in_place(i, sealed); !r) {
      return tl::unexpected(codec_failure(std::move(r.error())));
    }
    if (auto w = out.write(sealed); !w) {
      return tl::unexpected(io_failure(std::move(w.error())));
    }
  }
  auto more = has_more(in);
  if (!more) {
    return tl::unexpected(io_failure(std::move(more.error())));
  }
  if (*more) {
    return tl::unexpected(codec_failure(CodecError::param(kDetailPieceLen)));
  }
  return {};
}

StreamResult<std::uint64_t> decrypt_stream(const FileKey& key, ByteReader& in, ByteWriter& out) {
  HeaderBytes header{};
  auto got = read_full(in, header);
  if (!got) {
    return tl::unexpected(io_failure(std::move(got.error())));
  }
  // Passing only the bytes received turns a stream shorter than 52 bytes into the usual header
  // error, rather than decoding zero padding.
  auto dec = Decryptor::create(key, std::span(header).first(*got));
  if (!dec) {
    return tl::unexpected(codec_failure(std::move(dec.error())));
  }
  const std::uint64_t len = dec->header().plaintext_len;
  const std::uint64_t total = ciphertext_len(len);
  // The header is already consumed, so the remainder is compared with the total less 52. A
  // saturated total is refused separately, because it is a marker and not a real length.
  if (auto left = in.remaining();
      left && (total == std::numeric_limits<std::uint64_t>::max() || *left != total - kHeaderSize)) {
    return tl::unexpected(codec_failure(CodecError::format(kDetailStreamLen)));
  }
  // The header's length field can claim any value, but it never makes this buffer larger than one
  // sealed segment.
  Bytes buf(std::min(len, kSegmentSize) + kTagSize);
  const std::uint64_t count = segment_count(len);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t sealed_len = piece_len(len, i) + kTagSize;
    const std::span<std::uint8_t> sealed = std::span(buf).first(sealed_len);
    got = read_full(in, sealed);
    if (!got) {
      return tl::unexpected(io_failure(std::move(got.error())));
    }
    // The stored length is authenticated by every tag, so a stream that ends
    // early, even at a segment boundary, is a truncation and never a shorter file.
    if (*got != sealed_len) {
      return tl::unexpected(codec_failure(CodecError::format(kDetailStreamLen)));
    }
    if (auto r = dec->decrypt_segment_in_place(i, sealed); !r) {
      return tl::unexpected(codec_failure(std::move(r.error())));
    }
    // Written only after the tag checked, and without the tag bytes.
    if (auto w = out.write(sealed.first(sealed_len - kTagSize)); !w) {
      return tl::unexpected(io_failure(std::move(w.error())));
    }
  }
  auto more = has_more(in);
  if (!more) {
    return tl::unexpected(io_failure(std::move(more.error())));
  }
  if (*more) {
    return tl::unexpected(codec_failure(CodecError::format(kDetailStreamLen)));
  }
  return len;
}

StreamResult<std::uint64_t> decrypt_to_file(const FileKey& key, ByteReader& in,
                                            const std::filesystem::path& path) {
  // The temporary sits in the target's own folder so the later rename stays within one filesystem.
  // mkostemp replaces the X characters in this string, so from then on tmp holds the real name
  // used for cleanup.
  std::string tmp = path.string() + ".part-XXXXXX";
  // mkostemp creates the file with O_EXCL and mode 0600.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(io_failure(core::IoError::from_errno(errno, tmp)));
  }
  // `open` tells whether the descriptor still has to be closed. Callers build the error from errno
  // in the argument, before close and unlink can overwrite it.
  auto fail = [&](StreamError e, bool open) -> StreamResult<std::uint64_t> {
    if (open) {
      ::close(fd);
    }
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };
  FdWriter writer(fd);
  auto len = decrypt_stream(key, in, writer);
  if (!len) {
    return fail(std::move(len.error()), true);
  }
  // Must come before the rename: otherwise a crash could leave `path` naming a file whose contents
  // had not reached the disk.
  if (::fsync(fd) != 0) {
    return fail(io_failure(core::IoError::from_errno(errno, tmp)), true);
  }
  if (::close(fd) != 0) {
    // The descriptor is not closed a second time: Linux releases it even when close reports an
    // error, and the number may already belong to another thread's file.
    return fail(io_failure(core::IoError::from_errno(errno, tmp)), false);
  }
  // Replaces an existing target in one step, so other processes see either the old file or the
  // complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(io_failure(core::IoError::from_errno(errno, path.string())), false);
  }
  // Make the rename itself durable.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    // Saved at once because the close that follows may change errno.
    const int err = errno;
    ::close(dfd);
    if (rc != 0) {
      return tl::unexpected(io_failure(core::IoError::from_errno(err, dir.string())));
    }
  }
  return *len;
}

}  // namespace velnar::codec
