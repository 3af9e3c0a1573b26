/*
 * Races the bridge's answer against a deadline, then applies a valid address in a fixed order:
 * stored wallet, transaction sender, node touch, event. Each check that fails returns before the
 * next step, so the interface hears only of a connection that is fully in place.
 */
#include "node/api/commands/metamask_job.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/api/events/event_sink.hpp"
#include "node/app/node.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::commands {

namespace asio = boost::asio;
using metamask_bridge::BridgeResult;

namespace {

constexpr std::string_view kTarget = "velnar_node::commands";
constexpr std::string_view kConnectedEvent = "node://metamask-connected";

// The answer, or none at the deadline or when the request was dropped.
Task<std::optional<BridgeResult>> race_answer(runtime::MpscReceiver<BridgeResult>& answer,
                                              std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // The variant's index follows operand order: 0 is the timer, 1 the receiver. Whichever finishes
  // first cancels the other, so swapping the operands means changing the index test below.
  auto winner = co_await (timer.async_wait(asio::use_awaitable) || answer.recv());
  if (winner.index() == 1) {
    co_return std::get<1>(std::move(winner));
  }
  co_return std::nullopt;
}

}  // namespace

Task<void> metamask_job(runtime::MpscReceiver<BridgeResult> answer, std::shared_ptr<app::Node> node,
                        std::shared_ptr<events::EventSink> sink, std::chrono::steady_clock::duration wait) {
  try {
    // The race runs on a strand: the losing branch's cancellation must not
    // fire on one thread while the other completes on another.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // `answer` is passed by reference; it lives in this coroutine's frame, which stays suspended
    // until the race is over.
    auto racing = race_answer(answer, wait);
    std::optional<BridgeResult> result = co_await runtime::on_strand(strand, std::move(racing));
    // The empty case is tested first, because `kind` can be read only when an answer arrived.
    if (!result || result->kind != BridgeResult::Kind::Address) {
      co_return;
    }
    const std::optional<core::Address> address = chain::parse_address(result->value);
    if (!address) {
      co_return;
    }
    // Comes before the sender is attached, so a failed write leaves the wallet's current sender
    // alone.
    auto connected = co_await node->keys->connect_metamask(*address);
    if (!connected) {
      // A closed pool at shut-down lands here too: nothing has changed.
      co_return;
    }
    auto sender = std::make_shared<const metamask_bridge::BridgeTxSender>(node->bridge, node->chain.rpc(),
                                                                          node->config.chain.chain_id, *address);
    node->wallet->set_bridge(std::move(sender));
    node->touch();
    // Sent last, so a listener that reads the wallet on this event finds the new account. The
    // address is formatted from the parsed value, not echoed from the page's text.
    sink->emit(kConnectedEvent, nlohmann::json{{"address", metamask_bridge::address_text(*address)}});
  } catch (const std::exception& e) {
    // The job runs detached, with no caller to take the exception, so it is logged here. Steps
    // finished before the throw are not rolled back.
    log::error(kTarget, "tác vụ kết nối MetaMask gặp ngoại lệ", {{"error", std::string_view(e.what())}});
  }
}

}  // namespace velnar::node::api::commands
