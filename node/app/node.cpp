/*
 * Starts a node, runs its loops and stops it again. start() opens the database, wallet, chain
 * client and peer endpoint in turn, builds the feature services over them, then assembles the
 * Node, spawns its loops and applies the hosting switch. Hosting has two separate parts: the loops
 * that offer and prove, started at most once, and the admission of new shards through the late
 * server, which can be switched at will. An unlocked wallet calls back into resume_hosting(),
 * which tries again what a locked wallet prevented at start. shutdown() cancels and ends the loops
 * before it closes the database they use.
 */
#include "node/app/node.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/sync_loop.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/market_data/service.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/features/storage/service.hpp"
#include "node/features/wallet/repo.hpp"
#include "node/features/wallet/sender.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/integrations/prover/wsl_probe.hpp"
#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::app {

namespace {

// The wait handed to the matching, deadlines and watch loops, 5 seconds; the upload loop takes
// none.
constexpr std::chrono::milliseconds kRenterLoopWait{5000};

inline constexpr std::string_view kWslRequired = "Hosting on Windows needs WSL to generate proofs.";
inline constexpr std::string_view kChooseStorage = "Choose a storage folder first.";
// Logged when the slots held with hosting off cannot be proven yet.
inline constexpr std::string_view kNotHolding = "chưa chạy được các vòng chứng minh cho hợp đồng đang giữ";

// Loops spawned into the task set: named coroutines whose parameters are copies,
// so nothing they use lives in a caller's frame.
Task<void> run_offers_loop(std::shared_ptr<HostServices> host, PublicAddrFn addr, runtime::CancelToken token) {
  co_await host->run_offers(std::move(addr), std::move(token));
}
Task<void> run_proofs_loop(std::shared_ptr<HostServices> host, runtime::CancelToken token) {
  co_await host->run_proofs(std::move(token));
}
Task<void> run_retrieval_answer_loop(std::shared_ptr<HostServices> host, runtime::CancelToken token) {
  co_await host->run_retrieval_answer(std::move(token));
}
Task<void> run_uploads_loop(std::shared_ptr<RenterServices> renter, runtime::CancelToken token) {
  co_await renter->run_uploads(std::move(token));
}
Task<void> run_matching_loop(std::shared_ptr<RenterServices> renter, runtime::CancelToken token) {
  co_await renter->run_matching(kRenterLoopWait, std::move(token));
}
Task<void> run_deadlines_loop(std::shared_ptr<RenterServices> renter, runtime::CancelToken token) {
  co_await renter->run_deadlines(kRenterLoopWait, std::move(token));
}
Task<void> run_watch_loop(std::shared_ptr<RenterServices> renter, runtime::CancelToken token) {
  co_await renter->run_watch(kRenterLoopWait, std::move(token));
}
Task<void> run_provider_loop(ProviderRunner runner, std::shared_ptr<transport::NodeSecretKey> key,
                             std::shared_ptr<transport::ShardServer> server, transport::RelayList relays,
                             runtime::CancelToken token) {
  // The runner gets a key of its own, and the shared one stays with this coroutine.
  co_await runner(key->clone(), std::move(server), std::move(relays), std::move(token));
}

// The wallet's unlock hook: holds the node only while it runs, so the hook the
// wallet keeps does not keep the node alive.
Task<void> resume_after_unlock(std::weak_ptr<Node> weak) {
  // When the node is already gone the unlock does nothing. Otherwise the locked handle keeps it
  // alive until resume_hosting() ends.
  if (std::shared_ptr<Node> node = weak.lock()) {
    co_await node->resume_hosting();
  }
}

// What a failed start leaves behind is released here: the endpoint and the pool.
Task<void> release(std::shared_ptr<transport::Net> net, db::Pool pool) {
  // Null until the endpoint has started, so the earlier failures of start() close the pool alone.
  if (net) {
    co_await net->close();
  }
  co_await pool.close();
}

}  // namespace

void slot_empty(std::string_view service) {
  log::debug(kAppTarget, "slot left empty: not part of this build", {{"service", service}});
}

