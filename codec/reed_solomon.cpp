#include "codec/reed_solomon.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "codec/gf16.hpp"
#include "codec/gf16_kernel.hpp"

namespace velnar::codec {
namespace {

using gf16::Kernel;
using gf16::kBlockBytes;
using gf16::Multiplier;

constexpr std::size_t kMaxShards = gf16::kOrder;
// Bytes of shard columns kept in flight per pass: the coder walks the shards
// in column chunks so that its whole working set stays in the L2 cache.
constexpr std::size_t kWorkingSetBytes = 768 * 1024;
constexpr std::size_t kMaxChunkBytes = 64 * 1024;

std::size_t next_pow2(std::size_t x) { return std::bit_ceil(x); }

bool supported_form(RsRate rate, std::size_t k, std::size_t r) {
  return rate == RsRate::High ? next_pow2(r) + k <= kMaxShards : next_pow2(k) + r <= kMaxShards;
}

std::string count_text(std::size_t k, std::size_t r) {
  return "unsupported shard count: " + std::to_string(k) + " original shards with " + std::to_string(r) +
         " recovery shards";
}

// Column width per pass for `buffers` shards touched together.
std::size_t chunk_width(std::size_t buffers, std::size_t full_bytes) {
  std::size_t w = kWorkingSetBytes / std::max<std::size_t>(buffers, 1);
  w = std::clamp<std::size_t>(w / kBlockBytes * kBlockBytes, kBlockBytes, kMaxChunkBytes);
  return std::min(w, std::max(full_bytes, kBlockBytes));
}

// Freed scratch blocks kept per thread for the next call: a fresh block
// costs a page fault per page, which for large shards is a noticeable share
// of a call. At most kKeptBlocks stay cached; all are freed at thread exit.
class BlockCache {
 public:
  static constexpr std::size_t kKeptBlocks = 4;

  ~BlockCache() {
    for (const Block& b : free_) {
      std::free(b.data);
    }
  }

  // A 64-byte aligned block of at least `bytes` bytes, and its size.
  std::pair<std::uint8_t*, std::size_t> take(std::size_t bytes) {
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->size >= bytes && (best == free_.end() || it->size < best->size)) {
        best = it;
      }
    }
    if (best != free_.end()) {
      const Block b = *best;
      free_.erase(best);
      return {b.data, b.size};
    }
    const std::size_t size = std::max<std::size_t>((bytes + 4095) / 4096 * 4096, 4096);
    auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(64, size));
    if (data == nullptr) {
      throw std::bad_alloc();
    }
    return {data, size};
  }

  void give(std::uint8_t* data, std::size_t size) {
    free_.push_back({data, size});
    if (free_.size() > kKeptBlocks) {
      auto smallest = std::min_element(free_.begin(), free_.end(),
                                       [](const Block& a, const Block& b) { return a.size < b.size; });
      std::free(smallest->data);
      free_.erase(smallest);
    }
  }

 private:
  struct Block {
    std::uint8_t* data;
    std::size_t size;
  };
  std::vector<Block> free_;
};

BlockCache& block_cache() {
  thread_local BlockCache cache;
  return cache;
}

