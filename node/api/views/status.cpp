/*
 * Gathers the node's state into one JSON object through awaited reads made in sequence, and works
 * out when the next proof check starts. A failed read ends the answer unless it has a fallback, as
 * the block number and the timing do. The next check is searched in period numbers: the renter's
 * slots and the host's shards feed one running minimum, which is turned into a time only at the
 * end.
 */
#include "node/api/views/status.hpp"

#include <nlohmann/json.hpp>

#include "node/api/views/timing.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/features/storage/service.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"

namespace velnar::node::api::views {

using nlohmann::json;

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kOnboardedKey = "onboarded";

// Only the exact one-character text "1" is on.
Task<Result<bool>> kv_flag(db::Pool pool, std::string key) {
  auto stored = co_await db::kv_get(std::move(pool), std::move(key));
  if (!stored) {
    co_return stored.error();
  }
  // A key that was never written reads as off, and has_value() has to be tested before the text is
  // dereferenced.
  co_return stored->has_value() && **stored == "1";
}

// An empty candidate changes nothing and an empty minimum takes the first candidate, so no
// sentinel number is needed. Candidates 5, none and 3 leave 3.
void lower(std::optional<std::uint64_t>& minimum, std::optional<std::uint64_t> candidate) {
  if (candidate && (!minimum || *candidate < *minimum)) {
    minimum = candidate;
  }
}

}  // namespace

const char* network_name(std::uint64_t chain_id) {
  switch (chain_id) {
    case 42161:
      return "Arbitrum One";
    case 421614:
      return "Arbitrum Sepolia";
    case 412346:
      return "Arbitrum devnode (local)";
    default:
      return "Arbitrum";
  }
}

Task<Result<std::optional<std::uint64_t>>> next_check_at(NodePtr node, app::ChainTiming timing, std::uint64_t now) {
  // Guards the division below against a zero length, and the unsigned subtraction against wrapping
  // to a huge period before genesis.
  if (timing.period_len == 0 || now < timing.genesis) {
    co_return std::optional<std::uint64_t>();
  }
  // Whole periods since genesis: with genesis 1000 and length 100, time 1250 gives (1250 - 1000) /
  // 100 = 2.
  const std::uint64_t current = (now - timing.genesis) / timing.period_len;
  std::optional<std::uint64_t> minimum;

  // Renter side: the matched slots of the wallet's orders.
  std::string owner = me(*node);
  VELNAR_CO_TRY_ASSIGN(auto orders, co_await node->chain_sync->orders_by_owner(std::move(owner)));
  for (const chain_sync::OrderRow& order : orders) {
    VELNAR_CO_TRY_ASSIGN(auto slots, co_await node->chain_sync->slots(non_negative(order.order_id)));
    for (const chain_sync::SlotRow& slot : slots) {
      const std::optional<std::uint64_t> first = set_period(slot.first_period);
      if (slot.status != chain_sync::kSlotMatched || !first) {
        continue;
      }
      // A stored step of 0 is raised to 1 here, because next_check finds nothing for a step of 0.
      // The host side below passes its step on unchanged.
      const core::Schedule schedule{*first, std::max<std::uint64_t>(non_negative(order.step), 1),
                                    non_negative(order.checks)};
      lower(minimum, next_check(schedule, current));
    }
  }

  // Host side: the matched shards as stored.
  const std::optional<app::Host> host = co_await node->host();
  // A null anywhere from the host to its storage skips the host side without an error. The shared
  // pointer keeps the service alive while the list is awaited.
  std::shared_ptr<storage::StorageService> shards = host && host->services ? host->services->storage() : nullptr;
  if (shards) {
    VELNAR_CO_TRY_ASSIGN(auto matched, co_await shards->list_by_state(storage::ShardState::Matched));
    for (const storage::StoredShard& shard : matched) {
      if (!shard.first_period) {
        continue;
      }
      const core::Schedule schedule{*shard.first_period, shard.step, shard.checks};
      lower(minimum, next_check(schedule, current));
    }
  }

  if (!minimum) {
    co_return std::optional<std::uint64_t>();
  }
  // Saturating: a schedule far in the future must not wrap to an early time.
  co_return std::optional<std::uint64_t>(
      core::add_saturating(timing.genesis, core::mul_saturating(*minimum, timing.period_len)));
}

