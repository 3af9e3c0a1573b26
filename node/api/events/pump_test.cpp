/*
 * Drives the event pump with scripted rows and hand-set times, then checks what was recomputed and
 * which events came out. The Pump tests prime with pass(), usually change rows or counters, pass
 * again at a later offset and read the RecordingSink. The pump keeps its timers and last-sent
 * values between passes, so the order and the offsets of the calls are part of what a test says.
 * Due, Seen and the row builders are also checked by themselves, and the last test runs the real
 * loop on a thread to check cancellation.
 */
#include "node/api/events/pump.hpp"

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/api/events/change_rows.hpp"
#include "node/api/events/testing/recording_sink.hpp"
#include "node/api/views/host_contracts.hpp"
#include "node/api/views/proof_alerts.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/proofs/model.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::api::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingSink;

// A fixed instant one hour past the clock's zero. Tests add offsets to it, so those that use it
// neither read the real clock nor sleep.
const MonoClock::time_point kT0 = MonoClock::time_point() + std::chrono::hours(1);

// Rows per kind as the test sets them; counts every computation.
class ScriptedSources final : public PumpSources {
 public:
  // Plain numbers a test raises between passes. A change in either marks kinds for a run before
  // their period is over.
  std::uint64_t version_value = 0;
  std::uint64_t touched_value = 0;
  // Three outcomes can be scripted for a kind: an error, an empty optional (no answer for now), or
  // a list, which may itself be empty.
  std::map<PumpKind, Result<std::optional<std::vector<ChangeRow>>>> next;
  std::map<PumpKind, int> computed;

  std::uint64_t version() const override { return version_value; }
  std::uint64_t touched() const override { return touched_value; }
  Task<Result<std::optional<std::vector<ChangeRow>>>> rows(PumpKind kind) override {
    // Counted before the lookup, so calls that fail or have no script count too; the failure test
    // below relies on that.
    ++computed[kind];
    auto it = next.find(kind);
    // A kind without a script succeeds with an empty list, which is not the same answer as an
    // empty optional.
    if (it == next.end()) {
      co_return std::optional<std::vector<ChangeRow>>(std::vector<ChangeRow>{});
    }
    // Returned as a copy, so the same rows answer later passes until the test sets others.
    co_return it->second;
  }

  // insert_or_assign replaces an earlier script; a plain insert would silently keep the old rows.
  void set(PumpKind kind, std::vector<ChangeRow> rows) { next.insert_or_assign(kind, std::optional(std::move(rows))); }
  void fail(PumpKind kind) { next.insert_or_assign(kind, AppError::chain("rpc down")); }
  int count(PumpKind kind) const {
    auto it = computed.find(kind);
    return it == computed.end() ? 0 : it->second;
  }
};

// Runs one round to completion as if the clock read kT0 + at. A priming round fills the pump's
// maps without emitting.
void pass(Pump& pump, ScriptedSources& sources, RecordingSink& sink, MonoClock::duration at, bool priming = false) {
  run_task(pump.round(sources, sink, kT0 + at, priming));
}

// Keeps only the names, in emit order, so one comparison checks the whole sequence and also
// catches extra events.
std::vector<std::string> names(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    out.push_back(e.name);
  }
  return out;
}