// `count` scratch buffers of `width` bytes each, 64-byte aligned.
class Scratch {
 public:
  Scratch() = default;
  Scratch(std::size_t count, std::size_t width) : ptrs_(count) {
    std::tie(data_, size_) = block_cache().take(count * width);
    for (std::size_t i = 0; i < count; ++i) {
      ptrs_[i] = data_ + i * width;
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch(Scratch&& other) noexcept { *this = std::move(other); }
  Scratch& operator=(Scratch&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      ptrs_ = std::move(other.ptrs_);
    }
    return *this;
  }
  ~Scratch() { release(); }

  std::uint8_t* const* ptrs() const { return ptrs_.data(); }
  std::uint8_t* operator[](std::size_t i) const { return ptrs_[i]; }

 private:
  void release() {
    if (data_ != nullptr) {
      block_cache().give(data_, size_);
      data_ = nullptr;
    }
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t*> ptrs_;
};

// Skew factors prepared once per process for the first kSharedSkews points,
// which cover the transforms of every common shard count; each kernel kind's
// table is built on first use (std::call_once, so any thread may ask).
constexpr std::size_t kSharedSkews = 2048;

const Multiplier* shared_skews(gf16::KernelKind kind) {
  constexpr std::size_t kKinds = std::size(gf16::kKernelKinds);
  static std::once_flag once[kKinds];
  static std::unique_ptr<Multiplier[]> table[kKinds];
  const auto i = static_cast<std::size_t>(kind);
  std::call_once(once[i], [&] {
    auto t = std::make_unique<Multiplier[]>(kSharedSkews);
    for (std::size_t x = 0; x < kSharedSkews; ++x) {
      t[x] = gf16::make_multiplier(gf16::tables().skew[x], kind);
    }
    table[i] = std::move(t);
  });
  return table[i].get();
}

// The skew factors of one transform (evaluation points delta .. delta+size-1),
// prepared for the kernel: from the shared table, or on first use past it.
// at(x) is skew[delta + x].
class SkewPlan {
 public:
  SkewPlan() = default;
  SkewPlan(const Kernel& kernel, std::size_t delta, std::size_t size)
      : kind_(kernel.kind), delta_(delta) {
    const std::size_t count = size > 1 ? size - 1 : 0;
    if (delta + count <= kSharedSkews) {
      shared_ = shared_skews(kind_) + delta;
    } else {
      factors_.resize(count);
      ready_.assign(count, false);
    }
  }

  const Multiplier* at(std::size_t x) {
    if (shared_ != nullptr) {
      return shared_ + x;
    }
    if (!ready_[x]) {
      factors_[x] = gf16::make_multiplier(gf16::tables().skew[delta_ + x], kind_);
      ready_[x] = true;
    }
    return &factors_[x];
  }

 private:
  gf16::KernelKind kind_ = gf16::KernelKind::Scalar;
  std::size_t delta_ = 0;
  const Multiplier* shared_ = nullptr;
  std::vector<Multiplier> factors_;
  std::vector<bool> ready_;
};

// Copies src[0..count) into w where they differ (the transforms' fallback
// when they have no four-way layer to read the sources with).
void gather(std::uint8_t* const* w, const std::uint8_t* const* src, std::size_t count, std::size_t bytes) {
  for (std::size_t i = 0; i < count; ++i) {
    if (w[i] != src[i]) {
      std::memcpy(w[i], src[i], bytes);
    }
  }
}

// Inverse transform into w[0..size), reading src[0..size) (src may be w: in
// place). Positions from `truncated` on must be zero, and there w[i] must be
// src[i]; the first layer reads the sources, so no copy pass is made.
void ifft(const Kernel& k, std::uint8_t* const* w, const std::uint8_t* const* src, std::size_t size,
          std::size_t truncated, SkewPlan& plan, std::size_t bytes) {
  if (size < 4) {
    gather(w, src, size, bytes);
    src = w;
  }
  std::size_t dist = 1;
  std::size_t dist4 = 4;
  for (; dist4 <= size; dist = dist4, dist4 <<= 2) {
    for (std::size_t r = 0; r < truncated; r += dist4) {
      const Multiplier* m01 = plan.at(r + dist - 1);
      const Multiplier* m02 = plan.at(r + 2 * dist - 1);
      const Multiplier* m23 = plan.at(r + 3 * dist - 1);
      for (std::size_t i = r; i < r + dist; ++i) {
        std::uint8_t* const x[4] = {w[i], w[i + dist], w[i + 2 * dist], w[i + 3 * dist]};
        const std::uint8_t* const in[4] = {src[i], src[i + dist], src[i + 2 * dist], src[i + 3 * dist]};
        k.ifft4(x, in, m01, m23, m02, bytes);
      }
    }
    src = w;
  }
  if (dist < size) {
    // One layer left, dist == size / 2.
    const Multiplier* m = plan.at(dist - 1);
    for (std::size_t i = 0; i < dist; ++i) {
      k.ifft2(w[i], w[i + dist], m, bytes);
    }
  }
}

// Forward transform into w[0..size) of src[0..size) (src may be w); only
// w[0..truncated) is computed, the rest are scratch. The first layer reads the
// sources, so no copy pass is made.
void fft(const Kernel& k, std::uint8_t* const* w, const std::uint8_t* const* src, std::size_t size,
         std::size_t truncated, SkewPlan& plan, std::size_t bytes) {
  if (size < 4) {
    gather(w, src, size, bytes);
    src = w;
  }
  std::size_t dist4 = size;
  std::size_t dist = size >> 2;
  for (; dist != 0; dist4 = dist, dist >>= 2) {
    for (std::size_t r = 0; r < truncated; r += dist4) {
      const Multiplier* m01 = plan.at(r + dist - 1);
      const Multiplier* m02 = plan.at(r + 2 * dist - 1);
      const Multiplier* m23 = plan.at(r + 3 * dist - 1);
      for (std::size_t i = r; i < r + dist; ++i) {
        std::uint8_t* const x[4] = {w[i], w[i + dist], w[i + 2 * dist], w[i + 3 * dist]};
        const std::uint8_t* const in[4] = {src[i], src[i + dist], src[i + 2 * dist], src[i + 3 * dist]};
        k.fft4(x, in, m01, m23, m02, bytes);
      }
    }
    src = w;
  }
  if (dist4 == 2) {
    for (std::size_t r = 0; r < truncated; r += 2) {
      k.fft2(w[r], w[r + 1], plan.at(r), bytes);
    }
  }
}

// Formal derivative in the polynomial basis of the transform.
void formal_derivative(const Kernel& k, std::uint8_t* const* w, std::size_t size, std::size_t bytes) {
  for (std::size_t i = 1; i < size; ++i) {
    const std::size_t width = i & (~i + 1);
    for (std::size_t j = 0; j < width; ++j) {
      k.xor_into(w[i - width + j], w[i + j], bytes);
    }
  }
}

// The shards' whole 64-byte blocks are coded in place; a short last block of
// t bytes (t even) holds t/2 low bytes and then t/2 high bytes, and is coded
// as a full block: its low bytes at 0, its high bytes at 32.
void pack_tail(std::uint8_t* block, const std::uint8_t* tail, std::size_t t) {
  std::memset(block, 0, kBlockBytes);
  std::memcpy(block, tail, t / 2);
  std::memcpy(block + 32, tail + t / 2, t / 2);
}

void unpack_tail(std::uint8_t* tail, const std::uint8_t* block, std::size_t t) {
  std::memcpy(tail, block, t / 2);
  std::memcpy(tail + t / 2, block + 32, t / 2);
}

// ---- Encoding ----

class Encoder {
 public:
  Encoder(const Kernel& kernel, std::size_t k, std::size_t r, RsRate rate, std::size_t width)
      : kernel_(kernel), k_(k), r_(r), rate_(rate) {
    if (rate_ == RsRate::Low) {
      // Originals at points 0..o-1 (zero past k), recovery chunks of o points
      // from o on, all evaluations of one polynomial of degree < o.
      chunk_ = next_pow2(k);
      coef_ = Scratch(chunk_, width);
      if (r % chunk_ != 0) {
        part_ = Scratch(chunk_, width);
      }
      first_ = SkewPlan(kernel, 0, chunk_);
      for (std::size_t s = 0; s < r; s += chunk_) {
        plans_.emplace_back(kernel, s + chunk_, chunk_);
      }
    } else {
      // Recovery at points 0..m-1, original chunks of m points from m on.
      chunk_ = next_pow2(r);
      coef_ = Scratch(chunk_, width);
      if (k > chunk_) {
        part_ = Scratch(chunk_, width);
      }
      for (std::size_t s = 0; s < k; s += chunk_) {
        plans_.emplace_back(kernel, s + chunk_, chunk_);
      }
      first_ = SkewPlan(kernel, 0, chunk_);
    }
  }

  void run(const std::uint8_t* const* in, std::uint8_t* const* out, std::size_t w) {
    if (rate_ == RsRate::Low) {
      run_low(in, out, w);
    } else {
      run_high(in, out, w);
    }
  }

 private:
  // The first layer of each transform reads its inputs where they are and
  // the last chunk's transform writes the recovery shards directly, so no
  // shard is copied: every pass over the columns does arithmetic.
  void run_low(const std::uint8_t* const* in, std::uint8_t* const* out, std::size_t w) {
    const std::size_t o = chunk_;
    src_.resize(o);
    for (std::size_t i = 0; i < o; ++i) {
      if (i < k_) {
        src_[i] = in[i];
      } else {
        std::memset(coef_[i], 0, w);
        src_[i] = coef_[i];
      }
    }
    ifft(kernel_, coef_.ptrs(), src_.data(), o, k_, first_, w);
    dst_.resize(o);
    for (std::size_t s = 0, c = 0; s < r_; s += o, ++c) {
      const std::size_t count = std::min(o, r_ - s);
      // Points past the last recovery shard land in scratch.
      for (std::size_t i = 0; i < o; ++i) {
        dst_[i] = i < count ? out[s + i] : part_[i];
      }
      fft(kernel_, dst_.data(), coef_.ptrs(), o, count, plans_[c], w);
    }
  }

  void run_high(const std::uint8_t* const* in, std::uint8_t* const* out, std::size_t w) {
    const std::size_t m = chunk_;
    src_.resize(m);
    for (std::size_t s = 0, c = 0; s < k_; s += m, ++c) {
      const std::size_t count = std::min(m, k_ - s);
      const Scratch& buf = c == 0 ? coef_ : part_;
      for (std::size_t i = 0; i < m; ++i) {
        if (i < count) {
          src_[i] = in[s + i];
        } else {
          std::memset(buf[i], 0, w);
          src_[i] = buf[i];
        }
      }
      ifft(kernel_, buf.ptrs(), src_.data(), m, count, plans_[c], w);
      if (c != 0) {
        for (std::size_t i = 0; i < m; ++i) {
          kernel_.xor_into(coef_[i], part_[i], w);
        }
      }
    }
    dst_.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      dst_[i] = i < r_ ? out[i] : coef_[i];
    }
    fft(kernel_, dst_.data(), coef_.ptrs(), m, r_, first_, w);
  }

  const Kernel& kernel_;
  std::size_t k_;
  std::size_t r_;
  RsRate rate_;
  std::size_t chunk_ = 0;
  Scratch coef_;
  Scratch part_;
  std::vector<const std::uint8_t*> src_;
  std::vector<std::uint8_t*> dst_;
  SkewPlan first_;
  std::vector<SkewPlan> plans_;
};

// ---- Decoding ----

// Positions of the shards on the evaluation points, and which are known.
struct DecodePlan {
  std::size_t size = 0;         // transform size, a power of two
  std::size_t in_end = 0;       // positions past this are zero
  std::size_t out_end = 0;      // the restored originals lie below this
  std::size_t original_at = 0;  // position of original 0
  std::size_t recovery_at = 0;  // position of recovery 0
};

class Decoder {
 public:
  Decoder(const Kernel& kernel, std::span<const std::uint8_t* const> originals,
          std::span<const std::uint8_t* const> recovery, RsRate rate, std::size_t width)
      : kernel_(kernel), originals_(originals), recovery_(recovery) {
    const std::size_t k = originals.size();
    const std::size_t r = recovery.size();
    if (rate == RsRate::High) {
      const std::size_t m = next_pow2(r);
      plan_ = {next_pow2(m + k), m + k, m + k, m, 0};
    } else {
      // On the points [0, s) for any power of two s >= 2o the shards are still
      // the values of one polynomial of degree < o, so decode on the smallest
      // such window that holds k known shards (the padding zeros count as
      // known); the recovery shards past it are not needed.
      const std::size_t o = next_pow2(k);
      std::size_t known = o;
      for (const std::uint8_t* p : originals) {
        known -= p == nullptr ? 1 : 0;
      }
      std::size_t size = 2 * o;
      std::size_t counted = 0;
      for (;;) {
        while (counted < r && o + counted < size) {
          known += recovery[counted] != nullptr ? 1 : 0;
          ++counted;
        }
        if (known >= o || o + r <= size) {
          break;
        }
        size *= 2;
      }
      plan_ = {size, std::min(size, o + r), k, 0, o};
    }
    locate_erasures(rate);
    work_ = Scratch(plan_.size, width);
    skews_ = SkewPlan(kernel, 0, plan_.size);
  }

