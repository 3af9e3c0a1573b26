// changed_within(changed, holds, limit): the bounded wait of the test fakes.
// Tests `holds` now and after each change of `changed`; true once it holds,
// false once `limit` has passed, so a fake's wait fails a test instead of
// hanging it. Tests only; `holds` runs on the awaiting task.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime::testing {

// Long enough for a loaded machine, short enough that a broken test ends.
inline constexpr std::chrono::milliseconds kFakeWaitLimit = std::chrono::seconds(10);

inline Task<bool> changed_within(EventCount changed, std::function<bool()> holds, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto epoch = changed.epoch();
    if (holds()) {
      co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      co_return false;
    }
    auto woke = changed.wait_past(epoch);
    auto timer = sleep_for(until - now);
    auto first = co_await (std::move(woke) || std::move(timer));
    (void)first;
  }
}

}  // namespace velnar::node::runtime::testing
