// The retrieval-answer service over a real node.db and storage folder and a
// scripted chain: the block scan and its saved position, and answering the
// open rows.
#include "node/features/retrieval_answer/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "core/multiproof.hpp"
#include "node/features/retrieval_answer/repo.hpp"
#include "node/features/retrieval_answer/testing/scripted_retrieval_chain.hpp"
#include "node/features/storage/testing/storage_fixture.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::retrieval_answer {
namespace {

using Window = std::pair<std::uint64_t, std::uint64_t>;
constexpr std::uint64_t kOrder = 4;
// At 32 bytes a leaf the shard is 2,048 bytes long and its leaf indices run from 0 to 63.
constexpr std::uint64_t kLeaves = 64;

// Joins the storage fixture's database and clock with a scripted chain. Each answerer() builds a
// new service over the same database, so what one tick leaves for the next is the saved position
// and the rows, as after a restart.
class RetrievalAnswerTest : public ::testing::Test, protected storage::testing::StorageFixture {
 protected:
  RetrievalAnswerTest() : chain_(std::make_shared<testing::ScriptedRetrievalChain>()), storage_(service()) {}

  RetrievalAnswerService answerer(std::uint64_t start_block = 0) {
    // The empty owner makes this a pointer that does not own the fixture's clock, so it must not
    // outlive the fixture. `this->` is needed because the variable being declared hides the
    // method.
    std::shared_ptr<const clock::Clock> clock(std::shared_ptr<void>(), &this->clock());
    return build(pool(), storage_, chain_, std::move(clock), start_block);
  }
  // None means that no position is saved; a failed read gives none too, but also fails the test.
  std::optional<std::string> position() {
    auto r = run(db::kv_get(pool(), std::string(kNextBlockKey)));
    EXPECT_OK(r);
    return r ? *r : std::nullopt;
  }
  void set_position(const std::string& text) { EXPECT_OK(run(db::kv_set(pool(), std::string(kNextBlockKey), text))); }

  // A matched shard of kLeaves leaves at (kOrder, slot).
  storage::StoredShard hold(std::uint32_t slot) {
    // bytes_ keeps the content of the latest shard only, so a test that compares leaves with it
    // should hold a single slot.
    bytes_ = storage::testing::random_bytes(kLeaves * 32, 40 + slot);
    storage::StoredShard shard = store(*storage_, kOrder, slot, bytes_);
    EXPECT_OK(run(storage_->mark_matched(kOrder, slot, "0xtx", 5)));
    return shard;
  }
  // A challenge opened at block 10 (the head is 20).
  void open(std::uint64_t id, ChainChallenge c) {
    // Also sets the head to 20. After one good tick the saved position is 21, so later ticks
    // discover nothing and only work on the open rows.
    chain_->head = 20;
    chain_->opened[10].push_back(id);
    chain_->challenges[id] = c;
  }
  std::string state_of(std::uint64_t id) {
    auto r = rows("SELECT state, role FROM retrieval_challenges WHERE challenge_id = " + std::to_string(id));
    // The empty text stands for a missing row, which is different from all three state names.
    return r.empty() ? "" : std::get<std::string>(r[0][0]);
  }
  std::vector<telemetry::CapturedEvent> events(telemetry::Level level) {
    // Filtered by the service's own target, so log lines of the storage service do not disturb the
    // counts.
    return capture_.events(level, kRetrievalTarget);
  }