// With a period of 5 s and a gap of 2 s, a clean timer waits for 5 s while a marked one may run at
// 2 s. A change inside the gap is remembered in due.dirty, and the run that follows clears it.
TEST(Due, CheckFollowsPeriodGapAndMark) {
  struct Case {
    const char* name;
    // Empty means the timer never ran, and such a timer is due at once.
    std::optional<MonoClock::duration> last_run;  // relative to kT0
    bool marked;
    bool dirty;
    MonoClock::duration now;
    bool runs;
    bool marked_after;
  };
  const Case cases[] = {
      {"never ran", std::nullopt, false, false, 0s, true, false},
      {"before the period, clean", 0s, false, false, 4s, false, false},
      {"at the period", 0s, false, false, 5s, true, false},
      {"dirty inside the gap stays marked", 0s, false, true, 1s, false, true},
      {"marked at the gap", 0s, true, false, 2s, true, false},
      {"dirty after the gap", 0s, false, true, 3s, true, false},
      {"clock went back counts as zero", 10s, true, false, 1s, false, true},
      {"clock went back, period still holds", 10s, false, false, 0s, false, false},
  };
  // In the two clock cases last_run lies at 10 s and now at 1 s or 0 s. The elapsed time counts as
  // 0 rather than -9 s or -10 s, so neither runs, and a mark already set is kept for later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Due due;
    due.period = 5s;
    due.min_gap = 2s;
    if (c.last_run) {
      due.last_run = kT0 + *c.last_run;
    }
    due.dirty = c.marked;
    // c.marked is a change left over from an earlier call and c.dirty one seen in this call;
    // either must be enough to run once the gap has passed.
    EXPECT_EQ(due.check(c.dirty, kT0 + c.now), c.runs);
    EXPECT_EQ(due.dirty, c.marked_after);
    if (c.runs) {
      // A run has to record its own time, because the next gap and period are measured from it.
      EXPECT_EQ(due.last_run, kT0 + c.now);
    }
  }
}

TEST(Seen, EmitsNewAndChangedOnlyInOrder) {
  Seen seen;
  // The compared value is bare while the payload wraps it in an object, so the expected lists
  // prove that changed() returns payloads.
  auto row = [](std::string key, json value) { return ChangeRow{std::move(key), value, json{{"p", value}}}; };
  EXPECT_EQ(seen.changed({row("a", 1), row("b", 2)}), (std::vector<json>{{{"p", 1}}, {{"p", 2}}}));
  // Rows are matched by key, not by position, so swapping them is no change.
  EXPECT_TRUE(seen.changed({row("b", 2), row("a", 1)}).empty());
  // Same type matters: 1 and 1.0 and "1" differ from 1 only where the type does.
  EXPECT_EQ(seen.changed({row("a", "1")}).size(), 1u);
  // Gone, then back with the value last sent: nothing; another value: one.
  EXPECT_TRUE(seen.changed({}).empty());
  EXPECT_TRUE(seen.changed({row("b", 2)}).empty());
  EXPECT_EQ(seen.changed({row("b", 3)}), (std::vector<json>{{{"p", 3}}}));
  // Two rows of one key in one list: the second is compared with the first.
  EXPECT_EQ(seen.changed({row("c", 1), row("c", 1), row("c", 2)}).size(), 2u);
  // The keys a, b and c. An empty list in between removed none of them.
  EXPECT_EQ(seen.size(), 3u);
}

// Priming stores what a normal first pass would have sent. That is why Status has one entry
// afterwards and why the same row, computed again at 5 s, emits nothing.
TEST(Pump, PrimingComputesEverythingAndEmitsNothing) {
  ScriptedSources sources;
  RecordingSink sink;
  Pump pump(false);
  sources.set(PumpKind::Status, {whole_view_row("status", json{{"online", true}})});
  pass(pump, sources, sink, 0s, /*priming=*/true);
  for (auto kind : {PumpKind::Status, PumpKind::Wallet, PumpKind::OrderProgress, PumpKind::ProofAlerts,
                    PumpKind::HostContracts}) {
    // Timers that never ran are all due, so a single pass reaches all five kinds.
    EXPECT_EQ(sources.count(kind), 1);
  }
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(pump.seen(PumpKind::Status).size(), 1u);
  // Nothing changed and every period is at least 2 s: a pass 1 s later computes nothing.
  pass(pump, sources, sink, 1s);
  EXPECT_EQ(sources.count(PumpKind::Status), 1);
  EXPECT_EQ(sources.count(PumpKind::OrderProgress), 1);
  // Unchanged at its period: recomputed, not emitted.
  pass(pump, sources, sink, 5s);
  EXPECT_EQ(sources.count(PumpKind::Status), 2);
  EXPECT_TRUE(sink.events().empty());
}

