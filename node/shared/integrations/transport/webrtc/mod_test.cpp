// The provider over a session seam: which sessions run for which relay lists,
// the hold state, and the order of the stop.
#include "node/shared/integrations/transport/webrtc/mod.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/resource.h>

#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::transport::webrtc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The record that the fake tasks write and the tests read. Entries are appended to sessions and
// never removed, so an index handed to a fake session stays valid even when the vector
// reallocates.
struct Seen {
  struct Session {
    std::string url;
    std::vector<IceServer> ice;
    bool ended = false;
  };
  std::vector<Session> sessions;
  std::vector<std::string> order;  // what ended, in order
  // Set by each fake session as it starts. Holding it keeps the Ctx alive after the provider
  // returns, which lets a test inspect its task sets.
  std::shared_ptr<Ctx> ctx;
  // Stays false after the first refused spawn, since the && at each use also skips later spawns.
  bool late_spawns_ok = true;

  // URLs of sessions that have not ended, sorted so that start order does not matter. Duplicates
  // are kept: while a replaced session winds down beside its successor, its URL appears twice and
  // an equality check fails.
  std::vector<std::string> running() const {
    std::vector<std::string> out;
    for (const auto& s : sessions) {
      if (!s.ended) {
        out.push_back(s.url);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

Task<void> fake_channel(std::shared_ptr<Seen> seen) {
  co_await runtime::sleep_for(20ms);
  seen->order.push_back("channel");
}

// A call of a removed session: runs until the provider's token, then a little longer.
Task<void> fake_call(std::shared_ptr<Seen> seen, std::shared_ptr<Ctx> ctx) {
  // This is the provider's token, not the session's child, so cancelling one session leaves its
  // calls running.
  co_await ctx->cancel.cancelled();
  // A call still starts channel tasks while the provider waits for the calls.
  seen->late_spawns_ok = seen->late_spawns_ok && ctx->channel_tasks.spawn("channel", fake_channel(seen));
  // Keeps the call pending after cancellation, so a provider that did not wait for calls would
  // return before "call" is recorded.
  co_await runtime::sleep_for(20ms);
  seen->order.push_back("call");
}

// Takes an index rather than a reference to its entry, because later sessions grow the vector and
// would leave a reference dangling.
Task<void> fake_session(std::shared_ptr<Seen> seen, std::size_t at, std::shared_ptr<Ctx> ctx,
                        runtime::CancelToken token) {
  seen->ctx = ctx;
  co_await token.cancelled();
  // Winding down, a session may still start a call.
  seen->late_spawns_ok = seen->late_spawns_ok && ctx->call_tasks.spawn("call", fake_call(seen, ctx));
  // The delay makes the wind-down visible: a replaced session overlaps its successor for about 20
  // ms, and a stop has something to wait for.
  co_await runtime::sleep_for(20ms);
  seen->sessions[at].ended = true;
  seen->order.push_back("session");
}

// Builds options whose runner records what the provider asked for and hands back a fake session.
// Recording happens when the runner is called, not when the task first runs, so size() - 1 is the
// index of the entry just added.
ProviderOptions with_seam(std::shared_ptr<Seen> seen) {
  ProviderOptions o;
  o.run_session = [seen](std::shared_ptr<Ctx> ctx, std::string url, std::vector<IceServer> ice,
                         runtime::CancelToken token) {
    seen->sessions.push_back({url, ice, false});
    return fake_session(seen, seen->sessions.size() - 1, std::move(ctx), std::move(token));
  };
  return o;
}

// Makes a server with one URL and no value in the last field. Two servers with the same URL but
// different users compare unequal, which the credential step relies on.
IceServer ice(std::string url, std::optional<std::string> user = std::nullopt) {
  return IceServer{{std::move(url)}, std::move(user), std::nullopt};
}

Relay relay(std::string signal, std::vector<IceServer> servers, std::string region = "eu") {
  return Relay{std::move(region), "https://relay.example/", std::move(signal), std::move(servers)};
}

// With no relays this gives a non-null snapshot holding an empty list, unlike the null one a watch
// can start with; the provider treats both as nothing wanted.
RelayList::Snapshot list(std::vector<Relay> relays) {
  auto r = std::make_shared<Relays>();
  r->relays = std::move(relays);
  return r;
}

// The fixed seed makes each call return the same key, so a test can compare the provider's key
// with a fresh one.
NodeSecretKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  return NodeSecretKey(seed);
}

// Shared between a test and the detached provider task, so neither can outlive the state it uses.
// Cancelling token stops the provider; returned tells the test it has finished.
struct Harness {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  runtime::CancelToken token;
  bool returned = false;
};

Task<void> provider_task(std::shared_ptr<Harness> h, runtime::WatchReceiver<RelayList::Snapshot> rx) {
  // The null server is enough here because the fake sessions never touch it.
  co_await run_provider(test_key(), nullptr, std::move(rx), h->token, with_seam(h->seen));
  h->returned = true;
  // Appended only after run_provider returns, so tasks that were waited for must stand before it
  // in order.
  h->seen->order.push_back("provider");
}

// Longer than the 20 ms the fakes take to wind down, so one pause normally covers a session's end.
Task<void> settle() { co_await runtime::sleep_for(30ms); }

// Waits until `done` holds, for 10 s at most: a replaced session ends on the
// provider's own time, later on a loaded machine.
template <typename F>
Task<void> settle_until(F done) {
  // Checks before each sleep, so a condition that already holds costs nothing. Running out of
  // tries raises no failure; the expectations after the call report it.
  for (int i = 0; i < 1000 && !done(); ++i) {
    co_await runtime::sleep_for(10ms);
  }
}

TEST(ProviderTest, SessionsFollowTheRelayList) {
  run_task([]() -> Task<void> {
    auto h = std::make_shared<Harness>();
    // Starts with a null snapshot, so the provider's first pass must cope with having no list at
    // all.
    auto [tx, rx] = runtime::make_watch<RelayList::Snapshot>(nullptr);
    asio::co_spawn(co_await asio::this_coro::executor, provider_task(h, std::move(rx)), asio::detached);
    auto& seen = *h->seen;
    co_await settle();
    EXPECT_TRUE(seen.sessions.empty()) << "no list, no session";

    // Three relays but two distinct URLs: b's entry is written twice, first with stun:b1 and then
    // with stun:b2, so two sessions start and b's gets stun:b2.
    tx.send(list({relay("wss://a/signal", {ice("stun:a")}), relay("wss://b/signal", {ice("stun:b1")}),
                  relay("wss://b/signal", {ice("stun:b2")})}));
    co_await settle();
    EXPECT_EQ(seen.running(), (std::vector<std::string>{"wss://a/signal", "wss://b/signal"}));
    EXPECT_EQ(seen.sessions.size(), 2u);
    for (const auto& s : seen.sessions) {
      if (s.url == "wss://b/signal") {
        EXPECT_EQ(s.ice, std::vector<IceServer>{ice("stun:b2")}) << "the later relay's servers";
      }
    }
    EXPECT_EQ(seen.ctx->key.node_id().bytes(), test_key().public_key());

    // Region, iroh_relay and the order of distinct relays restart nothing.
    tx.send(list({relay("wss://b/signal", {ice("stun:b2")}, "us"), relay("wss://a/signal", {ice("stun:a")}, "ap")}));
    co_await settle();
    // The total would grow if anything had restarted, even when the set of running URLs looked the
    // same.
    EXPECT_EQ(seen.sessions.size(), 2u);

    // One new server list for a's relay, with the number of sessions ever started once it has been
    // applied.
    struct Step {
      std::string name;
      std::vector<IceServer> a;
      std::size_t total;
    };
    // Each row is compared with the one before it, starting from two sessions. Going from stun:a
    // to stun:a2 makes 3, adding a server 4, swapping the two 5, changing the user from u to v 6,
    // and dropping that server 7. Repeating the list keeps 7.
    const std::vector<Step> steps = {
        {"changed", {ice("stun:a2")}, 3},
        {"added", {ice("stun:a2"), ice("turn:a", "u")}, 4},
        {"reordered", {ice("turn:a", "u"), ice("stun:a2")}, 5},
        {"credential changed", {ice("turn:a", "v"), ice("stun:a2")}, 6},
        {"removed", {ice("stun:a2")}, 7},
        {"the same again", {ice("stun:a2")}, 7},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      tx.send(list({relay("wss://a/signal", s.a), relay("wss://b/signal", {ice("stun:b2")})}));
      // The condition below already holds for a list that changes nothing, so this pause gives an
      // unwanted restart time to show.
      co_await settle();
      // After a restart the old session for a may still be ending, and running() then lists its
      // URL twice; this waits for that to clear.
      co_await settle_until([&] {
        return seen.sessions.size() == s.total &&
               seen.running() == std::vector<std::string>{"wss://a/signal", "wss://b/signal"};
      });
      EXPECT_EQ(seen.sessions.size(), s.total) << "only a's session restarts";
      EXPECT_EQ(seen.running(), (std::vector<std::string>{"wss://a/signal", "wss://b/signal"}));
      EXPECT_EQ(seen.sessions.back().url, s.total > 2 ? "wss://a/signal" : seen.sessions.back().url);
    }

    // A removed relay's session ends; the call it started goes on until the provider stops.
    tx.send(list({relay("wss://b/signal", {ice("stun:b2")})}));
    co_await settle();
    co_await settle_until([&] { return seen.running() == std::vector<std::string>{"wss://b/signal"}; });
    EXPECT_EQ(seen.running(), (std::vector<std::string>{"wss://b/signal"}));
    // Each ended session for a left a call waiting on the provider's token, so the set cannot be
    // empty yet.
    EXPECT_GE(seen.ctx->call_tasks.size(), 1u);

    // An empty list ends every session; a later one starts them again.
    tx.send(list({}));
    co_await settle();
    co_await settle_until([&] { return seen.running().empty(); });
    EXPECT_TRUE(seen.running().empty());
    // Sessions already ended stay in the vector, so the restart is measured from the present
    // count: one more for a and one for b.
    const std::size_t before = seen.sessions.size();
    tx.send(list({relay("wss://a/signal", {}), relay("wss://b/signal", {})}));
    co_await settle();
    co_await settle_until([&] { return seen.sessions.size() == before + 2 && seen.running().size() == 2; });
    EXPECT_EQ(seen.sessions.size(), before + 2);

    h->token.cancel();
    // Bounded at 100 pauses of 30 ms, about 3 s, so a provider that never stops fails the test
    // instead of hanging it.
    for (int i = 0; i < 100 && !h->returned; ++i) {
      co_await settle();
    }
    EXPECT_TRUE(h->returned);
    EXPECT_TRUE(seen.running().empty());
  }());
}

TEST(ProviderTest, StopWaitsForSessionsThenCallsThenChannels) {
  run_task([]() -> Task<void> {
    auto h = std::make_shared<Harness>();
    // The list is there before the provider starts, so the session comes from the first pass
    // without a change notification.
    auto [tx, rx] = runtime::make_watch<RelayList::Snapshot>(list({relay("wss://a/signal", {})}));
    asio::co_spawn(co_await asio::this_coro::executor, provider_task(h, std::move(rx)), asio::detached);
    co_await settle();
    EXPECT_EQ(h->seen->sessions.size(), 1u);
    h->token.cancel();
    for (int i = 0; i < 100 && !h->returned; ++i) {
      co_await settle();
    }
    EXPECT_TRUE(h->seen->late_spawns_ok) << "a winding-down session still starts calls, a call its channels";
    // Each ended before the provider returned.
    auto order = h->seen->order;
    // One session started one call, which started one channel task; with the provider's own entry
    // that makes four.
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), "provider");
    order.pop_back();
    // The three fakes sleep for similar times and may finish in varying order, so only "provider"
    // being last is checked by position. Sorting makes the rest comparable.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"call", "channel", "session"}));
    // The context is still held by seen, which allows checking that both sets were drained.
    EXPECT_EQ(h->seen->ctx->call_tasks.size(), 0u);
    EXPECT_EQ(h->seen->ctx->channel_tasks.size(), 0u);
  }());
}

TEST(ProviderTest, AGoneRelayListHoldsTheSessionsUntilCancelled) {
  run_task([]() -> Task<void> {
    auto h = std::make_shared<Harness>();
    auto watch = runtime::make_watch<RelayList::Snapshot>(list({relay("wss://a/signal", {})}));
    {
      // Moved into this scope so that leaving it destroys the sender while the provider is still
      // running.
      auto sender = std::move(watch.first);
      asio::co_spawn(co_await asio::this_coro::executor, provider_task(h, std::move(watch.second)), asio::detached);
      co_await settle();
    }  // the sender goes
    co_await settle();
    // changed() has reported the end of the list by now, and the provider must be waiting on its
    // token with the session untouched.
    EXPECT_EQ(h->seen->running(), std::vector<std::string>{"wss://a/signal"});
    EXPECT_FALSE(h->returned);
    h->token.cancel();
    for (int i = 0; i < 100 && !h->returned; ++i) {
      co_await settle();
    }
    EXPECT_TRUE(h->returned);
    EXPECT_TRUE(h->seen->running().empty());
  }());
}

TEST(ProviderTest, TheSignallingKeyIsThePeerKey) {
  const NodeSecretKey key = test_key();
  EXPECT_EQ(node_key(key).node_id().bytes(), key.public_key());
}

// What the provider's context held once it had started.
struct Started {
  // Stays 0 when no session started, as there is then no context to read from.
  std::size_t call_cap = 0;
  // A fresh reading taken through the context's probe after the provider stopped, not the one used
  // to compute call_cap.
  std::optional<DescriptorUse> probed;
};

// Runs a provider with one relay until its session has started, then stops it.
Task<Started> provider_with(std::shared_ptr<Harness> h, ProviderOptions options) {
  auto [tx, rx] = runtime::make_watch<RelayList::Snapshot>(list({relay("wss://a/signal", {})}));
  // Only creates the task; it starts running when awaited together with stop below.
  auto provider = run_provider(test_key(), nullptr, std::move(rx), h->token, std::move(options));
  // The harness is passed as a parameter because parameters are copied into the coroutine's frame.
  // A capture would live in the temporary closure, which is gone before the task resumes.
  auto stop = [](std::shared_ptr<Harness> h) -> Task<void> {
    co_await settle();
    h->token.cancel();
  }(h);
  using namespace asio::experimental::awaitable_operators;
  // Runs both at once and continues when both are done, so the provider has fully stopped before
  // its context is read.
  co_await (std::move(provider) && std::move(stop));
  (void)tx;
  Started started;
  if (h->seen->ctx) {
    started.call_cap = h->seen->ctx->call_cap;
    // With default options this reads the process's descriptors again, so it shows the limit after
    // the provider raised it.
    started.probed = h->seen->ctx->descriptors ? h->seen->ctx->descriptors() : std::nullopt;
  }
  // The context's trackers hold the provider's strand: it must go with the runtime.
  h->seen->ctx.reset();
  co_return started;
}

// Feeds the provider fixed descriptor readings and checks both the resulting cap and the warning
// that goes with it.
TEST(ProviderTest, TheCallCapFitsTheDescriptorsLeftAtStart) {
  struct Case {
    std::string name;
    DescriptorUse use;
    std::size_t cap;
    bool warned;
  };
  // The readings are open descriptors, then the limit. With 100 of 1024 open the cap is 27, below
  // max_calls, so a warning is due; with 1000 open it is 0, which warns too. A limit of 1 << 20
  // gives 64 and no warning.
  for (const Case& c : std::vector<Case>{{"a soft limit of 1024", {100, 1024}, 27, true},
                                         {"a raised limit", {100, 1 << 20}, 64, false},
                                         {"no room at all", {1000, 1024}, 0, true}}) {
    SCOPED_TRACE(c.name);
    // Must exist before the provider runs, since the warning is logged during its start. A new
    // capture per row keeps an earlier row's warning out of the count.
    telemetry::LogCapture capture;
    auto h = std::make_shared<Harness>();
    ProviderOptions options = with_seam(h->seen);
    options.descriptors = [use = c.use]() -> std::optional<DescriptorUse> { return use; };
    const Started started = run_task(provider_with(h, std::move(options)));
    EXPECT_EQ(started.call_cap, c.cap);
    // ASSERT macros leave through a plain return, which a coroutine does not allow, so they appear
    // in ordinary test bodies like this one and the coroutines use EXPECT.
    ASSERT_TRUE(started.probed);
    EXPECT_EQ(started.probed->limit, c.use.limit);
    const auto warnings = capture.events(telemetry::Level::Warn, "velnar_node::transport::webrtc");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0].field("calls"), std::to_string(c.cap));
      EXPECT_EQ(warnings[0].field("limit"), std::to_string(c.use.limit));
    }
  }
}

// Exercises the real limit of the test process, which is shared by everything running in it.
TEST(ProviderTest, ByDefaultTheSoftDescriptorLimitIsRaisedAtStart) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit has to exceed 512, or raising the soft limit from there would change nothing
  // measurable.
  ASSERT_GT(saved.rlim_max, 512u);
  rlimit low = saved;
  low.rlim_cur = 512;
  // Lowers only the soft limit; the hard one stays as it was, so the soft limit can be raised back
  // without privileges.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto h = std::make_shared<Harness>();
  // with_seam leaves descriptors empty, which selects the provider's default of raising the limit
  // and probing the process.
  const Started started = run_task(provider_with(h, with_seam(h->seen)));
  // Read before the saved limits are put back, and both happen ahead of the checks, because a
  // failing ASSERT returns early and would leave the process with changed limits.
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ASSERT_TRUE(started.probed);
  EXPECT_EQ(started.probed->limit, static_cast<std::size_t>(saved.rlim_max));
  // The expected cap depends on how many descriptors this process has open, so it is computed from
  // the reading instead of being written as a number.
  EXPECT_EQ(started.call_cap, call_cap(CallLimits{}, *started.probed));
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
