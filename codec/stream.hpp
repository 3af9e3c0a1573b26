// The encrypted file stream: a 52-byte header, then the file in 1 MiB segments
// sealed with AES-256-GCM under the file key. Segment arithmetic, the keyed
// Encryptor and Decryptor, whole-buffer helpers and bounded-memory streaming.
// Free functions are safe from any thread; an Encryptor, Decryptor, reader or
// writer is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "codec/aes_gcm.hpp"
#include "codec/codec_error.hpp"
#include "core/hash.hpp"
#include "core/io_error.hpp"

namespace velnar::codec {

inline constexpr std::uint64_t kSegmentSize = std::uint64_t{1} << 20;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kHeaderSize = 52;
inline constexpr std::uint8_t kStreamVersion = 1;
inline constexpr std::array<std::uint8_t, 4> kStreamMagic = {'V', 'L', 'N', 'R'};

using FileKey = std::array<std::uint8_t, 32>;
using NoncePrefix = std::array<std::uint8_t, 7>;
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;
using Bytes = std::vector<std::uint8_t>;

// ceil(plaintext_len / 2^20); 1 for an empty plaintext (one empty last segment).
std::uint64_t segment_count(std::uint64_t plaintext_len);

// Where sealed segment `index` starts in the stream and how long its plaintext piece is.
struct SegmentSpan {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  friend bool operator==(const SegmentSpan&, const SegmentSpan&) = default;
};
// Nullopt when index is not below segment_count(plaintext_len).
std::optional<SegmentSpan> segment_span(std::uint64_t plaintext_len, std::uint64_t index);

// 52 + plaintext_len + 16 * segment_count(plaintext_len); saturates at
// UINT64_MAX for lengths no stream can have, so no length wraps round to match.
std::uint64_t ciphertext_len(std::uint64_t plaintext_len);

// The decoded header of a version-1 stream.
struct Header {
  NoncePrefix nonce_prefix{};
  std::uint64_t plaintext_len = 0;
  core::Hash key_commitment{};

  // Reads the first 52 bytes: Format "header" when shorter or without the
  // magic, Format "version" for a version other than 1. Does not check the key.
  static CodecResult<Header> decode(core::ByteView bytes);
  HeaderBytes encode() const;
  friend bool operator==(const Header&, const Header&) = default;
};

// Keccak-256 of the stream's key-commitment domain tag followed by the key.
core::Hash key_commitment(const FileKey& key);

// Seals the pieces of one stream. Keeps the key only inside the cipher context.
class Encryptor {
 public:
  // Lays out the header for this key, prefix and length. Never fails.
  Encryptor(const FileKey& key, const NoncePrefix& nonce_prefix, std::uint64_t plaintext_len);

  // The 52 bytes the caller writes at the start of the stream.
  const HeaderBytes& header() const { return header_bytes_; }
  std::uint64_t plaintext_len() const { return plaintext_len_; }

  // Seals piece `index` (the plaintext bytes segment_span(len, index) names):
  // ciphertext then tag, 16 bytes longer than the piece. Param "chỉ số đoạn",
  // "độ dài đoạn" or "quá nhiều đoạn" for a bad index or piece; Decrypt when
  // the cipher fails.
  CodecResult<Bytes> encrypt_segment(std::uint64_t index, core::ByteView piece);

  // As encrypt_segment, sealing in place: buf holds the piece followed by 16
  // spare bytes and receives the sealed segment.
  CodecResult<void> encrypt_segment_in_place(std::uint64_t index, std::span<std::uint8_t> buf);

 private:
  friend CodecResult<Bytes> encrypt(const FileKey&, const NoncePrefix&, core::ByteView);
  // The checks and sealing of encrypt_segment into out (piece + 16 bytes; may alias piece).
  CodecResult<void> seal_segment(std::uint64_t index, core::ByteView piece, std::span<std::uint8_t> out);
  AesGcm cipher_;
  NoncePrefix nonce_prefix_;
  std::uint64_t plaintext_len_;
  HeaderBytes header_bytes_;
};

// Opens the segments of one stream whose header has been checked against the key.
class Decryptor {
 public:
  // `stream` is the stream from its start, at least the header: Format
  // "header" or "version" as Header::decode, then KeyMismatch when the key's
  // commitment differs from the stored one (nothing is decrypted).
  static CodecResult<Decryptor> create(const FileKey& key, core::ByteView stream);

  const Header& header() const { return header_; }
  // Rebuilt from the decoded fields; identical to the bytes read.
  const HeaderBytes& header_bytes() const { return header_bytes_; }

