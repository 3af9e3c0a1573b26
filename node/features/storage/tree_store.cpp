#include "node/features/storage/tree_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tree_file.hpp"
#include "node/features/storage/file_ops.hpp"
#include "node/features/storage/leaf_source.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::storage {
namespace {

constexpr std::string_view kTarget = "velnar_node::storage";


using file_ops::Fd;

std::uint64_t mtime_ns(const struct stat& st) {
  const auto sec = st.st_mtim.tv_sec;
  const auto nsec = st.st_mtim.tv_nsec;
  if (sec < 0) {
    return 0;
  }
  const auto usec = static_cast<std::uint64_t>(sec);
  if (usec > (UINT64_MAX - static_cast<std::uint64_t>(nsec)) / 1'000'000'000u) {
    return UINT64_MAX;
  }
  return usec * 1'000'000'000u + static_cast<std::uint64_t>(nsec);
}

// The path with ".part" added to its file name: N.tree -> N.tree.part.
std::filesystem::path with_part(std::filesystem::path p) {
  p += ".part";
  return p;
}

// The whole file, or nothing when it cannot be read or is not `expected` bytes.
std::optional<std::vector<std::uint8_t>> read_exactly(const std::filesystem::path& path, std::uint64_t expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != expected) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(expected);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  // The file grew after the stat: it is not the file that was measured.
  std::uint8_t extra = 0;
  if (::pread(fd, &extra, 1, static_cast<off_t>(expected)) != 0) {
    return std::nullopt;
  }
  return bytes;
}

std::uint64_t base_nodes(std::uint64_t leaf_count, std::uint32_t height) {
  return height >= 64 ? 1 : ((leaf_count - 1) >> height) + 1;
}

// How one build thread ended: the exception that stopped it, if any.
struct WorkerOutcome {
  std::exception_ptr thrown;
};

// The shared state of one build: the next batch to hash and the failure of
// the lowest batch seen, which is the error a walk in base order meets first.
struct BuildWork {
  std::uint64_t base = 0;
  std::uint32_t height = 0;
  core::Hash* nodes = nullptr;  // base entries; each batch writes only its own range
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::uint64_t failed_at = UINT64_MAX;
  std::optional<core::IoError> error;

  void fail(std::uint64_t batch, core::IoError e) {
    {
      std::lock_guard lock(mutex);
      if (batch < failed_at) {
        failed_at = batch;
        error = std::move(e);
      }
    }
    stop.store(true, std::memory_order_release);
  }
};

// Hashes batches of kReadBaseNodes base nodes taken from the shared counter
// until none is left. Batches are handed out in order, so every batch below
// a failed one has been taken and finishes before the threads are joined.
// Taking small batches keeps each read in the core's own cache while it is
// hashed, and keeps every thread busy until the end.
void build_batches(const std::filesystem::path& path, BuildWork& work) {
  auto source = FileLeafSource::open(path);
  if (!source) {
    work.fail(0, std::move(source.error()));
    return;
  }
  const std::uint32_t h = work.height;
  const std::uint64_t batches = (work.base + kReadBaseNodes - 1) / kReadBaseNodes;
  std::vector<std::uint8_t> buffer;
  std::vector<core::Hash> roots;
  while (!work.stop.load(std::memory_order_acquire)) {
    const std::uint64_t batch = work.next.fetch_add(1, std::memory_order_relaxed);
    if (batch >= batches) {
      return;
    }
    const std::uint64_t s = batch * kReadBaseNodes;
    const std::uint64_t n = std::min(kReadBaseNodes, work.base - s);
    auto read = source->read_leaves(s << h, n << h, buffer);
    if (!read) {
      work.fail(batch, std::move(read.error()));
      return;
    }
    // The buffer holds whole runs of 2^h leaves, so this gives exactly n roots,
    // hashed with the multi-buffer kernels.
    roots = core::subtree_roots(core::ByteView(buffer), h);
    if (roots.size() != n) {
      work.fail(batch, core::IoError::of_kind(core::IoKind::Other, "The shard tree has the wrong number of nodes."));
      return;
    }
    std::copy(roots.begin(), roots.end(), work.nodes + s);
  }
}