// Everything the Node constructor moves into its members. start() fills it by position, so a field
// added or moved here must be matched in that list; platform comes last because it is left out
// there and set afterwards.
struct Node::Private {
  config::Config config;
  db::Pool db;
  std::shared_ptr<const clock::Clock> clock;
  chain::Chain chain;
  std::shared_ptr<transport::Net> net;
  transport::RelayList relays;
  std::shared_ptr<metamask_bridge::BridgeService> bridge;
  std::shared_ptr<wallet::WalletService> wallet;
  std::shared_ptr<keys::KeysService> keys;
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync;
  std::shared_ptr<market_data::MarketDataService> market;
  std::shared_ptr<RenterServices> renter;
  std::shared_ptr<LateServer> late;
  FeatureBuilders features;
  runtime::Executor executor;
  HostPlatform platform;
};

// The task set is built over cancel_, the same source shutdown() cancels before it stops the set.
Node::Node(Private parts)
    : config(std::move(parts.config)),
      db(std::move(parts.db)),
      clock(std::move(parts.clock)),
      chain(std::move(parts.chain)),
      net(std::move(parts.net)),
      relays(std::move(parts.relays)),
      bridge(std::move(parts.bridge)),
      wallet(std::move(parts.wallet)),
      keys(std::move(parts.keys)),
      chain_sync(std::move(parts.chain_sync)),
      market(std::move(parts.market)),
      renter(std::move(parts.renter)),
      late(std::move(parts.late)),
      features_(std::move(parts.features)),
      platform_(std::move(parts.platform)),
      tasks_(parts.executor, cancel_) {}

// A destructor cannot await, so it does not replace shutdown(), which ends the loops and closes
// the database in order.
Node::~Node() = default;

