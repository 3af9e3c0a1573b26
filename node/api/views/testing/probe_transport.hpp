// ProbeTransport: a chain transport for the views' tests that passes calls to
// a real transport, can be switched down (every call then fails as a refused
// connection would), and counts the calls by method and by calldata prefix.
// Safe from the node's thread and the test's at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/rpc_transport.hpp"

namespace velnar::node::api::views::testing {

class ProbeTransport final : public chain::RpcTransport {
 public:
  explicit ProbeTransport(std::shared_ptr<chain::RpcTransport> inner) : inner_(std::move(inner)) {}

  Task<Result<std::string>> call(std::string method, std::string params_json,
                                 runtime::CancelToken token) const override {
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({method, params_json});
      refused = !refuse_.empty() && params_json.find(refuse_) != std::string::npos;
    }
    if (down.load() || refused) {
      co_return AppError::chain("Connection refused.");
    }
    auto inner = inner_;
    auto out = co_await inner->call(std::move(method), std::move(params_json), std::move(token));
    co_return out;
  }
  std::string origin() const override { return inner_->origin(); }

  std::size_t count(const std::string& method) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) {
      n += c.first == method ? 1 : 0;
    }
    return n;
  }
  // eth_call requests whose calldata starts with `view`'s encoding.
  template <typename View>
  std::size_t views(const View& view) const {
    const std::string prefix = chain::to_hex(view.encode());
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) {
      n += c.first == "eth_call" && c.second.find(prefix) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // Calls other than the index loop's head and log reads.
  std::size_t reads() const {
    return count("eth_call") + count("eth_getBalance");
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Refuses the eth_call requests of `view` from now on.
  template <typename View>
  void refuse(const View& view) {
    std::lock_guard lock(mutex_);
    refuse_ = chain::to_hex(view.encode());
  }

  std::atomic<bool> down{false};

 private:
  std::shared_ptr<chain::RpcTransport> inner_;
  mutable std::mutex mutex_;
  std::string refuse_;
  mutable std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace velnar::node::api::views::testing