  // Opens sealed segment `index`: Format "chỉ số đoạn" for an index not below
  // the segment count, Format "độ dài đoạn" when `sealed` is not the piece
  // length plus 16, Param "quá nhiều đoạn" from index 2^32, Decrypt when the
  // tag does not check.
  CodecResult<Bytes> decrypt_segment(std::uint64_t index, core::ByteView sealed);

  // As decrypt_segment, in place: on success the first buf.size() - 16 bytes
  // hold the plaintext piece. On failure buf holds nothing usable.
  CodecResult<void> decrypt_segment_in_place(std::uint64_t index, std::span<std::uint8_t> buf);

 private:
  friend CodecResult<Bytes> decrypt(const FileKey&, core::ByteView);
  // The checks and opening of decrypt_segment into out (sealed - 16 bytes; may alias sealed).
  CodecResult<void> open_segment(std::uint64_t index, core::ByteView sealed, std::span<std::uint8_t> out);
  Decryptor(AesGcm cipher, const Header& header);
  AesGcm cipher_;
  Header header_;
  HeaderBytes header_bytes_;
};

// The whole stream of a plaintext held in memory.
CodecResult<Bytes> encrypt(const FileKey& key, const NoncePrefix& nonce_prefix, core::ByteView plaintext);

// Checks and decrypts a whole stream held in memory: header and key, then the
// exact length (Format "độ dài bản mã") before any segment is opened, then
// every segment. Returns the plaintext only when everything checks.
CodecResult<Bytes> decrypt(const FileKey& key, core::ByteView stream);

// ---- Streaming in bounded memory (one segment buffer) ----

// A source of bytes. read fills up to buf.size() bytes and returns how many;
// 0 means the end of the data.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual tl::expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buf) = 0;
  // The bytes left to read when known in advance (a regular file); lets
  // decryption check the stream's length before opening any segment.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
};

// A sink of bytes; write takes all of `data` or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual tl::expected<void, core::IoError> write(core::ByteView data) = 0;
};

// Reads a std::istream (a stream in a failed state reads as an error).
class IstreamReader final : public ByteReader {
 public:
  explicit IstreamReader(std::istream& in) : in_(in) {}
  tl::expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buf) override;

 private:
  std::istream& in_;
};

class OstreamWriter final : public ByteWriter {
 public:
  explicit OstreamWriter(std::ostream& out) : out_(out) {}
  tl::expected<void, core::IoError> write(core::ByteView data) override;

 private:
  std::ostream& out_;
};

// Reads a file descriptor from its current position; does not own it. For a
// regular file, remaining() is its size less the position at construction.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd);
  tl::expected<std::size_t, core::IoError> read(std::span<std::uint8_t> buf) override;
  std::optional<std::uint64_t> remaining() const override { return remaining_; }

 private:
  int fd_;
  std::optional<std::uint64_t> remaining_;
};

// Writes a file descriptor; does not own it.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  tl::expected<void, core::IoError> write(core::ByteView data) override;

 private:
  int fd_;
};

// What streaming can fail with: the codec's own error, or the reader's or the
// writer's I/O error.
using StreamError = std::variant<CodecError, core::IoError>;
template <typename T>
using StreamResult = tl::expected<T, StreamError>;

// Encrypts exactly `plaintext_len` bytes of `in` into `out`: the header, then
// each sealed segment as soon as its piece is read. A reader that ends early
// or has bytes left over fails with Param "độ dài đoạn". On failure `out` has
// received an unfinished stream that must be discarded.
StreamResult<void> encrypt_stream(const FileKey& key, const NoncePrefix& nonce_prefix,
                                  std::uint64_t plaintext_len, ByteReader& in, ByteWriter& out);

// Decrypts the stream read from `in` into `out` and returns the plaintext
// length. Only authenticated plaintext reaches `out`, one segment at a time,
// but a stream can prove itself whole only at its end: on ANY failure `out`
// has received a prefix of the file that must be discarded. A stream of the
// wrong length fails with Format "độ dài bản mã" (up front when the reader
// knows its size, else where the data ends or overruns); damage fails with
// Decrypt, a wrong key with KeyMismatch before anything is written.
StreamResult<std::uint64_t> decrypt_stream(const FileKey& key, ByteReader& in, ByteWriter& out);

// decrypt_stream into a new owner-only (0600) temporary file beside `path`,
// which is synced and renamed to `path` only when the whole stream checked,
// replacing any file there. On failure the temporary is removed and `path` is
// left as it was: the caller gets the whole file or none. (The one exception:
// when syncing the folder after the rename fails, that error is returned with
// the new, complete file already in place.)
StreamResult<std::uint64_t> decrypt_to_file(const FileKey& key, ByteReader& in,
                                            const std::filesystem::path& path);

}  // namespace velnar::codec