// Returns a node whose loops already run, or an error after closing what had been opened. Trouble
// with hosting itself, such as a locked wallet, is logged and does not fail the start.
Task<Result<std::shared_ptr<Node>>> Node::start(config::Config config, NodeOptions options) {
  // The caller's executor also carries the chain connection and the node's task set, so it must
  // keep running for as long as the node does.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;

  // 1-2. Clock and database.
  std::shared_ptr<const clock::Clock> clock = options.clock;
  if (!clock) {
    clock = std::make_shared<clock::SystemClock>();
  }
  const std::filesystem::path db_path = config.db_path();
  auto connected = co_await db::connect(db_path);
  if (!connected) {
    co_return tl::unexpected(std::move(connected).error());
  }
  db::Pool pool = *std::move(connected);
  std::shared_ptr<transport::Net> net;
  // Every failure from here on releases what was started before it returns.
  std::optional<AppError> failure;

  // 3-4. The wallet, with a MetaMask wallet's address restored (nothing is unlocked).
  auto wallet = wallet::WalletService::build(pool, config.data_dir, clock, options.wallet);
  auto row = co_await wallet::repo::get(pool);
  if (!row) {
    failure.emplace(std::move(row).error());
    co_await release(net, pool);
    co_return tl::unexpected(std::move(*failure));
  }
  // Just the address is restored, for a MetaMask row. Other wallet kinds get nothing here and wait
  // for the unlock.
  if (row->has_value() && (*row)->kind == "metamask") {
    wallet->set_address(chain::parse_address((*row)->address));
  }

  // 5-6. The chain client with the wallet's sender attached.
  chain::ChainOptions chain_options;
  if (options.receipt_wait) {
    chain_options.receipt_wait = *options.receipt_wait;
  }
  auto sender = std::make_shared<wallet::WalletSender>(config.chain, wallet);
  // A transport given in the options replaces the connection to the configured chain. over()
  // yields a plain Chain, so it is wrapped to give both branches the same Result type.
  auto chain_client = options.chain_transport
                          ? Result<chain::Chain>(chain::Chain::over(config.chain, options.chain_transport, chain_options))
                          : chain::Chain::connect(config.chain, executor, chain_options);
  if (!chain_client) {
    failure.emplace(std::move(chain_client).error());
    co_await release(net, pool);
    co_return tl::unexpected(std::move(*failure));
  }
  chain::Chain chain = chain_client->with_sender(sender);

  // 7-11. The late-bound server, the relay list and the endpoint's relays.
  auto late = std::make_shared<LateServer>();
  std::optional<std::string> relays_url = config.network.relays_url;
  transport::RelayList relays = co_await transport::RelayList::load(relays_url, pool, options.relay_list);
  // Three cases reach the endpoint: no value without a relays_url, an empty list when a URL is set
  // but no relay list is held yet, and otherwise the URLs of the held list.
  std::optional<std::vector<std::string>> endpoint_relays;
  if (!config.network.relays_url) {
    log::warn(kAppTarget, "cấu hình không có relays_url: node chỉ nối được các node cùng máy/mạng");
  } else {
    endpoint_relays.emplace();
    if (const auto held = relays.get()) {
      for (const auto& url : held->relay_urls()) {
        endpoint_relays->push_back(url.url);
      }
    }
  }

  // 12-13. The node key and the peer endpoint, always serving through the late server.
  const std::filesystem::path data_dir = config.data_dir;
  // Reading or creating the key is blocking work, so it goes through runtime::blocking instead of
  // holding up the executor. The folder is captured by value for that call.
  auto load_key = [data_dir] { return transport::load_or_create_key(data_dir); };
  auto key = co_await runtime::blocking(std::move(load_key));
  if (!key) {
    failure.emplace(std::move(key).error());
    co_await release(net, pool);
    co_return tl::unexpected(std::move(*failure));
  }
  transport::NetOptions net_options;
  net_options.bind_ip = options.bind_ip;
  std::shared_ptr<transport::ShardServer> served = late;
  const transport::NetSettings net_settings = config.network;
  // Peers can connect from here on, long before hosting is built; the late server answers them
  // NotReady until build_host() sets its target.
  auto started = co_await transport::Net::start(*std::move(key), net_settings, served, endpoint_relays, net_options);
  if (!started) {
    failure.emplace(std::move(started).error());
    co_await release(net, pool);
    co_return tl::unexpected(std::move(*failure));
  }
  net = *std::move(started);

  // 14-16. The feature services; each build only constructs.
  Private parts{std::move(config), pool, clock, chain, net, relays, nullptr, wallet, nullptr, nullptr,
                nullptr, nullptr, late, std::move(options.features), executor};
  // The configuration has been moved into parts, so from here on its settings are read from
  // parts.config.
  parts.platform = std::move(options.platform);
  // A probe supplied by the caller is kept. The default captures its settings by value and runs
  // when wsl_installed() asks, not during start.
  if (!parts.platform.wsl_probe) {
    prover::WslProbe probe;
    probe.windows = parts.platform.windows;
    probe.distro = parts.config.prover.wsl_distro;
    parts.platform.wsl_probe = [probe] { return prover::wsl_available(probe); };
  }
  metamask_bridge::BridgeOptions bridge_options;
  bridge_options.launch = metamask_bridge::page_launch_from_environment();
  bridge_options.page_dir = parts.config.data_dir / "bridge";
  parts.bridge = metamask_bridge::BridgeService::build(std::move(bridge_options));
  parts.keys = keys::build(pool, parts.config.data_dir, wallet);
  parts.chain_sync = chain_sync::build(pool, clock, parts.config.chain.start_block);
  parts.market = market_data::build(pool, parts.chain_sync, clock);
  if (parts.features.renter) {
    RenterContext context{pool, clock, chain, parts.config.data_dir / "staging", net, wallet, parts.keys,
                          parts.chain_sync};
    auto renter = parts.features.renter(std::move(context));
    // The endpoint is running by now, so this failure closes both it and the pool.
    if (!renter) {
      failure.emplace(std::move(renter).error());
    co_await release(net, pool);
    co_return tl::unexpected(std::move(*failure));
    }
    parts.renter = *std::move(renter);
    // Done before spawn_tasks() starts the upload loop, so the unfinished uploads it finds are not
    // ones that loop has just begun. A failure is logged and the start goes on.
    auto interrupted = co_await parts.renter->interrupt_unfinished_uploads();
    if (!interrupted) {
      log::warn(kAppTarget, "không đánh dấu được file tải lên bị gián đoạn", {{"error", interrupted.error()}});
    }
  } else {
    slot_empty("renter (orders, download, receipts, retrieval_challenge, public_read, slashing_watch)");
  }

  // 17. Assemble.
  auto node = std::make_shared<Node>(std::move(parts));
  // The start finds the wallet locked; hosting waits for the user's unlock.
  const std::weak_ptr<Node> weak_node = node;
  node->wallet->on_unlocked([weak_node]() { return resume_after_unlock(weak_node); });

  // 18. The hosting services when a storage folder is configured.
  if (node->config.provider) {
    auto built = co_await node->build_host(*node->config.provider);
    if (!built) {
      failure.emplace(std::move(built).error());
      // The node now owns the pool, the endpoint and the task set, so from here a failure goes
      // through stop_everything() instead of release().
      co_await node->stop_everything();
      co_return tl::unexpected(std::move(*failure));
    }
  }

  // 19. The standing loops.
  co_await node->spawn_tasks();

  // 20-21. The hosting switch.
  auto switch_on = co_await node->hosting_wished();
  if (!switch_on) {
    failure.emplace(std::move(switch_on).error());
    co_await node->stop_everything();
    co_return tl::unexpected(std::move(*failure));
  }
  if (*switch_on) {
    // A refusal leaves the node running without hosting; the unlock hook tries again through
    // resume_hosting().
    auto on = co_await node->set_hosting(true);
    if (!on) {
      log::warn(kAppTarget, "chưa bật được vai trò cho thuê", {{"error", on.error()}});
    }
  } else {
    // Off admits nothing new, but held slots are still proven.
    auto kept = co_await node->keep_holding();
    if (!kept) {
      log::warn(kAppTarget, kNotHolding, {{"error", kept.error()}});
    }
  }
  co_return node;
}

