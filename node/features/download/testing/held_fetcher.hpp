// HeldFetcher: a ShardFetcher over another that holds back the answer of the
// chosen slots' streamed gets for a while after their bodies are written, so
// a test can see what is done with bytes not yet checked. Set the holds
// before use; then thread-safe as the fetcher below it.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/features/download/ports/shard_fetcher.hpp"

namespace velnar::node::download::testing {

class HeldFetcher final : public ShardFetcher {
 public:
  explicit HeldFetcher(std::shared_ptr<ShardFetcher> inner) : inner_(std::move(inner)) {}

  void hold(std::uint32_t slot, std::chrono::milliseconds for_) { holds_[slot] = for_; }

  Task<Result<transport::GetResult>> get(std::string peer, std::uint64_t order, std::uint32_t slot,
                                         std::uint64_t check_leaf, std::uint64_t max_len,
                                         std::optional<transport::ReadAuth> auth) override {
    Result<transport::GetResult> got = co_await inner_->get(peer, order, slot, check_leaf, max_len, std::move(auth));
    co_return got;
  }

  Task<Result<transport::StreamedShard>> get_into(std::string peer, std::uint64_t order, std::uint32_t slot,
                                                  std::uint64_t check_leaf, std::uint64_t max_len,
                                                  std::optional<transport::ReadAuth> auth, std::filesystem::path file,
                                                  runtime::CancelToken abort,
                                                  std::function<void(std::uint64_t)> written) override {
    Task<Result<transport::StreamedShard>> getting = inner_->get_into(
        peer, order, slot, check_leaf, max_len, std::move(auth), std::move(file), abort, std::move(written));
    Result<transport::StreamedShard> got = co_await std::move(getting);
    if (auto h = holds_.find(slot); h != holds_.end()) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, h->second);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return got;
  }

 private:
  const std::shared_ptr<ShardFetcher> inner_;
  std::map<std::uint32_t, std::chrono::milliseconds> holds_;
};

}  // namespace velnar::node::download::testing
