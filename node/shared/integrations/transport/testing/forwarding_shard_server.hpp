// A ShardServer that hands every request to another one; tests and test
// programs override what they change (a slow or a late put).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "node/shared/integrations/transport/serve.hpp"

namespace velnar::node::transport::testing {

// Each operation awaits the same operation of the inner server with its arguments unchanged and
// returns that result, errors included, so an override can add work before or after the forwarded
// call. The inner server is shared with whoever else holds it and stays the same for the wrapper's
// life.
class ForwardingShardServer : public ShardServer {
 public:
  explicit ForwardingShardServer(std::shared_ptr<ShardServer> inner) : inner_(std::move(inner)) {}
  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    // The body is passed on unread, by reference: the caller keeps it alive until this await ends.
    Result<void> r = co_await inner_->put(order, slot, len, body);
    co_return r;
  }
  Task<Result<ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                const ReadAuth* auth) override {
    Result<ShardHandle> r = co_await inner_->get(order, slot, check_leaf, auth);
    co_return r;
  }
  Task<Result<SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start, std::uint32_t count,
                                    const ReadAuth* auth) override {
    Result<SegmentRead> r = co_await inner_->segment(order, slot, start, count, auth);
    co_return r;
  }
  Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                             const std::string& signature) override {
    Result<void> r = co_await inner_->receipt(owner, period, step, points, signature);
    co_return r;
  }

 protected:
  // Dereferenced without a check, so the constructor must be given a non-null server.
  ShardServer& inner() { return *inner_; }

 private:
  const std::shared_ptr<ShardServer> inner_;
};

}  // namespace velnar::node::transport::testing
