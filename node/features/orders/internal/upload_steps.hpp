// Steps shared by the upload job, the upload runner and the operations on
// request: racing a wait against cancellation tokens, and recording a row
// whose placement is known to be on chain. Included by those .cpp files only.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/features/orders/service.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::orders::internal {

// Completes once either token is cancelled.
Task<void> either_cancelled(runtime::CancelToken a, runtime::CancelToken b);

template <typename T>
Task<std::optional<T>> race_inner(Task<T> work, runtime::CancelToken a, runtime::CancelToken b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stop = either_cancelled(std::move(a), std::move(b));
  auto winner = co_await (std::move(work) || std::move(stop));
  if (winner.index() == 0) {
    co_return std::optional<T>(std::move(std::get<0>(winner)));
  }
  co_return std::optional<T>();
}

// `work`'s value, or none when `a` or `b` is cancelled first (the work is
// then abandoned at its next wait). Runs on a strand, since Asio's
// cancellation must not cross threads.
template <typename T>
Task<std::optional<T>> unless_cancelled(Task<T> work, runtime::CancelToken a, runtime::CancelToken b) {
  if (a.is_cancelled() || b.is_cancelled()) {
    co_return std::optional<T>();
  }
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto race = race_inner<T>(std::move(work), std::move(a), std::move(b));
  auto out = co_await runtime::on_strand(strand, std::move(race));
  co_return out;
}

// Records the order of a row whose placement is on chain and deletes the
// row: from its stored preparation, or, when its shard files are gone, from
// its stored roots, counts and manifest without a staging folder (logged at
// WARN), so that its slots can still be cancelled. A Storage error, the row
// and its hash kept, when the row holds neither.
Task<Result<void>> finish_placed(const OrdersService& service, PendingRow row, std::uint64_t order_id);

// Chain kNotConfirmedMessage.
AppError not_confirmed();
// Rule CONFLICT with `text`.
AppError conflict(std::string_view text);

}  // namespace velnar::node::orders::internal
