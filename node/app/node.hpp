// Node: the running node. It owns the configuration, the database pool, the
// clock, the chain client, the peer endpoint, the relay list, every feature
// service, the hosting services once built, the late-bound shard server, the
// root cancellation token, the task set of background loops and the touched
// counter. One per process, made by Node::start and shared by reference count.
// Its methods may be called from any task; fields are set once at start except
// where a method says otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/app/chain_timing.hpp"
#include "node/app/hosting.hpp"
#include "node/app/late_server.hpp"
#include "node/app/services.hpp"
#include "node/features/wallet/service.hpp"
#include "node/config/config.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/async_rw_lock.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/task_set.hpp"

namespace velnar::node::metamask_bridge {
class BridgeService;
}
namespace velnar::node::market_data {
class MarketDataService;
}

namespace velnar::node::app {

inline constexpr std::string_view kAppTarget = "velnar_node::app";
inline constexpr std::string_view kHostingEnabledKey = "hosting.enabled";

// How old a stored answer of the WSL probe may be before it is asked again.
inline constexpr std::uint64_t kWslCheckSeconds = 60;

// The host platform as the hosting switch sees it: on Windows the prover runs
// inside WSL, so hosting needs WSL there. Tests script a Windows host here.
struct HostPlatform {
#ifdef _WIN32
  bool windows = true;
#else
  bool windows = false;
#endif
  // Whether WSL can run the prover (asked on Windows only). Null: the prover
  // integration's probe of the configured distribution.
  std::function<Task<bool>()> wsl_probe;
};

// Seams of the start that tests set; the defaults are the production values.
struct NodeOptions {
  // Every feature this build carries; tests replace or clear single builders.
  FeatureBuilders features = default_features();
  // The peer endpoint's bind address (production: every interface).
  std::string bind_ip = "0.0.0.0";
  transport::RelayListOptions relay_list;
  // Null: a SystemClock.
  std::shared_ptr<const clock::Clock> clock;
  // The wallet's key-file cost (tests lower it).
  wallet::WalletOptions wallet;
  // How long the chain client waits for a receipt.
  std::optional<chain::ReceiptWait> receipt_wait;
  // Null: HTTP to `chain.rpc_url`. Tests put a counting or refusing transport here.
  std::shared_ptr<chain::RpcTransport> chain_transport;
  HostPlatform platform;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  struct Private;

  // The node's whole start-up. On failure everything started so far is
  // cancelled, joined and closed (tasks, endpoint, pool) before the error returns.
  static Task<Result<std::shared_ptr<Node>>> start(config::Config config, NodeOptions options = {});

  // Builds the hosting services, points the late-bound server at the offer
  // service and stores them; a failure leaves both as they were. Without a host
  // builder (the hosting features are not part of this build) nothing is built:
  // none.
  Task<Result<std::optional<Host>>> build_host(config::ProviderConfig provider);

  // Spawns the standing loops once (called by start).
  Task<void> spawn_tasks();
  // Spawns `task` into the task set (it should watch a child of cancel_token()).
  Task<void> spawn_background(std::string name, Task<void> task);
  // The root token itself: cancelling the copy cancels every loop.
  runtime::CancelToken cancel_token() const { return cancel_; }
  std::uint64_t touched() const { return touched_.load(std::memory_order_acquire); }
  // Raised by the command entry points after a successful changing command.
  void touch() { touched_.fetch_add(1, std::memory_order_acq_rel); }
  // Tasks of the task set still running.
  std::size_t task_count() const { return tasks_.size(); }
  // Names of the tasks spawned so far, in spawn order (for the status view and tests).
  std::vector<std::string> spawned_tasks() const;