// Answers an empty optional, not an error, when the node has no host builder. On success the new
// services are reachable by peers and through host(), but no loop is started: that is the work of
// start_hosting_loops().
Task<Result<std::optional<Host>>> Node::build_host(config::ProviderConfig provider) {
  if (!features_.host) {
    slot_empty("hosting (storage, offers, proofs, retrieval_answer)");
    co_return std::optional<Host>();
  }
  HostContext context{db, clock, chain, std::move(provider), config.prover, config.data_dir / "prover",
                      config.chain.start_block};
  auto built = co_await features_.host(std::move(context));
  if (!built) {
    co_return tl::unexpected(std::move(built).error());
  }
  Host host{*std::move(built)};
  // Nothing is visible until both are set: first the server, then the bundle.
  auto addr = net->public_addr_json();
  if (!addr) {
    co_return tl::unexpected(std::move(addr).error());
  }
  // Without a known public address nothing is recorded here; start_hosting_loops() reads the
  // address again when hosting starts.
  if (addr->has_value()) {
    auto recorded = host.services->set_endpoint(**addr);
    if (!recorded) {
      co_return tl::unexpected(std::move(recorded).error());
    }
  }
  // All steps that can fail lie above this line, so an error leaves the former target and host_ as
  // they were.
  late->set_target(host.services->shard_server());
  {
    auto guard = co_await host_lock_.write();
    host_ = host;
  }
  co_return std::optional<Host>(host);
}

// The caller must hold tasks_lock_. The name is recorded just when the set accepts the task, and
// is not removed when the loop ends, so the list tells what was spawned, not what still runs.
bool Node::spawn_locked(std::string name, const std::function<Task<void>(runtime::CancelToken)>& make) {
  const bool spawned = tasks_.spawn(name, make);
  if (spawned) {
    std::lock_guard lock(names_mutex_);
    spawned_.push_back(std::move(name));
  }
  return spawned;
}

// Takes the plain mutex, not tasks_lock_, so it can be called outside a coroutine. The copy stays
// valid while more names are added.
std::vector<std::string> Node::spawned_tasks() const {
  std::lock_guard lock(names_mutex_);
  return spawned_;
}

