/*
 * Runs the host-side commands of the interface: dispatch_host() matches the command name and
 * awaits one handler, which answers with JSON or an AppError. Handlers read their arguments first,
 * then fetch the services they need, and send a transaction or change a setting only after those
 * checks. Once an offer transaction is out, a failed follow-up read no longer turns the answer
 * into an error. Setting and removing the storage folder share one process-wide lock and a list of
 * nodes whose folder was removed, and both save a changed copy of the configuration.
 */
#include "node/api/host/dispatch.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/u128.hpp"
#include "node/api/commands/transfer_commands.hpp"
#include "node/api/host/disks.hpp"
#include "node/api/host/host_state.hpp"
#include "node/api/host/offer_view.hpp"
#include "node/api/host/requests.hpp"
#include "node/api/views/common.hpp"
#include "node/api/views/host_contracts.hpp"
#include "node/api/views/timing.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/offers/model.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/storage/model.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/market_abi.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::host {
namespace {

using nlohmann::json;
using core::U128;

constexpr std::string_view kFolderSet = "A storage folder is already set; remove it first.";
constexpr std::string_view kFolderRemoved =
    "The storage folder was removed; restart Velnar Node to choose a new one.";
// Basis points in a whole: 10000 stands for 100 percent.
constexpr U128 kBps = 10000;

// The storage-location changes of this process, one at a time: a change holds
// the lock from its existence check to its save, so two calls cannot install
// one folder and save another. The nodes whose folder was removed in this run
// are remembered so that a new folder waits for the restart.
struct StorageChanges {
  // Held across suspension points for a whole storage change, which is why it is an async mutex.
  // removed_mutex covers only short steps on the list that never suspend.
  runtime::AsyncMutex lock;
  std::mutex removed_mutex;
  // Weak pointers, so remembering a node does not keep it alive. Unlike a raw address, an expired
  // entry cannot match a later node placed in the same memory.
  std::vector<std::weak_ptr<app::Node>> removed;

