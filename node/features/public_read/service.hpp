// PublicReadService: makes one of the renter's stored files readable by
// anybody by publishing its file key on the market and recording it in the
// chain index. No state of its own; shared by reference counting and safe
// from any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain_sync {
class ChainSyncService;
}
namespace velnar::node::keys {
class KeysService;
}

namespace velnar::node::public_read {

class PublicChain;

inline constexpr std::string_view kOrderNotFound = "Order not found.";
inline constexpr std::string_view kNotOwner = "Only the data owner can make this file public.";
inline constexpr std::string_view kAlreadyPublic = "This file is already public.";
inline constexpr std::string_view kNoManifest = "The file manifest is not available yet.";

class PublicReadService {
 public:
  PublicReadService(std::shared_ptr<chain_sync::ChainSyncService> chain_sync, std::shared_ptr<keys::KeysService> keys,
                    std::shared_ptr<const PublicChain> chain);

  // Publishes the order's file key (markPublic) and answers the transaction
  // hash. Before any chain call, in this order: NotFound kOrderNotFound, the
  // wallet's error, UNAUTHORIZED kNotOwner (owner compared in any letter
  // case), CONFLICT kAlreadyPublic, the root key's error, NotFound
  // kNoManifest, the codec error of a manifest the root key cannot open, the
  // error of a malformed key. Then the chain's error. A failed index write
  // after the transaction is logged and the hash still answered.
  Task<Result<std::string>> mark_public(std::uint64_t order_id) const;

 private:
  const std::shared_ptr<chain_sync::ChainSyncService> chain_sync_;
  const std::shared_ptr<keys::KeysService> keys_;
  const std::shared_ptr<const PublicChain> chain_;
};

// The shared service; only constructs.
std::shared_ptr<PublicReadService> build(std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                         std::shared_ptr<keys::KeysService> keys,
                                         std::shared_ptr<const PublicChain> chain);

}  // namespace velnar::node::public_read
