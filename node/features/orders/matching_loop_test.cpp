// Order passes, sweeps and the loop against real SQLite and hosts on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/orders/testing/fake_orders_chain.hpp"
#include "node/features/orders/testing/test_hosts.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::orders {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using testing::BareHost;

// Forty lower-case hex digits. The fixture gives the wallet the same address in capitals, so an
// order counts as the wallet's own only if the comparison ignores letter case.
const std::string kOwner = "0x" + std::string(40, 'a');

// Builds 0x, 38 times e and two hex digits, so address_of(10) ends in 0a. Any i from 0 to 255
// gives the full 42 characters, in lower case. Picks carry lower-case providers, so these strings
// can be used as they are to look up attempt rows.
std::string address_of(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", i);
  return "0x" + std::string(38, 'e') + buf;
}

// One host: its address, its offer's terms and how it serves.
struct Host {
  // Doubles as the provider column of the offer and as half of the key under which attempts()
  // files the host's rows.
  std::string address;
  // Goes into the offer as its endpoint. It is empty when the host could not be started, and one
  // test puts text here that is no peer address at all.
  std::string peer;
  // Set for hosts that run the real transport. Bare hosts leave it null, and so does an entry that
  // only exists as an offer.
  std::shared_ptr<transport::Net> net;
  std::shared_ptr<BareHost> bare;
  // The same object the host's server writes to, so a test can read back the bytes that arrived.
  // It is null for refusing and bare hosts and must not be used there.
  std::shared_ptr<transport::testing::MemoryShardServer> store;
};

// The state and times of one shard_assignments row, compared as a whole. For sent and sending rows
// the deadline is sent_at plus the match window; for retry rows it is sent_at plus 60, the moment
// the host may be picked again.
struct Attempt {
  std::string state;
  std::int64_t sent_at = 0;
  std::int64_t deadline = 0;
  friend bool operator==(const Attempt&, const Attempt&) = default;
  friend void PrintTo(const Attempt& a, std::ostream* os) {
    *os << a.state << " sent at " << a.sent_at << " until " << a.deadline;
  }
};

using Attempts = std::map<std::pair<std::int64_t, std::string>, Attempt>;

Attempt at(const Attempts& rows, std::int64_t slot, const std::string& provider) {
  auto it = rows.find({slot, provider});
  return it == rows.end() ? Attempt{"<none>", 0, 0} : it->second;
}

