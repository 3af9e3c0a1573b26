// Upload preparation: a file or folder becomes n = 3k shard files in a
// staging folder, with every shard's Merkle root and leaf count and the
// sealed manifest; and the measure of a source that an upload plan shows.
// Plain blocking code for the blocking pool: each call runs on its caller's
// thread; encryption, erasure coding and fingerprint also spread their work
// over threads they start and join before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "node/features/upload/meter.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::upload {

// Merkle cache height of upload shards.
inline constexpr std::uint32_t kShardCacheHeight = 7;
inline constexpr std::string_view kInvalidSegmentMessage = "Invalid segment.";
inline constexpr std::string_view kThreadStoppedMessage = "A fingerprint thread stopped unexpectedly.";

// What inspect_source finds.
struct SourcePlan {
  std::string name;         // last path component, or "folder" / "file"
  std::uint64_t size = 0;   // a file's length, or the sum of a folder's regular files
  std::uint64_t files = 0;  // 1 for a file
  std::uint64_t packed = 0; // bytes to encrypt: the length, or the tar estimate
  bool is_folder = false;
  bool estimated = false;   // packed is an estimate (folders)
  friend bool operator==(const SourcePlan&, const SourcePlan&) = default;
};

struct PreparedShard {
  std::uint32_t index = 0;
  std::filesystem::path path;
  core::Bytes32 root{};
  std::uint64_t leaf_count = 0;
  friend bool operator==(const PreparedShard&, const PreparedShard&) = default;
};

struct PreparedFile {
  std::string name;  // the manifest's name: the file's, or "{folder}.tar"
  std::vector<PreparedShard> shards;  // n, in index order
  std::vector<std::uint8_t> manifest; // sealed
  std::filesystem::path dir;          // the staging folder
  std::uint64_t plaintext_len = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t data_len = 0;  // the encrypted stream's length
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  core::Bytes32 file_key{};  // a secret
};

// The name of the file "{index}.shard" of a staging folder.
std::string shard_file_name(std::uint32_t index);

// Prepares the file or folder at `source` (links followed) into `staging`
// (created owner-only). A folder is packed into "{name}.tar" there first,
// which is deleted once it has been prepared, whatever the outcome. Errors:
// the cancelled error once `control` is cancelled; Invalid "File or folder
// not found." for anything else than a file or folder; CONFLICT when the
// source changes while it is read; Storage and Codec errors. On failure the
// staging folder may hold partial files, which the caller removes.
Result<PreparedFile> prepare_source(const std::filesystem::path& source, const std::filesystem::path& staging,
                                    const core::Bytes32& root_key, std::uint32_t k, std::uint64_t created_at,
                                    const PrepareControl& control);

// prepare_source of a regular file.
Result<PreparedFile> prepare_file(const std::filesystem::path& source, const std::filesystem::path& staging,
                                  const core::Bytes32& root_key, std::uint32_t k, std::uint64_t created_at,
                                  const PrepareControl& control);

// Encrypts, erasure-codes and fingerprints the file `source` on the meter's
// steps 1 to 3 (the meter's boundaries set by the caller).
Result<PreparedFile> prepare_inner(const std::filesystem::path& source, const std::filesystem::path& staging,
                                   const core::Bytes32& root_key, std::uint32_t k, std::uint64_t created_at,
                                   Meter& meter);

// Measures a source without reading its data. Invalid "File or folder not
// found." when the path names nothing; Storage when a folder cannot be walked.
Result<SourcePlan> inspect_source(const std::filesystem::path& path);

// The tar archive of `folder` under `root_name` at `archive` (owner-only),
// in GNU format. Links resolving inside the folder are followed; links
// resolving outside it, dangling ones and links to a folder being walked
// are stored as link entries and never read. Errors: cancelled; CONFLICT
// when a member changes while it is copied; Storage "Could not pack the
// folder: {}." for the rest. A failure leaves the partial archive.
Result<void> pack_folder(const std::filesystem::path& folder, const std::string& root_name,
                         const std::filesystem::path& archive, Meter& meter);

// The Merkle root and leaf count of the shard file at `path`, counting the
// bytes read on `meter` when given. Cancelled when the meter's upload is
// cancelled during the read, else a Storage error.
Result<std::pair<core::Bytes32, std::uint64_t>> commit(const std::filesystem::path& path, Meter* meter);

// The (root, leaf_count) of commit for paths[0..n), in shard order, on
// min(threads, n) threads (1 for 0); shards above 1 MiB are shared out in
// 1 MiB units. The first error stands, except that a cancelled error beats
// any other.
Result<std::vector<std::pair<core::Bytes32, std::uint64_t>>> fingerprint(
    const std::vector<std::filesystem::path>& paths, std::size_t n, Meter& meter, std::size_t threads);

// min(available cores, max(n, 1)); 1 when the machine does not say.
std::size_t parallelism(std::size_t n);

}  // namespace velnar::node::upload