  telemetry::LogCapture capture_;
  std::shared_ptr<testing::ScriptedRetrievalChain> chain_;
  std::shared_ptr<storage::StorageService> storage_;
  std::string bytes_;
};

// Each case runs one tick on a chain without challenges and checks which blocks were queried and
// what was saved. A full tick covers 20 windows of 10,000 blocks: from 600,000 the last window is
// 790,000 to 799,999 and 800,000 is saved.
TEST_F(RetrievalAnswerTest, ScanWindowsFollowTheSavedPosition) {
  struct Case {
    const char* name;
    std::uint64_t head;
    std::uint64_t start_block;
    std::optional<std::string> stored;
    std::vector<Window> first_last;  // the first and last window, or none
    std::size_t windows;
    std::optional<std::string> after;
  };
  // The unreadable positions start at 17, the start block, although the look-back would also have
  // allowed it: with head 5,000 the one window is 17 to 5,000. A position above the head gives no
  // window and stays as it was.
  const std::vector<Case> cases = {
      {"fresh node at 1,000,000", 1'000'000, 0, std::nullopt, {{600'000, 609'999}, {790'000, 799'999}}, 20, "800000"},
      {"fresh node, start block above the look-back", 1'000'000, 700'000, std::nullopt,
       {{700'000, 709'999}, {890'000, 899'999}}, 20, "900000"},
      {"head below the look-back", 300'000, 1'234, std::nullopt, {{1'234, 11'233}, {191'234, 201'233}}, 20,
       "201234"},
      {"position one above the head", 5'000, 0, "5001", {}, 0, "5001"},
      {"position not decimal", 5'000, 17, "12x", {{17, 5'000}, {17, 5'000}}, 1, "5001"},
      {"negative position", 5'000, 17, "-3", {{17, 5'000}, {17, 5'000}}, 1, "5001"},
      {"window ending at the head", 25'000, 0, "20000", {{20'000, 25'000}, {20'000, 25'000}}, 1, "25001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a position left by the case before would replace the
    // fresh-node start.
    exec("DELETE FROM kv");
    // A new chain begins with an empty list of windows. It must be in place before answerer()
    // copies the pointer.
    chain_ = std::make_shared<testing::ScriptedRetrievalChain>();
    chain_->head = c.head;
    if (c.stored) {
      set_position(*c.stored);
    }
    auto report = run(answerer(c.start_block).tick());
    ASSERT_OK(report);
    const auto windows = chain_->windows();
    ASSERT_EQ(windows.size(), c.windows);
    if (!windows.empty()) {
      EXPECT_EQ(windows.front(), c.first_last.front());
      EXPECT_EQ(windows.back(), c.first_last.back());
      for (std::size_t i = 1; i < windows.size(); ++i) {
        // Neighbouring windows must neither overlap nor leave a gap, as a skipped block could hide
        // a challenge for good.
        EXPECT_EQ(windows[i].first, windows[i - 1].second + 1);
      }
    }
    EXPECT_EQ(position(), c.after);
  }
}

// The windows start at 50,000 and 60,000. The first succeeds and saves 60,000; the second fails
// and must leave that value, so its blocks are queried again.
TEST_F(RetrievalAnswerTest, AFailedWindowKeepsThePositionAtItsStart) {
  chain_->head = 100'000;
  set_position("50000");
  chain_->failing_window = 60'000;
  auto failed = run(answerer().tick());
  EXPECT_ERR(failed, AppError::Kind::Chain);
  EXPECT_EQ(position(), "60000");
  chain_->failing_window.reset();
  ASSERT_OK(run(answerer().tick()));
  // The retry goes on from 60,000 through the one-block window at 100,000 and saves the block
  // after the head.
  EXPECT_EQ(position(), "100001");
}

// Three ids appear in the logs: one new, one already stored under the other role and one the
// contract does not know. Only the first may become a provider row.
TEST_F(RetrievalAnswerTest, DiscoveryRecordsNewChallengesOnly) {
  const storage::StoredShard shard = hold(0);
  const std::uint64_t far = clock().now() + 1000;
  open(1, ChainChallenge{kOrder, 0, 0, 2, far, 0});
  open(2, ChainChallenge{kOrder, 0, 0, 2, far, 0});  // the renter side's own row
  chain_->opened[12].push_back(3);                     // unknown to the contract
  // Stored before the tick, so exists finds id 2 and record_window passes over it. The row is open
  // with role owner, which list_open must leave out.
  exec("INSERT INTO retrieval_challenges VALUES (2, 4, 0, 'owner', 0, 2, 99, 'open', 1)");

  auto report = run(answerer().tick());
  ASSERT_OK(report);
  EXPECT_EQ(report->opened, std::vector<std::uint64_t>{1});
  EXPECT_EQ(report->answered, std::vector<std::uint64_t>{1});
  EXPECT_EQ(rows("SELECT role FROM retrieval_challenges WHERE challenge_id = 2")[0][0], db::Value("owner"));
  EXPECT_TRUE(rows("SELECT * FROM retrieval_challenges WHERE challenge_id = 3").empty());
  // Only the recorded challenge raises a warning; the two skipped ids are passed over without a
  // log line.
  const auto warned = events(telemetry::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "bị mở thách thức truy xuất");
  EXPECT_EQ(warned[0].field("challenge_id"), "1");
  EXPECT_EQ(warned[0].field("deadline"), std::to_string(far));

  // The next tick finds nothing new and sends nothing.
  auto again = run(answerer().tick());
  ASSERT_OK(again);
  // The position is past the head and row 1 is no longer open, so both passes have nothing to do.
  // The owner's open row is still ignored.
  EXPECT_EQ(*again, AnswerReport{});
  EXPECT_EQ(chain_->answers().size(), 1u);
  (void)shard;
}

// Two ranges around the end of the shard: leaves 61 to 63 fit exactly, while 62 to 64 would need a
// leaf that does not exist. The refused one must not stop or change the other.
TEST_F(RetrievalAnswerTest, AnswersCarryTheLeavesAndTheirProof) {
  const storage::StoredShard shard = hold(1);
  const std::uint64_t far = clock().now() + 1000;
  open(5, ChainChallenge{kOrder, 1, kLeaves - 3, 3, far, 0});  // ends at the last leaf
  open(6, ChainChallenge{kOrder, 1, kLeaves - 2, 3, far, 0});  // one leaf past it
  auto report = run(answerer().tick());
  ASSERT_OK(report);
  EXPECT_EQ(report->answered, std::vector<std::uint64_t>{5});
  EXPECT_EQ(state_of(5), "answered");
  EXPECT_EQ(state_of(6), "open");

  const auto answers = chain_->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].key, "answer_retrieval:5");
  ASSERT_EQ(answers[0].leaves.size(), 3u * 32);
  // The leaves go out as one run of 96 bytes, which must equal the shard's bytes from offset 32 *
  // 61 = 1,952.
  EXPECT_EQ(0, std::memcmp(answers[0].leaves.data(), bytes_.data() + 32 * (kLeaves - 3), 96));
  std::vector<core::Bytes32> leaves(3);
  // The verifier takes separate leaves, so the run is cut back into pieces of 32 bytes.
  for (int i = 0; i < 3; ++i) {
    std::memcpy(leaves[i].data(), answers[0].leaves.data() + 32 * i, 32);
  }
  const std::vector<std::uint64_t> indices{kLeaves - 3, kLeaves - 2, kLeaves - 1};
  // Checked against the root and leaf count of the stored shard, so wrong leaves, a wrong order or
  // a wrong proof would fail here.
  EXPECT_TRUE(core::verify_multiproof(shard.root, shard.leaf_count, indices, leaves, answers[0].proof));

  bool refused = false;
  // The warnings also hold the lines for the two opened challenges, so the refusal is picked out
  // by message and id.
  for (const auto& e : events(telemetry::Level::Warn)) {
    if (e.message == "trả lời thách thức truy xuất lỗi" && e.field("challenge_id") == "6") {
      refused = e.field("error").find("The requested range is outside the shard.") != std::string::npos;
    }
  }
  EXPECT_TRUE(refused);
  const auto info = events(telemetry::Level::Info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "đã trả lời thách thức truy xuất");
  EXPECT_EQ(info[0].field("tx"), "0x" + std::string(64, 'd'));
}

// Three ticks over six challenges, each with its own reason for closing or staying open. The clock
// stands still for the first two, so there only the challenge due at once can expire.
TEST_F(RetrievalAnswerTest, OpenRowsCloseByTheContractAndTheDeadline) {
  hold(0);
  const std::uint64_t now = clock().now();
  open(1, ChainChallenge{kOrder, 0, 0, 1, now, 0});           // deadline now
  open(2, ChainChallenge{kOrder, 0, 0, 1, now + 100, 0});     // answered on chain after discovery
  open(3, ChainChallenge{kOrder, 0, 0, 1, now + 100, 0});     // missed on chain after discovery
  open(4, ChainChallenge{kOrder, 9, 0, 1, now + 100, 0});     // a slot not held here
  open(5, ChainChallenge{kOrder, 0, 0, 0, now + 200, 0});     // no leaves
  open(6, ChainChallenge{kOrder, 0, 0, 1, now + 100, 1});     // answered before discovery
  // Discovery alone first, by failing the answers, then the contract moves.
  chain_->answer_error = AppError::chain("The send failed.");
  auto first = run(answerer().tick());
  ASSERT_OK(first);
  // The deadline equals the clock, which already counts as missed. The failed sends of 2 and 3,
  // the absent shard of 4 and the empty range of 5 leave those rows open.
  EXPECT_EQ(first->missed, std::vector<std::uint64_t>{1});
  // Recorded as answered straight from the contract's status; it was not open at any time.
  EXPECT_EQ(state_of(6), "answered");
  bool not_held = false;
  for (const auto& e : events(telemetry::Level::Warn)) {
    if (e.message == "trả lời thách thức truy xuất lỗi" && e.field("challenge_id") == "4") {
      not_held = e.field("error").find("Shard 4/9 is not stored here.") != std::string::npos;
    }
  }
  EXPECT_TRUE(not_held);
  chain_->answer_error.reset();
  // The contract moves while the rows still say open, so the next tick has to believe the contract
  // and not the table.
  chain_->challenges[2].status = 1;
  chain_->challenges[3].status = 2;
  // Drops the first tick's lines, among them the error for challenge 1, so that the count of
  // errors at the end covers later ticks only.
  capture_.clear();

  auto second = run(answerer().tick());
  ASSERT_OK(second);
  EXPECT_EQ(second->missed, std::vector<std::uint64_t>{3});
  // Row 2 closes as answered without being reported, since the answer did not come from this tick.
  EXPECT_TRUE(second->answered.empty());
  // Sending works again by now, so an empty list shows that neither the settled challenges nor the
  // unanswerable ones led to a send.
  EXPECT_TRUE(chain_->answers().empty());
  EXPECT_EQ(state_of(1), "missed");
  EXPECT_EQ(state_of(2), "answered");
  EXPECT_EQ(state_of(3), "missed");
  EXPECT_EQ(state_of(4), "open");
  EXPECT_EQ(state_of(5), "open");

  // At its deadline the empty challenge is missed, never answered.
  clock().set(now + 200);
  auto third = run(answerer().tick());
  ASSERT_OK(third);
  // The order is that of the deadlines: 4 was due at now + 100 and 5 at now + 200, which the clock
  // has just reached.
  EXPECT_EQ(third->missed, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_TRUE(chain_->answers().empty());
  const auto errors = events(telemetry::Level::Error);
  // Only a deadline passing here is logged as an error. Challenge 3, closed by the contract's
  // status, adds none.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "quá hạn trả lời thách thức truy xuất");
  EXPECT_EQ(errors[1].field("challenge_id"), "5");
}

// When the contract no longer returns a stored challenge, the tick logs the row and goes on
// without guessing a final state.
TEST_F(RetrievalAnswerTest, AChallengeTheContractForgotStaysOpen) {
  hold(0);
  open(8, ChainChallenge{kOrder, 0, 0, 1, clock().now() + 100, 0});
  // The failed send leaves the row open, which the second tick needs in order to look the
  // challenge up again.
  chain_->answer_error = AppError::chain("The send failed.");
  ASSERT_OK(run(answerer().tick()));
  chain_->challenges.erase(8);
  chain_->answer_error.reset();
  capture_.clear();
  ASSERT_OK(run(answerer().tick()));
  EXPECT_EQ(state_of(8), "open");
  const auto warned = events(telemetry::Level::Warn);
  // Exactly one line: discovery has no window left to scan, so the warning comes from the
  // answering pass.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("error").find("Retrieval challenge 8 not found."), std::string::npos);
}

TEST_F(RetrievalAnswerTest, ATickWithoutAWalletFails) {
  chain_->me_error = AppError::rule(ErrorCode::Locked, "No wallet.");
  EXPECT_ERR(run(answerer().tick()), ErrorCode::Locked);
  // The address is read before anything else, so the failed tick has saved no position and the
  // next one still starts like a fresh node.
  EXPECT_EQ(position(), std::nullopt);
}

// The missing wallet makes each tick fail quickly with one warning, which turns the number of
// warnings into the number of ticks.
TEST_F(RetrievalAnswerTest, TheLoopTicksAtOnceThenAfterEachPauseUntilCancelled) {
  chain_->head = 10;
  chain_->me_error = AppError::rule(ErrorCode::Locked, "No wallet.");
  runtime::CancelToken token;
  // The lambda captures nothing and gets its values as parameters, which are copied into the
  // coroutine's frame and live as long as it does.
  auto body = [](RetrievalAnswerService service, runtime::CancelToken t,
                 std::shared_ptr<testing::ScriptedRetrievalChain> chain) -> Task<void> {
    Task<void> loop = run_retrieval_answer(service, t, std::chrono::milliseconds(20));
    auto stopper = [](runtime::CancelToken tok) -> Task<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(110));
      co_await timer.async_wait(boost::asio::use_awaitable);
      tok.cancel();
    };
    Task<void> stop = stopper(t);
    using namespace boost::asio::experimental::awaitable_operators;
    // Waits for both sides, so the test can finish only if the cancelled token really ends the
    // loop.
    co_await (std::move(loop) && std::move(stop));
    (void)chain;
  };
  run(body(answerer(), token, chain_));
  // Failed ticks are logged and the loop goes on.
  const auto warned = events(telemetry::Level::Warn);
  // With a pause of 20 ms and a stop at 110 ms about six ticks fit. The lower bound leaves room
  // for a slow machine, and more than seven would mean that pauses were skipped.
  EXPECT_GE(warned.size(), 2u);
  EXPECT_LE(warned.size(), 7u);
  EXPECT_EQ(warned[0].message, "vòng thách thức truy xuất lỗi");
}

}  // namespace
}  // namespace velnar::node::retrieval_answer