  void run(std::size_t col, std::span<std::uint8_t* const> restored, std::size_t w) {
    const std::uint8_t* const* src = sources_.data();
    for (std::size_t pos = 0; pos < plan_.size; ++pos) {
      if (src[pos] != nullptr) {
        kernel_.mul(work_[pos], src[pos] + col, &factor_[pos], w);
      } else {
        std::memset(work_[pos], 0, w);
      }
    }
    finish(restored, col, w);
  }

  // The same for one packed 64-byte block per shard (the short tail).
  void run_blocks(std::span<const std::uint8_t* const> blocks, std::span<std::uint8_t* const> restored) {
    for (std::size_t pos = 0; pos < plan_.size; ++pos) {
      if (blocks[pos] != nullptr) {
        kernel_.mul(work_[pos], blocks[pos], &factor_[pos], kBlockBytes);
      } else {
        std::memset(work_[pos], 0, kBlockBytes);
      }
    }
    finish(restored, 0, kBlockBytes);
  }

  // Shard bytes at each position (nullptr where unknown or zero).
  const std::vector<const std::uint8_t*>& sources() const { return sources_; }

 private:
  void finish(std::span<std::uint8_t* const> restored, std::size_t col, std::size_t w) {
    ifft(kernel_, work_.ptrs(), work_.ptrs(), plan_.size, plan_.in_end, skews_, w);
    formal_derivative(kernel_, work_.ptrs(), plan_.size, w);
    fft(kernel_, work_.ptrs(), work_.ptrs(), plan_.size, plan_.out_end, skews_, w);
    for (std::size_t i = 0; i < originals_.size(); ++i) {
      if (originals_[i] == nullptr) {
        const std::size_t pos = plan_.original_at + i;
        kernel_.mul(restored[i] + col, work_[pos], &factor_[pos], w);
      }
    }
  }