  void mark_removed(const std::shared_ptr<app::Node>& node) {
    std::lock_guard g(removed_mutex);
    // Drops nodes that are gone, so the list does not grow with dead entries.
    std::erase_if(removed, [](const std::weak_ptr<app::Node>& w) { return w.expired(); });
    removed.push_back(node);
  }
  bool was_removed(const std::shared_ptr<app::Node>& node) {
    std::lock_guard g(removed_mutex);
    return std::any_of(removed.begin(), removed.end(),
                       [&](const std::weak_ptr<app::Node>& w) { return w.lock() == node; });
  }
};

StorageChanges& storage_changes() {
  static StorageChanges changes;
  return changes;
}

// The bundle's offer and proof services; a bundle without them hosts nothing.
Result<std::shared_ptr<offers::OfferService>> offer_service(const app::Host& bundle) {
  std::shared_ptr<offers::OfferService> service = bundle.services->offers();
  if (!service) {
    return AppError::rule(ErrorCode::NotReady, std::string(kChooseStorage));
  }
  return service;
}

// Hands the service out by value, so a caller does not hold a pointer into the bundle.
Result<proofs::ProofService> proof_service(const app::Host& bundle) {
  const proofs::ProofService* service = bundle.services->proofs();
  if (service == nullptr) {
    return AppError::rule(ErrorCode::NotReady, std::string(kChooseStorage));
  }
  return *service;
}

Task<Result<json>> list_disks() {
  json out = json::array();
  for (const Disk& d : current_disks()) {
    // Labels and paths come from the system as raw bytes and need not be UTF-8, while
    // nlohmann::json by default throws when it dumps invalid UTF-8. Hence the lossy conversion.
    out.push_back(json{{"free_bytes", d.free_bytes},
                       {"label", storage::utf8_lossy(d.label)},
                       {"path", storage::utf8_lossy(d.path)},
                       {"total_bytes", d.total_bytes}});
  }
  co_return out;
}

// Failing to store the switch is an error for the caller; failing to read the state afterwards is
// only logged, and the answer is then built from the requested value.
Task<Result<json>> set_hosting_enabled(std::shared_ptr<app::Node> node, commands::Argument args) {
  VELNAR_CO_TRY_ASSIGN(const enabled_req::R r, req<enabled_req::R>(args));
  // Off also stops admitting new shards; what is held is still served.
  VELNAR_CO_TRY(co_await node->set_hosting(r.enabled));
  // The switch is stored: the answer is a success even when the state that
  // follows cannot be read in full.
  Result<json> state = co_await host_state(node);
  if (state) {
    co_return std::move(*state);
  }
  log::warn(kHostTarget, "không đọc được trạng thái cho thuê sau khi đổi công tắc", {{"error", state.error()}});
  co_return bare_host_state(r.enabled, {});
}

Task<Result<json>> list_host_contracts(std::shared_ptr<app::Node> node) {
  // The event pump builds its hosted-contract rows from the same view, so this answer and the
  // pushed updates describe a contract in the same way.
  VELNAR_CO_TRY_ASSIGN(std::vector<json> contracts, co_await views::host_contract_list(node));
  json out = json::array();
  for (json& c : contracts) {
    out.push_back(std::move(c));
  }
  co_return out;
}

// ⌊price × (10000 − min(t, 10000)) / 10000⌋, the product saturating.
U128 floor_price(U128 price, std::uint32_t tolerance_bps) {
  // The tolerance is capped at 10000, so the subtraction cannot wrap; anything above that gives a
  // floor of 0. A tolerance of 250 keeps 9750.
  const U128 keep = kBps - std::min<U128>(tolerance_bps, kBps);
  // Multiplies before dividing, so that small prices survive: 1005 × 9750 = 9798750, and dividing
  // by 10000 gives 979. A product too large for 128 bits stops at the maximum instead of wrapping
  // round.
  return core::u128_mul_saturating(price, keep) / kBps;
}

// Works without a storage folder, because it never asks for the host bundle. It also sends
// nothing; it only computes the offer's figures and an estimated fee.
Task<Result<json>> preview_offer(std::shared_ptr<app::Node> node, commands::Argument args) {
  VELNAR_CO_TRY_ASSIGN(const preview_offer_req::R r, req<preview_offer_req::R>(args));
  VELNAR_CO_TRY_ASSIGN(const U128 price, u128s(r.price, "price"));
  VELNAR_CO_TRY_ASSIGN(const app::ChainTiming timing, co_await views::timing(node));
  VELNAR_CO_TRY_ASSIGN(const offers::OfferPreview preview,
                       offers::preview(price, r.capacity_bytes, r.max_duration, 1, timing.period_len));
  auto endpoint = node->net->addr_json();
  std::uint64_t gas = kDefaultOfferGas;
  // An estimate needs a sender address. Without one, or when the chain gives no estimate, the
  // default gas figure is used and the preview still succeeds.
  if (const std::optional<core::Address> from = node->wallet->current_address()) {
    chain::market::PostOffer call;
    call.price = chain::U256(price);
    call.capacity_bytes = r.capacity_bytes;
    call.max_duration = r.max_duration;
    call.tolerance_bps = r.tolerance_bps;
    call.auto_match = true;
    // Without a known endpoint the call is measured with an empty one.
    call.endpoint = endpoint ? *endpoint : std::string();
    chain::Bytes data = call.encode();
    const std::optional<std::uint64_t> estimate =
        co_await node->chain.estimate_gas(*from, node->config.chain.market, std::move(data));
    gas = estimate.value_or(kDefaultOfferGas);
  }
  // Unlike the gas estimate, the gas price has no fallback, so a failure here fails the whole
  // preview.
  VELNAR_CO_TRY_ASSIGN(const U128 gas_price, co_await node->chain.gas_price());
  // est_gas is a fee, not a gas amount: 200000 gas at a price of 3 gives "600000". The 128-bit
  // amounts are written as decimal text, because a JSON number could lose digits.
  co_return json{{"collateral", preview.collateral},
                 {"est_gas", core::u128_to_decimal(core::u128_mul_saturating(U128{gas}, gas_price))},
                 {"floor_price", core::u128_to_decimal(floor_price(price, r.tolerance_bps))},
                 {"revenue_max", preview.revenue_max},
                 {"revenue_min", preview.revenue_min}};
}

// The transaction result with `offer` added. The transaction is out already,
// so a failed offer read leaves `offer` null rather than hiding the hash.
Task<json> with_offer(std::shared_ptr<app::Node> node, std::string tx_hash) {
  // A copy goes into tx_result(), since the log line below still needs the hash.
  std::string hash = tx_hash;
  json out = co_await commands::tx_result(node->chain, std::move(hash));
  Result<json> offer = co_await my_offer(node);
  if (offer) {
    out["offer"] = std::move(*offer);
  } else {
    log::warn(kHostTarget, "không đọc được chào giá sau khi gửi giao dịch",
              {{"tx", tx_hash}, {"error", offer.error()}});
    out["offer"] = nullptr;
  }
  co_return out;
}

// The wallet check, the host bundle, the price and the offer service must all succeed before the
// transaction is sent, so a refusal at any of these steps leaves the chain untouched.
Task<Result<json>> post_offer(std::shared_ptr<app::Node> node, commands::Argument args) {
  VELNAR_CO_TRY_ASSIGN(const post_offer_req::R r, req<post_offer_req::R>(args));
  VELNAR_CO_TRY(co_await node->wallet->ensure_can_host());
  VELNAR_CO_TRY_ASSIGN(const app::Host bundle, co_await host(node));
  VELNAR_CO_TRY_ASSIGN(const U128 price, u128s(r.price, "price"));
  VELNAR_CO_TRY_ASSIGN(const std::shared_ptr<offers::OfferService> offers, offer_service(bundle));
  offers::OfferInput input{price, r.capacity_bytes, r.max_duration, r.tolerance_bps, r.auto_match};
  VELNAR_CO_TRY_ASSIGN(std::string tx_hash, co_await offers->post_offer(input));
  // with_offer() returns plain JSON and not a Result, so after this point no AppError can take the
  // place of the transaction hash.
  co_return co_await with_offer(node, std::move(tx_hash));
}

Task<Result<json>> set_auto_match(std::shared_ptr<app::Node> node, commands::Argument args) {
  VELNAR_CO_TRY_ASSIGN(const enabled_req::R r, req<enabled_req::R>(args));
  VELNAR_CO_TRY_ASSIGN(const app::Host bundle, co_await host(node));
  VELNAR_CO_TRY_ASSIGN(const std::shared_ptr<offers::OfferService> offers, offer_service(bundle));
  // Changing this setting is a transaction as well, so the answer has the same form as that of
  // post_offer().
  VELNAR_CO_TRY_ASSIGN(std::string tx_hash, co_await offers->set_auto_match(r.enabled));
  co_return co_await with_offer(node, std::move(tx_hash));
}

Task<Result<json>> withdraw_offer(std::shared_ptr<app::Node> node) {
  VELNAR_CO_TRY_ASSIGN(const app::Host bundle, co_await host(node));
  VELNAR_CO_TRY_ASSIGN(const std::shared_ptr<offers::OfferService> offers, offer_service(bundle));
  VELNAR_CO_TRY_ASSIGN(std::string tx_hash, co_await offers->withdraw_offer());
  // Answers with the transaction alone; unlike the two commands above, it does not read the offer
  // again.
  co_return co_await commands::tx_result(node->chain, std::move(tx_hash));
}

// Sends the market call directly through the chain sender, so it needs no host bundle and also
// works without a storage folder.
Task<Result<json>> withdraw_collateral(std::shared_ptr<app::Node> node, commands::Argument args) {
  VELNAR_CO_TRY_ASSIGN(const withdraw_collateral_req::R r, req<withdraw_collateral_req::R>(args));
  VELNAR_CO_TRY_ASSIGN(const std::uint64_t order_id, order_id_text(r.order_id));
  VELNAR_CO_TRY_ASSIGN(const std::vector<chain_sync::SlotRow> slots, co_await node->chain_sync->slots(order_id));
  // Read from the synced slots before sending, so the answer gives the collateral recorded before
  // the withdrawal. It stays "0" when no row matches, and the transaction is sent all the same.
  std::string amount = "0";
  for (const chain_sync::SlotRow& s : slots) {
    // The stored slot is signed. The sign is checked before the cast, because -1 would otherwise
    // become 18446744073709551615.
    if (s.slot >= 0 && static_cast<std::uint64_t>(s.slot) == r.slot) {
      amount = s.collateral;
      break;
    }
  }
  VELNAR_CO_TRY_ASSIGN(const std::shared_ptr<const chain::TxSender> sender, node->chain.sender());
  const chain::market::WithdrawCollateral call{order_id, r.slot};
  chain::Bytes data = call.encode();
  VELNAR_CO_TRY_ASSIGN(const chain::TxReceipt receipt,
                       co_await sender->send(node->config.chain.market, std::move(data), chain::U256()));
  std::string tx_hash = chain::to_hex(receipt.transaction_hash);
  json out = co_await commands::tx_result(node->chain, std::move(tx_hash));
  out["amount"] = std::move(amount);
  co_return out;
}

// Shared by setting and removing the folder: a provider is written into the saved configuration,
// and nullopt clears it.
Task<Result<void>> save_provider(std::shared_ptr<app::Node> node, std::optional<config::ProviderConfig> provider) {
  // A changed copy: the running node keeps the configuration it started with.
  config::Config copy = node->config;
  copy.provider = std::move(provider);
  // The closure owns the copy it saves, so it does not depend on this coroutine's locals while it
  // runs.
  auto save = [copy = std::move(copy)] { return copy.save(); };
  co_return co_await runtime::blocking(std::move(save));
}

// Checks for an existing host, creates the folder, compares the free space, builds the host and
// saves the configuration, in this order and under the lock. A failure at one step keeps the later
// ones from running.
Task<Result<json>> set_storage_location(std::shared_ptr<app::Node> node, commands::Argument args) {
  VELNAR_CO_TRY_ASSIGN(const set_storage_location_req::R r, req<set_storage_location_req::R>(args));
  if (r.allocated_bytes == 0) {
    co_return AppError::invalid("The allocated space must be greater than 0.");
  }
  StorageChanges& changes = storage_changes();
  auto guard = co_await changes.lock.lock();
  // Checked only once the lock is held; otherwise two calls could both find no host and both go
  // on.
  const std::optional<app::Host> existing = co_await node->host();
  if (existing) {
    // After a removal the services stay up until the restart, so a host still exists here. The
    // remembered mark decides which advice is given: restart the program, or remove the folder
    // first.
    co_return AppError::rule(ErrorCode::Conflict,
                             std::string(changes.was_removed(node) ? kFolderRemoved : kFolderSet));
  }
  // The data goes into a subfolder of the chosen path, and that subfolder is what is measured,
  // saved and reported.
  const std::filesystem::path folder = std::filesystem::path(r.path) / kStorageFolderName;
  // Captures the folder by value and returns the error code instead of throwing. A directory that
  // already exists is not an error.
  auto make = [folder] {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ec;
  };
  const std::error_code made = co_await runtime::blocking(std::move(make));
  if (made) {
    co_return AppError::io(core::IoError{made, folder.string()});
  }
  // Comes after the folder is created, so the path can be resolved to its real disk. If no listed
  // mount holds it, disk_free() gives 0 and the request is refused, since the allocation is above
  // 0.
  if (disk_free(folder) < r.allocated_bytes) {
    co_return AppError::invalid("The allocated space is larger than the free space on that disk.");
  }
  const config::ProviderConfig provider{folder, r.allocated_bytes};
  // Built before it is saved, so a folder the host cannot use never gets into the stored
  // configuration.
  VELNAR_CO_TRY(co_await node->build_host(provider));
  VELNAR_CO_TRY(co_await save_provider(node, provider));
  guard.unlock();
  co_return json{{"allocated_bytes", r.allocated_bytes},
                 {"disk_free_bytes", disk_free(folder)},
                 {"path", storage::utf8_lossy(folder.string())},
                 {"used_bytes", 0}};
}

// Reports what the removal puts at risk, switches hosting off and clears the saved provider. It
// deletes no files itself, and it fails before changing anything when the host bundle or the proof
// service is not available.
Task<Result<json>> remove_storage_location(std::shared_ptr<app::Node> node) {
  VELNAR_CO_TRY_ASSIGN(const app::Host bundle, co_await host(node));
  VELNAR_CO_TRY_ASSIGN(const proofs::ProofService proofs, proof_service(bundle));
  VELNAR_CO_TRY_ASSIGN(const std::vector<proofs::HostedContract> contracts, co_await proofs.list_contracts());
  std::uint64_t affected = 0;
  U128 at_risk = 0;
  for (const proofs::HostedContract& c : contracts) {
    // Contracts in other states are left out. Two matched contracts with collateral 20 and 30 give
    // 2 affected and "50" at risk; the sum saturates instead of wrapping.
    if (c.state == "matched") {
      ++affected;
      at_risk = views::add_saturating(at_risk, views::amount_text(c.collateral));
    }
  }
  StorageChanges& changes = storage_changes();
  auto guard = co_await changes.lock.lock();
  // Off also stops admitting new shards; the services stay until the restart.
  VELNAR_CO_TRY(co_await node->set_hosting(false));
  // Marked while the lock is held, so a waiting set_storage_location() call sees the removal and
  // asks for a restart.
  changes.mark_removed(node);
  VELNAR_CO_TRY(co_await save_provider(node, std::nullopt));
  co_return json{{"affected_contracts", affected}, {"collateral_at_risk", core::u128_to_decimal(at_risk)}};
}

}  // namespace

