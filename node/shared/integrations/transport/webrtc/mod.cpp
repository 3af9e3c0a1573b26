/*
 * Reconciles running signalling sessions with the latest relay list until cancelled. run_provider
 * moves provider_body onto a fresh strand and turns an escaping standard exception into a log
 * entry. provider_body builds the shared Ctx, sizes its call cap, then loops: read the list,
 * cancel sessions that no longer match, start those that are absent, and wait for a list change or
 * cancellation. provider_runner packs the options into a reusable callable that subscribes to a
 * relay list and enters the same path.
 */
#include "node/shared/integrations/transport/webrtc/mod.hpp"

#include <exception>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/task_set.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport::webrtc {

namespace asio = boost::asio;

namespace {

// The tests select captured log events by this exact text, so the two must change together.
constexpr std::string_view kTarget = "velnar_node::transport::webrtc";

// What was started for one URL: ice is compared with the new list to detect a change, and token
// stops this session alone.
struct Running {
  std::vector<IceServer> ice;
  runtime::CancelToken token;
};

Task<void> default_session(std::shared_ptr<Ctx> ctx, std::string url, std::vector<IceServer> ice,
                           runtime::CancelToken token, SessionOptions options) {
  co_await run_session(std::move(ctx), std::move(url), std::move(ice), std::move(token), std::move(options));
}

// Everything of the provider runs on one strand: its tables, and the token and
// relay-list waits it races (Asio's cancellation is not thread-safe).
Task<void> provider_body(NodeSecretKey key, std::shared_ptr<ShardServer> server,
                         runtime::WatchReceiver<RelayList::Snapshot> relays, runtime::CancelToken token,
                         ProviderOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto ctx = std::make_shared<Ctx>(ex, std::move(server), token, node_key(key), options.library, options.call_timing,
                                   options.limits);
  ctx->resolver = options.resolver;
  ctx->descriptors = std::move(options.descriptors);
  // Raising the limit has to come before the probe below, or the call cap would be computed from
  // the lower soft limit.
  if (!ctx->descriptors) {
    (void)raise_descriptor_limit();
    ctx->descriptors = &descriptor_use;
  }
  // A probe that yields nothing leaves call_cap as the Ctx set it.
  if (std::optional<DescriptorUse> use = ctx->descriptors()) {
    ctx->call_cap = call_cap(ctx->limits, *use);
    if (ctx->call_cap < ctx->limits.max_calls) {
      log::warn(kTarget, "giới hạn mô tả tệp chỉ đủ cho ít cuộc gọi WebRTC hơn",
                {{"limit", use->limit}, {"open", use->open}, {"calls", ctx->call_cap}});
    }
  }
  std::map<std::string, Running> sessions;
  runtime::TaskSet session_tasks(ex);
  bool following = true;
  while (!token.is_cancelled()) {
    // Marked as seen before the reconcile, so a list sent after this read still counts as a change
    // for changed() below.
    const RelayList::Snapshot list = relays.get_and_mark_seen();
    // A null snapshot leaves this empty, which ends the running sessions just as an empty list
    // does.
    std::map<std::string, std::vector<IceServer>> wanted;
    if (list) {
      for (const Relay& relay : list->relays) {
        wanted[relay.signal] = relay.ice_servers;  // a later relay's servers win
      }
    }
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto want = wanted.find(it->first);
      // Vector equality depends on order, so the same servers in another order also restart the
      // session.
      if (want != wanted.end() && want->second == it->second.ice) {
        ++it;
        continue;
      }
      // The old session is not awaited, so it may still be winding down while its replacement
      // starts. Erasing the entry is what lets the next loop start that replacement.
      it->second.token.cancel();
      it = sessions.erase(it);
    }
    for (const auto& [url, ice] : wanted) {
      if (sessions.contains(url)) {
        continue;
      }
      // A child token passes the provider's cancellation down, while cancelling it leaves the
      // other sessions running.
      runtime::CancelToken child = token.child();
      Task<void> task = options.run_session ? options.run_session(ctx, url, ice, child)
                                            : default_session(ctx, url, ice, child, options.session);
      // Recorded only when the spawn is accepted; otherwise the URL stays absent and is tried
      // again on the next list change.
      if (session_tasks.spawn("run_session", std::move(task))) {
        sessions.emplace(url, Running{ice, std::move(child)});
      }
    }
    if (!following) {
      break;
    }
    auto change = relays.changed();
    auto cancelled = token.cancelled();
    // Index 0 is the list: true means a new value, false that the sender is gone. Index 1 is
    // cancellation, which the loop condition then picks up.
    auto winner = co_await (std::move(change) || std::move(cancelled));
    if (winner.index() == 0 && !std::get<0>(winner)) {
      // The list can no longer change: hold the sessions until cancelled.
      following = false;
      if (!token.is_cancelled()) {
        co_await token.cancelled();
      }
      break;
    }
  }
  // Sessions first (their tokens are the provider's children, so already
  // cancelled), then the calls they started, then the calls' channels: a
  // session winding down may still start a call, and a call a channel task.
  session_tasks.close();
  co_await session_tasks.wait();
  // Closed only once the sessions have drained, because closing earlier would turn away calls
  // started during their wind-down. The channel set follows the same rule.
  ctx->call_tasks.close();
  co_await ctx->call_tasks.wait();
  ctx->channel_tasks.close();
  co_await ctx->channel_tasks.wait();
  sessions.clear();
}

Task<void> provider_loop(ProviderOptions options, NodeSecretKey key, std::shared_ptr<ShardServer> server,
                         RelayList relays, runtime::CancelToken token) {
  co_await run_provider(std::move(key), std::move(server), relays.subscribe(), std::move(token), std::move(options));
}

}  // namespace

signal::NodeKey node_key(const NodeSecretKey& key) { return signal::NodeKey::from_bytes(key.reveal()); }

Task<void> run_provider(NodeSecretKey key, std::shared_ptr<ShardServer> server,
                        runtime::WatchReceiver<RelayList::Snapshot> relays, runtime::CancelToken token,
                        ProviderOptions options) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto body = provider_body(std::move(key), std::move(server), std::move(relays), std::move(token), std::move(options));
  try {
    // The body is created above but runs only from here, so the executor it reads for its task
    // sets is the strand.
    co_await runtime::on_strand(strand, std::move(body));
  } catch (const std::exception& e) {
    log::error(kTarget, "tác vụ WebRTC lỗi ngoài dự kiến", {{"error", e.what()}});
  }
}

ProviderLoop provider_runner(ProviderOptions options) {
  // A plain lambda, not a coroutine: options is copied into provider_loop's frame, so the returned
  // task does not depend on the closure staying alive, and the callable can be invoked repeatedly.
  return [options = std::move(options)](NodeSecretKey key, std::shared_ptr<ShardServer> server, RelayList relays,
                                        runtime::CancelToken token) {
    return provider_loop(options, std::move(key), std::move(server), std::move(relays), std::move(token));
  };
}

}  // namespace velnar::node::transport::webrtc
