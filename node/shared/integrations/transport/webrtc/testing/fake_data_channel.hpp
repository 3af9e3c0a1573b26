// A data channel for tests and benchmarks: the "browser" side pushes events with
// push()/close_from_browser()/end_events(); what the host sends is recorded (or
// handed to on_send) and can be awaited. Used from one io_context at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/transport/webrtc/data_channel.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/runtime/testing/changed_within.hpp"

namespace velnar::node::transport::webrtc::testing {

class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(std::optional<std::string> label = std::string("velnar/1"), std::string protocol = {})
      : label_(std::move(label)), protocol_(std::move(protocol)) {
    auto [tx, rx] = runtime::make_mpsc<ChannelEvent>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Browser side.
  void push(std::vector<std::uint8_t> data, bool binary = true) {
    if (tx_) {
      tx_->send(ChannelEvent{ChannelEvent::Kind::Message, std::move(data), binary});
    }
  }
  void push_text(const std::string& text) { push(std::vector<std::uint8_t>(text.begin(), text.end()), false); }
  void push_other() {
    if (tx_) {
      tx_->send(ChannelEvent{ChannelEvent::Kind::Other, {}, true});
    }
  }
  void close_from_browser() {
    if (tx_) {
      tx_->send(ChannelEvent{ChannelEvent::Kind::Close, {}, true});
    }
  }
  // No further events: next_event answers none once the queue is empty.
  void end_events() { tx_.reset(); }

  // When set, sent messages go here instead of being recorded.
  std::function<void(std::span<const std::uint8_t>)> on_send;
  // When set, every send fails with this text.
  std::optional<std::string> send_error;

  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_count_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // True once `count` messages have been sent or the channel was closed;
  // false when `limit` passes first.
  [[nodiscard]] Task<bool> wait_sent(std::size_t count,
                                     std::chrono::milliseconds limit = runtime::testing::kFakeWaitLimit) const {
    std::function<bool()> sent = [this, count] {
      std::lock_guard lock(mutex_);
      return sent_count_ >= count || closed_;
    };
    const bool done = co_await runtime::testing::changed_within(changed_, std::move(sent), limit);
    co_return done;
  }
  // True once the host closed the channel; false when `limit` passes first.
  [[nodiscard]] Task<bool> wait_closed(std::chrono::milliseconds limit = runtime::testing::kFakeWaitLimit) const {
    std::function<bool()> closed = [this] { return this->closed(); };
    const bool done = co_await runtime::testing::changed_within(changed_, std::move(closed), limit);
    co_return done;
  }

  // Host side.
  std::optional<std::string> label() const override { return label_; }
  std::string protocol() const override { return protocol_; }

  Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    if (send_error) {
      co_return tl::unexpected(*send_error);
    }
    if (on_send) {
      on_send(message);
    }
    {
      std::lock_guard lock(mutex_);
      if (!on_send) {
        sent_.emplace_back(message.begin(), message.end());
      }
      ++sent_count_;
    }
    changed_.notify_all();
    co_return tl::expected<void, std::string>();
  }

  Task<std::optional<ChannelEvent>> next_event() override {
    std::optional<ChannelEvent> event = co_await rx_->recv();
    co_return event;
  }

  Task<tl::expected<void, std::string>> close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    co_return tl::expected<void, std::string>();
  }

 private:
  std::optional<std::string> label_;
  std::string protocol_;
  std::optional<runtime::MpscSender<ChannelEvent>> tx_;
  std::optional<runtime::MpscReceiver<ChannelEvent>> rx_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::size_t sent_count_ = 0;
  bool closed_ = false;
  runtime::EventCount changed_;
};

// A data message of `payload`, and the end marker.
inline std::vector<std::uint8_t> data_message(std::string_view payload) {
  std::vector<std::uint8_t> m{1};
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}
inline std::vector<std::uint8_t> end_message() { return {2}; }

}  // namespace velnar::node::transport::webrtc::testing