// Fixture that joins a real SQLite index, a fake chain and a hand-moved clock. A test starts
// hosts, publishes their offers with offer(), records orders with place(), runs a round or a tick,
// and reads the result back with attempts() and staging_dir(). Match outcomes on the chain are
// played by updating chain_slots directly.
class MatchingTest : public ::testing::Test, protected chain_sync::testing::IndexDb {
 protected:
  MatchingTest() {
    // Time stands at second 1000 until a test moves it, so the sent_at and deadline values below
    // are exact however long a send really takes.
    clock_ = std::make_shared<clock::testing::ManualClock>(1'000);
    sync_ = chain_sync::build(pool(), clock_, 0);
    chain_ = std::make_shared<testing::FakeOrdersChain>();
    chain_->address = std::string("0x") + std::string(40, 'A');  // the letter case of the wallet does not matter
  }

  std::filesystem::path staging() const { return root_.path() / "staging"; }

  // `put_limit` bounds each put: short where a test waits out a silent host,
  // and well above a put's time on a loaded machine elsewhere.
  std::shared_ptr<OrdersService> service(std::shared_ptr<ShardSender> sender,
                                         std::chrono::milliseconds put_limit = std::chrono::seconds(10)) {
    auto s = build(OrdersDeps{pool(), sync_, nullptr, chain_, std::move(sender), clock_, staging()});
    // With nothing added per MiB the limit is flat: a put of 4096 bytes and one of 8192 bytes both
    // get exactly put_limit.
    s->set_match_options(MatchOptions{put_limit, std::chrono::milliseconds(0)});
    return s;
  }

  // Not a coroutine itself, so a literal becomes the coroutine's string here
  // and not inside the caller's co_await.
  Task<Result<void>> sql(std::string_view text) { return exec_sql(std::string(text)); }
  // Takes the string by value because the coroutine suspends while the pool works. The text then
  // lives in the coroutine's frame and does not depend on the caller's buffer.
  Task<Result<void>> exec_sql(std::string text) {
    // Copies the text into the statement, which is moved into the pool's run and so must carry all
    // it needs.
    auto statement = [text](db::Connection& c) { return c.execute(text); };
    auto done = co_await pool().run(std::move(statement));
    if (!done) {
      co_return tl::unexpected(std::move(done).error());
    }
    co_return Result<void>();
  }

  // An order of `n` open slots recorded as placed, its shard files and local
  // file row; the staging folder is returned.
  Task<std::filesystem::path> place(std::uint64_t id, std::size_t n, std::uint64_t shard_bytes,
                                    const char* price = "100", std::uint64_t step = 1) {
    // The order has one root and one leaf count per slot, so n sets the number of slots. Duration
    // 100 stays below the 1000 that offer() writes as the longest a host accepts.
    chain_sync::NewOrder order;
    order.order_id = id;
    order.owner = kOwner;
    // A price that does not parse turns into 0 instead of stopping the test, so callers should
    // pass plain decimal digits.
    order.price = core::u128_from_decimal(price).value_or(0);
    order.duration = 100;
    order.step = step;
    order.checks = 100;
    order.shard_bytes = shard_bytes;
    order.k = 1;
    for (std::size_t i = 0; i < n; ++i) {
      core::Bytes32 root{};
      // Slot i gets a root filled with i + 1, which keeps the roots distinct and the first one
      // from being all zeros.
      root.fill(static_cast<std::uint8_t>(i + 1));
      order.roots.push_back(root);
      // Counts leaves of 32 bytes: a shard of 4096 bytes has 128, one of 64 bytes has 2. Shard
      // sizes should be multiples of 32, since the division drops a remainder.
      order.leaf_counts.push_back(shard_bytes / 32);
    }
    // The order is moved away here, so the code below works from id, n and shard_bytes and must
    // not read order again.
    Result<void> recorded = co_await sync_->record_placed(std::move(order));
    EXPECT_OK(recorded);
    // The folder must lie under staging(), the path the service was built with, because a folder
    // elsewhere is not removed when the order closes.
    const auto dir = staging() / ("pending-" + std::to_string(id));
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < n; ++i) {
      std::ofstream out(dir / (std::to_string(i) + ".shard"), std::ios::binary);
      // Fills shard i with the letter a + i, so a host's stored bytes show which slot's file was
      // sent: slot 0 is all a, slot 2 all c.
      out << std::string(static_cast<std::size_t>(shard_bytes), static_cast<char>('a' + i));
    }
    // Links the order to its folder. staging_dir() reads this row back, and the service clears the
    // folder from it once no slot is open.
    Task<Result<void>> filing = repo::insert_file(pool(), static_cast<std::int64_t>(id), "file", 1, dir.string(), 1'000);
    Result<void> filed = co_await std::move(filing);
    EXPECT_OK(filed);
    co_return dir;
  }

  // The offer of `host` in the index.
  Task<void> offer(const Host& host, const char* price, std::int64_t posted_at, std::int64_t capacity = 1 << 30) {
    // Posts an active offer with automatic matching. The default capacity of 1 << 30 bytes is far
    // above any shard used here, so price and age decide unless a test passes a smaller one. The
    // values are joined into the SQL text unescaped, so a peer address may not contain a single
    // quote.
    const std::string statement = std::string(
                                      "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, "
                                      "tolerance_bps, auto_match, active, endpoint, posted_at) VALUES ('") +
                                  host.address + "', '" + std::string(price) + "', " + std::to_string(capacity) +
                                  ", 1000, 0, 1, 1, '" + host.peer + "', " + std::to_string(posted_at) + ")";
    Result<void> r = co_await sql(statement);
    EXPECT_OK(r);
  }

  // Shares one memory store between the host's server and the returned Host. The number i picks
  // both the address and the transport's start value, so hosts within a test need different
  // numbers, and 1 is taken by the client.
  Task<Host> storing_host(int i) {
    Host h{address_of(i), {}, nullptr, nullptr, std::make_shared<transport::testing::MemoryShardServer>()};
    std::shared_ptr<transport::ShardServer> server = h.store;
    h.net = co_await testing::start_loopback_net(static_cast<std::uint8_t>(i), server);
    // A host that failed to start gets an empty peer address. The sends to it then fail and the
    // test's state checks report it, with no null access here.
    h.peer = h.net ? h.net->addr_json().value_or("") : "";
    co_return h;
  }
  // Answers puts with the given code. No store is attached, since nothing is ever accepted.
  Task<Host> refusing_host(int i, ErrorCode code) {
    Host h{address_of(i), {}, nullptr, nullptr, nullptr};
    std::shared_ptr<transport::ShardServer> server = std::make_shared<testing::RefusingServer>(code);
    h.net = co_await testing::start_loopback_net(static_cast<std::uint8_t>(i), server);
    h.peer = h.net ? h.net->addr_json().value_or("") : "";
    co_return h;
  }
  // Plays a host below the level of the shard server. A string is given as its raw answer, which
  // allows replies a real server would not form; an empty optional makes it stay silent.
  Task<Host> bare_host(int i, std::optional<std::string> answer) {
    Host h{address_of(i), {}, nullptr, nullptr, nullptr};
    h.bare = co_await BareHost::start(static_cast<std::uint8_t>(i), std::move(answer));
    h.peer = h.bare ? h.bare->peer() : "";
    co_return h;
  }
  // Skips null members, so it also takes hosts that never started and the entry with an invalid
  // peer address. Tests call it as their last step, before closing the client.
  static Task<void> close(std::vector<Host>& hosts) {
    for (Host& h : hosts) {
      if (h.net) {
        co_await h.net->close();
      }
      if (h.bare) {
        co_await h.bare->close();
      }
    }
  }

  // (slot, provider) -> attempt, read straight from the table.
  Task<std::map<std::pair<std::int64_t, std::string>, Attempt>> attempts(std::int64_t order) {
    // Captures the order number by value, as the query is handed to the pool and runs while this
    // coroutine is suspended.
    auto query = [order](db::Connection& c) {
      return c.query("SELECT slot, provider, state, sent_at, deadline FROM shard_assignments WHERE order_id = " +
                     std::to_string(order));
    };
    Result<std::vector<db::Row>> rows = co_await pool().run(std::move(query));
    std::map<std::pair<std::int64_t, std::string>, Attempt> out;
    EXPECT_OK(rows);
    // A failed query has already been reported above. Looping over an empty list then yields an
    // empty map instead of reading a missing value.
    for (const auto& r : rows.value_or(std::vector<db::Row>{})) {
      // The numbers follow the column order of the SELECT. Unreadable columns turn into -1 or an
      // empty string, which no expected attempt contains, so a damaged row fails its comparison.
      out[{r.integer(0).value_or(-1), r.text(1).value_or("")}] =
          Attempt{r.text(2).value_or(""), r.integer(3).value_or(-1), r.integer(4).value_or(-1)};
    }
    co_return out;
  }

  // Gives an empty optional both when the order has no file row and when the row names no folder.
  // Tests use the second case to see that the service has let go of the folder.
  Task<std::optional<std::string>> staging_dir(std::int64_t order) {
    Result<std::optional<LocalFile>> f = co_await repo::file(pool(), order);
    EXPECT_OK(f);
    co_return f && *f ? (*f)->staging_dir : std::nullopt;
  }

  db::testing::TempDir root_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  std::shared_ptr<testing::FakeOrdersChain> chain_;
};

// ---- outcomes ----

TEST_F(MatchingTest, EachAnswerGivesItsStateAndTheSlotMovesOnWhenItShould) {
  // Created before the task starts, so it holds the lines of the first round when they are counted
  // below.
  telemetry::LogCapture logs;
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    struct Case {
      const char* name;
      std::string state;
      std::int64_t deadline;
    };
    // Slot i goes to host i: equal prices, posted in host order.
    std::vector<Host> hosts;
    {
      Host h = co_await storing_host(10);
      hosts.push_back(std::move(h));
    }
    {
      Host h = co_await refusing_host(11, ErrorCode::NotReady);
      hosts.push_back(std::move(h));
    }
    {
      Host h = co_await refusing_host(12, ErrorCode::Chain);
      hosts.push_back(std::move(h));
    }
    {
      Host h = co_await refusing_host(13, ErrorCode::Locked);
      hosts.push_back(std::move(h));
    }
    {
      Host h = co_await refusing_host(14, ErrorCode::Network);
      hosts.push_back(std::move(h));
    }
    // An endpoint that cannot be parsed counts as a failed transport, not as a refusal: the row
    // becomes retry and the line logged is the send failure.
    hosts.push_back(Host{address_of(15), "not a peer address", nullptr, nullptr, nullptr});
    {
      Host h = co_await refusing_host(16, ErrorCode::InsufficientFunds);
      hosts.push_back(std::move(h));
    }
    {
      // An answer that says no without a code gives no reason to expect a later yes, so the host
      // is rejected for good.
      std::optional<std::string> no_code = std::string(R"({"ok":false})");
      Host h = co_await bare_host(17, std::move(no_code));
      hosts.push_back(std::move(h));
    }
    // Step 1 with a period of 300 s gives 1 * 300 / 144 = 2 s, which is raised to the minimum of
    // 180, hence 1180. A retry row ends after the 60 s pause instead, at 1060.
    const Case cases[] = {
        {"ok", "sent", 1'180},       {"NOT_READY", "retry", 1'060}, {"CHAIN", "retry", 1'060},
        {"LOCKED", "retry", 1'060},  {"NETWORK", "retry", 1'060},   {"transport failure", "retry", 1'060},
        {"INSUFFICIENT_FUNDS", "rejected", 1'180}, {"no code", "rejected", 1'180},
    };
    // Two spare hosts come last in the market's order.
    {
      Host h = co_await storing_host(18);
      hosts.push_back(std::move(h));
    }
    {
      Host h = co_await storing_host(19);
      hosts.push_back(std::move(h));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // Posting time i breaks the tie between equal prices, which is what sends slot i to host i.
      // The price equals the order's own, and an equal price is accepted.
      co_await offer(hosts[i], "100", static_cast<std::int64_t>(i));
    }
    // Eight slots for ten offers, so the last two hosts stay unused in the first round.
    co_await place(7, 8, 4096);

    Result<void> first = co_await svc->round(7);
    EXPECT_OK(first);
    auto rows = co_await attempts(7);
    EXPECT_EQ(rows.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(cases[i].name);
      const Attempt want{cases[i].state, 1'000, cases[i].deadline};
      EXPECT_EQ(at(rows, static_cast<std::int64_t>(i), hosts[i].address), want);
    }
    // Checks the bytes and not just the state: slot 0 must have been read from its own file.
    EXPECT_EQ(hosts[0].store->shard(7, 0), std::string(4096, 'a'));
    // The INFO lines name the order, the slot, the host and the reason.
    std::size_t refused = 0;
    std::size_t failed = 0;
    for (const auto& e : logs.events()) {
      if (e.message == kRefusedLog) {
        ++refused;
        EXPECT_EQ(e.level, telemetry::Level::Info);
        EXPECT_EQ(e.field("order_id"), "7");
        if (e.field("provider") == hosts[1].address) {
          EXPECT_EQ(e.field("slot"), "1");
          EXPECT_EQ(e.field("err"), "NOT_READY");
        }
      } else if (e.message == kSendFailedLog) {
        ++failed;
        EXPECT_EQ(e.field("slot"), "5");
        EXPECT_EQ(e.field("provider"), hosts[5].address);
        EXPECT_TRUE(e.has_field("error"));
      }
    }
    // Four refusals with a passing reason, one for INSUFFICIENT_FUNDS and one without a code make
    // six. The unusable peer address is the single send failure.
    EXPECT_EQ(refused, 6u);
    EXPECT_EQ(failed, 1u);

    // A second later the index shows slot 0 matched to its host; the free
    // slots 1 and 2 go to the spare hosts, nobody else is asked.
    clock_->set(1'001);
    const std::string matched_sql = "UPDATE chain_slots SET status = 1, provider = '" + hosts[0].address +
                                        "' WHERE order_id = 7 AND slot = 0";
    Result<void> matched = co_await sql(matched_sql);
    EXPECT_OK(matched);
    // Slots 1 to 7 are free again, but the hosts of slots 1 to 5 are paused until 1060, those of
    // slots 6 and 7 are rejected, and the first host holds slot 0. Only the two spare hosts
    // remain, so slots 3 to 7 stay free.
    Result<void> second = co_await svc->round(7);
    EXPECT_OK(second);
    rows = co_await attempts(7);
    EXPECT_EQ(rows.size(), 10u);
    EXPECT_EQ(at(rows, 0, hosts[0].address).state, "matched");
    EXPECT_EQ(at(rows, 1, hosts[8].address), (Attempt{"sent", 1'001, 1'181}));
    EXPECT_EQ(at(rows, 2, hosts[9].address), (Attempt{"sent", 1'001, 1'181}));
    EXPECT_EQ(hosts[9].store->shard(7, 2), std::string(4096, 'c'));

    // Once their 60 s have passed the hosts that asked for a retry may take a
    // slot again; the rejecting hosts never.
    clock_->set(1'060);
    // A pause that ends at 1060 is over at 1060, not one second later. Slots 1 and 2 are busy
    // until 1181, so the five returning hosts take the free slots 3 to 7 in market order.
    Result<void> third = co_await svc->round(7);
    EXPECT_OK(third);
    rows = co_await attempts(7);
    EXPECT_EQ(at(rows, 3, hosts[1].address), (Attempt{"retry", 1'060, 1'120}));
    EXPECT_EQ(at(rows, 4, hosts[2].address), (Attempt{"retry", 1'060, 1'120}));
    EXPECT_EQ(at(rows, 5, hosts[3].address), (Attempt{"retry", 1'060, 1'120}));
    EXPECT_EQ(at(rows, 6, hosts[4].address), (Attempt{"retry", 1'060, 1'120}));
    EXPECT_EQ(at(rows, 7, hosts[5].address), (Attempt{"retry", 1'060, 1'120}));
    for (const auto& [key, attempt] : rows) {
      if (key.second == hosts[6].address || key.second == hosts[7].address) {
        EXPECT_EQ(attempt.state, "rejected") << key.first;
      }
    }
    // Eight rows from the first round, two from the second and five from the third. Earlier
    // attempts stay in the table when their slot goes to another host.
    EXPECT_EQ(rows.size(), 15u);

    co_await close(hosts);
    co_await client->close();
  }());
}

// One put to `peer` whose accepted answer is counted in `accepted`.
Task<void> put_and_count(std::shared_ptr<transport::Net> net, std::string peer, std::uint64_t order,
                         std::filesystem::path shard, std::shared_ptr<std::size_t> accepted) {
  // The parameters are taken by value because this coroutine runs detached, after the statement
  // that started it has ended. The size must equal that of the shard file passed in.
  Result<transport::Response> answer = co_await net->put(std::move(peer), order, 0, std::move(shard), 4096);
  // Needs both checks: the put may fail in transport, or it may arrive and be answered with a
  // refusal.
  if (answer && answer->ok) {
    ++*accepted;
  }
}

// Waits on the test's executor until `done` holds, at most ten seconds.
template <typename Done>
Task<void> until(Done done) {
  // 2000 waits of 5 ms make the ten seconds. The condition is tested before each wait, so one that
  // already holds costs nothing. Running out of time is not reported, so callers check the
  // condition again afterwards.
  for (int i = 0; i < 2'000 && !done(); ++i) {
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
}

// A host that has every put this renter may have under way refuses one more,
// before reading it, with PROVIDER_UNAVAILABLE: the renter tries it again
// after the retry pause instead of passing it over for the order.
TEST_F(MatchingTest, ABusyHostIsTriedAgainOnceItsPutsAreDone) {
  telemetry::LogCapture logs;
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    auto holding = std::make_shared<testing::HoldingServer>();
    std::shared_ptr<transport::ShardServer> server = holding;
    std::vector<Host> hosts;
    hosts.push_back(Host{address_of(40), {}, nullptr, nullptr, holding->store()});
    hosts[0].net = co_await testing::start_loopback_net(40, server);
    hosts[0].peer = hosts[0].net ? hosts[0].net->addr_json().value_or("") : "";
    co_await offer(hosts[0], "10", 1);
    const std::filesystem::path dir = co_await place(11, 1, 4096, "10");

    // The renter's other puts to the host fill what the host takes from one peer.
    const std::size_t per_peer = transport::ServeOptions{}.puts_per_peer;
    // Shared with the detached puts, which keep the counter alive until the last of them has
    // finished.
    auto accepted = std::make_shared<std::size_t>(0);
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < per_peer; ++i) {
      // Uses the same client as the service, because the host counts puts per peer. Order numbers
      // from 500 up keep these puts apart from order 11, whose shard file they borrow.
      asio::co_spawn(ex, put_and_count(client, hosts[0].peer, 500 + i, dir / "0.shard", accepted), asio::detached);
    }
    // The round may start only when every place is taken. With one still free, its put would be
    // accepted and held, and no refusal would be seen.
    co_await until([&] { return holding->held() == static_cast<int>(per_peer); });
    EXPECT_EQ(holding->held(), static_cast<int>(per_peer));

    Result<void> busy = co_await svc->round(11);
    EXPECT_OK(busy);
    {
      auto got = co_await attempts(11);
      EXPECT_EQ(at(got, 0, hosts[0].address), (Attempt{"retry", 1'000, 1'060}));
    }
    bool refusal_logged = false;
    for (const auto& e : logs.events()) {
      refusal_logged = refusal_logged || (e.message == kRefusedLog && e.field("err") == "PROVIDER_UNAVAILABLE");
    }
    EXPECT_TRUE(refusal_logged);

    holding->release();
    // Waits for the answers, not just the release: a put still under way would keep its place and
    // could get the next round refused too.
    co_await until([&] { return *accepted == per_peer; });
    EXPECT_EQ(*accepted, per_peer);
    clock_->set(1'060);
    Result<void> again = co_await svc->round(11);
    EXPECT_OK(again);
    {
      auto got = co_await attempts(11);
      // The same host gets the same slot again, now with a full window: 1060 + 180 = 1240.
      EXPECT_EQ(at(got, 0, hosts[0].address), (Attempt{"sent", 1'060, 1'240}));
    }
    EXPECT_EQ(holding->store()->shard(11, 0), std::string(4096, 'a'));
    co_await close(hosts);
    co_await client->close();
  }());
}

// Follows one slot through two windows. Expiry and the new send happen in one round, and the host
// that let its window pass is left out although its offer is the cheaper one.
TEST_F(MatchingTest, AnUnmatchedSendExpiresAndItsSlotGoesToTheNextHostInTheSamePass) {
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    std::vector<Host> hosts;
    {
      Host h = co_await storing_host(20);
      hosts.push_back(std::move(h));
    }
    {
      Host h = co_await storing_host(21);
      hosts.push_back(std::move(h));
    }
    co_await offer(hosts[0], "10", 1);
    co_await offer(hosts[1], "20", 1);
    co_await place(3, 1, 64, "100", 144);  // step 144 of 300 s: a 300 s window

    Result<void> r = co_await svc->round(3);
    EXPECT_OK(r);
    auto rows = co_await attempts(3);
    EXPECT_EQ(at(rows, 0, hosts[0].address), (Attempt{"sent", 1'000, 1'300}));

    // Still inside the window: the slot is busy, nothing new is sent.
    clock_->set(1'299);
    // At 1299 the attempt has one second left. The second host is eligible, yet the slot may not
    // have two live attempts.
    r = co_await svc->round(3);
    EXPECT_OK(r);
    {
      auto got = co_await attempts(3);
      EXPECT_EQ(got.size(), 1u);
    }

    clock_->set(1'300);
    // The deadline second itself counts as expired. The second host's window starts from now: 1300
    // + 300 = 1600.
    r = co_await svc->round(3);
    EXPECT_OK(r);
    rows = co_await attempts(3);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(at(rows, 0, hosts[0].address).state, "expired");
    EXPECT_EQ(at(rows, 0, hosts[1].address), (Attempt{"sent", 1'300, 1'600}));

    // Matched to the second host, it stays matched; the first host's expired
    // row is left as it is.
    const std::string m_sql = "UPDATE chain_slots SET status = 1, provider = '" + hosts[1].address +
                                  "' WHERE order_id = 3";
    Result<void> m = co_await sql(m_sql);
    EXPECT_OK(m);
    r = co_await svc->round(3);
    EXPECT_OK(r);
    rows = co_await attempts(3);
    EXPECT_EQ(at(rows, 0, hosts[0].address).state, "expired");
    EXPECT_EQ(at(rows, 0, hosts[1].address).state, "matched");
    co_await close(hosts);
    co_await client->close();
  }());
}

// Covers two rounds that must leave no row behind: one finds no acceptable offer and succeeds, the
// other has a match but cannot read the period from the chain and returns that error.
TEST_F(MatchingTest, AFailingPeriodReadWritesNoAttemptAndNoOfferLeavesTheSlotsFree) {
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    std::vector<Host> hosts;
    {
      Host h = co_await storing_host(22);
      hosts.push_back(std::move(h));
    }
    co_await place(4, 2, 64, "5");
    // Too dear for the order: no pick.
    co_await offer(hosts[0], "6", 1);
    Result<void> r = co_await svc->round(4);
    EXPECT_OK(r);
    {
      auto got = co_await attempts(4);
      EXPECT_TRUE(got.empty());
    }
    {
      // The slots are still open, so the shard files are needed for later rounds and the folder
      // must stay on record.
      auto got = co_await staging_dir(4);
      EXPECT_TRUE(got.has_value());
    }

    // A price of 5 equals the order's limit and makes the offer eligible, so the failing period
    // read is all that can prevent a send below.
    Result<void> cheaper = co_await sql("UPDATE chain_offers SET price = '5'");
    EXPECT_OK(cheaper);
    chain_->period = AppError::network("rpc down");
    r = co_await svc->round(4);
    // error() may only be read on a failure. A success is turned into Kind::Io, which differs from
    // the expected kind and fails the check.
    EXPECT_EQ(r ? AppError::Kind::Io : r.error().kind(), AppError::Kind::Network);
    {
      // No row means the period was read before anything was written; a row without a valid
      // deadline would block its slot.
      auto got = co_await attempts(4);
      EXPECT_TRUE(got.empty());
    }
    co_await close(hosts);
    co_await client->close();
  }());
}

// ---- bounded sends and shutdown ----

TEST_F(MatchingTest, ASilentHostDelaysNoOtherOrderBeyondItsBound) {
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client, std::chrono::milliseconds(400));
    std::vector<Host> hosts;
    {
      std::optional<std::string> silent;
      Host h = co_await bare_host(30, std::move(silent));
      hosts.push_back(std::move(h));
    }
    {
      Host h = co_await storing_host(31);
      hosts.push_back(std::move(h));
    }
    // Order 9 (first in the sweep) can only use the silent host, order 8 only the good one.
    co_await offer(hosts[0], "10", 1, 4096);
    // Order 9 pays 10, so this offer at 20 is too dear for it. Order 8 could afford the silent
    // host, but its shard of 8192 bytes exceeds that offer's 4096 bytes of capacity.
    co_await offer(hosts[1], "20", 2);
    co_await place(9, 1, 4096, "10");
    co_await place(8, 1, 8192, "20");

