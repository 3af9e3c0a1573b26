// The transaction result object {gas_paid, tx_hash} that answers the hosting
// commands that send a transaction. Safe from any number of tasks at once.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::host {

// `tx_hash` is the text as given; `gas_paid` the receipt's gas used times its
// effective gas price (saturating at 2^128 - 1), "0" when the text is not a
// 32-byte hex hash (nothing is asked then), the receipt request fails or no
// receipt exists yet. Never fails.
Task<nlohmann::json> tx_result(std::shared_ptr<app::Node> node, std::string tx_hash);

}  // namespace velnar::node::api::host
