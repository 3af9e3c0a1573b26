/*
 * Answers the renter's quote, upload and order requests as JSON. A command reads its record from
 * the argument, turns id texts into numbers, fetches its service from the node, awaits the work
 * there and converts the result; list_files hands its query to a view instead. The try macros
 * return the first failure at once, so bad input is reported before a missing service.
 * cancel_order and mark_public add transaction details to their answers, and cancel_order depends
 * on the order of its steps.
 */
#include "node/api/commands/order_commands.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "node/api/commands/parse.hpp"
#include "node/api/commands/requests.hpp"
#include "node/api/commands/transfer_commands.hpp"
#include "node/api/views/renter_files.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/orders/dto.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/public_read/service.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::commands {

namespace {

constexpr std::string_view kTarget = "velnar_node::commands";

using NodePtr = std::shared_ptr<app::Node>;

// Shared by orders_of and mark_public, so a missing service gets the same storage error whichever
// of them finds it.
AppError no_renter() { return AppError::storage("The renter services are not part of this build."); }

// Turns a null service into an error, so callers can use the pointer without checking it. The
// shared_ptr they receive sits in the coroutine frame and keeps the service alive while a call on
// it is suspended.
Result<std::shared_ptr<orders::OrdersService>> orders_of(const app::Node& node) {
  std::shared_ptr<orders::OrdersService> service = node.orders();
  if (!service) {
    return no_renter();
  }
  return service;
}

// The public page of an order: web_url without trailing "/", "/public/", the id.
std::string public_url(std::string web_url, std::uint64_t order_id) {
  // Removes every trailing slash, not just one: "host//" with order 7 gives "host/public/7".
  while (web_url.ends_with('/')) {
    web_url.pop_back();
  }
  return web_url + "/public/" + std::to_string(order_id);
}

}  // namespace

Task<Result<nlohmann::json>> quote_order(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(QuoteOrderReq req, commands::req<QuoteOrderReq>(args));
  VELNAR_CO_TRY_ASSIGN(orders::Pricing pricing, req.pricing.into_pricing());
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  VELNAR_CO_TRY_ASSIGN(orders::QuoteOut quoted, co_await service->quote(pricing, req.shard_bytes, req.duration, req.k));
  // The fee is estimated from the quote, so this must follow it; if it fails, the whole answer is
  // the error, not a quote without est_gas.
  VELNAR_CO_TRY_ASSIGN(std::string fee, co_await service->estimate_place_fee(quoted));
  nlohmann::json out = quoted;
  out["est_gas"] = std::move(fee);
  co_return out;
}

Task<Result<nlohmann::json>> inspect_upload(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(InspectUploadReq req, commands::req<InspectUploadReq>(args));
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  VELNAR_CO_TRY_ASSIGN(orders::UploadPlanOut plan, co_await service->inspect_upload(std::move(req.path)));
  // Parentheses matter: with braces nlohmann::json may wrap the value in a one-element array.
  co_return nlohmann::json(plan);
}

Task<Result<nlohmann::json>> start_upload(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(orders::StartUploadDto dto, commands::req<orders::StartUploadDto>(args));
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  VELNAR_CO_TRY_ASSIGN(orders::PendingUploadOut out, co_await service->start_upload(std::move(dto)));
  co_return nlohmann::json(out);
}

Task<Result<nlohmann::json>> place_order_file(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(orders::PlaceOrderDto dto, commands::req<orders::PlaceOrderDto>(args));
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  VELNAR_CO_TRY_ASSIGN(orders::PlaceOrderOut out, co_await service->place_order(std::move(dto)));
  co_return nlohmann::json(out);
}

Task<Result<nlohmann::json>> cancel_upload(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(UploadIdReq req, commands::req<UploadIdReq>(args));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t id, upload_id(req.upload_id));
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  VELNAR_CO_TRY(co_await service->cancel_upload(id));
  co_return nlohmann::json(nullptr);
}