    const auto started = Clock::now();
    Result<void> swept = co_await svc->tick();
    const auto took = Clock::now() - started;
    EXPECT_OK(swept);
    // The lower bound shows that the silent host really was waited out, the upper one that the
    // wait ended at the limit and order 8 followed soon after.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::milliseconds(2'000));
    // One stream: a put that ran out of time is not repeated within the sweep.
    EXPECT_EQ(hosts[0].bare->streams(), 1u);
    {
      auto got = co_await attempts(9);
      // Sent at 1000 although 400 ms of real time went by, since rows are stamped from the manual
      // clock.
      EXPECT_EQ(at(got, 0, hosts[0].address), (Attempt{"retry", 1'000, 1'060}));
    }
    {
      auto got = co_await attempts(8);
      EXPECT_EQ(at(got, 0, hosts[1].address).state, "sent");
    }
    EXPECT_EQ(hosts[1].store->shard(8, 0), std::string(8192, 'a'));
    co_await close(hosts);
    co_await client->close();
  }());
}

// Sets the flag only after run_matching has returned. The flag is a plain pointer, so the caller
// must keep the bool alive until then. The interval of 5 s is long enough that prompt reactions in
// the tests cannot come from the timer.
Task<void> loop_then_flag(std::shared_ptr<OrdersService> service, runtime::CancelToken token, bool* ended) {
  co_await run_matching(std::move(service), std::chrono::milliseconds(5'000), std::move(token));
  *ended = true;
}

TEST_F(MatchingTest, ShutdownMidSendEndsTheLoopPromptlyAndLeavesSendingRows) {
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    // Built without service(), so the default limits hold: 15 s plus 64 times 1 s, or 79 s for a
    // shard of 64 MiB. Neither put can run out of time during the test.
    auto svc = build(OrdersDeps{pool(), sync_, nullptr, chain_, client, clock_, staging()});  // production bounds
    std::vector<Host> hosts;
    {
      std::optional<std::string> silent;
      Host h = co_await bare_host(40, std::move(silent));
      hosts.push_back(std::move(h));
    }
    // The second host holds its put unread, so that send is still under way
    // when the loop stops, however fast the machine moves 64 MiB.
    auto holding = std::make_shared<testing::HoldingServer>();
    {
      std::shared_ptr<transport::ShardServer> server = holding;
      Host h{address_of(41), {}, nullptr, nullptr, holding->store()};
      h.net = co_await testing::start_loopback_net(41, server);
      h.peer = h.net ? h.net->addr_json().value_or("") : "";
      hosts.push_back(std::move(h));
    }
    co_await offer(hosts[0], "10", 1);
    co_await offer(hosts[1], "10", 2);
    co_await place(5, 2, 64u << 20);

    auto ex = co_await asio::this_coro::executor;
    runtime::CancelToken token;
    bool ended = false;
    asio::co_spawn(ex, loop_then_flag(svc, token, &ended), asio::detached);
    // Wait for both sends to be under way.
    for (int i = 0; i < 200; ++i) {
      // A row is written as sending before its put is done, so two rows mean that both slots have
      // been assigned. The loop gives up after 200 rounds of 10 ms.
      auto rows = co_await attempts(5);
      if (rows.size() >= 2) {
        break;
      }
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    // Leaves the puts time to get going after their rows were written, so that the cancel lands in
    // the middle of a send.
    co_await runtime::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended);
    token.cancel();
    const auto cancelled_at = Clock::now();
    // The five seconds only keep a loop that never ends from hanging the test; the real demand is
    // the one second checked below.
    while (!ended && Clock::now() - cancelled_at < std::chrono::seconds(5)) {
      co_await runtime::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(1));
    auto rows = co_await attempts(5);
    // A cancelled send records no outcome. The rows keep their state and their deadline of 1180,
    // which is what lets a later start pick them up.
    EXPECT_EQ(at(rows, 0, hosts[0].address), (Attempt{"sending", 1'000, 1'180}));
    EXPECT_EQ(at(rows, 1, hosts[1].address), (Attempt{"sending", 1'000, 1'180}));
    EXPECT_FALSE(hosts[1].store->shard(5, 1).has_value());

    // A new start treats them as sent: busy until the deadline, then expired.
    auto restarted = service(client, std::chrono::milliseconds(400));
    // The clock still reads 1000, before both deadlines, so the slots count as busy and no row is
    // added.
    Result<void> r = co_await restarted->round(5);
    EXPECT_OK(r);
    {
      auto got = co_await attempts(5);
      EXPECT_EQ(got.size(), 2u);
    }
    const std::string m_sql = "UPDATE chain_slots SET status = 1, provider = '" + hosts[1].address +
                                  "' WHERE order_id = 5 AND slot = 1";
    Result<void> m = co_await sql(m_sql);
    EXPECT_OK(m);
    clock_->set(1'180);
    // Without offers the slot freed by the expiry cannot be given out again, so the round can only
    // settle the two old rows.
    Result<void> dropped = co_await sql("DELETE FROM chain_offers");
    EXPECT_OK(dropped);
    r = co_await restarted->round(5);
    EXPECT_OK(r);
    rows = co_await attempts(5);
    EXPECT_EQ(at(rows, 0, hosts[0].address).state, "expired");
    // The match shown in the index wins over the deadline: both rows are due at 1180, but only the
    // one whose slot is not matched expires.
    EXPECT_EQ(at(rows, 1, hosts[1].address).state, "matched");
    holding->release();
    co_await close(hosts);
    co_await client->close();
  }());
}

// ---- staging and sweeps ----

TEST_F(MatchingTest, TheStagingFolderGoesOnceNoSlotIsOpen) {
  // Runs each way an order can end. A sweep must then delete the folder and clear it from the file
  // row, and later sweeps must not touch the order.
  struct Case {
    const char* name;
    const char* slots;  // the statement that closes every slot
  };
  // Status 0 is open and 1 matched. The last statement gives slots 0, 1 and 2 the values 2, 3 and
  // 4, a different closed status for each.
  const Case cases[] = {
      {"all matched", "UPDATE chain_slots SET status = 1, provider = '0x" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'"},
      {"all cancelled", "UPDATE chain_slots SET status = 3"},
      {"terminated and withdrawn", "UPDATE chain_slots SET status = 2 + slot % 3"},
  };
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    std::uint64_t id = 20;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The statements in the table carry no order number and change every slot row, so the slots
      // of the previous case are removed first.
      Result<void> cleared = co_await sql("DELETE FROM chain_slots");
      EXPECT_OK(cleared);
      const auto dir = co_await place(++id, 3, 64);
      Result<void> closed = co_await sql(c.slots);
      EXPECT_OK(closed);
      Result<void> swept = co_await svc->tick();
      EXPECT_OK(swept);
      EXPECT_FALSE(std::filesystem::exists(dir));
      {
        auto got = co_await staging_dir(static_cast<std::int64_t>(id));
        EXPECT_FALSE(got.has_value());
      }
      // Later sweeps leave the order alone, even if a slot showed open again.
      Result<void> reopened = co_await sql("UPDATE chain_slots SET status = 0, provider = NULL");
      EXPECT_OK(reopened);
      // Puts an empty folder back at the old path. The file row no longer names it, so the next
      // sweep must leave it in place.
      std::filesystem::create_directories(dir);
      swept = co_await svc->tick();
      EXPECT_OK(swept);
      EXPECT_TRUE(std::filesystem::exists(dir));
      {
        auto got = co_await attempts(static_cast<std::int64_t>(id));
        EXPECT_TRUE(got.empty());
      }
    }
    co_await client->close();
  }());
}

