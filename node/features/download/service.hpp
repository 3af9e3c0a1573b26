// DownloadService: rebuilds a stored file from the hosts of its matched slots.
// It keeps a window of fetches in flight, streams each shard into a temporary
// folder of its own, checks it against the slot's on-chain root, decodes and
// decrypts it in bounded memory into a unique temporary beside the target,
// renames that onto the target and, for the user's own files, credits the
// hosts that served. Stateless between calls; shared, safe from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/hash.hpp"
#include "node/features/download/model.hpp"
#include "node/features/download/ports/shard_fetcher.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain_sync {
class ChainSyncService;
}
namespace velnar::node::keys {
class KeysService;
}
namespace velnar::node::receipts {
class ReceiptsService;
}
namespace velnar::node::wallet {
class WalletService;
}

namespace velnar::node::download {

inline constexpr std::string_view kOrderNotFound = "Order not found.";
inline constexpr std::string_view kNoManifest = "The file manifest is not available yet.";
inline constexpr std::string_view kManifestLocked = "This encryption key cannot open the file's manifest.";
inline constexpr std::string_view kNotPublic = "The owner has not made this file public.";
inline constexpr std::string_view kInvalidK = "Invalid k.";
inline constexpr std::string_view kInvalidShardSize = "Invalid shard size.";
inline constexpr std::string_view kTooFewProviders = "Not enough providers hold this file to rebuild it.";
inline constexpr std::string_view kTooFewShards = "Could not get enough valid shards to rebuild the file.";
inline constexpr std::string_view kReceiptNotSent = "chưa gửi được biên nhận tốc độ";

struct DownloadOptions {
  // Every get is bounded: base plus per_mib for each started MiB of the shard.
  std::chrono::milliseconds get_base{15'000};
  std::chrono::milliseconds get_per_mib{1'000};
};

// w = k + ceil(k / 3): how many fetches run at once.
std::uint64_t window_size(std::uint64_t k);

class DownloadService {
 public:
  DownloadService(std::shared_ptr<chain_sync::ChainSyncService> sync, std::shared_ptr<keys::KeysService> keys,
                  std::shared_ptr<receipts::ReceiptsService> receipts, std::shared_ptr<ShardFetcher> net,
                  std::shared_ptr<wallet::WalletService> wallet, DownloadOptions options = {});
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // The user's own order into `dest_dir`, under the manifest's name reduced to
  // a safe last component. NotFound "Order not found." / "The file manifest is
  // not available yet.", UNAUTHORIZED when the manifest does not open, the key
  // service's and wallet's errors unchanged, then fetch's.
  Task<Result<DownloadOut>> download_own(std::uint64_t order_id, std::filesystem::path dest_dir);
  // A file whose owner published its key, as "velnar-{order_id}.bin" in
  // `dest_dir`; no permit, no receipts. UNAUTHORIZED "The owner has not made
  // this file public." without a published key.
  Task<Result<DownloadOut>> download_public(std::uint64_t order_id, std::filesystem::path dest_dir);
  // Fetches, checks and rebuilds the order's file at `target` (its folder is
  // created when missing) and, with `credit`, credits each host whose shard was
  // used (a failed credit is only logged). The target is replaced only by the
  // final rename; on failure no temporary is left behind. Errors as listed
  // with the constants above, Codec, Storage and Io errors of the rebuild.
  Task<Result<DownloadOut>> fetch(std::uint64_t order_id, core::Bytes32 key, std::filesystem::path target,
                                  std::optional<transport::ReadAuth> auth, bool credit);

 private:
  const std::shared_ptr<chain_sync::ChainSyncService> sync_;
  const std::shared_ptr<keys::KeysService> keys_;
  const std::shared_ptr<receipts::ReceiptsService> receipts_;
  const std::shared_ptr<ShardFetcher> net_;
  const std::shared_ptr<wallet::WalletService> wallet_;
  const DownloadOptions options_;
};

std::shared_ptr<DownloadService> build(std::shared_ptr<chain_sync::ChainSyncService> sync,
                                       std::shared_ptr<keys::KeysService> keys,
                                       std::shared_ptr<receipts::ReceiptsService> receipts,
                                       std::shared_ptr<ShardFetcher> net, std::shared_ptr<wallet::WalletService> wallet,
                                       DownloadOptions options = {});

}  // namespace velnar::node::download
