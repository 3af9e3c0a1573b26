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
  // Reads between 1 and `max` bytes (max > 0) and returns them, or no bytes at
  // the end of the stream. They lie in the reader's own buffer when it has one,
  // otherwise in `scratch` (grown to `max` when smaller); valid until the next
  // call on this reader. Lets a copy loop skip one copy per batch.
  virtual Task<IoResult<std::span<const std::uint8_t>>> read_view(std::size_t max, std::vector<std::uint8_t>& scratch);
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
  // Writes every byte of `parts`, in order, repeating partial writes; a write that
  // takes zero bytes fails with IoKind::WriteZero. A transport may override it to
  // take the whole batch in one step.
  virtual Task<IoResult<void>> write_vectored(std::span<const std::span<const std::uint8_t>> parts);
};

// Writes all of `data` (write_vectored with one part).
Task<IoResult<void>> write_all(ByteWriter& writer, std::span<const std::uint8_t> data);

// The batch size of body copies: large enough that a write takes many packets.
inline constexpr std::size_t kCopyBatch = 256 * 1024;

// Copies at most `limit` bytes from `from` to `to` in batches of up to `batch`
// bytes, each taken with read_view and written with write_all; the count copied,
// less than `limit` when `from` ends early. `scratch` is the batch buffer for a
// reader without one of its own.
Task<IoResult<std::uint64_t>> copy_bytes(ByteReader& from, ByteWriter& to, std::uint64_t limit, std::size_t batch,
                                         std::vector<std::uint8_t>& scratch);

// A reader with its own buffer (8 KiB by default) over another reader, which it
// does not own and which must outlive it. Bytes it has taken in stay available to
// later reads, so a body that follows a header line is never lost.
class BufferedReader final : public ByteReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit BufferedReader(ByteReader& inner, std::size_t capacity = kDefaultCapacity);

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Buffered bytes first; with none held, a read of the inner reader's own.
  Task<IoResult<std::span<const std::uint8_t>>> read_view(std::size_t max, std::vector<std::uint8_t>& scratch) override;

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
  Task<IoResult<std::span<const std::uint8_t>>> read_view(std::size_t max, std::vector<std::uint8_t>& scratch) override;
  // Bytes still allowed.
  std::uint64_t remaining() const { return remaining_; }

 private:
  ByteReader& inner_;
  std::uint64_t remaining_;
};

}  // namespace velnar::node::transport