// The folder path comes from a database row, so the service deletes it only if it lies inside its
// own staging folder. The row is cleared in either case, which ends the work on the order.
TEST_F(MatchingTest, AFolderOutsideTheStagingFolderIsNeverRemoved) {
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    co_await place(6, 1, 64);
    const auto outside = root_.path() / "elsewhere";
    std::filesystem::create_directories(outside);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the round runs.
    std::ofstream(outside / "keep") << "x";
    // A second insert for order 6 takes the place of the row written by place() and points it at
    // the outside folder.
    Task<Result<void>> moving = repo::insert_file(pool(), 6, "file", 1, outside.string(), 1'000);
    Result<void> moved = co_await std::move(moving);
    EXPECT_OK(moved);
    // Closing every slot is what brings the round to the clean-up step.
    Result<void> closed = co_await sql("UPDATE chain_slots SET status = 3");
    EXPECT_OK(closed);
    Result<void> r = co_await svc->round(6);
    EXPECT_OK(r);
    EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
    {
      auto got = co_await staging_dir(6);
      EXPECT_FALSE(got.has_value());
    }
    co_await client->close();
  }());
}

TEST_F(MatchingTest, AFailingOrderEndsTheSweepBeforeTheNextOne) {
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    std::vector<Host> hosts;
    {
      Host h = co_await storing_host(50);
      hosts.push_back(std::move(h));
    }
    co_await offer(hosts[0], "10", 1);
    for (std::uint64_t id : {1u, 2u, 3u}) {
      co_await place(id, 1, 64);
    }
    // SQLite stores the word in the column without complaint. The error appears only when the
    // sweep reads the duration as a number.
    Result<void> broken = co_await sql("UPDATE chain_orders SET duration = 'many' WHERE order_id = 2");
    EXPECT_OK(broken);
    Result<void> swept = co_await svc->tick();
    EXPECT_FALSE(swept.has_value());
    {
      // Sweeps go from the highest order number down: order 3 was served before order 2 failed,
      // and order 1 was not reached.
      auto got = co_await attempts(3);
      EXPECT_EQ(got.size(), 1u);
    }
    {
      auto got = co_await attempts(1);
      EXPECT_TRUE(got.empty());
    }

    Result<void> fixed = co_await sql("UPDATE chain_orders SET duration = 100 WHERE order_id = 2");
    EXPECT_OK(fixed);
    // Order 3 keeps its live attempt, while orders 2 and 1 now get theirs. One host may serve all
    // three, as hosts are left out per order.
    swept = co_await svc->tick();
    EXPECT_OK(swept);
    {
      auto got = co_await attempts(2);
      EXPECT_EQ(got.size(), 1u);
    }
    {
      auto got = co_await attempts(1);
      EXPECT_EQ(got.size(), 1u);
    }
    co_await close(hosts);
    co_await client->close();
  }());
}