Task<Result<nlohmann::json>> retry_upload(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(UploadIdReq req, commands::req<UploadIdReq>(args));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t id, upload_id(req.upload_id));
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  VELNAR_CO_TRY_ASSIGN(orders::PendingUploadOut out, co_await service->retry_upload(id));
  co_return nlohmann::json(out);
}

// Success has two shapes: null when the service names no unseen transaction, or an object with
// unseen_tx and warning when it does. A caller has to tell them apart before treating the upload
// as removed.
Task<Result<nlohmann::json>> remove_upload(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(RemoveUploadReq req, commands::req<RemoveUploadReq>(args));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t id, upload_id(req.upload_id));
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  VELNAR_CO_TRY_ASSIGN(std::optional<std::string> unseen, co_await service->remove_upload(id, req.confirm_unseen));
  if (unseen) {
    // Kept until the user accepts the warning and sends confirm_unseen.
    co_return nlohmann::json{{"unseen_tx", *unseen}, {"warning", orders::kUnseenPlacementMessage}};
  }
  co_return nlohmann::json(nullptr);
}

Task<Result<nlohmann::json>> list_files(NodePtr node, Argument args) {
  // Stays empty when the argument is null; reading null as a record would be refused as an invalid
  // type instead.
  std::optional<std::string> query;
  if (!args.is_null()) {
    VELNAR_CO_TRY_ASSIGN(ListFilesReq req, commands::req<ListFilesReq>(args));
    query = std::move(req.query);
  }
  co_return co_await views::renter_files(std::move(node), std::move(query));
}

Task<Result<nlohmann::json>> cancel_order(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(OrderIdReq req, commands::req<OrderIdReq>(args));
  VELNAR_CO_TRY_ASSIGN(const std::uint64_t order_id, parse_u64(req.order_id, "order_id"));
  VELNAR_CO_TRY_ASSIGN(auto service, orders_of(*node));
  // Counted before the cancel turns them to status 3.
  VELNAR_CO_TRY_ASSIGN(auto slots, co_await node->chain_sync->slots(order_id));
  // Only status 0 counts as open: statuses 0, 0 and 1 give 2. The figure feeds both
  // cancelled_slots and the refund.
  std::uint64_t open = 0;
  for (const auto& slot : slots) {
    open += slot.status == 0 ? 1 : 0;
  }
  VELNAR_CO_TRY_ASSIGN(std::string tx, co_await service->cancel_unmatched(order_id));
  // The transaction is out: from here on nothing fails the answer, which
  // must carry the hash so that nobody cancels a second time.
  nlohmann::json out = co_await tx_result(node->chain, std::move(tx));
  out["cancelled_slots"] = open;
  // The Result is kept rather than unwrapped with a try macro, which would return the error and
  // lose the hash.
  Result<std::string> refunded = co_await views::cancel_refund(node, order_id, open);
  if (!refunded) {
    // The message says the refund could not be worked out after the cancel.
    log::warn(kTarget, "không tính được số tiền hoàn sau khi huỷ", {{"order_id", order_id}, {"error", refunded.error()}});
  }
  out["refunded"] = refunded ? std::move(*refunded) : std::string("0");
  co_return out;
}

Task<Result<nlohmann::json>> mark_public(NodePtr node, Argument args) {
  VELNAR_CO_TRY_ASSIGN(OrderIdReq req, commands::req<OrderIdReq>(args));
  VELNAR_CO_TRY_ASSIGN(const std::uint64_t order_id, parse_u64(req.order_id, "order_id"));
  // Either link may be null: the renter part, or the public-read service inside it. Both cases end
  // in no_renter.
  std::shared_ptr<public_read::PublicReadService> service = node->renter ? node->renter->public_read() : nullptr;
  if (!service) {
    co_return no_renter();
  }
  VELNAR_CO_TRY_ASSIGN(std::string tx, co_await service->mark_public(order_id));
  nlohmann::json out = co_await tx_result(node->chain, std::move(tx));
  out["public_url"] = public_url(node->config.web_url, order_id);
  co_return out;
}

}  // namespace velnar::node::api::commands
