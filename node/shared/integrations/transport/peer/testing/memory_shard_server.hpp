// A ShardServer that keeps shards in memory, for tests and the test host
// program: put stores the body, get streams it back with a fixed leaf and proof,
// segment returns a byte range of it, receipt records the call. Refusals are
// chosen by the order id (see the constants). Thread-safe.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/huge_pages.hpp"

namespace velnar::node::transport::testing {

// Orders with these ids make the server refuse (rule code in the name).
inline constexpr std::uint64_t kRefusedOrder = 403;  // UNAUTHORIZED for every call
// A get of this order announces 100 bytes more than it sends.
inline constexpr std::uint64_t kShortBodyOrder = 206;

// The leaf and proof every get and segment answers with.
inline core::Hash test_hash(std::uint8_t fill) {
  core::Hash h{};
  h.fill(fill);
  return h;
}

// Reads a shared, immutable byte string.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_->size() - pos_);
    std::memcpy(buffer.data(), data_->data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

class MemoryShardServer final : public ShardServer {
 public:
  struct Receipt {
    std::string owner;
    std::uint64_t period = 0;
    std::uint64_t step = 0;
    std::uint64_t points = 0;
    std::string signature;
  };

  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    if (order == kRefusedOrder) {
      co_return refusal();
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30)));
    runtime::prefer_huge_pages(data.data(), data.capacity());
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      IoResult<std::size_t> n = co_await body.read_some(buf);
      if (!n) {
        co_return AppError::network(n.error().display());
      }
      if (*n == 0) {
        break;
      }
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (data.size() != len) {
      co_return AppError::invalid("short body");
    }
    std::lock_guard lock(mutex_);
    shards_[{order, slot}] = std::make_shared<const std::string>(std::move(data));
    co_return Result<void>();
  }

  Task<Result<ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                const ReadAuth* auth) override {
    if (order == kRefusedOrder) {
      co_return refusal();
    }
    std::shared_ptr<const std::string> data;
    {
      std::lock_guard lock(mutex_);
      last_check_leaf_ = check_leaf;
      last_auth_ = auth ? std::optional<ReadAuth>(*auth) : std::nullopt;
      auto it = shards_.find({order, slot});
      if (it == shards_.end()) {
        co_return AppError::not_found("no such shard");
      }
      data = it->second;
    }
    ShardHandle h;
    h.len = data->size() + (order == kShortBodyOrder ? 100 : 0);
    h.leaf = test_hash(0xab);
    h.proof = {test_hash(1), test_hash(2)};
    h.reader = std::make_unique<BytesReader>(std::move(data));
    co_return h;
  }

  Task<Result<SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                    std::uint32_t count, const ReadAuth* auth) override {
    if (order == kRefusedOrder) {
      co_return refusal();
    }
    std::lock_guard lock(mutex_);
    last_auth_ = auth ? std::optional<ReadAuth>(*auth) : std::nullopt;
    auto it = shards_.find({order, slot});
    if (it == shards_.end()) {
      co_return AppError::not_found("no such shard");
    }
    // One byte per leaf keeps the test arithmetic simple.
    const std::string& d = *it->second;
    const std::size_t from = std::min<std::size_t>(start, d.size());
    const std::size_t n = std::min<std::size_t>(count, d.size() - from);
    SegmentRead out;
    out.data.assign(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(from + n));
    out.proof = {test_hash(3)};
    co_return out;
  }

  Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, const std::string& signature) override {
    if (owner == "refuse") {
      co_return refusal();
    }
    std::lock_guard lock(mutex_);
    receipts_.push_back(Receipt{owner, period, step, points, signature});
    co_return Result<void>();
  }

  std::optional<std::string> shard(std::uint64_t order, std::uint32_t slot) const {
    std::lock_guard lock(mutex_);
    auto it = shards_.find({order, slot});
    return it == shards_.end() ? std::nullopt : std::optional<std::string>(*it->second);
  }
  void store(std::uint64_t order, std::uint32_t slot, std::string data) {
    std::lock_guard lock(mutex_);
    shards_[{order, slot}] = std::make_shared<const std::string>(std::move(data));
  }
  std::vector<Receipt> receipts() const {
    std::lock_guard lock(mutex_);
    return receipts_;
  }
  std::optional<ReadAuth> last_auth() const {
    std::lock_guard lock(mutex_);
    return last_auth_;
  }
  std::uint64_t last_check_leaf() const {
    std::lock_guard lock(mutex_);
    return last_check_leaf_;
  }

 private:
  static AppError refusal() { return AppError::rule(ErrorCode::Unauthorized, "Refused by the test host."); }

  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<const std::string>> shards_;
  std::vector<Receipt> receipts_;
  std::optional<ReadAuth> last_auth_;
  std::uint64_t last_check_leaf_ = 0;
};

}  // namespace velnar::node::transport::testing
