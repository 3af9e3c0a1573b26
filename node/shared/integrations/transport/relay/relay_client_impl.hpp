// The relay client's shared state and the dialling of one connection, split so
// that the plain and the TLS WebSocket (each a heavy Beast instantiation)
// compile in files of their own. Private to relay_client*.cpp. Impl is guarded
// by Impl::mutex where its members say so.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "node/shared/http/url.hpp"
#include "node/shared/integrations/transport/relay/relay_client.hpp"
#include "node/shared/integrations/transport/relay/relay_protocol.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"

namespace velnar::node::transport::relay {

struct RelayClient::Impl {
  Impl(runtime::Executor strand_, std::string url_, http::Url parsed_, std::string canonical_,
       const NodeSecretKey& key_, RelayClientOptions options_)
      : strand(std::move(strand_)),
        url(std::move(url_)),
        parsed(std::move(parsed_)),
        canonical(std::move(canonical_)),
        ws_path(relay_ws_path(canonical)),
        key(key_.clone()),
        id(key.public_key()),
        options(std::move(options_)),
        out(options.send_queue_bytes, std::min(options.send_queue_bytes, kMaxFrame)) {}

  const runtime::Executor strand;
  const std::string url;
  const http::Url parsed;
  const std::string canonical;
  const std::string ws_path;
  const NodeSecretKey key;
  const NodeId id;
  const RelayClientOptions options;
  const runtime::CancelToken token;

  mutable std::mutex mutex;
  RelayState state = RelayState::Connecting;
  bool stopped = false;
  bool finished = false;
  FrameQueue out;
  std::deque<RelayDatagram> in;
  RelayClientStats stats;

  runtime::Notify out_ready;      // the writer: a frame was queued, or the connection ends
  runtime::EventCount in_changed;  // recv(): a datagram arrived, or stopped
  runtime::EventCount state_ev;
  runtime::EventCount finished_ev;

  void set_state(RelayState s) {
    {
      std::lock_guard lock(mutex);
      if (stopped || state == s) {
        return;
      }
      state = s;
      if (s != RelayState::Connected) {
        out.clear();
      }
    }
    state_ev.notify_all();
  }

  // Asks the loop to end; the caller waits for `finished` if it wants to.
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        return;
      }
      stopped = true;
      state = RelayState::Disconnected;
      out.clear();
      in.clear();
    }
    token.cancel();
    out_ready.notify_one();
    in_changed.notify_all();
    state_ev.notify_all();
  }
};

namespace internal {

// Under the networking target, which the default filter keeps at warn.
inline constexpr std::string_view kTarget = "velnar_node::net::relay";

// Dials, logs in and runs one connection to its end, over plain TCP or TLS.
// True when the login succeeded.
Task<bool> connect_plain(std::shared_ptr<RelayClient::Impl> impl);
Task<bool> connect_tls(std::shared_ptr<RelayClient::Impl> impl);

}  // namespace internal
}  // namespace velnar::node::transport::relay
