#include "node/features/upload/service.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "codec/layout.hpp"
#include "codec/manifest.hpp"
#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"
#include "core/merkle.hpp"
#include "node/features/upload/file_io.hpp"
#include "node/features/upload/file_leaves.hpp"
#include "node/features/upload/names.hpp"
#include "node/features/upload/workers.hpp"

namespace velnar::node::upload {
namespace {

using internal::Fd;

constexpr std::uint64_t kStripeBytes = std::uint64_t{1} << 20;
constexpr std::size_t kMaxErasureWorkers = 8;

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) {
    throw std::runtime_error("RAND_bytes failed");  // a broken crypto library is a bug
  }
  return out;
}

std::string hex0x(core::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// The planned layout of `plain` bytes: shard_bytes * n, saturating.
Result<std::uint64_t> planned_shard_total(std::uint64_t plain, std::uint32_t k) {
  auto layout = codec::Layout::create(codec::ciphertext_len(plain), k);
  if (!layout) {
    return AppError::codec(layout.error());
  }
  return mul_sat(layout->shard_bytes, layout->n);
}

std::uint64_t n_of(std::uint32_t k) { return std::min<std::uint64_t>(std::uint64_t{k} * 3, UINT32_MAX); }

// A file's content must stay the one whose first stamp was taken: its
// descriptor and its path are looked at again after the read.
Result<void> check_unchanged(int fd, const std::filesystem::path& path, const internal::Stamp& before) {
  auto after = internal::stamp_of(fd);
  if (!after || !after->same_content(before)) {
    return source_changed();
  }
  auto named = internal::stamp_at(path, true);
  if (!named || !named->same_content(before)) {
    return source_changed();
  }
  return {};
}

bool is_eof(const core::IoError& error) {
  return error.code == core::IoError::of_kind(core::IoKind::UnexpectedEof).code;
}

// Runs `threads` workers of one step and turns what they recorded into the
// step's result. A cancel beats the failures it may have caused or raced
// with; an exception a worker let out goes on to the caller, as it would
// from a single thread.
Result<void> run_step(std::size_t threads, const Meter& meter,
                      const std::function<void(internal::WorkerFailure&)>& work) {
  internal::WorkerFailure failure;
  if (auto thrown = internal::run_workers(threads, [&](std::size_t) { work(failure); })) {
    std::rethrow_exception(thrown);
  }
  if (auto error = failure.take()) {
    if (meter.control().cancel_requested()) {
      return cancelled();
    }
    return *error;
  }
  return {};
}

// The n shard files of a layout, created empty and given their final size,
// so that a data shard's bytes past the stream read as zeros. Their blocks
// are not reserved here: on tmpfs that would allocate every page on this
// one thread instead of on the writers.
struct ShardFiles {
  std::vector<std::filesystem::path> paths;
  std::vector<Fd> fds;
};

Result<ShardFiles> create_shards(const std::filesystem::path& staging, const codec::Layout& layout) {
  ShardFiles out;
  out.paths.reserve(layout.n);
  out.fds.reserve(layout.n);
  for (std::uint32_t i = 0; i < layout.n; ++i) {
    out.paths.push_back(staging / shard_file_name(i));
    auto fd = internal::create_file(out.paths.back());
    if (!fd) {
      return io(fd.error());
    }
    if (::ftruncate(fd->get(), static_cast<off_t>(layout.shard_bytes)) != 0) {
      return io(core::IoError::from_errno(errno, out.paths.back().string()));
    }
    out.fds.push_back(std::move(*fd));
  }
  return out;
}

// Writes `bytes`, the stream's bytes from `offset`, where they belong in the
// data shards: stream byte s is byte s % shard_bytes of data shard
// s / shard_bytes.
internal::IoResult<void> write_data_shards(const std::vector<Fd>& shards, std::uint32_t k, std::uint64_t shard_bytes,
                                           std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const std::uint64_t j = offset / shard_bytes;
    if (j >= k) {
      throw std::logic_error("stream bytes past the data shards");  // the layout holds the stream
    }
    const std::uint64_t at = offset % shard_bytes;
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), shard_bytes - at));
    if (auto w = internal::pwrite_all(shards[static_cast<std::size_t>(j)].get(), bytes.first(len), at); !w) {
      return w;
    }
    bytes = bytes.subspan(len);
    offset += len;
  }
  return {};
}