// The lambdas capture handles and values, not this, so a running loop keeps the services it uses
// alive but not the node.
Task<void> Node::spawn_tasks() {
  auto guard = co_await tasks_lock_.lock();
  const transport::RelayList list = relays;
  spawn_locked("run_refresh", [list](runtime::CancelToken token) { return transport::run_refresh(list, token); });
  const std::shared_ptr<transport::Net> endpoint = net;
  spawn_locked("follow_relays", [endpoint, list](runtime::CancelToken token) {
    return transport::follow_relays(endpoint, list.subscribe(), token);
  });
  const std::shared_ptr<chain_sync::ChainSyncService> index = chain_sync;
  const std::shared_ptr<const chain::SyncSource> source = chain::make_sync_source(chain);
  const std::chrono::milliseconds base_wait = chain_sync::sync_base_interval(config.chain.poll_ms);
  const core::Address token_address = config.chain.zodi;
  const std::weak_ptr<wallet::WalletService> weak_wallet = wallet;
  // Asks the wallet at each call, so the sync loop sees an address that was set or changed after
  // it started. It gives no address when there is none or the wallet is gone.
  chain_sync::AddressSource address_source = [weak_wallet]() -> std::optional<core::Address> {
    if (auto held = weak_wallet.lock()) {
      return held->current_address();
    }
    return std::nullopt;
  };
  spawn_locked("run_sync", [index, source, base_wait, token_address, address_source](runtime::CancelToken token) {
    return chain_sync::run_sync(index, source, base_wait, token_address, address_source, token);
  });
  // The role decides about the loops alone. The renter services are built whenever a builder
  // exists, so orders() can answer on a node without the renter role.
  if (config.roles.renter) {
    if (renter) {
      const std::shared_ptr<RenterServices> services = renter;
      spawn_locked("run_uploads", [services](runtime::CancelToken t) { return run_uploads_loop(services, t); });
      spawn_locked("run_matching", [services](runtime::CancelToken t) { return run_matching_loop(services, t); });
      spawn_locked("run_deadlines", [services](runtime::CancelToken t) { return run_deadlines_loop(services, t); });
      spawn_locked("run_watch", [services](runtime::CancelToken t) { return run_watch_loop(services, t); });
    } else {
      slot_empty("renter loops");
    }
  }
}

// For a single task made by the caller. When the set refuses it, the name is not recorded and the
// caller is not told.
Task<void> Node::spawn_background(std::string name, Task<void> task) {
  auto guard = co_await tasks_lock_.lock();
  const bool spawned = tasks_.spawn(name, std::move(task));
  if (spawned) {
    std::lock_guard lock(names_mutex_);
    spawned_.push_back(std::move(name));
  }
}

// Switching on starts the loops, stores the switch, then admits shards, in that order: if the
// store fails, the loops run but no new shard gets in. Switching off leaves the loops running, and
// admission stays off even when storing "0" fails.
Task<Result<void>> Node::set_hosting(bool on) {
  if (!on) {
    // Stop admitting shards at once; what is held is still served and proven.
    late->set_admitting(false);
    const std::string switch_key(kHostingEnabledKey);
    const std::string off("0");
    auto stored = co_await db::kv_set(db, switch_key, off);
    co_return stored;
  }
  auto started = co_await start_hosting_loops();
  if (!started) {
    co_return started;
  }
  const std::string switch_key(kHostingEnabledKey);
  const std::string on_value("1");
  // start() and resume_hosting() come through here too, so a node with the provider role also gets
  // "1" stored as its switch.
  auto stored = co_await db::kv_set(db, switch_key, on_value);
  if (!stored) {
    co_return stored;
  }
  late->set_admitting(true);
  co_return Result<void>();
}

