// A read-only shard server for transport benchmarks: every get answers one shard
// of a fixed size whose bytes are never produced, so the disk is not measured.
// Not thread-safe per reader; the server itself holds no state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "node/shared/integrations/transport/serve.hpp"

namespace velnar::bench {

// Yields `size` bytes without producing them.
class BlankReader final : public node::transport::ByteReader {
 public:
  explicit BlankReader(std::uint64_t size) : left_(size) {}
  node::Task<node::transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    left_ -= n;
    co_return n;
  }

 private:
  std::uint64_t left_;
};

// Answers every get with a blank shard of `shard_bytes`; refuses puts and segments.
class OneShardServer final : public node::transport::ShardServer {
 public:
  explicit OneShardServer(std::uint64_t shard_bytes) : shard_bytes_(shard_bytes) {}
  node::Task<node::Result<void>> put(std::uint64_t, std::uint32_t, std::uint64_t,
                                     node::transport::ByteReader&) override {
    co_return node::AppError::invalid("read only");
  }
  node::Task<node::Result<node::transport::ShardHandle>> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                                             const node::transport::ReadAuth*) override {
    node::transport::ShardHandle h;
    h.len = shard_bytes_;
    h.proof.resize(20);
    h.reader = std::make_unique<BlankReader>(shard_bytes_);
    co_return h;
  }
  node::Task<node::Result<node::transport::SegmentRead>> segment(std::uint64_t, std::uint32_t, std::uint64_t,
                                                                 std::uint32_t,
                                                                 const node::transport::ReadAuth*) override {
    co_return node::AppError::invalid("no segments");
  }
  node::Task<node::Result<void>> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                                         const std::string&) override {
    co_return node::Result<void>();
  }

 private:
  const std::uint64_t shard_bytes_;
};

}  // namespace velnar::bench
