#include "desktop/ipc/shell.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/api/dispatch/run.hpp"

namespace velnar::desktop::ipc {

namespace asio = boost::asio;
using NodeHandle = std::shared_ptr<node::app::Node>;

namespace {

IpcError still_starting() { return IpcError{ipc_code::kNotOnboarded, std::string(kStillStarting)}; }

// One wait of the gate. The timer's handler may run after the wait is over,
// so it shares this and does nothing once `done`. `done` is touched only on
// the strand.
struct Stop {
  asio::cancellation_signal signal;
  bool done = false;
};

// Waits for the next change of `rx`, or until the timer fires and cancels the
// wait. Runs on the timer's strand, where the cancellation is emitted too
// (Asio's cancellation is not thread-safe). A change resumes the caller straight
// from its wake-up: the timer is only cancelled, not waited for.
Task<void> change_or_deadline(node::runtime::WatchReceiver<Boot>* rx, asio::steady_timer* timer,
                              std::shared_ptr<Stop> stop) {
  timer->async_wait([stop](boost::system::error_code ec) {
    if (!ec && !stop->done) {
      stop->signal.emit(asio::cancellation_type::terminal);
    }
  });
  std::exception_ptr error;
  try {
    co_await rx->changed();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      error = std::current_exception();
    }
  } catch (...) {
    error = std::current_exception();
  }
  stop->done = true;
  timer->cancel();
  if (error) {
    std::rethrow_exception(error);
  }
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
    // Held here too: the spawned task reads its cancellation state until it has
    // handed back its result.
    auto stop = std::make_shared<Stop>();
    auto waiting = change_or_deadline(&rx, &*timer, stop);
    auto token = asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable);
    co_await asio::co_spawn(*strand, std::move(waiting), std::move(token));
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
            node::api::commands::Argument args) -> Task<node::Result<nlohmann::json>> {
    return node::api::dispatch::run(std::move(node), std::move(sink), std::move(cmd), std::move(args));
  };
}

}  // namespace velnar::desktop::ipc
