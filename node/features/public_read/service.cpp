/*
 * Turns a private order into a public one by moving its file key from the sealed manifest to the
 * market. The order row from the chain index supplies the owner, the public mark and the manifest;
 * the wallet address and the root key come from the two other services. The same 32 key bytes then
 * go first to the market and after that, as hex text, to the index. Each step needs the result of
 * the one before, so the first error ends the task and nothing is sent unless the whole chain of
 * checks has passed.
 */
#include "node/features/public_read/service.hpp"

#include <optional>
#include <utility>

#include "codec/manifest.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/public_read/public_chain.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::public_read {

namespace {
constexpr std::string_view kTarget = "public_read";
}  // namespace

PublicReadService::PublicReadService(std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                     std::shared_ptr<keys::KeysService> keys, std::shared_ptr<const PublicChain> chain)
    : chain_sync_(std::move(chain_sync)), keys_(std::move(keys)), chain_(std::move(chain)) {}

Task<Result<std::string>> PublicReadService::mark_public(std::uint64_t order_id) const {
  Result<std::optional<chain_sync::OrderRow>> order = co_await chain_sync_->order(order_id);
  VELNAR_CO_TRY(order);
  if (!*order) {
    co_return AppError::not_found(std::string(kOrderNotFound));
  }
  Result<std::string> me = co_await chain_->my_address();
  VELNAR_CO_TRY(me);
  // Address text carries no meaning in its letter case, so both sides are lowered first; without
  // that, a row holding "0xF39F..." would not match a wallet answering "0xf39f...".
  if (chain_sync::lower_ascii((*order)->owner) != chain_sync::lower_ascii(*me)) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kNotOwner));
  }
  // A stored key is the mark of a public order. Testing it ahead of the manifest means an order
  // that is public but has no manifest answers Conflict, not NotFound.
  if ((*order)->file_key) {
    co_return AppError::rule(ErrorCode::Conflict, std::string(kAlreadyPublic));
  }
  Result<core::Bytes32> root = co_await keys_->root_key();
  VELNAR_CO_TRY(root);
  // Must stay ahead of the open call below, which dereferences the optional manifest.
  if (!(*order)->manifest) {
    co_return AppError::not_found(std::string(kNoManifest));
  }
  codec::CodecResult<codec::Manifest> manifest = codec::manifest::open(*root, *(*order)->manifest);
  if (!manifest) {
    co_return AppError::codec(std::move(manifest).error());
  }
  // The manifest carries the key as hex text while the market call takes 32 raw bytes, so
  // malformed text ends here, before a transaction exists.
  Result<core::Bytes32> key = transport::parse_hex32(manifest->file_key);
  VELNAR_CO_TRY(key);
  Result<std::string> tx = co_await chain_->mark_public(order_id, *key);
  VELNAR_CO_TRY(tx);
  // The transaction is sent: a failed write only delays the index, which
  // stores the key when it reads the market's MarkedPublic event.
  Result<void> stored = co_await chain_sync_->record_public(order_id, chain::to_hex(*key));
  if (!stored) {
    log::warn(kTarget, "không ghi được khoá công khai vào chỉ mục", {{"order_id", order_id}, {"error", stored.error()}});
  }
  co_return std::move(*tx);
}

std::shared_ptr<PublicReadService> build(std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                         std::shared_ptr<keys::KeysService> keys,
                                         std::shared_ptr<const PublicChain> chain) {
  return std::make_shared<PublicReadService>(std::move(chain_sync), std::move(keys), std::move(chain));
}

}  // namespace velnar::node::public_read
