/*
 * Moves bytes between a reader and a writer in bounded batches, and supplies the buffered and
 * length-limited readers. copy_bytes asks its source for a view and hands it to write_all, which
 * goes through write_vectored and its loop over partial writes. An empty view means the end of the
 * stream, while a write of zero bytes is an error. BufferedReader gives out what it holds before
 * touching its inner reader, which keeps the bytes in order.
 */
#include "node/shared/integrations/transport/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velnar::node::transport {

Task<IoResult<std::span<const std::uint8_t>>> ByteReader::read_view(std::size_t max,
                                                                     std::vector<std::uint8_t>& scratch) {
  if (max == 0) {
    co_return std::span<const std::uint8_t>();
  }
  // Scratch only grows, so a buffer reused across calls is not allocated again for smaller reads.
  if (scratch.size() < max) {
    scratch.resize(max);
  }
  IoResult<std::size_t> n = co_await read_some(std::span<std::uint8_t>(scratch.data(), max));
  if (!n) {
    co_return tl::unexpected(std::move(n).error());
  }
  co_return std::span<const std::uint8_t>(scratch.data(), std::min(*n, max));
}

Task<IoResult<void>> ByteWriter::write_vectored(std::span<const std::span<const std::uint8_t>> parts) {
  for (std::span<const std::uint8_t> data : parts) {
    // An empty part skips this loop, so it is not mistaken for a write that took nothing. Ten
    // bytes to a writer taking four at a time go out as 4, 4 and 2.
    while (!data.empty()) {
      IoResult<std::size_t> n = co_await write_some(data);
      if (!n) {
        co_return tl::unexpected(std::move(n).error());
      }
      if (*n == 0) {
        co_return tl::unexpected(core::IoError::of_kind(core::IoKind::WriteZero));
      }
      data = data.subspan(std::min(*n, data.size()));
    }
  }
  co_return IoResult<void>();
}

Task<IoResult<void>> write_all(ByteWriter& writer, std::span<const std::uint8_t> data) {
  // The array lives in this coroutine's frame, so the span over it stays valid until the write
  // ends.
  const std::span<const std::uint8_t> parts[1] = {data};
  IoResult<void> r = co_await writer.write_vectored(parts);
  co_return r;
}

Task<IoResult<std::uint64_t>> copy_bytes(ByteReader& from, ByteWriter& to, std::uint64_t limit, std::size_t batch,
                                         std::vector<std::uint8_t>& scratch) {
  std::uint64_t copied = 0;
  while (copied < limit) {
    // With a batch of 5000 and a limit of 12000 the requests are 5000, 5000 and 2000, so nothing
    // past the limit is asked for.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(batch, limit - copied));
    IoResult<std::span<const std::uint8_t>> view = co_await from.read_view(want, scratch);
    if (!view) {
      co_return tl::unexpected(std::move(view).error());
    }
    if (view->empty()) {
      break;
    }
    // The view must be written out before the next read_view, which may reuse its memory. On
    // failure the error replaces the count, though earlier batches have already been written.
    IoResult<void> w = co_await write_all(to, *view);
    if (!w) {
      co_return tl::unexpected(std::move(w).error());
    }
    copied += view->size();
  }
  co_return copied;
}

BufferedReader::BufferedReader(ByteReader& inner, std::size_t capacity) : inner_(inner), buf_(capacity) {}

Task<IoResult<std::span<const std::uint8_t>>> BufferedReader::fill_buf() {
  if (pos_ == end_) {
    // Resetting both positions before the read leaves the buffer empty if it fails, so a later
    // call reads again instead of returning old bytes.
    pos_ = 0;
    end_ = 0;
    IoResult<std::size_t> n = co_await inner_.read_some(std::span<std::uint8_t>(buf_));
    if (!n) {
      co_return tl::unexpected(std::move(n).error());
    }
    end_ = std::min(*n, buf_.size());
  }
  co_return std::span<const std::uint8_t>(buf_.data() + pos_, end_ - pos_);
}

void BufferedReader::consume(std::size_t n) { pos_ = std::min(end_, pos_ + n); }

Task<IoResult<std::size_t>> BufferedReader::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) {
    co_return 0;
  }
  // A large read with nothing buffered bypasses the buffer, saving a copy.
  if (pos_ == end_ && buffer.size() >= buf_.size()) {
    IoResult<std::size_t> n = co_await inner_.read_some(buffer);
    co_return n;
  }
  IoResult<std::span<const std::uint8_t>> avail = co_await fill_buf();
  if (!avail) {
    co_return tl::unexpected(std::move(avail).error());
  }
  const std::size_t n = std::min(avail->size(), buffer.size());
  if (n > 0) {
    std::memcpy(buffer.data(), avail->data(), n);
  }
  consume(n);
  co_return n;
}

Task<IoResult<std::span<const std::uint8_t>>> BufferedReader::read_view(std::size_t max,
                                                                         std::vector<std::uint8_t>& scratch) {
  if (max == 0) {
    co_return std::span<const std::uint8_t>();
  }
  // The bypass requires an empty buffer, or newer bytes would overtake held ones. With 3000 bytes
  // held in an 8192-byte buffer, a request for 262144 returns those 3000 and the next one goes to
  // the inner reader.
  if (pos_ == end_ && max >= buf_.size()) {
    IoResult<std::span<const std::uint8_t>> view = co_await inner_.read_view(max, scratch);
    co_return view;
  }
  IoResult<std::span<const std::uint8_t>> avail = co_await fill_buf();
  if (!avail) {
    co_return tl::unexpected(std::move(avail).error());
  }
  const std::span<const std::uint8_t> out = avail->first(std::min(avail->size(), max));
  // Consuming only moves pos_; the bytes stay in buf_ until a later fill, so the returned view
  // remains valid.
  consume(out.size());
  co_return out;
}

Task<IoResult<std::span<const std::uint8_t>>> LimitedReader::read_view(std::size_t max,
                                                                        std::vector<std::uint8_t>& scratch) {
  if (remaining_ == 0 || max == 0) {
    co_return std::span<const std::uint8_t>();
  }
  // Compared as 64-bit values, so a limit too large for size_t is not cut short before the minimum
  // is taken.
  max = static_cast<std::size_t>(std::min<std::uint64_t>(max, remaining_));
  IoResult<std::span<const std::uint8_t>> view = co_await inner_.read_view(max, scratch);
  if (view) {
    if (view->size() > max) {
      *view = view->first(max);
    }
    remaining_ -= view->size();
  }
  co_return view;
}

Task<IoResult<std::size_t>> LimitedReader::read_some(std::span<std::uint8_t> buffer) {
  if (remaining_ == 0 || buffer.empty()) {
    co_return 0;
  }
  if (buffer.size() > remaining_) {
    buffer = buffer.first(static_cast<std::size_t>(remaining_));
  }
  IoResult<std::size_t> n = co_await inner_.read_some(buffer);
  if (n) {
    // The count is capped at remaining_ so that the unsigned subtraction cannot wrap. A failed
    // read leaves the allowance unchanged.
    remaining_ -= std::min<std::uint64_t>(*n, remaining_);
  }
  co_return n;
}

}  // namespace velnar::node::transport
