/*
 * Runs a do-nothing command in the configured distribution and races it against a timer.
 * wsl_available builds the command and puts the race on a strand; probe_within turns the winner
 * into a yes or no.
 */
#include "node/shared/integrations/prover/wsl_probe.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/prover/child_process.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::prover {

namespace asio = boost::asio;

namespace {

Task<bool> probe_within(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple makes a cancelled wait complete with an error code instead of throwing when the child
  // wins.
  auto winner = co_await (run_child(std::move(argv)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (winner.index() == 1) {
    co_return false;
  }
  // Index 0 means the child finished first; a result without a value counts as no WSL, like a
  // failed exit.
  const auto& exit = std::get<0>(winner);
  co_return exit.has_value() && exit->success();
}

}  // namespace

std::vector<std::string> wsl_probe_command(const WslProbe& probe) {
  return {probe.launcher, "-d", probe.distro, "--", "true"};
}

Task<bool> wsl_available(WslProbe probe) {
  // Returns before a command is built, so nothing starts off Windows.
  if (!probe.windows) {
    co_return false;
  }
  // The race cancels its loser through a cancellation slot; on a strand that
  // never runs beside the loser's completion on another thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Task<bool> race = probe_within(wsl_probe_command(probe), probe.limit);
  const bool ok = co_await runtime::on_strand(strand, std::move(race));
  co_return ok;
}

}  // namespace velnar::node::prover
