// In-memory byte pipes with back-pressure: a one-way pipe (PipeReader and
// PipeWriter over a bounded buffer) and a duplex pair of two such pipes. They
// carry the peer protocol to the serving loop for WebRTC data channels and tests.
// The two halves may live on different threads; each half is used by one task at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "node/shared/integrations/transport/byte_stream.hpp"

namespace velnar::node::transport {

namespace internal {
struct PipeState;
}  // namespace internal

inline constexpr std::size_t kDefaultPipeCapacity = 64 * 1024;

// Reads what the writer wrote, in order; the end of the stream once the writer
// has shut down (or was destroyed) and the buffer is drained. Destroying the
// reader makes further writes fail with a broken pipe.
class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> state) : state_(std::move(state)) {}
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Takes up to buffer.size() bytes that are already in the pipe, without
  // waiting; 0 when none are (the end of the stream is seen by read_some).
  std::size_t try_read(std::span<std::uint8_t> buffer);

 private:
  std::shared_ptr<internal::PipeState> state_;
};

// Writes into the pipe's buffer, waiting while it is full; fails with a broken
// pipe once the reader is gone or after shutdown.
class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> state) : state_(std::move(state)) {}
  // Ends the stream like shutdown() when it was not shut down.
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  Task<IoResult<void>> shutdown() override;

 private:
  std::shared_ptr<internal::PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// A one-way pipe holding at most `capacity` (> 0) unread bytes.
Pipe make_pipe(std::size_t capacity = kDefaultPipeCapacity);

// One end of a duplex pair: what it writes, the other end reads.
struct DuplexEnd {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};

// Two connected ends, each direction a pipe of `capacity` bytes.
std::pair<DuplexEnd, DuplexEnd> make_duplex(std::size_t capacity = kDefaultPipeCapacity);

}  // namespace velnar::node::transport
