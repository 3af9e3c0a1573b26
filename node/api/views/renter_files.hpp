// The renter's file list (pending uploads, then the wallet's orders with their
// terms, slots, payments, refunds, locked amount, display status and public
// link) and the amount an order locks. Reads only; calls may run side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "node/api/views/common.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::views {

// The check step and number of checks of an order, when known.
using StepChecks = std::optional<std::pair<std::int64_t, std::int64_t>>;

// What one order locks over its life: per-check payment × checks × slots,
// each product saturating. The per-check text counts when it reads and is not
// 0; otherwise the payment is computed from the price, the shard size and
// step × period length. Without `step_checks` both come from the duration.
// Never fails (a failed timing counts as period length 1).
Task<U128> order_locked(NodePtr node, std::int64_t slots, StepChecks step_checks, std::string price,
                        std::string per_check, std::int64_t shard_bytes, std::int64_t duration);

// What the order has paid its hosts so far: the sum of its "PaymentReleased"
// amounts, whoever the event names as its party (the index files a payment
// under its host only). Errors of the event read.
Task<Result<U128>> order_paid(NodePtr node, std::uint64_t order_id);

// The JSON array of the renter's pending uploads, newest first, then its
// files, newest order first; with `search`, only the names that contain it
// (both lower-cased by Unicode rules). Errors of the event, upload, file,
// slot and order reads end it.
Task<Result<nlohmann::json>> renter_files(NodePtr node, std::optional<std::string> search);

// What cancelling `open` slots of the order returns: its lock for one slot ×
// open, saturating, as decimal text. NotFound "Order not found." when the
// index has no such order.
Task<Result<std::string>> cancel_refund(NodePtr node, std::uint64_t order_id, std::uint64_t open);

}  // namespace velnar::node::api::views
