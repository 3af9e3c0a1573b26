/*
 * Connects the event pump and the upload forwarder to a live node. NodeSources answers each kind
 * the pump asks for by calling the matching view or service and turning the result into change
 * rows; run() hands it to the pump loop. The two tasks treat ownership differently: the pump's
 * sources hold the node for as long as they live, while the forwarder lets go of the node and the
 * orders service before it starts to wait.
 */
#include "node/api/events/run.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "node/api/events/event_sink.hpp"
#include "node/api/events/forwarder.hpp"
#include "node/api/events/pump.hpp"
#include "node/api/views/host_contracts.hpp"
#include "node/api/views/proof_alerts.hpp"
#include "node/api/views/status.hpp"
#include "node/api/views/wallet_info.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/features/orders/service.hpp"

namespace velnar::node::api::events {
namespace {

using Rows = std::optional<std::vector<ChangeRow>>;

class NodeSources final : public PumpSources {
 public:
  explicit NodeSources(std::shared_ptr<app::Node> node) : node_(std::move(node)) {}

  std::uint64_t version() const override { return node_->chain_sync->version(); }
  // A bridge page that starts or stops waiting changes the status at once.
  std::uint64_t touched() const override {
    // Folds two counters into one number, so a step in either shows up. With 4 touches and a
    // bridge version of 2 it is 6, and the bridge moving to 3 makes it 7; without a bridge 0 is
    // added.
    return node_->touched() + (node_->bridge ? node_->bridge->version() : 0);
  }

  // An error from a view goes back to the pump as this kind's failure. An empty optional means
  // there is nothing to compute now, and the pump keeps its last values; an empty list is a real
  // answer with no items.
  Task<Result<Rows>> rows(PumpKind kind) override {
    switch (kind) {
      case PumpKind::Status: {
        VELNAR_CO_TRY_ASSIGN(nlohmann::json view, co_await views::status(node_));
        co_return Rows(std::vector<ChangeRow>{whole_view_row("status", std::move(view))});
      }
      case PumpKind::Wallet: {
        if (!node_->wallet->current_address()) {
          co_return Rows();
        }
        VELNAR_CO_TRY_ASSIGN(nlohmann::json view, co_await views::wallet_info(node_));
        co_return Rows(std::vector<ChangeRow>{whole_view_row("wallet", std::move(view))});
      }
      case PumpKind::OrderProgress: {
        // The local pointer keeps the service alive while the coroutine is suspended in
        // progress().
        std::shared_ptr<orders::OrdersService> orders = node_->orders();
        if (!orders) {
          co_return Rows(std::vector<ChangeRow>{});
        }
        VELNAR_CO_TRY_ASSIGN(std::vector<orders::OrderProgressOut> records, co_await orders->progress());
        co_return Rows(order_progress_rows(records));
      }
      case PumpKind::ProofAlerts:
        co_return co_await proof_alerts();
      case PumpKind::HostContracts:
        co_return co_await host_contracts();
    }
    // The cases above all return, so this is reached only by a value outside them.
    co_return Rows();
  }

 private:
  Task<Result<Rows>> proof_alerts();
  Task<Result<Rows>> host_contracts();

  const std::shared_ptr<app::Node> node_;
};

Task<Result<Rows>> NodeSources::proof_alerts() {
  VELNAR_CO_TRY_ASSIGN(std::vector<views::AlertEntry> alerts, co_await views::proof_alerts(node_));
  co_return Rows(proof_alert_rows(std::move(alerts)));
}

Task<Result<Rows>> NodeSources::host_contracts() {
  VELNAR_CO_TRY_ASSIGN(std::vector<nlohmann::json> contracts, co_await views::host_contract_list(node_));
  // Starts as an array, because a default json is null and an empty contract list must still be
  // passed on as a list.
  nlohmann::json list = nlohmann::json::array();
  for (auto& contract : contracts) {
    list.push_back(std::move(contract));
  }
  co_return Rows(host_contract_rows(list));
}

}  // namespace

std::shared_ptr<PumpSources> node_sources(std::shared_ptr<app::Node> node) {
  return std::make_shared<NodeSources>(std::move(node));
}

Task<void> run(std::shared_ptr<app::Node> node, std::shared_ptr<EventSink> sink, runtime::CancelToken cancel) {
  // Read before the node is moved away on the next line. On the development chain the wallet is
  // then refreshed every 5 s instead of every 15 s.
  const bool fast = node->config.chain.chain_id == kDevChainId;
  std::shared_ptr<PumpSources> sources = node_sources(std::move(node));
  co_await run_pump(std::move(sources), std::move(sink), fast, std::move(cancel));
}

Task<void> forward_uploads(std::shared_ptr<app::Node> node, std::shared_ptr<EventSink> sink,
                           runtime::CancelToken cancel) {
  std::shared_ptr<orders::OrdersService> orders = node->orders();
  // Parameters live in the coroutine frame until the task ends, so without this reset the task
  // would hold the node for its whole run.
  node.reset();
  if (!orders) {
    co_return;
  }
  // Subscribes while the service is still held; after that the receiver alone is enough.
  runtime::BroadcastReceiver<orders::UploadProgressOut> receiver = orders->subscribe_uploads();
  // The channel closes when the service goes; this task must not keep it.
  orders.reset();
  co_await forward_records(std::move(receiver), std::move(sink), std::move(cancel));
}

}  // namespace velnar::node::api::events
