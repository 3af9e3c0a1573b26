// A host-name resolver for tests: answers from a table, at once or late, or never.
// Records every lookup in order. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/webrtc/ice.hpp"
#include "node/shared/runtime/blocking.hpp"

namespace velnar::node::transport::webrtc::testing {

class FakeResolver final : public Resolver {
 public:
  // Answers `addresses` for `host` at once.
  void answer(std::string host, std::vector<std::string> addresses) {
    set(std::move(host), Entry{Mode::Answer, std::move(addresses), {}});
  }
  // Never answers; a cancelled lookup ends with no addresses.
  void hang(std::string host) { set(std::move(host), Entry{Mode::Hang, {}, {}}); }
  // Answers after `delay` on a blocking thread, deaf to cancellation, like getaddrinfo.
  void late(std::string host, std::vector<std::string> addresses, std::chrono::milliseconds delay) {
    set(std::move(host), Entry{Mode::Late, std::move(addresses), delay});
  }
  // Never answers and ignores cancellation; only the end of its io_context ends it.
  void stuck(std::string host) { set(std::move(host), Entry{Mode::Stuck, {}, {}}); }

  // Hosts unknown to the table resolve to nothing.
  Task<std::vector<std::string>> resolve(std::string host, std::uint16_t port) override {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(host, port);
      if (auto it = table_.find(host); it != table_.end()) {
        entry = it->second;
      }
    }
    namespace asio = boost::asio;
    const runtime::Executor executor = co_await asio::this_coro::executor;
    switch (entry.mode) {
      case Mode::Answer:
        break;
      case Mode::Late: {
        auto sleep = runtime::blocking([delay = entry.delay] { std::this_thread::sleep_for(delay); });
        co_await std::move(sleep);
        break;
      }
      case Mode::Hang: {
        asio::steady_timer timer(executor, std::chrono::hours(1));
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(wait);
        std::lock_guard lock(mutex_);
        cancelled_ += ec == asio::error::operation_aborted ? 1 : 0;
        co_return std::vector<std::string>{};
      }
      case Mode::Stuck: {
        asio::steady_timer timer(executor, std::chrono::hours(1));
        auto wait = timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        co_await std::move(wait);
        co_return std::vector<std::string>{};
      }
    }
    co_return entry.addresses;
  }

  std::vector<std::pair<std::string, std::uint16_t>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Hanging lookups that ended through cancellation.
  int cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  enum class Mode { Answer, Hang, Late, Stuck };
  struct Entry {
    Mode mode = Mode::Answer;
    std::vector<std::string> addresses;
    std::chrono::milliseconds delay{0};
  };
  void set(std::string host, Entry entry) {
    std::lock_guard lock(mutex_);
    table_[std::move(host)] = std::move(entry);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Entry> table_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
  int cancelled_ = 0;
};

}  // namespace velnar::node::transport::webrtc::testing
