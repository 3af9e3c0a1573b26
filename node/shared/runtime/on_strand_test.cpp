#include <cstddef>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;
using OtherStrand = asio::strand<asio::io_context::executor_type>;

Task<void> hops(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Awaits work on another strand while the race around it cancels it.
Task<void> work_elsewhere(OtherStrand other, std::size_t work_hops) {
  auto work = hops(work_hops);
  co_await on_strand(other, std::move(work));
}

// The loser's cancellation reaches work_elsewhere just as its work ends on the
// other strand, then the race (and the group state holding its signals) ends.
Task<void> race_on(OtherStrand other, std::size_t work_hops, std::size_t winner_hops) {
  using namespace asio::experimental::awaitable_operators;
  auto loser = work_elsewhere(other, work_hops);
  auto winner = hops(winner_hops);
  co_await (std::move(loser) || std::move(winner));
}

TEST(OnStrand, ACancellationRacingTheWorksEndOutlivesNothing) {
  // Every interleaving of the cancel with the end of the work on one thread;
  // co_spawn's own forwarding reads a freed signal in some of them.
  for (std::size_t work_hops = 0; work_hops < 4; ++work_hops) {
    for (std::size_t winner_hops = 0; winner_hops < 12; ++winner_hops) {
      SCOPED_TRACE(::testing::Message() << work_hops << " work hops, " << winner_hops << " winner hops");
      asio::io_context io;
      OtherStrand other = asio::make_strand(io);
      auto own = asio::make_strand(io);
      bool ended = false;
      asio::co_spawn(own, race_on(other, work_hops, winner_hops), [&ended](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ended = true;
      });
      io.run();
      EXPECT_TRUE(ended);
    }
  }
}

}  // namespace
}  // namespace velnar::node::runtime
