#include "node/shared/integrations/transport/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velnar::node::transport {

Task<IoResult<void>> write_all(ByteWriter& writer, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    IoResult<std::size_t> n = co_await writer.write_some(data);
    if (!n) {
      co_return tl::unexpected(std::move(n).error());
    }
    if (*n == 0) {
      co_return tl::unexpected(core::IoError::of_kind(core::IoKind::WriteZero));
    }
    data = data.subspan(std::min(*n, data.size()));
  }
  co_return IoResult<void>();
}

BufferedReader::BufferedReader(ByteReader& inner, std::size_t capacity) : inner_(inner), buf_(capacity) {}

Task<IoResult<std::span<const std::uint8_t>>> BufferedReader::fill_buf() {
  if (pos_ == end_) {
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

Task<IoResult<std::size_t>> LimitedReader::read_some(std::span<std::uint8_t> buffer) {
  if (remaining_ == 0 || buffer.empty()) {
    co_return 0;
  }
  if (buffer.size() > remaining_) {
    buffer = buffer.first(static_cast<std::size_t>(remaining_));
  }
  IoResult<std::size_t> n = co_await inner_.read_some(buffer);
  if (n) {
    remaining_ -= std::min<std::uint64_t>(*n, remaining_);
  }
  co_return n;
}

}  // namespace velnar::node::transport
