/*
 * Forwards shard requests to a server that can be set or replaced while requests are running. Each
 * operation takes its own handle on the current target under a short shared lock, then awaits the
 * target without the lock. New shards pass a second check, the admitting flag, which the other
 * operations skip.
 */
#include "node/app/late_server.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace velnar::node::app {

// The shared lock lets many requests copy the handle at once. The copy is what keeps the target
// alive after the lock is released.
Result<std::shared_ptr<transport::ShardServer>> LateServer::target() const {
  std::shared_lock lock(mutex_);
  if (!target_) {
    return tl::unexpected(AppError::rule(ErrorCode::NotReady, std::string(kHostingNotEnabled)));
  }
  return target_;
}

// Waits for running copies of the handle to finish, not for running operations. A null server
// brings back the NotReady answer.
void LateServer::set_target(std::shared_ptr<transport::ShardServer> server) {
  std::unique_lock lock(mutex_);
  target_ = std::move(server);
}

// Each operation copies the handle first and holds it until the forwarded call
// ends, so a target replaced meanwhile stays alive for the calls still on it.

Task<Result<void>> LateServer::put(std::uint64_t order, std::uint32_t slot, std::uint64_t len,
                                   transport::ByteReader& body) {
  auto server = target();
  if (!server) {
    co_return tl::unexpected(std::move(server).error());
  }
  // Checked once, at the start: a put that has passed this point runs to its end even if admitting
  // is switched off meanwhile.
  if (!admitting()) {
    // Refused before a byte of the body is read.
    co_return tl::unexpected(AppError::rule(ErrorCode::NotReady, std::string(kHostingNotEnabled)));
  }
  const std::shared_ptr<transport::ShardServer> held = *std::move(server);
  auto result = co_await held->put(order, slot, len, body);
  co_return result;
}

Task<Result<transport::ShardHandle>> LateServer::get(std::uint64_t order, std::uint32_t slot,
                                                     std::uint64_t check_leaf, const transport::ReadAuth* auth) {
  auto server = target();
  if (!server) {
    co_return tl::unexpected(std::move(server).error());
  }
  // No admitting check here, nor in segment and receipt, so shards already held stay readable
  // after hosting is switched off.
  const std::shared_ptr<transport::ShardServer> held = *std::move(server);
  auto result = co_await held->get(order, slot, check_leaf, auth);
  co_return result;
}

Task<Result<transport::SegmentRead>> LateServer::segment(std::uint64_t order, std::uint32_t slot,
                                                         std::uint64_t start, std::uint32_t count,
                                                         const transport::ReadAuth* auth) {
  auto server = target();
  if (!server) {
    co_return tl::unexpected(std::move(server).error());
  }
  const std::shared_ptr<transport::ShardServer> held = *std::move(server);
  auto result = co_await held->segment(order, slot, start, count, auth);
  co_return result;
}

Task<Result<void>> LateServer::receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                                       std::uint64_t points, const std::string& signature) {
  auto server = target();
  if (!server) {
    co_return tl::unexpected(std::move(server).error());
  }
  const std::shared_ptr<transport::ShardServer> held = *std::move(server);
  auto result = co_await held->receipt(owner, period, step, points, signature);
  co_return result;
}

}  // namespace velnar::node::app
