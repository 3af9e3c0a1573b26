// The byte-stream seam of the peer protocol: ByteReader and ByteWriter, the two
// halves every transport (QUIC streams, WebRTC data channels, in-memory pipes)
// plugs into, and the buffered and length-limited readers built on them.
// One task uses a reader or writer at a time; the objects are not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "core/io_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport {

template <typename T>
using IoResult = tl::expected<T, core::IoError>;

// The receiving half of a byte stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads between 1 and buffer.size() bytes into `buffer` (non-empty) and returns
  // the count, or 0 at the end of the stream. A wait cancelled through Asio's
  // cancellation slot ends with the error operation_aborted.
  virtual Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
};

// The sending half of a byte stream.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes between 1 and data.size() bytes of `data` (non-empty) and returns the
  // count; 0 means the stream takes no more. Cancellable like ByteReader::read_some.
  virtual Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Ends the sending half: the peer reads the end of the stream after the bytes
  // written so far. Nothing may be written afterwards.
  virtual Task<IoResult<void>> shutdown() = 0;
};

// Writes all of `data`, repeating partial writes; a write that takes zero bytes
// fails with IoKind::WriteZero.
Task<IoResult<void>> write_all(ByteWriter& writer, std::span<const std::uint8_t> data);

// A reader with its own buffer (8 KiB by default) over another reader, which it
// does not own and which must outlive it. Bytes it has taken in stay available to
// later reads, so a body that follows a header line is never lost.
class BufferedReader final : public ByteReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit BufferedReader(ByteReader& inner, std::size_t capacity = kDefaultCapacity);

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;

  // The buffered bytes, reading more from the inner reader when none are held;
  // empty at the end of the stream. Valid until the next call on this reader.
  Task<IoResult<std::span<const std::uint8_t>>> fill_buf();
  // Drops the first `n` buffered bytes (n <= what fill_buf returned).
  void consume(std::size_t n);
  // Bytes currently buffered.
  std::size_t buffered() const { return end_ - pos_; }

 private:
  ByteReader& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// A reader that yields at most `limit` bytes of another reader (not owned), then
// reports the end of the stream.
class LimitedReader final : public ByteReader {
 public:
  LimitedReader(ByteReader& inner, std::uint64_t limit) : inner_(inner), remaining_(limit) {}

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Bytes still allowed.
  std::uint64_t remaining() const { return remaining_; }

 private:
  ByteReader& inner_;
  std::uint64_t remaining_;
};

}  // namespace velnar::node::transport