// Checks everything hosting needs, then spawns its loops once. It changes neither the stored
// switch nor admission, which lets keep_holding() use it while hosting is off.
Task<Result<void>> Node::start_hosting_loops() {
  auto signer = co_await wallet->ensure_can_host();
  if (!signer) {
    co_return tl::unexpected(std::move(signer).error());
  }
  auto blockers = co_await hosting_blockers();
  if (!blockers) {
    co_return tl::unexpected(std::move(blockers).error());
  }
  // The other blockers are not looked up in this list: ensure_can_host() has judged the wallet,
  // and a missing storage folder gets its own error just below.
  if (std::find(blockers->begin(), blockers->end(), "wsl_missing") != blockers->end()) {
    co_return tl::unexpected(AppError::rule(ErrorCode::WslRequired, std::string(kWslRequired)));
  }
  auto current = co_await host();
  if (!current) {
    co_return tl::unexpected(AppError::rule(ErrorCode::NotReady, std::string(kChooseStorage)));
  }
  auto addr = net->public_addr_json();
  if (!addr) {
    co_return tl::unexpected(std::move(addr).error());
  }
  // Comes before the hosting_active_ check, so a repeated call still records the current address
  // although it spawns nothing.
  if (addr->has_value()) {
    auto recorded = current->services->set_endpoint(**addr);
    if (!recorded) {
      co_return tl::unexpected(std::move(recorded).error());
    }
  }
  // Held until the flag is set, so of two calls at once the second waits and then returns without
  // spawning the loops again. It is taken before tasks_lock_; code that needs both must keep this
  // order or risk a deadlock.
  auto active = co_await hosting_active_lock_.lock();
  if (hosting_active_) {
    co_return Result<void>();
  }
  auto tasks = co_await tasks_lock_.lock();
  const std::shared_ptr<HostServices> services = current->services;
  // Weak, so the offer loop does not keep the endpoint alive. Once the endpoint is gone the
  // function answers that there is no address.
  const std::weak_ptr<transport::Net> endpoint = net;
  PublicAddrFn public_addr = [endpoint]() -> Result<std::optional<std::string>> {
    if (auto held = endpoint.lock()) {
      return held->public_addr_json();
    }
    return std::optional<std::string>();
  };
  spawn_locked("run_offers",
               [services, public_addr](runtime::CancelToken t) { return run_offers_loop(services, public_addr, t); });
  if (config.network.relays_url) {
    if (features_.webrtc_provider) {
      const ProviderRunner runner = features_.webrtc_provider;
      // The lambda has to be copyable to fit std::function, so it shares one cloned key; each run
      // clones again for the runner.
      auto key = std::make_shared<transport::NodeSecretKey>(net->endpoint()->secret_key().clone());
      // Serving through the late server puts shards that arrive over WebRTC under the same
      // admission switch as those from the peer endpoint.
      const std::shared_ptr<transport::ShardServer> server = late;
      const transport::RelayList list = relays;
      spawn_locked("run_provider", [runner, key, server, list](runtime::CancelToken t) {
        return run_provider_loop(runner, key, server, list, t);
      });
    } else {
      slot_empty("run_provider");
    }
  }
  spawn_locked("run_proofs", [services](runtime::CancelToken t) { return run_proofs_loop(services, t); });
  spawn_locked("run_retrieval_answer",
               [services](runtime::CancelToken t) { return run_retrieval_answer_loop(services, t); });
  hosting_active_ = true;
  co_return Result<void>();
}

// True as soon as one shard is Matched or Matching; other states do not count. With none Matched
// and one Matching, the second round of the loop answers true. A node without storage holds
// nothing.
Task<Result<bool>> Node::holds_contracts() const {
  auto current = co_await host();
  std::shared_ptr<storage::StorageService> storage = current ? current->services->storage() : nullptr;
  if (!storage) {
    co_return false;
  }
  for (const storage::ShardState state : {storage::ShardState::Matched, storage::ShardState::Matching}) {
    auto held = co_await storage->list_by_state(state);
    if (!held) {
      co_return tl::unexpected(std::move(held).error());
    }
    if (!held->empty()) {
      co_return true;
    }
  }
  co_return false;
}

// Has three outcomes: false when nothing is held and no loop was needed, true when the loops run,
// and an error when the storage could not be read or the loops could not start.
Task<Result<bool>> Node::keep_holding() {
  auto held = co_await holds_contracts();
  if (!held || !*held) {
    co_return held;
  }
  auto started = co_await start_hosting_loops();
  if (!started) {
    co_return tl::unexpected(std::move(started).error());
  }
  co_return true;
}

// The provider role in the configuration wins over the stored switch, even a stored "0". Without
// the role, a missing key or a value other than "1" means off.
Task<Result<bool>> Node::hosting_wished() const {
  if (config.roles.provider) {
    co_return true;
  }
  const std::string switch_key(kHostingEnabledKey);
  auto stored = co_await db::kv_get(db, switch_key);
  if (!stored) {
    co_return tl::unexpected(std::move(stored).error());
  }
  co_return stored->has_value() && **stored == "1";
}

