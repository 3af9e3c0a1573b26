/*
 * Brings up the node and its local HTTP server, then publishes success or failure to whoever
 * watches the boot state. boot_task wraps start, which loads the configuration, starts the node
 * and then serves it. If serving fails, the node is shut down under a time limit before the error
 * is returned. Expected errors and standard exceptions both end as one failure text.
 */
#include "desktop/boot/boot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/boot/config.hpp"
#include "node/api/http/serve.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::desktop::boot {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using NodeHandle = std::shared_ptr<node::app::Node>;

BootOptions production_options() {
  BootOptions o;
  o.record = std::string(deployment_record());
  return o;
}

namespace {

// True when the shutdown won. Runs on one strand: Asio's cancellation of the
// losing side is not thread-safe.
Task<bool> race_shutdown(Task<void> shutdown, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(shutdown) || timer.async_wait(asio::use_awaitable));
  // The result holds the side that finished first; index 0 is the shutdown, index 1 the timer.
  co_return outcome.index() == 0;
}

}  // namespace

Task<bool> shutdown_within(Task<void> shutdown, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // This only creates the coroutine. Its body starts when awaited through the strand below, so the
  // timer takes the strand as its executor.
  auto race = race_shutdown(std::move(shutdown), limit);
  const bool in_time = co_await node::runtime::on_strand(strand, std::move(race));
  if (!in_time) {
    node::log::warn(kBootTarget, "node tắt quá lâu, thoát luôn");
  }
  co_return in_time;
}

Task<tl::expected<NodeHandle, std::string>> start(std::filesystem::path data_dir,
                                                  std::shared_ptr<node::api::events::EventSink> sink,
                                                  BootOptions options) {
  auto config = load_config(data_dir, options.record);
  if (!config) {
    co_return tl::unexpected(std::move(config).error());
  }
  // Moves just the node options out; shutdown_limit is still needed if serving fails.
  auto started = co_await node::app::Node::start(std::move(*config), std::move(options.node));
  if (!started) {
    co_return tl::unexpected(started.error().display());
  }
  NodeHandle node = std::move(*started);
  // The sink goes to the control server, which starts the event pump.
  auto served = co_await node::api::http::serve(node, sink, node->cancel_token());
  if (served) {
    node::log::info(kBootTarget, "HTTP cục bộ (cầu nối MetaMask) đang chạy", {{"port", *served}});
    co_return node;
  }
  // Saved before the shutdown, so the caller learns why serving failed, whatever the shutdown
  // does.
  std::string text = served.error().display();
  // Without a bound a hanging shutdown would keep the state Starting and hide
  // the error: give up after the limit and report the failure anyway.
  auto stop = node->shutdown();
  // The result is not needed: the start has failed whether or not the node stopped in time.
  co_await shutdown_within(std::move(stop), options.shutdown_limit);
  co_return tl::unexpected(std::move(text));
}

Task<void> boot_task(std::filesystem::path data_dir, std::shared_ptr<node::api::events::EventSink> sink,
                     node::runtime::WatchSender<ipc::Boot> sender, ShowError show_error, BootOptions options) {
  node::log::info(kBootTarget, "khởi động Velnar Node", {{"dir", data_dir.string()}});
  tl::expected<NodeHandle, std::string> outcome = tl::unexpected(std::string("internal error"));
  // An exception leaving this task would skip both sends and leave watchers without an outcome, so
  // standard exceptions become an error text.
  try {
    outcome = co_await start(data_dir, std::move(sink), std::move(options));
  } catch (const std::exception& e) {
    outcome = tl::unexpected(std::string("internal error: ") + e.what());
  }
  if (outcome) {
    sender.send(ipc::Boot::ready(std::move(*outcome)));
    co_return;
  }
  const std::string text = outcome.error();
  node::log::error(kBootTarget, "node không khởi động được", {{"error", text}});
  // The callback is optional, and calling an empty std::function throws. Failed is sent after it
  // returns, so a callback that blocks delays the published state.
  if (show_error) {
    show_error("Velnar Node", "Velnar Node could not start.\n\n" + text);
  }
  sender.send(ipc::Boot::failed(text));
}

}  // namespace velnar::desktop::boot
