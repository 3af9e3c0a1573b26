#include "node/shared/integrations/transport/relay/relay_client.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/relay/relay_client_impl.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport::relay {

namespace asio = boost::asio;
using internal::kTarget;

namespace {

using Impl = RelayClient::Impl;

Task<bool> connect_once(std::shared_ptr<Impl> impl) {
  if (impl->parsed.scheme == http::Scheme::Https) {
    const bool ok = co_await internal::connect_tls(impl);
    co_return ok;
  }
  const bool ok = co_await internal::connect_plain(impl);
  co_return ok;
}

Task<void> run_loop(std::shared_ptr<Impl> impl) {
  auto backoff = impl->options.backoff_initial;
  for (;;) {
    if (impl->token.is_cancelled()) {
      break;
    }
    impl->set_state(RelayState::Connecting);
    const bool logged_in = co_await connect_once(impl);
    impl->set_state(RelayState::Disconnected);
    if (logged_in) {
      backoff = impl->options.backoff_initial;
    }
    const bool slept = co_await runtime::sleep_or_cancel(backoff, impl->token);
    if (!slept) {
      break;
    }
    if (!logged_in) {
      backoff = std::min(backoff * 2, impl->options.backoff_max);
    }
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->finished = true;
  }
  impl->finished_ev.notify_all();
}

}  // namespace

Result<std::shared_ptr<RelayClient>> RelayClient::start(runtime::Executor executor, std::string url,
                                                        const NodeSecretKey& key, RelayClientOptions options) {
  if (options.max_datagram == 0 || options.max_datagram > kMaxDatagram) {
    return AppError::invalid("max_datagram must be between 1 and 65536");
  }
  if (options.send_queue_bytes < kRecordHeader + options.max_datagram + 1) {
    return AppError::invalid("send_queue_bytes must hold at least one datagram");
  }
  if (options.recv_queue_datagrams == 0) {
    return AppError::invalid("recv_queue_datagrams must be at least 1");
  }
  if (options.backoff_initial.count() <= 0 || options.backoff_max < options.backoff_initial ||
      options.connect_timeout.count() <= 0 || options.idle_timeout.count() <= 0) {
    return AppError::invalid("relay client time limits must be positive");
  }
  Result<std::string> canonical = canonical_relay_url(url);
  if (!canonical) {
    return canonical.error();
  }
  Result<http::Url> parsed = http::parse_url(*canonical);
  if (!parsed) {
    return parsed.error();
  }
  runtime::Executor strand = asio::make_strand(executor);
  auto impl = std::make_shared<Impl>(strand, std::move(url), std::move(*parsed), std::move(*canonical), key,
                                     std::move(options));
  asio::co_spawn(strand, run_loop(impl), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kTarget, "vòng kết nối relay lỗi ngoài dự kiến", {{"error", ex.what()}});
      }
    }
  });
  return std::shared_ptr<RelayClient>(new RelayClient(std::move(impl)));
}

RelayClient::~RelayClient() {
  if (impl_) {
    impl_->request_stop();
  }
}

const std::string& RelayClient::url() const { return impl_->url; }

NodeId RelayClient::node_id() const { return impl_->id; }

RelayState RelayClient::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

RelayClientStats RelayClient::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

bool RelayClient::send(const NodeId& to, std::span<const std::uint8_t> datagram) {
  bool wake = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || impl_->state != RelayState::Connected || datagram.empty() ||
        datagram.size() > impl_->options.max_datagram) {
      ++impl_->stats.send_dropped;
      return false;
    }
    // The writer only sleeps on an empty queue, so only the first frame wakes it.
    wake = impl_->out.empty();
    if (!impl_->out.push(to, datagram)) {
      ++impl_->stats.send_dropped;
      return false;
    }
    ++impl_->stats.sent;
  }
  if (wake) {
    impl_->out_ready.notify_one();
  }
  return true;
}

std::optional<RelayDatagram> RelayClient::try_recv() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped || impl_->in.empty()) {
    return std::nullopt;
  }
  RelayDatagram d = std::move(impl_->in.front());
  impl_->in.pop_front();
  return d;
}

Task<std::optional<RelayDatagram>> RelayClient::recv() {
  auto impl = impl_;
  for (;;) {
    const auto epoch = impl->in_changed.epoch();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->stopped) {
        co_return std::nullopt;
      }
      if (!impl->in.empty()) {
        RelayDatagram d = std::move(impl->in.front());
        impl->in.pop_front();
        co_return d;
      }
    }
    co_await impl->in_changed.wait_past(epoch);
  }
}

Task<RelayState> RelayClient::state_changed(RelayState seen) {
  auto impl = impl_;
  for (;;) {
    const auto epoch = impl->state_ev.epoch();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->stopped) {
        co_return RelayState::Disconnected;
      }
      if (impl->state != seen) {
        co_return impl->state;
      }
    }
    co_await impl->state_ev.wait_past(epoch);
  }
}

Task<void> RelayClient::stop() {
  auto impl = impl_;
  impl->request_stop();
  for (;;) {
    const auto epoch = impl->finished_ev.epoch();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->finished) {
        co_return;
      }
    }
    co_await impl->finished_ev.wait_past(epoch);
  }
}

}  // namespace velnar::node::transport::relay