// Runs after a wallet unlock and makes the same choice as the end of start(): full hosting when
// wished, otherwise proving what is held. Errors are logged, since the unlock hook has no one to
// return them to.
Task<void> Node::resume_hosting() {
  const bool active = co_await hosting_active();
  if (active) {
    co_return;
  }
  auto wished = co_await hosting_wished();
  if (!wished) {
    log::warn(kAppTarget, "không đọc được công tắc cho thuê", {{"error", wished.error()}});
    co_return;
  }
  if (!*wished) {
    auto kept = co_await keep_holding();
    if (!kept) {
      log::warn(kAppTarget, kNotHolding, {{"error", kept.error()}});
    } else if (*kept) {
      // Logged just when loops were started for held contracts; a false answer means nothing was
      // held and stays silent.
      log::info(kAppTarget, "ví đã sẵn sàng: tiếp tục chứng minh các hợp đồng đang giữ");
    }
    co_return;
  }
  auto on = co_await set_hosting(true);
  if (!on) {
    log::warn(kAppTarget, "chưa bật được vai trò cho thuê", {{"error", on.error()}});
    co_return;
  }
  log::info(kAppTarget, "ví đã sẵn sàng: đã bật lại vai trò cho thuê");
}

// Tells whether the loops were started, not whether new shards are admitted: it stays true after
// set_hosting(false).
Task<bool> Node::hosting_active() const {
  auto guard = co_await hosting_active_lock_.lock();
  co_return hosting_active_;
}

// Collects all the reasons it finds instead of stopping at the first. A locked local wallet on
// Windows, without WSL and without storage, gives wallet_locked, wsl_missing and no_storage. An
// error means the wallet could not be read.
Task<Result<std::vector<std::string>>> Node::hosting_blockers() const {
  std::vector<std::string> blockers;
  auto stored = co_await wallet->get_wallet();
  if (!stored) {
    co_return tl::unexpected(std::move(stored).error());
  }
  if (stored->has_value() && (*stored)->kind == wallet::WalletKind::Metamask) {
    blockers.emplace_back("metamask_wallet");
  }
  if (stored->has_value() && (*stored)->kind == wallet::WalletKind::Local && !(*stored)->unlocked) {
    blockers.emplace_back("wallet_locked");
  }
  if (platform_.windows) {
    const bool wsl = co_await wsl_installed();
    if (!wsl) {
      blockers.emplace_back("wsl_missing");
    }
  }
  auto current = co_await host();
  if (!current) {
    blockers.emplace_back("no_storage");
  }
  co_return blockers;
}

Task<bool> Node::wsl_installed() const {
  // Off Windows the probe is not run, and false says nothing about need: hosting_blockers() asks
  // on Windows alone.
  if (!platform_.windows) {
    co_return false;
  }
  // Held across the probe, so callers arriving meanwhile take its answer.
  auto guard = co_await wsl_check_lock_.lock();
  const std::uint64_t now = clock->now();
  // A stored answer counts while it is younger than kWslCheckSeconds, and a negative one is kept
  // just as long. If the clock was set back, say from 1000 to 990, an answer stamped 1000 is not
  // used and the probe runs again.
  if (wsl_check_ && wsl_check_->first <= now && now - wsl_check_->first < kWslCheckSeconds) {
    co_return wsl_check_->second;
  }
  Task<bool> probing = platform_.wsl_probe();
  const bool answer = co_await std::move(probing);
  // Stamped with the time after the probe, so a slow probe does not shorten the life of its
  // answer.
  wsl_check_.emplace(clock->now(), answer);
  co_return answer;
}

// Null on a node built without renter services, so callers must check it.
std::shared_ptr<orders::OrdersService> Node::orders() const { return renter ? renter->orders() : nullptr; }

// The copy shares ownership of the services, so they stay alive for the caller after the lock is
// released and even if host_ is replaced.
Task<std::optional<Host>> Node::host() const {
  auto guard = co_await host_lock_.read();
  co_return host_;
}

// Runs once: a later call returns at once, possibly while the first is still stopping the loops.
// The peer endpoint is left open here.
Task<void> Node::shutdown() {
  if (shut_down_.exchange(true)) {
    co_return;
  }
  // Cancelled before waiting for the lock, so the loops can begin to end while a spawn in progress
  // finishes.
  cancel_.cancel();
  // Held to the end: a spawn attempted meanwhile waits, then finds the set closed.
  auto guard = co_await tasks_lock_.lock();
  // The loops must have ended before the pool closes, as they work on the database until their
  // last step.
  co_await tasks_.stop();
  co_await db.close();
}

// Undoes a failed start after the node was assembled: shutdown() ends the loops and closes the
// pool, then the endpoint it leaves open is closed.
Task<void> Node::stop_everything() {
  co_await shutdown();
  co_await net->close();
}

}  // namespace velnar::node::app
