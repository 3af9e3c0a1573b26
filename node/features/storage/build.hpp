// build: the storage service as the node's hosting start builds it, from the
// pool, the configured storage folder and allocation, and the node's clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "node/features/storage/service.hpp"

namespace velnar::node::storage {

// The storage service over `storage_dir` with `capacity_bytes` allocated.
// Config "The storage folder's path is not valid UTF-8; choose another folder."
// when the folder's path is not valid UTF-8. Creates nothing on disk.
Result<std::shared_ptr<StorageService>> build(db::Pool pool, std::filesystem::path storage_dir,
                                              std::uint64_t capacity_bytes, std::shared_ptr<const clock::Clock> clock,
                                              StorageOptions options = {});

}  // namespace velnar::node::storage