  // The hosting switch: on checks the wallet, the blockers and the hosting
  // services, records the public address with the offer service, spawns the
  // hosting loops once and stores "1"; off stores "0" and stops admitting shards.
  Task<Result<void>> set_hosting(bool on);
  // Switches hosting on as the start does, when it is asked for (roles.provider,
  // or the stored switch "1") and its loops are not running yet; logs what came
  // of it and never fails; with hosting off it starts the loops that held
  // slots need (keep_holding). The wallet runs it each time it comes to hold an
  // unlocked key, so hosting comes back after a restart once the user unlocks.
  Task<void> resume_hosting();
  // Whether the hosting loops run in this node (spawned once, never stopped
  // before shutdown).
  Task<bool> hosting_active() const;
  // "metamask_wallet", "wallet_locked" (a wallet kept in the node, still
  // locked), "wsl_missing" (Windows only), "no_storage", in that order.
  Task<Result<std::vector<std::string>>> hosting_blockers() const;
  // Whether WSL is installed: false at once off Windows, where the prover
  // needs none (nothing is run or stored); on Windows the WSL probe's answer, kept for
  // kWslCheckSeconds. One probe runs at a time: callers that come meanwhile
  // wait for it and take its answer. Never fails.
  Task<bool> wsl_installed() const;
  Task<std::optional<Host>> host() const;
  // The orders service the renter commands reach; null when this build has no
  // renter services.
  std::shared_ptr<orders::OrdersService> orders() const;
  // The market's chain timing, filled once per run by the timing view.
  TimingCell& chain_timing() const { return timing_; }

  // Cancels the root token, waits until every task of the set has ended and
  // closes the pool. Meant to run once; later calls return at once.
  Task<void> shutdown();

  // ---- Set once at start ----
  const config::Config config;
  const db::Pool db;
  const std::shared_ptr<const clock::Clock> clock;
  const chain::Chain chain;
  const std::shared_ptr<transport::Net> net;
  const transport::RelayList relays;
  const std::shared_ptr<metamask_bridge::BridgeService> bridge;
  const std::shared_ptr<wallet::WalletService> wallet;
  const std::shared_ptr<keys::KeysService> keys;
  const std::shared_ptr<chain_sync::ChainSyncService> chain_sync;
  const std::shared_ptr<market_data::MarketDataService> market;
  // The renter's services; null when this build has none.
  const std::shared_ptr<RenterServices> renter;
  const std::shared_ptr<LateServer> late;

  // Use start().
  Node(Private parts);
  ~Node();

 private:
  const FeatureBuilders features_;
  const HostPlatform platform_;
  const runtime::CancelToken cancel_;
  mutable runtime::AsyncRwLock host_lock_;
  std::optional<Host> host_;
  mutable runtime::AsyncMutex hosting_active_lock_;
  bool hosting_active_ = false;
  runtime::AsyncMutex tasks_lock_;
  runtime::TaskSet tasks_;
  mutable std::mutex names_mutex_;
  std::vector<std::string> spawned_;
  std::atomic<std::uint64_t> touched_{0};
  mutable TimingCell timing_;
  // The last WSL answer with the clock's time of it; held across the probe.
  mutable runtime::AsyncMutex wsl_check_lock_;
  mutable std::optional<std::pair<std::uint64_t, bool>> wsl_check_;
  std::atomic<bool> shut_down_{false};

  bool spawn_locked(std::string name, const std::function<Task<void>(runtime::CancelToken)>& make);
  // roles.provider, or the stored switch exactly "1"; the read's Db error.
  Task<Result<bool>> hosting_wished() const;
  // The checks of switching on, then the hosting loops spawned once; admits nothing.
  Task<Result<void>> start_hosting_loops();
  // Whether the storage holds a shard that is matched or being matched.
  Task<Result<bool>> holds_contracts() const;
  // With hosting off: starts the hosting loops when held slots need proofs
  // (true), nothing otherwise (false); the checks' errors.
  Task<Result<bool>> keep_holding();
  // A failed start's clean-up: shutdown() and the endpoint closed.
  Task<void> stop_everything();
};

}  // namespace velnar::node::app
