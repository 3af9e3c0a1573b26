// Test byte streams over memory: a reader that yields a fixed text in chunks of
// a chosen size (optionally failing at the end), and a writer that collects what
// it is given (optionally a few bytes per write, or failing). For tests only.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "node/shared/integrations/transport/byte_stream.hpp"

namespace velnar::node::transport::testing {

// The bytes of a text, as the streams take them.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = 1 << 20,
                        std::optional<core::IoError> fail_at_end = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail_at_end)) {}

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (pos_ == data_.size() && fail_) {
      co_return tl::unexpected(*fail_);
    }
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<core::IoError> fail_;
  std::size_t pos_ = 0;
};

class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::size_t per_write = 1 << 30) : per_write_(per_write) {}

  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (fail_) {
      co_return tl::unexpected(*fail_);
    }
    const std::size_t n = std::min(data.size(), per_write_);
    out_.append(reinterpret_cast<const char*>(data.data()), n);
    co_return n;
  }
  Task<IoResult<void>> shutdown() override {
    shut_ = true;
    co_return IoResult<void>();
  }

  void fail_with(core::IoError e) { fail_ = std::move(e); }
  const std::string& text() const { return out_; }
  bool is_shut_down() const { return shut_; }

 private:
  std::size_t per_write_;
  std::string out_;
  bool shut_ = false;
  std::optional<core::IoError> fail_;
};

}  // namespace velnar::node::transport::testing