// The root of a shard of `leaves` leaves from the roots of its units, its
// consecutive subtrees of `unit_height` (below the shard's depth), in order;
// a missing right sibling is the zero subtree of its height.
core::Hash fold_units(std::vector<core::Hash> level, std::uint32_t unit_height, std::uint64_t leaves,
                      std::vector<core::Hash>& zeros) {
  const std::uint32_t depth = core::depth(leaves);
  if (zeros.size() <= depth) {
    zeros = core::zero_hashes(depth);
  }
  for (std::uint32_t h = unit_height; h < depth; ++h) {
    const std::size_t pairs = level.size() / 2;
    std::vector<core::Hash> up((level.size() + 1) / 2);
    for (std::size_t p = 0; p < pairs; ++p) {
      up[p] = core::node_hash(level[2 * p], level[2 * p + 1]);
    }
    if (level.size() % 2 != 0) {
      up[pairs] = core::node_hash(level.back(), zeros[h]);
    }
    level = std::move(up);
  }
  return level.front();
}

// Step 2: the file's cipher stream, written where it belongs in the data
// shards. Segments are sealed independently, so workers take them from a
// counter, each with its own cipher context and 1 MiB buffer.
Result<void> encrypt_into(int in, const internal::Stamp& stamp, const codec::FileKey& key, const codec::Layout& layout,
                          const std::vector<Fd>& shards, Meter& meter) {
  const std::uint64_t len = stamp.size;
  const codec::NoncePrefix prefix = random_array<7>();
  meter.begin(Step::Encrypt, len);
  const auto header = codec::Encryptor(key, prefix, len).header();
  if (auto w = write_data_shards(shards, layout.k, layout.shard_bytes, header, 0); !w) {
    return io(w.error());
  }
  const std::uint64_t segments = codec::segment_count(len);
  std::atomic<std::uint64_t> next{0};
  return run_step(parallelism(static_cast<std::size_t>(std::min<std::uint64_t>(segments, SIZE_MAX))), meter,
                  [&](internal::WorkerFailure& failure) {
    codec::Encryptor encryptor(key, prefix, len);
    std::vector<std::uint8_t> buf(kStripeBytes + codec::kTagSize);
    while (!failure.stopped()) {
      const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= segments) {
        return;
      }
      if (auto c = meter.control().check(); !c) {
        return failure.record(c.error());
      }
      const auto span = codec::segment_span(len, i);
      if (!span) {
        return failure.record(AppError::storage(std::string(kInvalidSegmentMessage)));
      }
      const auto piece = static_cast<std::size_t>(span->len);
      if (auto r = internal::pread_exact(in, std::span<std::uint8_t>(buf.data(), piece), i * codec::kSegmentSize);
          !r) {
        return failure.record(is_eof(r.error()) ? source_changed() : io(r.error()));
      }
      const std::span<std::uint8_t> sealed(buf.data(), piece + codec::kTagSize);
      if (auto e = encryptor.encrypt_segment_in_place(i, sealed); !e) {
        return failure.record(AppError::codec(e.error()));
      }
      if (auto w = write_data_shards(shards, layout.k, layout.shard_bytes, sealed, span->offset); !w) {
        return failure.record(io(w.error()));
      }
      meter.add(span->len);
    }
  });
}

// What the erasure step leaves: the shard files, and their (root, leaf
// count) when the shards were hashed as they were coded.
struct CodedShards {
  std::vector<std::filesystem::path> paths;
  std::optional<std::vector<std::pair<core::Bytes32, std::uint64_t>>> roots;
};