  // The erasure locator e(x) = prod over erased points p of (x - p): each known
  // point gets the factor e(x), each erased original 1 / e'(x). The logs
  // come from one Walsh-Hadamard convolution of the erasure set with the log
  // table: sum over erased p of log(x + p), with log 0 counted as 0.
  void locate_erasures(RsRate rate) {
    const std::size_t n = plan_.size;
    const std::size_t k = originals_.size();
    const std::size_t r = recovery_.size();
    sources_.assign(n, nullptr);
    std::vector<std::uint16_t> erased(n, 0);
    std::vector<bool> lost(n, false);  // an erased original
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t pos = plan_.original_at + i;
      sources_[pos] = originals_[i];
      lost[pos] = originals_[i] == nullptr;
      erased[pos] = lost[pos] ? 1 : 0;
    }
    for (std::size_t j = 0; j < r && plan_.recovery_at + j < n; ++j) {
      const std::size_t pos = plan_.recovery_at + j;
      sources_[pos] = recovery_[j];
      erased[pos] = recovery_[j] == nullptr ? 1 : 0;
    }
    // Points whose values were never sent: the high-rate points r..m-1 and the
    // low-rate points past the last recovery shard. The remaining points
    // (padding of the originals) are known zeros.
    if (rate == RsRate::High) {
      std::fill(erased.begin() + static_cast<std::ptrdiff_t>(r),
                erased.begin() + static_cast<std::ptrdiff_t>(plan_.original_at), 1);
    } else if (plan_.recovery_at + r < n) {
      std::fill(erased.begin() + static_cast<std::ptrdiff_t>(plan_.recovery_at + r), erased.end(), 1);
    }
    const gf16::Tables& t = gf16::tables();
    std::vector<std::uint16_t> logs(n);
    logs[0] = 0;
    for (std::size_t i = 1; i < n; ++i) {
      logs[i] = t.log[i];
    }
    gf16::fwht(logs.data(), n);
    gf16::fwht(erased.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      erased[i] = static_cast<std::uint16_t>((std::uint32_t{erased[i]} * logs[i]) % gf16::kModulus);
    }
    gf16::fwht(erased.data(), n);
    // Undo the transform's factor n = 2^b: times 2^(16-b), a rotation mod 2^16 - 1.
    const unsigned shift = (16 - static_cast<unsigned>(std::countr_zero(n))) % 16;
    factor_.resize(n);
    for (std::size_t pos = 0; pos < n; ++pos) {
      if (sources_[pos] == nullptr && !lost[pos]) {
        continue;
      }
      const unsigned v = erased[pos];
      const auto log_e = static_cast<std::uint16_t>(((v << shift) | (v >> ((16 - shift) % 16))) & 0xFFFFu);
      const std::uint16_t log_factor = lost[pos] ? gf16::sub_mod(gf16::kModulus, log_e) : log_e;
      factor_[pos] = gf16::make_multiplier(t.exp[log_factor], kernel_.kind);
    }
  }

