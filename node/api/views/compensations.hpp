// The renter's compensation history: one item per penalty a host paid it, per
// cancellation refund and per retrieval-challenge refund, from the wallet's
// indexed events, newest first. Reads only; calls may run side by side.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/api/views/common.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::orders {
struct FileOut;
}

namespace velnar::node::api::views {

// The history array. Only the event read fails it; a failed file list
// leaves every file_name empty.
Task<Result<nlohmann::json>> compensations(NodePtr node);

// One history item: the event's ids, order, file name (first file of
// `files` with the order id), slot, provider, period, reason and amount.
nlohmann::json compensation_item(const chain_sync::EventRow& row, const nlohmann::json& data,
                                 const std::vector<orders::FileOut>& files, const std::string& kind,
                                 const std::string& reason, U128 amount);

}  // namespace velnar::node::api::views