// Step 3: the recovery shards from the data shards. Data shard j, the
// stream's bytes [j * shard_bytes, (j + 1) * shard_bytes) zero past its end,
// was written with the stream. Every 64-byte position is coded on its own, so
// the shards are cut into pieces of kPieceBytes that workers read, code and
// write independently, each with one reused set of k data and 2k recovery
// buffers. A piece is one subtree of every shard's tree, hashed while it is
// in memory when the shards are longer than a piece. Then every shard is
// synced in index order.
Result<CodedShards> encode_shards(const std::filesystem::path& staging, const codec::Layout& layout, ShardFiles files,
                                  Meter& meter) {
  const std::uint32_t k = layout.k;
  const std::uint32_t n = layout.n;
  const std::uint64_t shard_bytes = layout.shard_bytes;
  const std::uint64_t stream_len = layout.data_len;
  meter.begin(Step::Erasure, mul_sat(shard_bytes, n - k));
  std::vector<Fd>& shards = files.fds;
  // Workers times 3k pieces stays within 3k stripes of memory.
  constexpr std::uint64_t kPieceBytes = kStripeBytes / kMaxErasureWorkers;
  constexpr std::uint32_t kPieceHeight = 12;  // 2^12 leaves of 32 bytes: one piece
  static_assert((std::uint64_t{32} << kPieceHeight) == kPieceBytes);
  // Writeback of each shard starts every kWritebackPieces pieces, so that a
  // disk writes while the rest is coded and the fsyncs below wait less.
  constexpr std::uint64_t kWritebackPieces = 64;
  const std::uint64_t pieces = shard_bytes / kPieceBytes + (shard_bytes % kPieceBytes != 0 ? 1 : 0);
  const std::size_t threads =
      std::min<std::size_t>(parallelism(static_cast<std::size_t>(std::min<std::uint64_t>(pieces, SIZE_MAX))),
                            kMaxErasureWorkers);
  // Shorter shards have a depth below a piece's height: fingerprint reads them.
  const bool hashed = shard_bytes > kPieceBytes;
  std::vector<std::vector<core::Hash>> piece_roots(hashed ? n : 0,
                                                   std::vector<core::Hash>(static_cast<std::size_t>(pieces)));
  std::atomic<std::uint64_t> next{0};
  VELNAR_TRY(run_step(threads, meter, [&](internal::WorkerFailure& failure) {
    const auto size = static_cast<std::size_t>(std::min(shard_bytes, kPieceBytes));
    std::vector<std::uint8_t> data(size * k);
    std::vector<std::uint8_t> recovery(size * (n - k));
    std::vector<const std::uint8_t*> in(k);
    std::vector<std::uint8_t*> out(n - k);
    while (!failure.stopped()) {
      const std::uint64_t piece = next.fetch_add(1, std::memory_order_relaxed);
      if (piece >= pieces) {
        return;
      }
      if (auto c = meter.control().check(); !c) {
        return failure.record(c.error());
      }
      const std::uint64_t o = piece * kPieceBytes;
      const auto c = static_cast<std::size_t>(std::min(shard_bytes - o, kPieceBytes));
      if (auto unsupported = codec::rs_unsupported(k, n - k, c)) {
        return failure.record(AppError::codec(codec::CodecError::erasure(*unsupported)));
      }
      for (std::uint32_t j = 0; j < k; ++j) {
        std::uint8_t* at = data.data() + std::size_t{j} * c;
        in[j] = at;
        const std::uint64_t pos = std::uint64_t{j} * shard_bytes + o;
        std::size_t len = 0;
        if (pos < stream_len) {
          len = static_cast<std::size_t>(std::min<std::uint64_t>(c, stream_len - pos));
          if (auto r = internal::pread_exact(shards[j].get(), std::span<std::uint8_t>(at, len), o); !r) {
            return failure.record(io(r.error()));
          }
        }
        std::memset(at + len, 0, c - len);
        if (hashed) {
          piece_roots[j][static_cast<std::size_t>(piece)] = core::subtree_root(core::ByteView(at, c), kPieceHeight);
        }
      }
      for (std::uint32_t r = 0; r < n - k; ++r) {
        out[r] = recovery.data() + std::size_t{r} * c;
      }
      if (auto coded = codec::rs_encode_into(in, out, c); !coded) {
        return failure.record(AppError::codec(codec::CodecError::erasure(coded.error())));
      }
      if (hashed) {
        for (std::uint32_t r = 0; r < n - k; ++r) {
          piece_roots[k + r][static_cast<std::size_t>(piece)] =
              core::subtree_root(core::ByteView(out[r], c), kPieceHeight);
        }
      }
      // Each piece starts with another recovery shard file, so that workers
      // do not all queue on the same file's lock.
      for (std::uint32_t step = 0; step < n - k; ++step) {
        const auto r = static_cast<std::uint32_t>((piece + step) % (n - k));
        if (auto w = internal::pwrite_all(shards[k + r].get(), std::span<const std::uint8_t>(out[r], c), o); !w) {
          return failure.record(io(w.error()));
        }
      }
      if ((piece + 1) % kWritebackPieces == 0) {
        const std::uint64_t from = (piece + 1 - kWritebackPieces) * kPieceBytes;
        for (const auto& shard : shards) {
          internal::start_writeback(shard.get(), from, kWritebackPieces * kPieceBytes);
        }
      }
      meter.add(mul_sat(c, n - k));
    }
  }));
  for (auto& shard : shards) {
    if (::fsync(shard.get()) != 0) {
      return io(core::IoError::from_errno(errno, "fsync"));
    }
  }
  shards.clear();
  if (auto s = internal::sync_dir(staging); !s) {
    return io(s.error());
  }
  CodedShards out{std::move(files.paths), std::nullopt};
  if (hashed) {
    const std::uint64_t leaves = core::leaf_count(shard_bytes);
    std::vector<core::Hash> zeros;
    auto& roots = out.roots.emplace();
    for (auto& units : piece_roots) {
      roots.emplace_back(fold_units(std::move(units), kPieceHeight, leaves, zeros), leaves);
    }
  }
  return out;
}

}  // namespace

