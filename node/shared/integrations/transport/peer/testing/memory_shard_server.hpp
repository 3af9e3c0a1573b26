// A ShardServer that keeps shards in memory, for tests and the test host
// program: put stores the body and builds its Merkle tree, get streams it back
// with the real check leaf and its proof, segment answers real leaves and their
// proof, receipt records the call. Refusals are chosen by the order id (see the
// constants); a test can make one shard misbehave (see Fault). Without trees
// (for transfer benchmarks) put only stores, get answers a fixed leaf and no
// proof, and segment is refused. Thread-safe.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/huge_pages.hpp"

namespace velnar::node::transport::testing {

// Orders with these ids make the server refuse (rule code in the name).
inline constexpr std::uint64_t kRefusedOrder = 403;  // UNAUTHORIZED for every call
// A get of this order announces 100 bytes more than it sends.
inline constexpr std::uint64_t kShortBodyOrder = 206;

// A 32-byte value of one repeated byte.
inline core::Hash test_hash(std::uint8_t fill) {
  core::Hash h{};
  h.fill(fill);
  return h;
}

// Reads a shared, immutable byte string; with `fail_at`, fails with a reset
// once that many bytes were read.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data, std::optional<std::size_t> fail_at = std::nullopt)
      : data_(std::move(data)), end_(std::min(data_->size(), fail_at.value_or(data_->size()))), fails_(fail_at) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), end_ - pos_);
    if (n == 0 && fails_) {
      co_return tl::unexpected(core::IoError::from_errno(ECONNRESET, "the test shard was cut"));
    }
    std::memcpy(buffer.data(), data_->data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // The stored bytes themselves: no copy.
  Task<IoResult<std::span<const std::uint8_t>>> read_view(std::size_t max, std::vector<std::uint8_t>&) override {
    const std::size_t n = std::min(max, end_ - pos_);
    if (n == 0 && fails_) {
      co_return tl::unexpected(core::IoError::from_errno(ECONNRESET, "the test shard was cut"));
    }
    const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(data_->data()) + pos_, n);
    pos_ += n;
    co_return out;
  }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t end_;
  std::optional<std::size_t> fails_;
  std::size_t pos_ = 0;
};

class MemoryShardServer final : public ShardServer {
 public:
  // How a get of one shard misbehaves.
  enum class Fault {
    None,
    WrongProof,  // the proof's first hash is changed
    Refuse,      // refused as UNAUTHORIZED
    Silent,      // never answers, until release_silent()
    Slow,        // answers after the shard's delay
    WrongBody,   // one byte outside the check leaf is changed; leaf and proof are right
    Cut,         // the body stops halfway and the stream is reset
  };

  struct Receipt {
    std::string owner;
    std::uint64_t period = 0;
    std::uint64_t step = 0;
    std::uint64_t points = 0;
    std::string signature;
  };