// Follows one mark through several passes. Each kind has its own gap, so one change is picked up
// at different times, and a kind that has to wait must not lose the mark.
TEST(Pump, AChangeReachesEachKindAsItsGapAllows) {
  ScriptedSources sources;
  RecordingSink sink;
  Pump pump(false);
  pass(pump, sources, sink, 0s, true);
  // 1 s later a command raised the touched count: status, progress and alerts
  // run at once; the wallet (gap 2 s) and hosted contracts (gap 5 s) wait.
  sources.touched_value = 1;
  pass(pump, sources, sink, 1s);
  EXPECT_EQ(sources.count(PumpKind::Status), 2);
  EXPECT_EQ(sources.count(PumpKind::OrderProgress), 2);
  EXPECT_EQ(sources.count(PumpKind::ProofAlerts), 2);
  EXPECT_EQ(sources.count(PumpKind::Wallet), 1);
  EXPECT_EQ(sources.count(PumpKind::HostContracts), 1);
  // The marks stay without further changes.
  pass(pump, sources, sink, 2s);
  // The wallet last ran at 0 s, so its 2 s gap is now met. The touched count did not move again;
  // the mark from 1 s is what makes it run.
  EXPECT_EQ(sources.count(PumpKind::Wallet), 2);
  EXPECT_EQ(sources.count(PumpKind::HostContracts), 1);
  pass(pump, sources, sink, 4s);
  EXPECT_EQ(sources.count(PumpKind::HostContracts), 1);
  pass(pump, sources, sink, 5s);
  // Five seconds after the priming run, the mark set at 1 s finally takes effect.
  EXPECT_EQ(sources.count(PumpKind::HostContracts), 2);
  // A chain version change marks them too; 3 s after the contracts ran they wait
  // until 5 s have passed, with no further change.
  sources.version_value = 9;
  pass(pump, sources, sink, 8s);
  EXPECT_EQ(sources.count(PumpKind::HostContracts), 2);
  pass(pump, sources, sink, 9s);
  EXPECT_EQ(sources.count(PumpKind::HostContracts), 2);
  pass(pump, sources, sink, 10s);
  EXPECT_EQ(sources.count(PumpKind::HostContracts), 3);
}

TEST(Pump, WalletPeriodIsFiveSecondsOnTheDevelopmentChain) {
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "slow");
    ScriptedSources sources;
    RecordingSink sink;
    Pump pump(fast);
    pass(pump, sources, sink, 0s, true);
    // One pass a second and no counter ever changes, so each run counted below after the first
    // comes from a period alone.
    for (int s = 1; s <= 30; ++s) {
      pass(pump, sources, sink, std::chrono::seconds(s));
    }
    // Runs at 0 and then at every period: 0,5,...,30 or 0,15,30.
    EXPECT_EQ(sources.count(PumpKind::Wallet), fast ? 7 : 3);
    // Only the priming run: the period of the hosted contracts is longer than 30 s.
    EXPECT_EQ(sources.count(PumpKind::HostContracts), 1);
    // A 2 s period from 0 to 30 s gives 30 / 2 + 1 = 16 runs.
    EXPECT_EQ(sources.count(PumpKind::OrderProgress), 16);
  }
}

