#include "codec/erasure.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "codec/reed_solomon.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velnar::codec {
namespace {

// The output of a decode is one large buffer written once; asking for huge
// pages saves a page fault per 4 KiB, which is most of the cost of touching
// fresh memory. Only advice: without it the buffer is the same.
std::vector<std::uint8_t> output_buffer(std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size >= 2 * kHuge) {
    const auto at = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (at + size) & ~(kHuge - 1);
    if (end > begin) {
      (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
  }
#endif
  out.resize(size);
  return out;
}

}  // namespace

CodecResult<std::vector<std::vector<std::uint8_t>>> encode_stripe(
    std::uint32_t k, std::span<const std::span<const std::uint8_t>> pieces) {
  if (pieces.size() != k) {
    return tl::unexpected(CodecError::param("số mảnh gốc"));
  }
  if (pieces.empty() || pieces[0].empty() || pieces[0].size() % 64 != 0) {
    return tl::unexpected(CodecError::param("độ dài mảnh"));
  }
  const std::size_t len = pieces[0].size();
  for (const auto& piece : pieces) {
    if (piece.size() != len) {
      return tl::unexpected(CodecError::param("độ dài mảnh"));
    }
  }
  const std::size_t recovery_count = 2 * std::size_t{k};
  if (auto unsupported = rs_unsupported(k, recovery_count, len)) {
    return tl::unexpected(CodecError::erasure(*unsupported));
  }
  auto recovery = rs_encode(pieces, recovery_count);
  if (!recovery) {
    return tl::unexpected(CodecError::erasure(recovery.error()));
  }
  return std::move(*recovery);
}

CodecResult<std::vector<std::uint8_t>> decode(const Layout& layout, std::span<const IndexedShard> shards) {
  const std::uint32_t k = layout.k;
  // Filed by index; maps, not k- or n-sized arrays, so that a layout's counts
  // cannot make us allocate more than the shards we were given.
  std::map<std::uint32_t, const std::uint8_t*> data;
  std::map<std::uint32_t, const std::uint8_t*> recovery;
  for (const IndexedShard& shard : shards) {
    if (shard.bytes.size() != layout.shard_bytes) {
      return tl::unexpected(CodecError::param("độ dài mảnh"));
    }
    if (shard.index < k) {
      data[shard.index] = shard.bytes.data();
    } else if (shard.index < layout.n) {
      recovery[shard.index - k] = shard.bytes.data();
    } else {
      return tl::unexpected(CodecError::param("chỉ số mảnh"));
    }
  }
  if (data.size() + recovery.size() < k) {
    return tl::unexpected(CodecError::not_enough_shards());
  }
  // From here k distinct shards of shard_bytes each are in memory, which
  // bounds the output size.
  const std::size_t shard_bytes = layout.shard_bytes;
  std::vector<std::uint8_t> out = output_buffer(std::size_t{k} * shard_bytes);
  for (const auto& [index, bytes] : data) {
    if (shard_bytes != 0) {
      std::memcpy(out.data() + std::size_t{index} * shard_bytes, bytes, shard_bytes);
    }
  }
  if (data.size() < k) {
    const std::size_t recovery_count = layout.n > k ? layout.n - k : 0;
    if (auto unsupported = rs_unsupported(k, recovery_count, shard_bytes)) {
      return tl::unexpected(CodecError::erasure(*unsupported));
    }
    std::vector<const std::uint8_t*> originals(k, nullptr);
    std::vector<std::uint8_t*> restored(k, nullptr);
    for (std::uint32_t i = 0; i < k; ++i) {
      auto it = data.find(i);
      if (it != data.end()) {
        originals[i] = it->second;
      } else {
        restored[i] = out.data() + std::size_t{i} * shard_bytes;
      }
    }
    std::vector<const std::uint8_t*> received(recovery_count, nullptr);
    for (const auto& [index, bytes] : recovery) {
      received[index] = bytes;
    }
    if (auto done = rs_decode_into(originals, received, restored, shard_bytes); !done) {
      return tl::unexpected(CodecError::erasure(done.error()));
    }
  }
  out.resize(std::min<std::uint64_t>(layout.data_len, out.size()));
  return out;
}

}  // namespace velnar::codec
