// The market and account views: the order book, the dashboard's counters and
// totals, the network's period and retrieval values with the contract
// addresses, and the wallet's recent token movements. Each reads the chain
// index, the configuration and at most a view call of the chain; none keeps
// state or writes. Calls may run side by side.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "node/api/views/common.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::views {

// The market data's order book document as JSON; its read errors end it.
Task<Result<nlohmann::json>> order_book(NodePtr node);

// {active_contracts_provider, active_contracts_renter, active_files,
// market_price, market_price_source, online, peers, total_compensated,
// total_earned, total_speed_reward, total_spent}. total_spent is what the
// wallet's orders lock, less the refunds of cancels. Index and market price
// errors end it; a failed block number only sets online false.
Task<Result<nlohmann::json>> kpis(NodePtr node);

// {market_address, period_len, retrieval_cooldown, retrieval_deadline,
// retrieval_refund, testnet, window_len, zodi_address}. The timing's error
// ends it; a failed stepTiming call gives 180 and 180.
Task<Result<nlohmann::json>> network_params(NodePtr node);

// The wallet's newest 200 events as activity rows, newest first.
Task<Result<nlohmann::json>> wallet_activity(NodePtr node);

// What an OrderPlaced event locked: its own data first, the indexed order's
// terms where the data lacks them. The order read's error ends it.
Task<Result<U128>> placed_amount(NodePtr node, chain_sync::EventRow row, nlohmann::json data);

// Chain ids 421614 and 412346.
bool is_testnet(std::uint64_t chain_id);

}  // namespace velnar::node::api::views