TEST(Pump, EmitsChangedItemsUnderTheirEventsInOrder) {
  ScriptedSources sources;
  RecordingSink sink;
  Pump pump(false);
  // The slot counts stay at 1 of 3, so only the stage and the public flag can make a difference
  // between passes.
  auto progress = [](std::string id, std::string stage, bool is_public) {
    orders::OrderProgressOut p;
    p.order_id = std::move(id);
    p.stage = std::move(stage);
    p.matched_slots = 1;
    p.total_slots = 3;
    p.is_public = is_public;
    return p;
  };
  sources.set(PumpKind::OrderProgress, order_progress_rows({progress("9", "matching", false),
                                                            progress("4", "matching", false)}));
  sources.set(PumpKind::Status, {whole_view_row("status", json{{"online", false}})});
  // Primes with rows already in place, so that only later differences come out as events.
  pass(pump, sources, sink, 0s, true);
  // Both orders change: two events, the higher id first; the status too.
  sources.set(PumpKind::OrderProgress, order_progress_rows({progress("9", "sending_shards", false),
                                                            progress("4", "failed", false)}));
  sources.set(PumpKind::Status, {whole_view_row("status", json{{"online", true}})});
  sources.touched_value = 1;
  pass(pump, sources, sink, 1s);
  auto events = sink.events();
  // Kinds are emitted one after the other, status before order progress, and the rows of a kind
  // keep their list order.
  ASSERT_EQ(names(sink), (std::vector<std::string>{"node://status", "node://order-progress", "node://order-progress"}));
  EXPECT_EQ(events[0].payload, (json{{"online", true}}));
  EXPECT_EQ(events[1].payload["order_id"], "9");
  EXPECT_EQ(events[2].payload["order_id"], "4");
  // Order 9 only became public: one event whose payload equals the last one.
  const json last_nine = events[1].payload;
  sources.set(PumpKind::OrderProgress, order_progress_rows({progress("9", "sending_shards", true),
                                                            progress("4", "failed", false)}));
  // The touched count stays at 1, so order progress runs because 2 s have passed since its run at
  // 1 s. The status, with its 5 s period, is not due.
  pass(pump, sources, sink, 3s);
  // events() returns a copy, so the list must be fetched again. last_nine was copied out before
  // this assignment replaces the old list.
  events = sink.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].name, "node://order-progress");
  // The flag is part of the compared value but not of the payload, so the same payload goes out a
  // second time.
  EXPECT_EQ(events[3].payload, last_nine);
  EXPECT_FALSE(events[3].payload.contains("public"));
}

