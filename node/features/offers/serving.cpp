// OfferService's read side: the read check, whole-shard reads and leaf segments.
#include <string>
#include <utility>
#include <vector>

#include "node/features/offers/service.hpp"
#include "node/shared/integrations/transport/peer/file_reader.hpp"

namespace velnar::node::offers {

namespace {

constexpr std::string_view kOrderNotFound = "Order not found.";
constexpr std::string_view kPermitRequired = "This data is not public: the owner's read permit is required.";
constexpr std::string_view kCheckLeafOutOfRange = "The check leaf is out of range.";
constexpr std::string_view kCheckLeafMissing = "The check leaf is missing.";
constexpr std::string_view kLeafCountRange = "The leaf count must be between 1 and 128.";
constexpr std::string_view kRangeOutOfBounds = "The requested range is out of bounds.";
// At 32 bytes a leaf this caps one segment's data at 4096 bytes. The text of kLeafCountRange
// spells out the same 128, so the two have to change together.
constexpr std::uint32_t kMaxSegmentLeaves = 128;

// Null becomes nullopt, which authorize_read takes as "no permit given". Copying lets the permit
// travel by value into that coroutine, so the caller's pointer is not needed across its chain
// reads.
std::optional<transport::ReadAuth> copy_auth(const transport::ReadAuth* auth) {
  return auth ? std::optional<transport::ReadAuth>(*auth) : std::nullopt;
}

}  // namespace

// Publicity is asked first, so a public order passes whatever permit comes with it, even a bad
// one. The order is looked up before the permit is missed, so an unknown private id answers "not
// found" with or without a permit.
Task<Result<void>> OfferService::authorize_read(std::uint64_t order_id, std::optional<transport::ReadAuth> auth) {
  // Keeps the service alive while the coroutine is suspended, which requires that a shared_ptr
  // already owns it.
  auto self = shared_from_this();
  std::shared_ptr<const OfferChain> chain = chain_;
  Result<bool> is_public = co_await chain->is_public(order_id);
  VELNAR_CO_TRY(is_public);
  if (*is_public) {
    co_return Result<void>();
  }
  Result<std::optional<ChainOrder>> order = co_await chain->get_order(order_id);
  VELNAR_CO_TRY(order);
  if (!*order) {
    co_return AppError::not_found(std::string(kOrderNotFound));
  }
  if (!auth) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kPermitRequired));
  }
  // The owner handed over is the one the chain records for this order, not the one the permit
  // names.
  co_return transport::verify(*auth, address_text((*order)->owner), clock_->now());
}

Task<Result<transport::ShardHandle>> OfferService::get(std::uint64_t order, std::uint32_t slot,
                                                       std::uint64_t check_leaf, const transport::ReadAuth* auth) {
  auto self = shared_from_this();
  Result<void> allowed = co_await authorize_read(order, copy_auth(auth));
  VELNAR_CO_TRY(allowed);
  std::shared_ptr<storage::StorageService> storage = storage_;
  Result<storage::StoredShard> shard = co_await storage->get_matched(order, slot);
  VELNAR_CO_TRY(shard);
  // Leaves count from zero: with 128 leaves, 127 is the last one accepted and 128 is refused.
  if (check_leaf >= shard->leaf_count) {
    co_return AppError::invalid(std::string(kCheckLeafOutOfRange));
  }
  // The proof reads through a handle of its own before the reader's is opened.
  std::vector<std::uint64_t> indices{check_leaf};
  Result<storage::ShardProof> proof = co_await storage->multiproof(*shard, std::move(indices));
  VELNAR_CO_TRY(proof);
  // Guards the front() below, which is undefined on an empty vector.
  if (proof->leaves.empty()) {
    co_return AppError::storage(std::string(kCheckLeafMissing));
  }
  Result<storage::ShardFile> file = co_await storage->open(*shard);
  VELNAR_CO_TRY(file);
  transport::ShardHandle handle;
  handle.len = shard->size;
  handle.leaf = proof->leaves.front();
  handle.proof = std::move(proof->proof);
  // release() gives the open file up to the reader, which from then on travels with the handle.
  handle.reader = transport::FileReader::adopt(file->release(), shard->path);
  co_return handle;
}

Task<Result<transport::SegmentRead>> OfferService::segment(std::uint64_t order, std::uint32_t slot,
                                                           std::uint64_t start, std::uint32_t count,
                                                           const transport::ReadAuth* auth) {
  auto self = shared_from_this();
  Result<void> allowed = co_await authorize_read(order, copy_auth(auth));
  VELNAR_CO_TRY(allowed);
  // Tested before the storage lookup, so a bad count is refused even for a slot that holds
  // nothing.
  if (count == 0 || count > kMaxSegmentLeaves) {
    co_return AppError::invalid(std::string(kLeafCountRange));
  }
  std::shared_ptr<storage::StorageService> storage = storage_;
  Result<storage::StoredShard> shard = co_await storage->get_matched(order, slot);
  VELNAR_CO_TRY(shard);
  std::uint64_t end = 0;
  // The sum can wrap: start 2^64 - 11 with count 20 gives end 9, which would pass the leaf_count
  // comparison by itself. end is exclusive, so start 0 with count 128 just fits a shard of 128
  // leaves.
  if (__builtin_add_overflow(start, std::uint64_t{count}, &end) || end > shard->leaf_count) {
    co_return AppError::invalid(std::string(kRangeOutOfBounds));
  }
  std::vector<std::uint64_t> indices;
  indices.reserve(count);
  for (std::uint64_t i = start; i < end; ++i) {
    indices.push_back(i);
  }
  // The record can be moved away here because leaf_count was its last use.
  Result<storage::ShardProof> proof = co_await storage->multiproof(std::move(*shard), std::move(indices));
  VELNAR_CO_TRY(proof);
  transport::SegmentRead read;
  read.data.reserve(proof->leaves.size() * 32);
  for (const core::Bytes32& leaf : proof->leaves) {
    read.data.insert(read.data.end(), leaf.begin(), leaf.end());
  }
  read.proof = std::move(proof->proof);
  co_return read;
}

}  // namespace velnar::node::offers