  explicit MemoryShardServer(bool build_trees = true) : build_trees_(build_trees) {}

  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    if (order == kRefusedOrder) {
      co_return refusal();
    }
    std::string data = spares_->take(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30)));
    // Straight into the shard, a step at a time (over any stale bytes of a
    // reused buffer); then one byte more must find the end of the body.
    std::size_t got = 0;
    std::uint8_t probe = 0;
    for (;;) {
      if (got == data.size() && got < len) {
        data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, got + kPutStep)));
      }
      auto tail = got < len ? std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()) + got,
                                                      data.size() - got)
                            : std::span<std::uint8_t>(&probe, 1);
      IoResult<std::size_t> n = co_await body.read_some(tail);
      if (!n) {
        co_return AppError::network(n.error().display());
      }
      if (*n == 0) {
        break;
      }
      if (got >= len) {
        co_return AppError::invalid("long body");
      }
      got += *n;
    }
    data.resize(got);
    if (data.size() != len) {
      co_return AppError::invalid("short body");
    }
    std::shared_ptr<const Stored> stored = make_stored(std::move(data));
    std::lock_guard lock(mutex_);
    shards_[{order, slot}] = std::move(stored);
    co_return Result<void>();
  }

  Task<Result<ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                const ReadAuth* auth) override {
    if (order == kRefusedOrder) {
      co_return refusal();
    }
    std::shared_ptr<const Stored> stored;
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      last_check_leaf_ = check_leaf;
      last_auth_ = auth ? std::optional<ReadAuth>(*auth) : std::nullopt;
      ++gets_;
      auto it = shards_.find({order, slot});
      if (it == shards_.end()) {
        co_return AppError::not_found("no such shard");
      }
      stored = it->second;
      if (auto f = faults_.find({order, slot}); f != faults_.end()) {
        fault = f->second.first;
        delay = f->second.second;
      }
    }
    if (fault == Fault::Refuse) {
      co_return refusal();
    }
    if (fault == Fault::Silent) {
      const bool slept = co_await runtime::sleep_or_cancel(std::chrono::seconds(120), silent_);
      (void)slept;
      co_return AppError::network("silent host released");
    }
    if (fault == Fault::Slow) {
      co_await runtime::sleep_for(delay);
    }
    ShardHandle h;
    h.len = stored->data->size() + (order == kShortBodyOrder ? 100 : 0);
    if (stored->tree) {
      Result<core::Multiproof> proof = prove(*stored, {check_leaf});
      if (!proof) {
        co_return tl::unexpected(std::move(proof).error());
      }
      h.leaf = proof->leaves.front();
      h.proof = std::move(proof->proof);
    } else {
      h.leaf = test_hash(0x11);
    }
    if (fault == Fault::WrongProof && !h.proof.empty()) {
      h.proof.front()[0] ^= 0xff;
    } else if (fault == Fault::WrongProof) {
      h.leaf[0] ^= 0xff;
    }
    std::shared_ptr<const std::string> body = stored->data;
    if (fault == Fault::WrongBody && !body->empty()) {
      auto changed = std::make_shared<std::string>(*body);
      const std::uint64_t at = check_leaf == 0 ? std::min<std::uint64_t>(32, changed->size() - 1) : 0;
      (*changed)[static_cast<std::size_t>(at)] ^= 0x01;
      body = std::move(changed);
    }
    const std::optional<std::size_t> cut =
        fault == Fault::Cut ? std::optional<std::size_t>(body->size() / 2) : std::nullopt;
    h.reader = std::make_unique<BytesReader>(std::move(body), cut);
    co_return h;
  }

  Task<Result<SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                    std::uint32_t count, const ReadAuth* auth) override {
    if (order == kRefusedOrder) {
      co_return refusal();
    }
    std::shared_ptr<const Stored> stored;
    {
      std::lock_guard lock(mutex_);
      last_auth_ = auth ? std::optional<ReadAuth>(*auth) : std::nullopt;
      auto it = shards_.find({order, slot});
      if (it == shards_.end()) {
        co_return AppError::not_found("no such shard");
      }
      stored = it->second;
    }
    if (!stored->tree) {
      co_return AppError::invalid("this test host keeps no trees");
    }
    std::vector<std::uint64_t> indices;
    for (std::uint64_t i = start; i < start + count && i < stored->tree->leaf_count(); ++i) {
      indices.push_back(i);
    }
    Result<core::Multiproof> proof = prove(*stored, indices);
    if (!proof) {
      co_return tl::unexpected(std::move(proof).error());
    }
    SegmentRead out;
    for (const core::Bytes32& leaf : proof->leaves) {
      out.data.insert(out.data.end(), leaf.begin(), leaf.end());
    }
    out.proof = std::move(proof->proof);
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
    return it == shards_.end() ? std::nullopt : std::optional<std::string>(*it->second->data);
  }
  void store(std::uint64_t order, std::uint32_t slot, std::string data) {
    std::shared_ptr<const Stored> stored = make_stored(std::move(data));
    std::lock_guard lock(mutex_);
    shards_[{order, slot}] = std::move(stored);
  }
  // The Merkle root of a stored shard, as its tree was built on put.
  std::optional<core::Hash> root(std::uint64_t order, std::uint32_t slot) const {
    std::lock_guard lock(mutex_);
    auto it = shards_.find({order, slot});
    if (it == shards_.end() || !it->second->tree) {
      return std::nullopt;
    }
    return it->second->tree->root();
  }
  void set_fault(std::uint64_t order, std::uint32_t slot, Fault fault,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    faults_[{order, slot}] = {fault, delay};
  }
  // Lets every silent get end (with an error), for a clean shut-down.
  void release_silent() { silent_.cancel(); }
  std::size_t gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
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
  // A shard's bytes and the tree built over them when it was stored.
  struct Stored {
    std::shared_ptr<const std::string> data;
    std::optional<core::Tree> tree;
  };

  static constexpr std::uint32_t kCacheHeight = 7;

  // Buffers of large shards that were replaced or dropped, kept for later puts:
  // their pages are already faulted in, so a put costs only its transfer.
  struct Spares {
    static constexpr std::size_t kMin = 4u << 20;
    static constexpr std::size_t kKeep = 2;
    std::mutex mutex;
    std::vector<std::string> free;

    // A buffer with room for `len` bytes, holding at most `len` stale ones
    // (overwritten in place: a put then fills nothing with zeros first).
    std::string take(std::size_t len) {
      {
        std::lock_guard lock(mutex);
        for (auto it = free.begin(); it != free.end(); ++it) {
          if (it->capacity() >= len) {
            std::string out = std::move(*it);
            free.erase(it);
            out.resize(std::min(out.size(), len));
            return out;
          }
        }
      }
      std::string out;
      out.reserve(len);
      runtime::prefer_huge_pages(out.data(), out.capacity());
      return out;
    }
    void give(std::string&& s) {
      std::lock_guard lock(mutex);
      if (s.capacity() >= kMin && free.size() < kKeep) {
        free.push_back(std::move(s));
      }
    }
  };

  static constexpr std::size_t kPutStep = 1u << 20;

  std::shared_ptr<const Stored> make_stored(std::string data) const {
    // The last holder of the bytes hands the buffer back, while the server lives.
    std::shared_ptr<const std::string> bytes(new std::string(std::move(data)),
                                             [spares = std::weak_ptr<Spares>(spares_)](const std::string* p) {
                                               if (auto keep = spares.lock()) {
                                                 keep->give(std::move(*const_cast<std::string*>(p)));
                                               }
                                               delete p;
                                             });
    if (!build_trees_) {
      return std::make_shared<const Stored>(Stored{std::move(bytes), std::nullopt});
    }
    core::SliceSource source(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    auto tree = core::Tree::build(source, core::leaf_count(bytes->size()), kCacheHeight);
    return std::make_shared<const Stored>(Stored{std::move(bytes), std::move(*tree)});
  }

  static Result<core::Multiproof> prove(const Stored& stored, const std::vector<std::uint64_t>& indices) {
    core::SliceSource source(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(stored.data->data()), stored.data->size()));
    auto proof = stored.tree->multiproof(source, indices);
    if (!proof) {
      return AppError::invalid("leaf index out of range");
    }
    return std::move(*proof);
  }

  static AppError refusal() { return AppError::rule(ErrorCode::Unauthorized, "Refused by the test host."); }

  const bool build_trees_;
  const std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<const Stored>> shards_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::pair<Fault, std::chrono::milliseconds>> faults_;
  runtime::CancelToken silent_;
  std::size_t gets_ = 0;
  std::vector<Receipt> receipts_;
  std::optional<ReadAuth> last_auth_;
  std::uint64_t last_check_leaf_ = 0;
};

}  // namespace velnar::node::transport::testing