  const Kernel& kernel_;
  std::span<const std::uint8_t* const> originals_;
  std::span<const std::uint8_t* const> recovery_;
  DecodePlan plan_;
  std::vector<const std::uint8_t*> sources_;
  std::vector<Multiplier> factor_;
  Scratch work_;
  SkewPlan skews_;
};

RsResult<RsRate> check_call(std::size_t k, std::size_t r, std::size_t shard_bytes, const RsOptions& options) {
  if (auto unsupported = rs_unsupported(k, r, shard_bytes)) {
    return tl::unexpected(std::move(*unsupported));
  }
  const RsRate rate = options.rate.value_or(rs_rate(k, r));
  if (!supported_form(rate, k, r)) {
    return tl::unexpected(count_text(k, r));
  }
  return rate;
}

}  // namespace

RsRate rs_rate(std::size_t original_count, std::size_t recovery_count) {
  const std::size_t o = next_pow2(std::max<std::size_t>(original_count, 1));
  const std::size_t r = next_pow2(std::max<std::size_t>(recovery_count, 1));
  if (o > r || (o == r && original_count <= recovery_count)) {
    return RsRate::High;
  }
  return RsRate::Low;
}

std::optional<std::string> rs_unsupported(std::size_t original_count, std::size_t recovery_count,
                                          std::size_t shard_bytes) {
  const std::size_t k = original_count;
  const std::size_t r = recovery_count;
  if (k == 0 || r == 0 || k > kMaxShards || r > kMaxShards ||
      std::min(next_pow2(k), next_pow2(r)) + std::max(k, r) > kMaxShards) {
    return count_text(k, r);
  }
  if (shard_bytes == 0 || shard_bytes % 2 != 0) {
    return "invalid shard size: " + std::to_string(shard_bytes) + " bytes";
  }
  return std::nullopt;
}