// The broken order makes each sweep fail and log one warning, so the number of warnings counts the
// sweeps. It also shows that a failed sweep does not end the loop.
TEST_F(MatchingTest, TheLoopSweepsAtOnceOnAWakeUpAndLogsAFailedSweep) {
  telemetry::LogCapture logs;
  run_task([&]() -> Task<void> {
    auto client = co_await testing::start_loopback_net(1, nullptr);
    auto svc = service(client);
    co_await place(1, 1, 64);
    Result<void> broken = co_await sql("UPDATE chain_orders SET duration = 'many' WHERE order_id = 1");
    EXPECT_OK(broken);
    auto ex = co_await asio::this_coro::executor;
    runtime::CancelToken token;
    bool ended = false;
    asio::co_spawn(ex, loop_then_flag(svc, token, &ended), asio::detached);
    // Counts only warnings that carry an error field, so a line with the right text but the wrong
    // level or no reason does not pass.
    auto failures = [&] {
      std::size_t n = 0;
      for (const auto& e : logs.events()) {
        n += e.message == kSweepFailedLog && e.level == telemetry::Level::Warn && e.has_field("error") ? 1 : 0;
      }
      return n;
    };
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    // The first sweep runs at the start of the loop and does not wait for the interval to pass.
    EXPECT_EQ(failures(), 1u);
    // The interval is 5 s: only the wake-up brings the second sweep this soon.
    svc->match_wake().notify_one();
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(failures(), 2u);
    token.cancel();
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
    // Only 50 ms after the cancel: the loop must leave its wait of 5 s early.
    EXPECT_TRUE(ended);
    co_await client->close();
  }());
}

