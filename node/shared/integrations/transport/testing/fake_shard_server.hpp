// A scripted ShardServer for tests of the serving loop: each operation answers
// from the fields set by the test and records what it was given. Optional gates
// hold a call until the test opens them. Used from one io_context at a time.
#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/notify.hpp"

namespace velnar::node::transport::testing {

// Yields `size` bytes of a repeating pattern (byte i is i % 251), never storing them.
class PatternReader final : public ByteReader {
 public:
  explicit PatternReader(std::uint64_t size) : size_(size) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - pos_));
    for (std::size_t i = 0; i < n; ++i) {
      buffer[i] = static_cast<std::uint8_t>((pos_ + i) % 251);
    }
    pos_ += n;
    co_return n;
  }

 private:
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

inline std::string pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(i % 251);
  }
  return out;
}

class FakeShardServer final : public ShardServer {
 public:
  // put: reads up to `put_read_limit` body bytes (all when none), then answers `put_result`.
  std::optional<std::size_t> put_read_limit;
  Result<void> put_result;
  // get: a handle of `get_len` whose reader yields `get_reader_bytes`, or `get_error`.
  std::uint64_t get_len = 0;
  std::uint64_t get_reader_bytes = 0;
  core::Hash get_leaf{};
  std::vector<core::Hash> get_proof;
  std::optional<AppError> get_error;
  Result<SegmentRead> segment_result = SegmentRead{};
  Result<void> receipt_result;
  // Called when put has read its body (before answering), for ordering in tests.
  std::function<Task<void>()> put_hook;
  // Called at the start of receipt.
  std::function<void()> receipt_hook;

  // What the calls were given.
  struct Call {
    std::string op;
    std::uint64_t order = 0;
    std::uint32_t slot = 0;
    std::uint64_t a = 0;  // len, check_leaf or start, or period
    std::uint64_t b = 0;  // count, or step
    std::optional<ReadAuth> auth;
    std::string body;  // put body, or receipt owner + " " + signature
  };
  std::vector<Call> calls;

  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    Call call{"put", order, slot, len};
    std::vector<std::uint8_t> buf(1000);
    for (;;) {
      std::size_t want = buf.size();
      if (put_read_limit) {
        want = std::min(want, *put_read_limit - call.body.size());
        if (want == 0) {
          break;
        }
      }
      IoResult<std::size_t> n = co_await body.read_some(std::span<std::uint8_t>(buf.data(), want));
      if (!n) {
        co_return AppError::network(n.error().display());
      }
      if (*n == 0) {
        break;
      }
      call.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    calls.push_back(std::move(call));
    if (put_hook) {
      co_await put_hook();
    }
    co_return put_result;
  }

  Task<Result<ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                const ReadAuth* auth) override {
    calls.push_back(Call{"get", order, slot, check_leaf, 0, auth ? std::optional<ReadAuth>(*auth) : std::nullopt});
    if (get_error) {
      co_return *get_error;
    }
    ShardHandle h;
    h.len = get_len;
    h.leaf = get_leaf;
    h.proof = get_proof;
    h.reader = std::make_unique<PatternReader>(get_reader_bytes);
    co_return h;
  }

  Task<Result<SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                    std::uint32_t count, const ReadAuth* auth) override {
    calls.push_back(Call{"segment", order, slot, start, count, auth ? std::optional<ReadAuth>(*auth) : std::nullopt});
    co_return segment_result;
  }

  Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, const std::string& signature) override {
    if (receipt_hook) {
      receipt_hook();
    }
    Call call{"receipt", 0, 0, period, step};
    call.body = owner + " " + std::to_string(points) + " " + signature;
    calls.push_back(std::move(call));
    co_return receipt_result;
  }
};

}  // namespace velnar::node::transport::testing