std::string shard_file_name(std::uint32_t index) { return std::to_string(index) + ".shard"; }

std::size_t parallelism(std::size_t n) {
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t available = cores == 0 ? 1 : cores;
  return std::min(available, std::max<std::size_t>(n, 1));
}

Result<PreparedFile> prepare_inner(const std::filesystem::path& source, const std::filesystem::path& staging,
                                   const core::Bytes32& root_key, std::uint32_t k, std::uint64_t created_at,
                                   Meter& meter) {
  std::string name = source.has_filename() ? lossy_utf8(source.filename().native()) : std::string("file");
  if (name.empty()) {
    name = "file";
  }
  // The descriptor is what is read, the path what the user named: both must
  // still be the same unchanged file once the data has been encrypted, or the
  // upload would hold a mix of two versions.
  auto named = internal::stamp_at(source, true);
  if (!named) {
    return source_changed();
  }
  auto in = internal::open_file(source, O_RDONLY);
  if (!in) {
    return source_changed();
  }
  auto stamp = internal::stamp_of(in->get());
  if (!stamp || !stamp->same_file(*named)) {
    return source_changed();
  }
  const codec::FileKey file_key = random_array<32>();
  if (auto made = internal::create_private_dirs(staging); !made) {
    return io(made.error());
  }
  const std::uint64_t plain = stamp->size;
  auto layout = codec::Layout::create(codec::ciphertext_len(plain), k);
  if (!layout) {
    return AppError::codec(layout.error());
  }
  VELNAR_TRY_ASSIGN(auto files, create_shards(staging, *layout));
  VELNAR_TRY(encrypt_into(in->get(), *stamp, file_key, *layout, files.fds, meter));
  VELNAR_TRY(check_unchanged(in->get(), source, *stamp));
  in->reset();
  VELNAR_TRY_ASSIGN(CodedShards coded, encode_shards(staging, *layout, std::move(files), meter));
  const std::vector<std::filesystem::path>& paths = coded.paths;

  meter.begin(Step::Fingerprint, coded.roots ? 1 : mul_sat(layout->shard_bytes, layout->n));
  std::vector<std::pair<core::Bytes32, std::uint64_t>> roots;
  if (coded.roots) {
    roots = std::move(*coded.roots);
    meter.add(1);
  } else {
    VELNAR_TRY_ASSIGN(roots, fingerprint(paths, layout->n, meter, parallelism(layout->n)));
  }

  PreparedFile out;
  out.name = name;
  out.dir = staging;
  out.plaintext_len = plain;
  out.shard_bytes = layout->shard_bytes;
  out.data_len = layout->data_len;
  out.k = layout->k;
  out.n = layout->n;
  out.file_key = file_key;
  codec::Manifest manifest;
  manifest.version = codec::kManifestVersion;
  manifest.name = name;
  manifest.plaintext_len = plain;
  manifest.layout = *layout;
  manifest.file_key = hex0x(file_key);
  manifest.created_at = created_at;
  for (std::uint32_t i = 0; i < layout->n; ++i) {
    out.shards.push_back(PreparedShard{i, paths[i], roots[i].first, roots[i].second});
    manifest.roots.push_back(hex0x(roots[i].first));
    manifest.leaf_counts.push_back(roots[i].second);
  }
  const codec::ManifestNonce nonce = random_array<12>();
  auto sealed = codec::manifest::seal(root_key, nonce, manifest);
  if (!sealed) {
    return AppError::codec(sealed.error());
  }
  out.manifest = std::move(*sealed);
  return out;
}