RsResult<void> rs_encode_into(std::span<const std::uint8_t* const> originals,
                              std::span<std::uint8_t* const> recovery, std::size_t shard_bytes,
                              const RsOptions& options) {
  const std::size_t k = originals.size();
  const std::size_t r = recovery.size();
  auto rate = check_call(k, r, shard_bytes, options);
  if (!rate) {
    return tl::unexpected(std::move(rate).error());
  }
  const Kernel& kernel = options.kernel != nullptr ? *options.kernel : gf16::best_kernel();
  const std::size_t full = shard_bytes / kBlockBytes * kBlockBytes;
  const std::size_t chunk = next_pow2(*rate == RsRate::Low ? k : r);
  const std::size_t width = chunk_width(k + r + 2 * chunk, full);
  Encoder encoder(kernel, k, r, *rate, width);
  std::vector<const std::uint8_t*> in(k);
  std::vector<std::uint8_t*> out(r);
  for (std::size_t col = 0; col < full; col += width) {
    const std::size_t w = std::min(width, full - col);
    for (std::size_t i = 0; i < k; ++i) {
      in[i] = originals[i] + col;
    }
    for (std::size_t j = 0; j < r; ++j) {
      out[j] = recovery[j] + col;
    }
    encoder.run(in.data(), out.data(), w);
  }
  if (const std::size_t t = shard_bytes - full; t != 0) {
    Scratch packed_in(k, kBlockBytes);
    Scratch packed_out(r, kBlockBytes);
    for (std::size_t i = 0; i < k; ++i) {
      pack_tail(packed_in[i], originals[i] + full, t);
      in[i] = packed_in[i];
    }
    encoder.run(in.data(), packed_out.ptrs(), kBlockBytes);
    for (std::size_t j = 0; j < r; ++j) {
      unpack_tail(recovery[j] + full, packed_out[j], t);
    }
  }
  return {};
}