Task<Result<json>> status(NodePtr node) {
  // 1-5. Wallet, block number, timing, time, next check.
  VELNAR_CO_TRY_ASSIGN(auto stored, co_await node->wallet->get_wallet());
  // Kept as a result instead of being unwrapped, so an unreachable chain shows as online false and
  // the rest is still answered.
  auto block = co_await node->chain.block_number();
  const app::ChainTiming timing = co_await timing_or_neutral(node);
  const auto at = static_cast<std::uint64_t>(now(*node));
  // Under the fallback timing, genesis 0 and period 1, the current period equals the time in
  // seconds. At time 1250 a slot with checks in periods 2 to 6 then gives null.
  VELNAR_CO_TRY_ASSIGN(auto next, co_await next_check_at(node, timing, at));
  // 6-7. WSL and the keys.
  const bool wsl = co_await node->wsl_installed();
  VELNAR_CO_TRY_ASSIGN(keys::KeysStatus key_status, co_await node->keys->status());

  // 8. The fixed part, peers and relays read now.
  json out = json::object();
  out["version"] = kVersion;
  out["platform"] = "linux";
  out["online"] = block.has_value();
  out["peers"] = node->net->peers_recent();
  const transport::RelayList::Snapshot relays = node->relays.get();
  out["relay"] = json{{"configured", node->config.network.relays_url.has_value()},
                      {"servers", relays ? relays->relays.size() : 0},
                      {"reachable", node->net->relay_connected()}};
  out["chain_id"] = node->config.chain.chain_id;
  out["network_name"] = network_name(node->config.chain.chain_id);
  // A failed read also gives 0, so readers need online to tell the two apart.
  out["block_number"] = block ? *block : 0;

  // 9-11. Onboarding, wallet, hosting switch.
  std::string onboarded_key = kOnboardedKey;
  VELNAR_CO_TRY_ASSIGN(const bool onboarded, co_await kv_flag(node->db, std::move(onboarded_key)));
  out["onboarded"] = onboarded;
  if (stored) {
    out["wallet"] = json{{"address", stored->address},
                         {"kind", stored->kind == wallet::WalletKind::Metamask ? "metamask" : "in_node"}};
  } else {
    out["wallet"] = nullptr;
  }
  std::string hosting_key(app::kHostingEnabledKey);
  VELNAR_CO_TRY_ASSIGN(const bool hosting, co_await kv_flag(node->db, std::move(hosting_key)));
  out["hosting_enabled"] = hosting;

  // 12. WSL, locks, backup, next check.
  out["wsl"] = json{{"installed", wsl}, {"required", false}};
  out["locks"] = json{{"root_key", key_status.root_locked}, {"wallet", stored.has_value() && !stored->unlocked}};
  // Stays null when the key status holds no indices, while a present but empty list gives an empty
  // array.
  json indices = nullptr;
  if (key_status.backup.confirm_indices) {
    indices = json::array();
    for (const std::uint8_t i : *key_status.backup.confirm_indices) {
      indices.push_back(i);
    }
  }
  out["backup"] = json{{"confirm_indices", std::move(indices)}, {"confirmed", key_status.backup.confirmed}};
  out["next_check"] = next ? json(*next) : json(nullptr);
  // The bridge pages waiting for MetaMask, so the window can show their address.
  json pages = json::array();
  if (node->bridge) {
    for (auto& page : node->bridge->waiting_pages()) {
      pages.push_back(json{{"kind", std::move(page.kind)}, {"url", std::move(page.url)}});
    }
  }
  out["metamask_pages"] = std::move(pages);
  co_return out;
}

}  // namespace velnar::node::api::views