std::string describe(std::exception_ptr failure) {
  if (!failure) {
    return "unknown failure";
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::filesystem::path tree_path(const std::filesystem::path& shard_path) {
  std::filesystem::path p = shard_path;
  p.replace_extension("tree");
  return p;
}

std::filesystem::path tree_part_path(const std::filesystem::path& shard_path) { return with_part(tree_path(shard_path)); }

BuildPlan plan_build(std::uint64_t base_nodes, unsigned parallelism) {
  const std::uint64_t batches = (base_nodes + kBatchBaseNodes - 1) / kBatchBaseNodes;
  std::uint64_t workers = std::min<std::uint64_t>(parallelism, batches);
  workers = std::clamp<std::uint64_t>(workers, 1, kMaxBuildThreads);
  BuildPlan plan;
  plan.workers = static_cast<unsigned>(workers);
  plan.chunk = (base_nodes + workers - 1) / workers;
  return plan;
}

namespace tree_store {

std::optional<core::Tree> load(const std::filesystem::path& shard_path, const core::Hash& expected_root,
                               std::uint64_t expected_leaf_count, std::uint32_t cache_height) {
  if (expected_leaf_count == 0) {
    return std::nullopt;
  }
  const std::uint32_t want_height = core::Tree::effective_cache_height(expected_leaf_count, cache_height);
  // Only a file of the expected tree's exact length can pass checks 2 to 7, so
  // a longer one is refused before it is read into memory.
  const std::uint64_t want_length = core::kTreeFileHeadSize + 32 * base_nodes(expected_leaf_count, want_height);
  // 1. The whole file.
  std::optional<std::vector<std::uint8_t>> bytes = read_exactly(tree_path(shard_path), want_length);
  if (!bytes) {
    return std::nullopt;
  }
  // 2 to 5. Head, magic, length, stored cache height, base count and stored root.
  auto loaded = core::load_tree_file(core::ByteView(*bytes));
  if (!loaded) {
    return std::nullopt;
  }
  const core::Tree& tree = loaded->tree;
  // 6. The tree the record describes.
  if (tree.cache_height() != want_height || tree.leaf_count() != expected_leaf_count) {
    return std::nullopt;
  }
  // 7. Its root.
  if (tree.root() != expected_root) {
    return std::nullopt;
  }
  // 8. The stored shard length has the record's leaf count.
  if (core::leaf_count(loaded->shard_length) != expected_leaf_count) {
    return std::nullopt;
  }
  // 9. The shard file as it is now.
  struct stat st {};
  if (::stat(shard_path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // 10. The tree was saved for exactly this file.
  if (loaded->shard_length != static_cast<std::uint64_t>(st.st_size) || loaded->shard_mtime_ns != mtime_ns(st)) {
    return std::nullopt;
  }
  return std::move(loaded->tree);
}

tl::expected<void, core::IoError> save(const std::filesystem::path& shard_path, const core::Tree& tree) {
  struct stat st {};
  if (::stat(shard_path.c_str(), &st) != 0) {
    return tl::unexpected(core::IoError::from_errno(errno, shard_path.string()));
  }
  const std::vector<std::uint8_t> bytes = tree.to_file_bytes(static_cast<std::uint64_t>(st.st_size), mtime_ns(st));
  const std::filesystem::path part = tree_part_path(shard_path);
  const std::string part_name = part.string();
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return tl::unexpected(core::IoError::from_errno(errno, part_name));
  }
  Fd file(fd);
  if (auto written = file_ops::write_all(fd, bytes, part_name); !written) {
    return written;
  }
  if (::fsync(fd) != 0) {
    return tl::unexpected(core::IoError::from_errno(errno, part_name));
  }
  if (const int err = file.close(); err != 0) {
    return tl::unexpected(core::IoError::from_errno(err, part_name));
  }
  const std::filesystem::path final_path = tree_path(shard_path);
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    return tl::unexpected(core::IoError::from_errno(errno, final_path.string()));
  }
  return file_ops::sync_folder(final_path.parent_path());
}

tl::expected<void, core::IoError> remove(const std::filesystem::path& shard_path) {
  return file_ops::unlink_if_present(tree_path(shard_path));
}

tl::expected<core::Tree, core::IoError> build_parallel(const std::filesystem::path& shard_path, std::uint64_t length,
                                                       std::uint32_t cache_height, const BuildOptions& options) {
  const std::uint64_t count = core::leaf_count(length);
  const std::uint32_t h = core::Tree::effective_cache_height(count, cache_height);
  const std::uint64_t base = base_nodes(count, h);
  unsigned parallelism = options.parallelism;
  if (parallelism == 0) {
    parallelism = std::max(1u, std::thread::hardware_concurrency());
  }
  const BuildPlan plan = plan_build(base, parallelism);

  std::vector<core::Hash> nodes(static_cast<std::size_t>(base));
  BuildWork work;
  work.base = base;
  work.height = h;
  work.nodes = nodes.data();
  std::vector<WorkerOutcome> outcomes(plan.workers);
  std::vector<std::thread> threads;
  threads.reserve(plan.workers);
  std::exception_ptr start_failure;
  for (unsigned i = 0; i < plan.workers; ++i) {
    WorkerOutcome* out = &outcomes[i];
    try {
      threads.emplace_back([&shard_path, &options, &work, out, i] {
        // Nothing may escape a thread: what it throws is handed to the joiner.
        try {
          if (options.thread_hook) {
            options.thread_hook(i);
          }
          build_batches(shard_path, work);
        } catch (...) {
          out->thrown = std::current_exception();
          work.stop.store(true, std::memory_order_release);
        }
      });
    } catch (...) {
      // The threads already running still point into this frame: join them first.
      start_failure = std::current_exception();
      work.stop.store(true, std::memory_order_release);
      break;
    }
  }
  for (std::thread& t : threads) {
    t.join();
  }
  if (start_failure) {
    throw BuildThreadFailure("a tree build thread could not start: " + describe(start_failure));
  }
  for (const WorkerOutcome& o : outcomes) {
    if (o.thrown) {
      throw BuildThreadFailure("a tree build thread failed: " + describe(o.thrown));
    }
  }
  if (work.error) {
    return tl::unexpected(std::move(*work.error));
  }
  std::optional<core::Tree> tree = core::Tree::from_base(count, cache_height, std::move(nodes));
  if (!tree) {
    return tl::unexpected(core::IoError::of_kind(core::IoKind::Other, "The shard tree has the wrong number of nodes."));
  }
  return std::move(*tree);
}

}  // namespace tree_store

namespace {

Result<std::shared_ptr<const core::Tree>> build_tree_now(const std::filesystem::path& path, std::uint64_t size,
                                                         const BuildOptions& options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return AppError::io(core::IoError::from_errno(errno, path.string()));
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return AppError::io(core::IoError::from_errno(errno, path.string()));
  }
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return AppError::storage(std::string(kShardSizeWrong));
  }
  const auto started = std::chrono::steady_clock::now();
  auto built = tree_store::build_parallel(path, size, kCacheHeight, options);
  if (!built) {
    return AppError::io(std::move(built.error()));
  }
  const auto build_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (auto saved = tree_store::save(path, *built); !saved) {
    log::warn(kTarget, "không lưu được cây của mảnh", {{"path", path.string()}, {"error", saved.error()}});
  }
  log::info(kTarget, "đã dựng cây của mảnh", {{"bytes", size}, {"build_ms", build_ms}});
  return std::make_shared<const core::Tree>(std::move(*built));
}

}  // namespace

Task<Result<std::shared_ptr<const core::Tree>>> build_tree(std::filesystem::path shard_path, std::uint64_t size,
                                                           BuildOptions options) {
  // A failing build thread (or anything else thrown by the work) becomes a
  // Storage error here, on the pool thread, so it never ends the process.
  auto work = [path = std::move(shard_path), size,
               options = std::move(options)]() -> Result<std::shared_ptr<const core::Tree>> {
    try {
      return build_tree_now(path, size, options);
    } catch (...) {
      return join_err(std::current_exception());
    }
  };
  Task<Result<std::shared_ptr<const core::Tree>>> job = runtime::blocking(std::move(work));
  co_return co_await std::move(job);
}

AppError join_err(std::exception_ptr failure) {
  return AppError::storage("A background task failed: " + describe(failure) + ".");
}

AppError proof_err(std::optional<core::IoError> error) {
  if (!error) {
    return AppError::invalid("Invalid leaf indices.");
  }
  return AppError::io(std::move(*error));
}

}  // namespace velnar::node::storage
