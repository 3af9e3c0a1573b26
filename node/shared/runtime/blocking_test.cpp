#include "node/shared/runtime/blocking.hpp"

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/runtime.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<Executor>;

struct Hop {
  std::thread::id caller;
  std::thread::id worker;
  bool back_on_strand = false;
  std::unique_ptr<int> value;
};

Task<Hop> hop(Strand strand) {
  Hop h;
  h.caller = std::this_thread::get_id();
  auto [worker, value] = co_await blocking([] {
    // Move-only results are fine.
    return std::pair(std::this_thread::get_id(), std::make_unique<int>(42));
  });
  h.worker = worker;
  h.value = std::move(value);
  h.back_on_strand = strand.running_in_this_thread();
  co_return h;
}

TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(2);
  Strand strand(rt.executor());
  const Hop h = asio::co_spawn(strand, hop(strand), asio::use_future).get();
  EXPECT_NE(h.worker, h.caller);
  EXPECT_NE(h.worker, std::thread::id());
  EXPECT_TRUE(h.back_on_strand);
  ASSERT_TRUE(h.value);
  EXPECT_EQ(*h.value, 42);
}

// The caller's runtime and strand go away as soon as it resumes, while the pool
// thread that posted it back may still be returning: it must hold nothing of them.
TEST(Blocking, TheCallersRuntimeMayGoAwayAsSoonAsItResumes) {
  for (int i = 0; i < 300; ++i) {
    Runtime rt(1);
    Strand strand(rt.executor());
    const Hop h = asio::co_spawn(strand, hop(strand), asio::use_future).get();
    ASSERT_TRUE(h.back_on_strand);
  }
}

Task<int> throws_through() {
  co_await blocking([] { throw std::invalid_argument("bad"); });
  co_return 0;
}

TEST(Blocking, RethrowsWhatTheWorkThrewInTheCaller) {
  Runtime rt(2);
  EXPECT_THROW(asio::co_spawn(rt.executor(), throws_through(), asio::use_future).get(), std::invalid_argument);
}

}  // namespace
}  // namespace velnar::node::runtime