// Names are compared exactly. Each branch returns, so moving node and args into a handler never
// leaves a later branch with emptied values. The parameters are taken by value, which keeps them
// valid while the coroutine is suspended.
Task<Result<json>> dispatch_host(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                 std::string cmd, commands::Argument args) {
  (void)sink;
  if (cmd == "list_disks") {
    co_return co_await list_disks();
  }
  if (cmd == "post_offer") {
    co_return co_await post_offer(std::move(node), std::move(args));
  }
  if (cmd == "preview_offer") {
    co_return co_await preview_offer(std::move(node), std::move(args));
  }
  if (cmd == "get_host_state") {
    co_return co_await host_state(std::move(node));
  }
  if (cmd == "withdraw_offer") {
    co_return co_await withdraw_offer(std::move(node));
  }
  if (cmd == "set_auto_match") {
    co_return co_await set_auto_match(std::move(node), std::move(args));
  }
  if (cmd == "set_hosting_enabled") {
    co_return co_await set_hosting_enabled(std::move(node), std::move(args));
  }
  if (cmd == "list_host_contracts") {
    co_return co_await list_host_contracts(std::move(node));
  }
  if (cmd == "withdraw_collateral") {
    co_return co_await withdraw_collateral(std::move(node), std::move(args));
  }
  if (cmd == "set_storage_location") {
    co_return co_await set_storage_location(std::move(node), std::move(args));
  }
  if (cmd == "remove_storage_location") {
    co_return co_await remove_storage_location(std::move(node));
  }
  // A name that matches no branch is answered as an error that repeats it.
  co_return AppError::not_found("Unknown command: " + cmd + ".");
}

}  // namespace velnar::node::api::host
