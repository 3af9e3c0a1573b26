#include "desktop/ipc/shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/api/commands/run.hpp"

namespace velnar::desktop::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using NodeHandle = std::shared_ptr<node::app::Node>;

namespace {

IpcError still_starting() { return IpcError{ipc_code::kNotOnboarded, std::string(kStillStarting)}; }

// Waits for the next change of `rx` or the timer, whichever comes first. Runs on
// the timer's strand: Asio's cancellation of the losing side is not thread-safe.
Task<void> change_or_deadline(node::runtime::WatchReceiver<Boot>* rx, asio::steady_timer* timer) {
  co_await (rx->changed() || timer->async_wait(asio::use_awaitable));
}

}  // namespace

Task<tl::expected<NodeHandle, IpcError>> Shell::node(std::chrono::steady_clock::duration wait) const {
  auto rx = boot;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<asio::strand<node::runtime::Executor>> strand;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    // The cell first, then the deadline: a value published at the deadline wins.
    Boot current = rx.get_and_mark_seen();
    if (auto* ready = std::get_if<Boot::Ready>(&current.state)) {
      co_return ready->node;
    }
    if (auto* failed = std::get_if<Boot::Failed>(&current.state)) {
      co_return tl::unexpected(IpcError{ipc_code::kInternal, std::string(kCouldNotStart) + failed->text});
    }
    if (rx.is_closed() && !rx.has_changed()) {
      co_return tl::unexpected(still_starting());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return tl::unexpected(still_starting());
    }
    if (!strand) {
      auto executor = co_await asio::this_coro::executor;
      strand.emplace(asio::make_strand(executor));
      timer.emplace(*strand, deadline);
    }
    auto waiting = change_or_deadline(&rx, &*timer);
    co_await asio::co_spawn(*strand, std::move(waiting), asio::use_awaitable);
  }
}

NodeHandle Shell::ready_node() const {
  Boot current = boot.get();
  if (auto* ready = std::get_if<Boot::Ready>(&current.state)) {
    return ready->node;
  }
  return nullptr;
}

Runner node_runner() {
  return [](NodeHandle node, std::shared_ptr<node::api::events::EventSink> sink, std::string cmd,
            nlohmann::json args) -> Task<node::Result<nlohmann::json>> {
    return node::api::commands::run(std::move(node), std::move(sink), std::move(cmd), std::move(args));
  };
}

}  // namespace velnar::desktop::ipc