// ---- progress ----

TEST_F(MatchingTest, ProgressTellsTheStageOfEveryOwnOrder) {
  run_task([&]() -> Task<void> {
    // Progress is read from the index and the attempt rows, so no sender is needed.
    auto svc = service(nullptr);
    chain_->address = kOwner;
    for (std::uint64_t id : {1u, 2u, 3u, 4u, 5u}) {
      co_await place(id, 3, 64);
    }
    // The attempts end at second 2 while the clock reads 1000, yet sending and sent rows still
    // count as live: the stage goes by the stored state, not by the deadline. In order 5, slot + 1
    // gives the statuses 1, 2 and 3.
    std::vector<std::string> statements = {
        // 1: open slots and no live attempt (a retry and a rejection only).
        "INSERT INTO shard_assignments VALUES (1, 0, '0xb', 'retry', 1, 2), (1, 1, '0xc', 'rejected', 1, 2)",
        // 2 and 3: a live attempt.
        "INSERT INTO shard_assignments VALUES (2, 0, '0xb', 'sending', 1, 2)",
        "INSERT INTO shard_assignments VALUES (3, 2, '0xb', 'sent', 1, 2)",
        "UPDATE chain_slots SET status = 1, provider = '0xb' WHERE order_id = 3 AND slot < 2",
        // 4: every slot matched.
        "UPDATE chain_slots SET status = 1, provider = '0xb' WHERE order_id = 4",
        // 5: one matched, the others terminated and cancelled.
        "UPDATE chain_slots SET status = slot + 1 WHERE order_id = 5",
        // Another owner's order is not reported.
        "UPDATE chain_orders SET owner = '0x" "cccccccccccccccccccccccccccccccccccccccc' WHERE order_id = 1",
    };
    for (const auto& s : statements) {
      SCOPED_TRACE(s);
      Result<void> r = co_await sql(s);
      EXPECT_OK(r);
    }
    Result<std::vector<OrderProgressOut>> p = co_await svc->progress();
    EXPECT_OK(p);
    // Newest order first, each with its matched and total slots. Order 5 has failed because no
    // slot is open and just one of three is matched; order 3 is still sending for its last slot.
    const std::vector<OrderProgressOut> want = {
        {"5", "failed", 1, 3}, {"4", "matched", 3, 3}, {"3", "sending_shards", 2, 3}, {"2", "sending_shards", 0, 3}};
    EXPECT_EQ(p.value_or(std::vector<OrderProgressOut>{}), want);

    const std::string mine_sql = "UPDATE chain_orders SET owner = '" + kOwner + "' WHERE order_id = 1";

    Result<void> mine = co_await sql(mine_sql);
    EXPECT_OK(mine);
    p = co_await svc->progress();
    EXPECT_OK(p);
    // back() on an empty list is undefined, so the size is checked first and a wrong size is
    // reported as a failure of its own.
    if (p && p->size() == 5) {
      EXPECT_EQ(p->back(), (OrderProgressOut{"1", "matching", 0, 3}));
    } else {
      ADD_FAILURE() << "five orders expected";
    }
    // Without a wallet address there is nothing to report.
    chain_->address = AppError::rule(ErrorCode::Locked, "no wallet");
    p = co_await svc->progress();
    EXPECT_OK(p);
    // The fallback holds one element, so a failed call cannot pass for an empty list.
    EXPECT_TRUE(p.value_or(std::vector<OrderProgressOut>{{}}).empty());
  }());
}

}  // namespace
}  // namespace velnar::node::orders
