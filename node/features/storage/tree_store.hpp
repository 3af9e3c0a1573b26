// Shard tree files and tree building: the tree file beside a shard (N.tree,
// written through N.tree.part), its ten-check load, the parallel build of a
// shard's tree from its file, build_tree for the service, and the error
// conversions join_err and proof_err. The tree_store functions block: run them
// on the blocking pool; build_parallel starts at most 8 threads of its own and
// joins them all before it returns. Safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <tl/expected.hpp>

#include "core/hash.hpp"
#include "core/io_error.hpp"
#include "core/merkle.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::storage {

// Every shard tree is built and loaded with this requested cache height.
inline constexpr std::uint32_t kCacheHeight = 7;
// Base nodes per build thread that the plan allows (4 MiB of shard at
// height 7), and the base nodes one thread reads and hashes at a time.
inline constexpr std::uint64_t kBatchBaseNodes = 1024;
inline constexpr std::uint64_t kReadBaseNodes = 64;
inline constexpr unsigned kMaxBuildThreads = 8;

// "The shard size on disk is wrong."
inline constexpr std::string_view kShardSizeWrong = "The shard size on disk is wrong.";

// N.tree and N.tree.part beside the shard file N.shard.
std::filesystem::path tree_path(const std::filesystem::path& shard_path);
std::filesystem::path tree_part_path(const std::filesystem::path& shard_path);

struct BuildOptions {
  // The parallelism the thread count is bounded by; 0 means what the system
  // reports (1 when it cannot tell).
  unsigned parallelism = 0;
  // Called at the start of each build thread with its number; for tests that
  // make a thread fail. Must be safe to call from several threads at once.
  std::function<void(unsigned)> thread_hook;
};

struct BuildPlan {
  unsigned workers = 1;
  std::uint64_t chunk = 0;  // each worker's even share of base nodes; the last may get fewer
};

// min(parallelism, ceil(base_nodes / 1024)) threads, at least 1 and at most 8,
// each with a share of ceil(base_nodes / threads) base nodes. The build's
// threads take kReadBaseNodes at a time from a shared counter, so a thread
// that gets less of the processor does less of the work.
BuildPlan plan_build(std::uint64_t base_nodes, unsigned parallelism);

// A build thread threw or could not be started; build_tree turns it into the
// Storage error of join_err.
class BuildThreadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace tree_store {

// The tree of the shard's tree file, only when the file is well formed, its
// nodes hash to its root, it is the tree of `expected_leaf_count` leaves at the
// effective `cache_height` with `expected_root`, and its stored shard length
// and modification time equal the shard file's. Anything else, a read error
// included, answers nothing.
std::optional<core::Tree> load(const std::filesystem::path& shard_path, const core::Hash& expected_root,
                               std::uint64_t expected_leaf_count, std::uint32_t cache_height);

// Writes the tree file for the shard's current length and modification time
// through the part file: write, fsync, rename over the tree file, fsync of the
// folder. A part file left by a failure is overwritten by the next save.
tl::expected<void, core::IoError> save(const std::filesystem::path& shard_path, const core::Tree& tree);

// Deletes the tree file; a missing file is success. Part files are left alone.
tl::expected<void, core::IoError> remove(const std::filesystem::path& shard_path);

// The tree of the first `length` bytes' leaves (zero past the end), hashed on
// the threads of plan_build, each with its own file handle, in batches of at
// most 1024 base nodes. Fails with the first failing thread's I/O error (in
// thread order). Throws BuildThreadFailure when a thread throws or cannot start.
tl::expected<core::Tree, core::IoError> build_parallel(const std::filesystem::path& shard_path, std::uint64_t length,
                                                       std::uint32_t cache_height, const BuildOptions& options = {});

}  // namespace tree_store

// On the blocking pool: checks that the shard file is `size` bytes (Storage
// kShardSizeWrong, or Io when it cannot be opened), builds its tree at height 7
// (Io on failure) and saves the tree file; a failed save is logged at WARN and
// the tree is still answered. A failing build thread gives join_err's error.
Task<Result<std::shared_ptr<const core::Tree>>> build_tree(std::filesystem::path shard_path, std::uint64_t size,
                                                           BuildOptions options = {});

// Storage "A background task failed: {}." with the failure's description.
AppError join_err(std::exception_ptr failure);
// Invalid "Invalid leaf indices." without an I/O error, the Io error with one.
AppError proof_err(std::optional<core::IoError> error);

}  // namespace velnar::node::storage