// The per-item payloads as the pump hands them to the sink, built by the
// views the node's sources use: event name and bytes, keys in byte order.
TEST(Pump, SendsEachItemPayloadAsTheInterfaceReadsIt) {
  const std::string owner = "0x00000000000000000000000000000000000000aa";
  // The id is the largest unsigned 64-bit number. It travels as text, since a reader that holds
  // numbers as doubles could not represent it exactly.
  orders::OrderProgressOut progress{"18446744073709551615", "sending_shards", 1, 3};
  // A terminated contract whose owner is unknown: empty owner part, owner null.
  proofs::Alert slashed;
  slashed.kind = proofs::AlertKind::Slashed;
  slashed.order_id = 42;
  slashed.step = 2;
  slashed.message = "The contract was terminated after a second missed proof.";
  slashed.at = 55;
  // Missed once and past its end (genesis 100, 10-second periods, periods 3..7):
  // ended, so withdrawable.
  const proofs::HostedContract ended{.order_id = 9, .slot = 0, .owner = owner, .size = 1024, .state = "matching",
                                     .price = "500", .first_period = 3, .duration = 4, .step = 1, .checks = 4,
                                     .status = "open", .collateral = "20", .earned = "0",
                                     .health = proofs::ContractHealth::MissedOnce};

  struct Case {
    PumpKind kind;
    std::vector<ChangeRow> rows;
    std::string name;
    std::string payload;
  };
  // For the contract, started_at is 100 + 3 × 10 = 130 and expires_at is 100 + (3 + 4) × 10 = 170.
  // The view is built for second 170, so the contract already counts as ended at the exact end.
  const std::vector<Case> cases = {
      {PumpKind::OrderProgress, order_progress_rows({progress}), "node://order-progress",
       R"({"matched_slots":1,"order_id":"18446744073709551615","stage":"sending_shards","total_slots":3})"},
      {PumpKind::ProofAlerts, proof_alert_rows({views::alert_entry(slashed)}), "node://proof-alert",
       R"({"at":55,"deadline":null,"id":"slashed:42:","kind":"slashed",)"
       R"("message":"The contract was terminated after a second missed proof.","order_id":"42","owner":null,)"
       R"("period":0,"severity":"critical","step":2})"},
      {PumpKind::HostContracts, host_contract_rows(json::array({views::contract_json(ended, 100, 10, 170)})),
       "node://host-contract-updated",
       R"({"checks":4,"collateral":"20","collateral_remaining":"20","duration":4,"earned":"0","expires_at":170,)"
       R"("first_period":3,"miss_count":1,"order_id":"9","owner":")" + owner +
           R"(","price":"500","shard_bytes":1024,"slot":0,"speed_points":0,"speed_rank":null,)"
           R"("speed_reward":"0","started_at":130,"status":"ended","step":1,"withdrawable":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSources sources;
    RecordingSink sink;
    Pump pump(false);
    // Primed without rows, so the one item set next is new to the pump.
    pass(pump, sources, sink, 0s, true);
    sources.set(c.kind, c.rows);
    sources.touched_value = 1;
    // At 10 s the gaps of all three tested kinds have passed, so the raised count makes each of
    // them run.
    pass(pump, sources, sink, 10s);
    const auto events = sink.events();
    // Stops the test here when nothing was emitted, because the next checks index the list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.name);
    // Compares the exact text. nlohmann::json keeps object keys sorted, so dump() gives a stable
    // order.
    EXPECT_EQ(events[0].payload.dump(), c.payload);
  }
}

// The failed priming left no alerts in the map, so both count as new at the first success. The
// hosted contract was primed normally and must stay silent throughout.
TEST(Pump, AKindThatFailedWhilePrimingEmitsAllOnItsFirstSuccess) {
  ScriptedSources sources;
  RecordingSink sink;
  Pump pump(false);
  sources.fail(PumpKind::ProofAlerts);
  sources.set(PumpKind::HostContracts, host_contract_rows(json::array({{{"order_id", "1"}, {"slot", 0}}})));
  pass(pump, sources, sink, 0s, true);
  EXPECT_EQ(pump.seen(PumpKind::ProofAlerts).size(), 0u);
  // Still failing at its next due time: nothing, and the other kinds go on.
  pass(pump, sources, sink, 5s);
  EXPECT_EQ(sources.count(PumpKind::ProofAlerts), 2);
  EXPECT_TRUE(sink.events().empty());
  sources.set(PumpKind::ProofAlerts, proof_alert_rows({{"slashed:7:0xab", json{{"id", "slashed:7:0xab"}}},
                                                       {"proof_missed:0xab:3:1", json{{"id", "proof_missed:0xab:3:1"}}}}));
  pass(pump, sources, sink, 10s);
  ASSERT_EQ(names(sink), (std::vector<std::string>{"node://proof-alert", "node://proof-alert"}));
  EXPECT_EQ(sink.events()[0].payload["id"], "slashed:7:0xab");
}

// The wallet goes away and comes back with the same balance. The entry from the priming pass
// survives the gap, so its return is no change.
TEST(Pump, AWalletWithoutAddressComputesNothingAndKeepsItsMap) {
  ScriptedSources sources;
  RecordingSink sink;
  // The fast setting gives the wallet a 5 s period, which makes the passes at 5 s and 10 s due
  // without a counter change.
  Pump pump(true);
  sources.set(PumpKind::Wallet, {whole_view_row("wallet", json{{"zodi", "1"}})});
  pass(pump, sources, sink, 0s, true);
  sources.next.insert_or_assign(PumpKind::Wallet, std::optional<std::vector<ChangeRow>>());
  pass(pump, sources, sink, 5s);
  EXPECT_EQ(pump.seen(PumpKind::Wallet).size(), 1u);
  sources.set(PumpKind::Wallet, {whole_view_row("wallet", json{{"zodi", "1"}})});
  pass(pump, sources, sink, 10s);
  EXPECT_TRUE(sink.events().empty());
}

