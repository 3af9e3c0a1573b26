// The renter's quote, upload and order commands: quote_order,
// inspect_upload, start_upload, place_order_file, the three pending-upload
// controls, list_files, cancel_order and mark_public. The bodies live in the
// orders and public-read services; these read, parse ids, call and shape the
// answers. Stateless; safe to run any number at once.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "node/api/commands/argument.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::commands {

Task<Result<nlohmann::json>> quote_order(std::shared_ptr<app::Node> node, Argument args);
Task<Result<nlohmann::json>> inspect_upload(std::shared_ptr<app::Node> node, Argument args);
Task<Result<nlohmann::json>> start_upload(std::shared_ptr<app::Node> node, Argument args);
Task<Result<nlohmann::json>> place_order_file(std::shared_ptr<app::Node> node, Argument args);
Task<Result<nlohmann::json>> cancel_upload(std::shared_ptr<app::Node> node, Argument args);
Task<Result<nlohmann::json>> retry_upload(std::shared_ptr<app::Node> node, Argument args);
Task<Result<nlohmann::json>> remove_upload(std::shared_ptr<app::Node> node, Argument args);
// Null lists everything; any other value is read as {query}.
Task<Result<nlohmann::json>> list_files(std::shared_ptr<app::Node> node, Argument args);
// {cancelled_slots, gas_paid, refunded, tx_hash}: the open slots counted
// before the cancel. Once the transaction is sent, a failed refund figure is
// logged and answered as "0".
Task<Result<nlohmann::json>> cancel_order(std::shared_ptr<app::Node> node, Argument args);
// {gas_paid, public_url, tx_hash}.
Task<Result<nlohmann::json>> mark_public(std::shared_ptr<app::Node> node, Argument args);

}  // namespace velnar::node::api::commands
