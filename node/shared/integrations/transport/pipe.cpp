/*
 * Moves bytes between two tasks through one mutex-guarded ring that both halves share. A read or
 * write copies what it can, returns that possibly short count, and waits only when it could copy
 * nothing. Each side advances the other's event count after releasing the lock: readable for new
 * bytes or the writer's end, writable for freed space or the reader's end. The two end flags are
 * set and never cleared.
 */
#include "node/shared/integrations/transport/pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "node/shared/runtime/event_count.hpp"

namespace velnar::node::transport {

namespace internal {

// A ring buffer shared by the two halves. `readable` is advanced when bytes
// arrive or the writer ends, `writable` when space frees up or the reader goes.
struct PipeState {
  explicit PipeState(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;  // first unread byte
  std::size_t size = 0;  // unread bytes
  bool writer_done = false;
  bool reader_gone = false;
  runtime::EventCount readable;
  runtime::EventCount writable;
};

}  // namespace internal

namespace {

core::IoError broken_pipe() { return core::IoError::from_errno(EPIPE); }

// Moves up to buffer.size() unread bytes out of the ring. Caller holds the mutex.
std::size_t take_locked(internal::PipeState& st, std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), st.size);
  if (n == 0) {
    return 0;
  }
  const std::size_t cap = st.ring.size();
  // The unread bytes may wrap. With capacity 8, head 5 and 5 bytes to take, 3 come from the end of
  // the ring and 2 from its start, and head becomes 2.
  const std::size_t first = std::min(n, cap - st.head);
  std::memcpy(buffer.data(), st.ring.data() + st.head, first);
  if (n > first) {
    std::memcpy(buffer.data() + first, st.ring.data(), n - first);
  }
  st.head = (st.head + n) % cap;
  st.size -= n;
  return n;
}

}  // namespace

PipeReader::~PipeReader() {
  {
    std::lock_guard lock(state_->mutex);
    state_->reader_gone = true;
  }
  state_->writable.notify_all();
}

Task<IoResult<std::size_t>> PipeReader::read_some(std::span<std::uint8_t> buffer) {
  // Without this, an empty buffer would take nothing and wait. The 0 returned here does not mean
  // the end of the stream.
  if (buffer.empty()) {
    co_return 0;
  }
  // This reference keeps the state alive while the coroutine is suspended, even if the reader is
  // destroyed meanwhile.
  auto st = state_;
  for (;;) {
    // The epoch is read before the state is tested, so a write in between wakes us.
    const std::uint64_t epoch = st->readable.epoch();
    std::size_t n = 0;
    bool ended = false;
    {
      std::lock_guard lock(st->mutex);
      n = take_locked(*st, buffer);
      if (n == 0) {
        // The end counts only once the ring is empty, so bytes written before a shutdown are still
        // delivered.
        ended = st->writer_done;
      }
    }
    if (n > 0) {
      st->writable.notify_all();
      co_return n;
    }
    if (ended) {
      co_return 0;
    }
    std::error_code aborted;
    try {
      co_await st->readable.wait_past(epoch);
    } catch (const std::system_error& e) {
      aborted = e.code();
    }
    if (aborted) {
      // A failed or cancelled wait becomes an error result. No bytes were taken in this call, so a
      // later read still finds them.
      co_return tl::unexpected(core::IoError{aborted, {}});
    }
  }
}

std::size_t PipeReader::try_read(std::span<std::uint8_t> buffer) {
  std::size_t n = 0;
  {
    std::lock_guard lock(state_->mutex);
    n = take_locked(*state_, buffer);
  }
  if (n > 0) {
    state_->writable.notify_all();
  }
  return n;
}

PipeWriter::~PipeWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->writer_done = true;
  }
  state_->readable.notify_all();
}

Task<IoResult<std::size_t>> PipeWriter::write_some(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    co_return 0;
  }
  auto st = state_;
  for (;;) {
    const std::uint64_t epoch = st->writable.epoch();
    std::size_t n = 0;
    {
      std::lock_guard lock(st->mutex);
      // Tested again on every pass, so a writer waiting on a full ring fails once the reader is
      // destroyed.
      if (st->reader_gone || st->writer_done) {
        co_return tl::unexpected(broken_pipe());
      }
      const std::size_t cap = st->ring.size();
      if (st->size < cap) {
        n = std::min(data.size(), cap - st->size);
        // Free space starts after the unread bytes. With capacity 8, head 5 and size 1, tail is 6,
        // and 7 new bytes go 2 at the end and 5 at the start.
        const std::size_t tail = (st->head + st->size) % cap;
        const std::size_t first = std::min(n, cap - tail);
        std::memcpy(st->ring.data() + tail, data.data(), first);
        if (n > first) {
          std::memcpy(st->ring.data(), data.data() + first, n - first);
        }
        st->size += n;
      }
    }
    if (n > 0) {
      st->readable.notify_all();
      co_return n;
    }
    std::error_code aborted;
    try {
      co_await st->writable.wait_past(epoch);
    } catch (const std::system_error& e) {
      aborted = e.code();
    }
    if (aborted) {
      co_return tl::unexpected(core::IoError{aborted, {}});
    }
  }
}

Task<IoResult<void>> PipeWriter::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    // Does not wait for the reader to drain the ring, and calling it twice changes nothing.
    state_->writer_done = true;
  }
  state_->readable.notify_all();
  co_return IoResult<void>();
}

Pipe make_pipe(std::size_t capacity) {
  // A ring of 0 bytes would never have room, leaving a writer waiting until the reader goes, so 0
  // becomes 1.
  auto state = std::make_shared<internal::PipeState>(std::max<std::size_t>(capacity, 1));
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

std::pair<DuplexEnd, DuplexEnd> make_duplex(std::size_t capacity) {
  Pipe a_to_b = make_pipe(capacity);
  Pipe b_to_a = make_pipe(capacity);
  // The halves are crossed: a reads what b writes and the other way round.
  DuplexEnd a{std::move(b_to_a.reader), std::move(a_to_b.writer)};
  DuplexEnd b{std::move(a_to_b.reader), std::move(b_to_a.writer)};
  return {std::move(a), std::move(b)};
}

}  // namespace velnar::node::transport