// The key is the dump of order_id, a colon and the dump of slot. Text keeps its quotes, so "5" and
// 5 give different keys, and a missing field becomes null.
TEST(ChangeRows, HostContractKeyIsTheJsonOfOrderIdAndSlot) {
  const json contracts = json::array({{{"order_id", "12"}, {"slot", 3}, {"status", "active"}},
                                      {{"slot", 1}},
                                      {{"order_id", 5}}});
  const auto rows = host_contract_rows(contracts);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "\"12\":3");
  EXPECT_EQ(rows[1].key, "null:1");
  EXPECT_EQ(rows[2].key, "5:null");
  EXPECT_EQ(rows[0].payload, contracts[0]);
  // The whole contract is compared, so a change in any of its fields makes an event.
  EXPECT_EQ(rows[0].compare, contracts[0]);
}

TEST(ChangeRows, OrderProgressComparesTheFlagOutsideThePayload) {
  orders::OrderProgressOut p{"-3", "matched", 2, 2};
  p.is_public = true;
  const auto rows = order_progress_rows({p});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "-3");
  EXPECT_EQ(rows[0].payload.dump(), R"({"matched_slots":2,"order_id":"-3","stage":"matched","total_slots":2})");
  // The payload and the flag sit side by side in the compared value, so a change in either one
  // counts.
  EXPECT_EQ(rows[0].compare.dump(),
            R"({"progress":{"matched_slots":2,"order_id":"-3","stage":"matched","total_slots":2},"public":true})");
}

// Answers an empty optional for each kind, so nothing can be emitted. Only Status is counted,
// because counting all kinds would give several per pass.
class CountingSources final : public PumpSources {
 public:
  // Atomic because the loop's thread raises it while the test thread polls it.
  std::atomic<int> passes{0};
  std::uint64_t version() const override { return 0; }
  std::uint64_t touched() const override { return 0; }
  Task<Result<std::optional<std::vector<ChangeRow>>>> rows(PumpKind kind) override {
    if (kind == PumpKind::Status) {
      ++passes;
    }
    co_return std::optional<std::vector<ChangeRow>>();
  }
};

TEST(RunPump, CancellationDuringTheSleepEndsItAtOnce) {
  boost::asio::io_context io;
  auto sources = std::make_shared<CountingSources>();
  auto sink = std::make_shared<RecordingSink>();
  runtime::CancelToken cancel;
  bool ended = false;
  // The 10 s interval makes a wait that ignores the token easy to tell from one that ends at once.
  // The pump gets a copy of the token, and cancelling the local one reaches it.
  boost::asio::co_spawn(io, run_pump(sources, sink, false, cancel, std::chrono::seconds(10)),
                        [&](std::exception_ptr) { ended = true; });
  std::thread runner([&] { io.run(); });
  while (sources->passes.load() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  // Leaves the pump time to finish its pass and enter the sleep, which is the state under test.
  std::this_thread::sleep_for(20ms);
  const auto cancelled_at = MonoClock::now();
  cancel.cancel();
  // run() returns once the coroutine has ended and no work is left. ended is a plain bool written
  // on the runner thread, so it may only be read after this join.
  runner.join();
  const auto took = MonoClock::now() - cancelled_at;
  EXPECT_TRUE(ended);
  EXPECT_LT(took, 2s);  // far below the 10 s sleep, whatever the load
  // Cancelling must end the loop without starting another pass.
  EXPECT_EQ(sources->passes.load(), 1);
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace velnar::node::api::events