Result<PreparedFile> prepare_file(const std::filesystem::path& source, const std::filesystem::path& staging,
                                  const core::Bytes32& root_key, std::uint32_t k, std::uint64_t created_at,
                                  const PrepareControl& control) {
  VELNAR_TRY(control.check());
  auto stamp = internal::stamp_at(source, true);
  if (!stamp) {
    return io(stamp.error());
  }
  const std::uint64_t v = stamp->size;
  VELNAR_TRY_ASSIGN(const std::uint64_t a, planned_shard_total(v, k));
  const std::uint64_t threads = parallelism(static_cast<std::size_t>(n_of(k)));
  Meter meter(control);
  meter.set_bounds(bounds_of({0, v, add_sat(a, mul_sat(a, 16) / threads), 0}));
  VELNAR_TRY_ASSIGN(auto prepared, prepare_inner(source, staging, root_key, k, created_at, meter));
  meter.finish();
  return prepared;
}

Result<PreparedFile> prepare_source(const std::filesystem::path& source, const std::filesystem::path& staging,
                                    const core::Bytes32& root_key, std::uint32_t k, std::uint64_t created_at,
                                    const PrepareControl& control) {
  VELNAR_TRY(control.check());
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return AppError::invalid(std::string(kNotFoundMessage));
  }
  if (S_ISREG(st.st_mode)) {
    return prepare_file(source, staging, root_key, k, created_at, control);
  }
  if (!S_ISDIR(st.st_mode)) {
    return AppError::invalid(std::string(kNotFoundMessage));
  }
  VELNAR_TRY_ASSIGN(const SourcePlan plan, inspect_source(source));
  const std::uint64_t e = plan.packed;
  VELNAR_TRY_ASSIGN(const std::uint64_t m, planned_shard_total(e, k));
  const std::uint64_t threads = parallelism(static_cast<std::size_t>(n_of(k)));
  Meter meter(control);
  meter.set_bounds(bounds_of({mul_sat(e, 2), e, add_sat(m, mul_sat(m, 16) / threads), 0}));
  if (auto made = internal::create_private_dirs(staging); !made) {
    return io(made.error());
  }
  const std::filesystem::path archive = staging / (plan.name + ".tar");
  meter.begin(Step::Pack, e);
  VELNAR_TRY(pack_folder(source, plan.name, archive, meter));
  auto prepared = prepare_inner(archive, staging, root_key, k, created_at, meter);
  std::error_code ignored;
  std::filesystem::remove(archive, ignored);
  if (!prepared) {
    return prepared;
  }
  meter.finish();
  return prepared;
}

Result<std::pair<core::Bytes32, std::uint64_t>> commit(const std::filesystem::path& path, Meter* meter) {
  auto fd = internal::open_file(path, O_RDONLY);
  if (!fd) {
    return io(fd.error());
  }
  auto stamp = internal::stamp_of(fd->get());
  if (!stamp) {
    return io(stamp.error());
  }
  const std::uint64_t leaves = core::leaf_count(stamp->size);
  FileLeaves source(std::move(*fd), stamp->size, meter);
  auto tree = core::Tree::build(source, leaves, kShardCacheHeight);
  if (!tree) {
    if (meter != nullptr && meter->control().cancel_requested()) {
      return cancelled();
    }
    return io(tree.error());
  }
  return std::make_pair(tree->root(), leaves);
}