RsResult<std::vector<std::vector<std::uint8_t>>> rs_encode(std::span<const std::span<const std::uint8_t>> originals,
                                                           std::size_t recovery_count, const RsOptions& options) {
  const std::size_t shard_bytes = originals.empty() ? 0 : originals[0].size();
  for (const auto& o : originals) {
    if (o.size() != shard_bytes) {
      return tl::unexpected("different shard size: expected " + std::to_string(shard_bytes) + " bytes, got " +
                            std::to_string(o.size()) + " bytes");
    }
  }
  if (auto unsupported = rs_unsupported(originals.size(), recovery_count, shard_bytes)) {
    return tl::unexpected(std::move(*unsupported));
  }
  std::vector<const std::uint8_t*> in;
  in.reserve(originals.size());
  for (const auto& o : originals) {
    in.push_back(o.data());
  }
  std::vector<std::vector<std::uint8_t>> recovery(recovery_count, std::vector<std::uint8_t>(shard_bytes));
  std::vector<std::uint8_t*> out;
  out.reserve(recovery_count);
  for (auto& r : recovery) {
    out.push_back(r.data());
  }
  if (auto done = rs_encode_into(in, out, shard_bytes, options); !done) {
    return tl::unexpected(std::move(done).error());
  }
  return recovery;
}

