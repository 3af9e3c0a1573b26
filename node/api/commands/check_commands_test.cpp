// The check commands over real parts: hosts on 127.0.0.1 serving real leaves
// and proofs through the peer endpoint, the chain index and orders service on
// a real node.db, and scripted market ports.
#include "node/api/commands/check_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/features/download/testing/download_fixture.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/orders/testing/fake_orders_chain.hpp"
#include "node/features/retrieval_challenge/service.hpp"
#include "node/features/retrieval_challenge/testing/scripted_challenge_chain.hpp"
#include "node/features/slashing_watch/service.hpp"
#include "node/features/slashing_watch/testing/scripted_watch_chain.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::api::commands {
namespace {

using nlohmann::json;

// Checks that the received amount is the difference as decimal text and does not wrap when the
// balance fell.
TEST(ReceivedText, IsTheGrowthOrZero) {
  const core::U128 max = core::kU128Max;
  struct Case {
    chain::U256 before;
    chain::U256 after;
    const char* want;
  };
  // 2236005 - 5 gives "2236000", while 9 to 5 would be negative and gives "0". U256(1, 0) is
  // 2^128, one more than the 128-bit maximum, so that pair gives "1" and the same pair reversed
  // gives "0".
  const Case cases[] = {
      {chain::U256(5), chain::U256(5), "0"},
      {chain::U256(9), chain::U256(5), "0"},
      {chain::U256(5), chain::U256(2236005), "2236000"},
      {chain::U256(max), chain::U256(1, 0), "1"},  // a borrow across the halves
      {chain::U256(1, 0), chain::U256(max), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(received_text(c.before, c.after), c.want);
  }
}

// Puts the command services on the download fixture's database, index, wallet and client, with
// scripted chains in place of the market. A test can thus change an index row through exec and see
// the commands act on it, while the scripted chains record whether any call went out.
class CheckCommands : public download::testing::DownloadFixture {
 protected:
  void SetUp() override {
    // Runs first because the pool, index, wallet and client used below come from the base fixture.
    DownloadFixture::SetUp();
    // Order 1 ends up with slots 0 and 2 on host 0 and slot 1 on host 1. Host 2 is running but
    // holds no shard, so pointing a slot at it plays a host that lost its data.
    start_hosts(3);
    prepare(3000, 2);
    // Slot s on host s % 2; host 2 stores nothing.
    place(1, {0, 1, 0});
    challenge_chain_ = std::make_shared<retrieval_challenge::testing::ScriptedChallengeChain>();
    challenges_ = retrieval_challenge::build(*pool_, sync_, challenge_chain_, client_, wallet_, clock_,
                                             {.retry_pause = false, .probe_timeout = std::chrono::seconds(5)});
    watch_chain_ = std::make_shared<slashing_watch::testing::ScriptedWatchChain>();
    watch_ = slashing_watch::build(*pool_, sync_, watch_chain_, clock_);
    auto orders_chain = std::make_shared<orders::testing::FakeOrdersChain>();
    orders_chain->address = std::string("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
    orders_ = orders::build(orders::OrdersDeps{*pool_, sync_, keys_, orders_chain, client_, clock_,
                                               dir_.path() / "staging"});
  }
  void TearDown() override {
    // The services are let go before the base fixture takes down the database and endpoint they
    // were built on.
    orders_.reset();
    challenges_.reset();
    watch_.reset();
    DownloadFixture::TearDown();
  }

  // Returns a new set each time, so a test can drop one service from its copy without touching the
  // fixture.
  CheckDeps deps() {
    CheckDeps d;
    d.challenges = challenges_;
    d.watch = watch_;
    d.orders = orders_;
    d.chain_sync = sync_;
    d.wallet = wallet_;
    return d;
  }
  std::int64_t rows() {
    auto r = run(pool_->run([](db::Connection& c) -> Result<std::int64_t> {
      VELNAR_TRY_ASSIGN(db::Row row, c.query_one("SELECT COUNT(*) FROM retrieval_challenges"));
      // Falls back to -1 below when the query fails, so a broken count cannot pass for the
      // expected 0 or 1.
      return row.integer(0);
    }));
    return r.value_or(-1);
  }

  // Held by its scripted type, not as the port, so that tests can read calls() and opened().
  std::shared_ptr<retrieval_challenge::testing::ScriptedChallengeChain> challenge_chain_;
  std::shared_ptr<retrieval_challenge::RetrievalChallengeService> challenges_;
  std::shared_ptr<slashing_watch::testing::ScriptedWatchChain> watch_chain_;
  std::shared_ptr<slashing_watch::SlashingWatchService> watch_;
  std::shared_ptr<orders::OrdersService> orders_;
};

// Covers the shapes a request can arrive in and shows that a refusal comes before any chain call
// or stored row.
TEST_F(CheckCommands, CheckProviderReadsItsRecordBeforeAnyWork) {
  struct Case {
    const char* name;
    json arg;
    const char* want;
  };
  // 4294967296 is 2^32, one above the largest 32-bit slot, so it must be refused and not wrapped
  // to 0. An order id has to be decimal text: the number 1 fails on its type, "0x1" on its
  // content.
  const Case cases[] = {
      {"nothing", nullptr, "Invalid request: expected a request record, found nothing."},
      {"a text", "1", "Invalid request: expected a request record as an object or an array."},
      {"no slot", {{"order_id", "1"}}, "Invalid request: missing field `slot`."},
      {"slot as text", {{"order_id", "1"}, {"slot", "0"}},
       "Invalid request: invalid value for `slot`, expected an unsigned 32-bit number."},
      {"negative slot", {{"order_id", "1"}, {"slot", -1}},
       "Invalid request: invalid value for `slot`, expected an unsigned 32-bit number."},
      {"slot past 32 bits", {{"order_id", "1"}, {"slot", 4294967296ull}},
       "Invalid request: invalid value for `slot`, expected an unsigned 32-bit number."},
      {"fractional slot", {{"order_id", "1"}, {"slot", 1.5}},
       "Invalid request: invalid value for `slot`, expected an unsigned 32-bit number."},
      {"order id as number", {{"order_id", 1}, {"slot", 0}},
       "Invalid request: invalid type for `order_id`, expected a string."},
      {"bad order id", {{"order_id", "0x1"}, {"slot", 0}}, "Invalid order_id."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> out = run(check_provider(deps(), c.arg));
    ASSERT_FALSE(out.has_value());
    // Compares the whole error and not just its text, so the error code is held fixed too.
    EXPECT_EQ(out.error(), AppError::invalid(c.want));
  }
  // Checked once after the loop, since both counts would keep any trace a single case had left.
  EXPECT_EQ(challenge_chain_->calls(), 0);
  EXPECT_EQ(rows(), 0);
}

TEST_F(CheckCommands, CheckProviderAnswersOffchainForAServingHostAndOpensForOneThatLostTheShard) {
  // The array form is read by position: order "1", then slot 1, which sits on host 1 and is
  // served.
  Result<json> served = run(check_provider(deps(), json::array({"1", 1})));
  ASSERT_OK(served);
  EXPECT_EQ((*served)["outcome"], "answered_offchain");
  EXPECT_TRUE((*served)["challenge_id"].is_null());
  EXPECT_GE((*served)["leaf_count"].get<int>(), 1);
  // Position 0 means the text starts this way, which pins the null and the order of the keys. A
  // comparison of parsed values would not show the order.
  EXPECT_EQ(served->dump().find("{\"challenge_id\":null,\"leaf_count\":"), 0u) << served->dump();
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(challenge_chain_->opened().empty());

  // Changes the index alone: slot 2 now names host 2, which answers but has no shard to prove.
  exec("UPDATE chain_slots SET provider = '" + hosts_[2].provider + "' WHERE order_id = 1 AND slot = 2");
  // Spaces around the order id are accepted and the unknown field is ignored.
  Result<json> opened = run(check_provider(deps(), json{{"order_id", " 1 "}, {"slot", 2}, {"extra", true}}));
  ASSERT_OK(opened);
  EXPECT_EQ((*opened)["outcome"], "opened");
  // The id is a number here, whereas list_retrieval_challenges returns ids as text.
  EXPECT_EQ((*opened)["challenge_id"], 7);
  EXPECT_EQ(rows(), 1);

  // Slot 9 is a valid number with no row behind it, so the answer is not found and not an invalid
  // request.
  Result<json> missing = run(check_provider(deps(), json{{"order_id", "1"}, {"slot", 9}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::not_found("This slot is not matched."));
}

// Runs the download follow-up directly, once for a served slot and once for a slot that does not
// exist, and looks for its one log line.
TEST_F(CheckCommands, TheProviderCheckJobLogsOnlyAFailedCheck) {
  telemetry::LogCapture capture;
  DownloadFollowup followup = provider_check_followup(challenges_);
  ASSERT_TRUE(followup);
  run_void(followup(1, 0));  // served: no log of its own
  run_void(followup(1, 9));  // not matched
  std::vector<telemetry::CapturedEvent> failed;
  for (const auto& e : capture.events()) {
    // Other parts may log during the checks, so lines are picked by exact message. The text is
    // Vietnamese for failing to open a retrieval challenge and must be changed together with the
    // code that logs it.
    if (e.message == "không mở được thách thức truy xuất") {
      failed.push_back(e);
    }
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, telemetry::Level::Info);
  EXPECT_EQ(failed[0].field("error"), AppError::not_found("This slot is not matched.").display());
  // Without a service the result is an empty function, which a caller can test before calling.
  EXPECT_FALSE(provider_check_followup(nullptr));
}

TEST_F(CheckCommands, ListRetrievalChallengesNamesFilesAndHostsAndMapsStates) {
  // The columns are challenge id, order, slot, role, first leaf, leaf count, deadline, state and
  // opening time. This row therefore asks for 4 leaves starting at leaf 2.
  exec("INSERT INTO retrieval_challenges VALUES (30, 1, 0, 'owner', 2, 4, 1700000900, 'open', 11)");
  exec("INSERT INTO retrieval_challenges VALUES (12, 1, 1, 'owner', 0, 1, 1700000800, 'answered', 12)");
  // Order 77 is not in the index, so its provider comes out as null, and a state the command does
  // not know is shown as "missed".
  exec("INSERT INTO retrieval_challenges VALUES (9, 77, 0, 'owner', 0, 1, 1700000700, 'weird', 13)");
  exec("INSERT INTO retrieval_challenges VALUES (5, 1, 0, 'owner', 0, 1, 1700000600, '', 14)");
  // The role is "provider", so this row must stay out: five rows go in and four come out.
  exec("INSERT INTO retrieval_challenges VALUES (40, 1, 0, 'provider', 0, 1, 1700000600, 'open', 14)");
  exec("UPDATE chain_slots SET provider = NULL WHERE order_id = 1 AND slot = 1");
  Result<json> out = run(list_retrieval_challenges(deps(), json{{"ignored", 1}}));
  ASSERT_OK(out);
  // Arrays compare in order, so this also fixes the sequence 30, 12, 9, 5. Ids and refunds are
  // text, while times, slots and leaf numbers are numbers.
  const json want = json::parse(R"([
    {"challenge_id": "30", "deadline": 1700000900, "file_name": "report.pdf", "leaf_count": 4, "leaf_start": 2,
     "opened_at": 11, "order_id": "1", "provider": ")" + hosts_[0].provider + R"(", "refund": "50000", "slot": 0,
     "status": "open"},
    {"challenge_id": "12", "deadline": 1700000800, "file_name": "report.pdf", "leaf_count": 1, "leaf_start": 0,
     "opened_at": 12, "order_id": "1", "provider": null, "refund": "50000", "slot": 1, "status": "answered"},
    {"challenge_id": "9", "deadline": 1700000700, "file_name": "", "leaf_count": 1, "leaf_start": 0,
     "opened_at": 13, "order_id": "77", "provider": null, "refund": "50000", "slot": 0, "status": "missed"},
    {"challenge_id": "5", "deadline": 1700000600, "file_name": "report.pdf", "leaf_count": 1, "leaf_start": 0,
     "opened_at": 14, "order_id": "1", "provider": ")" + hosts_[0].provider + R"(", "refund": "50000", "slot": 0,
     "status": "open"}
  ])");
  EXPECT_EQ(*out, want) << out->dump(2);

  // Without a file list the names are empty; the rest is unchanged.
  CheckDeps no_files = deps();
  no_files.orders.reset();
  Result<json> bare = run(list_retrieval_challenges(no_files, nullptr));
  ASSERT_OK(bare);
  EXPECT_EQ((*bare)[0]["file_name"], "");
  EXPECT_EQ(bare->size(), 4u);
}

// Shows that a missing wallet stops the claim before either scripted chain is asked anything.
TEST_F(CheckCommands, ClaimWithoutAWalletSendsNothing) {
  wallet_->set_address(std::nullopt);
  Result<json> out = run(claim_compensation(deps(), nullptr));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), AppError::rule(ErrorCode::Locked, std::string(kNoWalletYet)));
  EXPECT_EQ(watch_chain_->calls(), 0);
  EXPECT_EQ(challenge_chain_->calls(), 0);
}

}  // namespace
}  // namespace velnar::node::api::commands
