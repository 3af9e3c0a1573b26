/*
 * Passes its arguments on to StorageService::create, moving the owned ones and adding no checks,
 * so a failure there reaches the caller unchanged.
 */
#include "node/features/storage/build.hpp"

#include <utility>

namespace velnar::node::storage {

Result<std::shared_ptr<StorageService>> build(db::Pool pool, std::filesystem::path storage_dir,
                                              std::uint64_t capacity_bytes, std::shared_ptr<const clock::Clock> clock,
                                              StorageOptions options) {
  return StorageService::create(std::move(pool), std::move(storage_dir), capacity_bytes, std::move(clock),
                                std::move(options));
}

}  // namespace velnar::node::storage