Result<std::vector<std::pair<core::Bytes32, std::uint64_t>>> fingerprint(
    const std::vector<std::filesystem::path>& paths, std::size_t n, Meter& meter, std::size_t threads) {
  using Root = std::pair<core::Bytes32, std::uint64_t>;
  n = std::min(n, paths.size());
  const std::size_t t = threads == 0 ? 1 : std::min(threads, std::max<std::size_t>(n, 1));
  // Shards are cut into units of 2^kUnitHeight leaves (1 MiB), so that every
  // thread has work until the end whatever n is; a unit's root is one node of
  // its shard's tree, and the shard's root is folded from its units' roots.
  // A shard of at most one unit is committed whole.
  constexpr std::uint32_t kUnitHeight = 15;
  constexpr std::uint64_t kUnitBytes = std::uint64_t{32} << kUnitHeight;
  struct Shard {
    Fd fd;
    std::uint64_t size = 0;
    std::uint64_t first_unit = 0;  // of the shared unit numbering
    std::uint64_t units = 0;       // 0: committed whole
    std::vector<core::Hash> unit_roots;
  };
  struct Unit {
    std::size_t shard;
    std::uint64_t index;  // within the shard, or the whole shard
  };
  std::vector<Shard> shards(n);
  std::vector<Unit> work;
  internal::WorkerFailure failure;
  for (std::size_t i = 0; i < n && !failure.stopped(); ++i) {
    auto fd = internal::open_file(paths[i], O_RDONLY);
    auto stamp = fd ? internal::stamp_of(fd->get()) : internal::IoResult<internal::Stamp>(tl::unexpected(fd.error()));
    if (!stamp) {
      failure.record(io(stamp.error()));
      break;
    }
    Shard& shard = shards[i];
    shard.size = stamp->size;
    if (shard.size <= kUnitBytes) {
      work.push_back(Unit{i, 0});
      continue;
    }
    shard.fd = std::move(*fd);
    shard.units = (shard.size - 1) / kUnitBytes + 1;
    shard.unit_roots.resize(static_cast<std::size_t>(shard.units));
    for (std::uint64_t u = 0; u < shard.units; ++u) {
      work.push_back(Unit{i, u});
    }
  }
  std::vector<std::optional<Root>> whole(n);
  std::atomic<std::size_t> next{0};
  const auto thrown = internal::run_workers(failure.stopped() ? 1 : t, [&](std::size_t) {
    std::vector<std::uint8_t> buf;
    while (!failure.stopped()) {
      const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
      if (at >= work.size()) {
        return;
      }
      const Unit unit = work[at];
      Shard& shard = shards[unit.shard];
      if (shard.units == 0) {
        auto r = commit(paths[unit.shard], &meter);
        if (!r) {
          return failure.record(r.error());
        }
        whole[unit.shard] = *r;
        continue;
      }
      if (auto c = meter.control().check(); !c) {
        return failure.record(c.error());
      }
      const std::uint64_t offset = unit.index * kUnitBytes;
      const auto len = static_cast<std::size_t>(std::min(kUnitBytes, shard.size - offset));
      buf.resize(len);
      if (auto r = internal::pread_exact(shard.fd.get(), buf, offset); !r) {
        return failure.record(io(r.error()));
      }
      meter.add(len);
      shard.unit_roots[static_cast<std::size_t>(unit.index)] = core::subtree_root(buf, kUnitHeight);
    }
  });
  if (thrown && !failure.stopped()) {
    failure.record(AppError::storage(std::string(kThreadStoppedMessage)));
  }
  if (auto error = failure.take()) {
    // A cancel beats the failures it may have caused or raced with.
    if (meter.control().cancel_requested()) {
      return cancelled();
    }
    return *error;
  }
  std::vector<Root> out;
  out.reserve(n);
  std::vector<core::Hash> zeros;
  for (std::size_t i = 0; i < n; ++i) {
    Shard& shard = shards[i];
    if (shard.units == 0) {
      out.push_back(*whole[i]);
      continue;
    }
    const std::uint64_t leaves = core::leaf_count(shard.size);
    out.emplace_back(fold_units(std::move(shard.unit_roots), kUnitHeight, leaves, zeros), leaves);
  }
  return out;
}

}  // namespace velnar::node::upload