RsResult<void> rs_decode_into(std::span<const std::uint8_t* const> originals,
                              std::span<const std::uint8_t* const> recovery,
                              std::span<std::uint8_t* const> restored, std::size_t shard_bytes,
                              const RsOptions& options) {
  const std::size_t k = originals.size();
  const std::size_t r = recovery.size();
  auto rate = check_call(k, r, shard_bytes, options);
  if (!rate) {
    return tl::unexpected(std::move(rate).error());
  }
  std::size_t received = 0;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (originals[i] != nullptr) {
      ++received;
    } else if (i >= restored.size() || restored[i] == nullptr) {
      return tl::unexpected("no buffer for restored original shard " + std::to_string(i));
    } else {
      ++missing;
    }
  }
  for (const std::uint8_t* p : recovery) {
    received += p != nullptr ? 1 : 0;
  }
  if (received < k) {
    return tl::unexpected("not enough shards: " + std::to_string(received) + " received, " + std::to_string(k) +
                          " needed");
  }
  if (missing == 0) {
    return {};
  }
  const Kernel& kernel = options.kernel != nullptr ? *options.kernel : gf16::best_kernel();
  const std::size_t full = shard_bytes / kBlockBytes * kBlockBytes;
  // The transform size is known only once the plan is made; size the columns
  // for the largest it can be.
  const std::size_t max_size =
      *rate == RsRate::High ? next_pow2(next_pow2(r) + k) : next_pow2(next_pow2(k) + r);
  const std::size_t width = chunk_width(max_size + k, full);
  Decoder decoder(kernel, originals, recovery, *rate, width);
  for (std::size_t col = 0; col < full; col += width) {
    decoder.run(col, restored, std::min(width, full - col));
  }
  if (const std::size_t t = shard_bytes - full; t != 0) {
    const auto& sources = decoder.sources();
    Scratch packed(sources.size(), kBlockBytes);
    Scratch packed_out(k, kBlockBytes);
    std::vector<const std::uint8_t*> blocks(sources.size(), nullptr);
    for (std::size_t pos = 0; pos < sources.size(); ++pos) {
      if (sources[pos] != nullptr) {
        pack_tail(packed[pos], sources[pos] + full, t);
        blocks[pos] = packed[pos];
      }
    }
    std::vector<std::uint8_t*> outs(k, nullptr);
    for (std::size_t i = 0; i < k; ++i) {
      outs[i] = originals[i] == nullptr ? packed_out[i] : nullptr;
    }
    decoder.run_blocks(blocks, outs);
    for (std::size_t i = 0; i < k; ++i) {
      if (originals[i] == nullptr) {
        unpack_tail(restored[i] + full, packed_out[i], t);
      }
    }
  }
  return {};
}

RsResult<std::map<std::size_t, std::vector<std::uint8_t>>> rs_decode(std::size_t original_count,
                                                                     std::size_t recovery_count,
                                                                     std::span<const RsShard> originals,
                                                                     std::span<const RsShard> recovery,
                                                                     const RsOptions& options) {
  std::optional<std::size_t> shard_bytes;
  std::vector<const std::uint8_t*> in(original_count, nullptr);
  std::vector<const std::uint8_t*> rec(recovery_count, nullptr);
  auto file = [&](std::span<const RsShard> shards, std::vector<const std::uint8_t*>& slots,
                  const char* what) -> RsResult<void> {
    for (const RsShard& s : shards) {
      if (s.index >= slots.size()) {
        return tl::unexpected(std::string("invalid ") + what + " shard index: " + std::to_string(s.index));
      }
      if (slots[s.index] != nullptr) {
        return tl::unexpected(std::string("duplicate ") + what + " shard index: " + std::to_string(s.index));
      }
      if (!shard_bytes) {
        shard_bytes = s.bytes.size();
      } else if (s.bytes.size() != *shard_bytes) {
        return tl::unexpected("different shard size: expected " + std::to_string(*shard_bytes) + " bytes, got " +
                              std::to_string(s.bytes.size()) + " bytes");
      }
      slots[s.index] = s.bytes.data();
    }
    return {};
  };
  if (auto unsupported = rs_unsupported(original_count, recovery_count, 2)) {
    return tl::unexpected(std::move(*unsupported));
  }
  if (auto done = file(originals, in, "original"); !done) {
    return tl::unexpected(std::move(done).error());
  }
  if (auto done = file(recovery, rec, "recovery"); !done) {
    return tl::unexpected(std::move(done).error());
  }
  if (!shard_bytes) {
    return tl::unexpected("not enough shards: 0 received, " + std::to_string(original_count) + " needed");
  }
  std::map<std::size_t, std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t*> restored(original_count, nullptr);
  for (std::size_t i = 0; i < original_count; ++i) {
    if (in[i] == nullptr) {
      restored[i] = out.emplace(i, std::vector<std::uint8_t>(*shard_bytes)).first->second.data();
    }
  }
  if (auto done = rs_decode_into(in, rec, restored, *shard_bytes, options); !done) {
    return tl::unexpected(std::move(done).error());
  }
  return out;
}

}  // namespace velnar::codec
