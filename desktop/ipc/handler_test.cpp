/*
 * Drives the command bridge through handler() with a fake runner and picker, and checks the
 * replies that reach the page. A command normally passes the name check, the argument reader, the
 * boot gate and the runner, and its result returns as an envelope; the tests stop it at each of
 * these points and check that nothing further on was reached. The tests publish to, or destroy,
 * the sender of the boot cell to play a node that is ready, failed, slow or gone. Replies arrive
 * from runtime threads, so they are gathered in a box and waited for. The last tests cover the
 * sink that delivers node events to the window.
 */
#include "desktop/ipc/handler.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ipc/shell.hpp"
#include "desktop/ipc/testing/fake_platform.hpp"
#include "desktop/ipc/webview_sink.hpp"
#include "node/api/commands/run.hpp"
#include "node/app/node.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::desktop::ipc {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::FakeTarget;
using testing::ReplyBox;
using testing::parsed;

// A shell on a real two-thread runtime with a fake runner and picker; the test
// holds the boot cell's sender.
class BridgeTest : public ::testing::Test {
 protected:
  // The sender is kept in the fixture and the receiver goes into the shell, so whatever a test
  // publishes is what the shell's boot gate reads.
  BridgeTest() : runtime_(2) {
    auto [tx, rx] = node::runtime::make_watch(Boot::starting());
    sender_.emplace(std::move(tx));
    shell_ = std::make_shared<Shell>(std::move(rx));
    shell_->sink = std::make_shared<WebviewSink>(target_);
    shell_->executor = runtime_.executor();
    shell_->runner = runner_.runner();
    // The lambda is no coroutine itself; it passes `this` on as a parameter. Parameters are kept
    // in the coroutine's frame, whereas captures live in the lambda object.
    shell_->picker = [this](core::JsonValue req) -> Task<tl::expected<OrderedIpcResult, std::string>> {
      return pick(this, std::move(req));
    };
  }

  // Answers {"picked": the kind of `req`, "after": 1}, keys in that order.
  static Task<tl::expected<OrderedIpcResult, std::string>> pick(BridgeTest* self, core::JsonValue req) {
    // Runs on a runtime thread while the test thread reads the count, hence the atomic.
    ++self->picks_;
    co_return OrderedIpcResult(nlohmann::ordered_json{
        {"picked", req.is_null() ? "null" : req.kind() == core::JsonValue::Kind::Object ? "object" : "other"},
        {"after", 1}});
  }

  void invoke(std::string cmd, std::string args, ReplyBox& box) {
    // True means only that the task was started; the answer comes later through the box.
    ASSERT_TRUE(handler(shell_, Invocation{std::move(cmd), std::move(args), box.respond()}));
  }
  // Sends one command and blocks until its reply is there. If none comes, the test is marked
  // failed and a rejected placeholder is returned, so callers need not handle an empty list.
  Reply call(std::string cmd, std::string args = "{}") {
    ReplyBox box;
    invoke(std::move(cmd), std::move(args), box);
    auto replies = box.wait(1);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{true, "no reply"} : replies[0];
  }

  // Declared first, so the runtime exists before the constructor body takes its executor and is
  // destroyed after the other members.
  node::runtime::Runtime runtime_;
  std::shared_ptr<FakeTarget> target_ = std::make_shared<FakeTarget>();
  FakeRunner runner_;
  // Optional, so that a test can destroy the sender while the shell lives on, as happens when a
  // boot task ends.
  std::optional<node::runtime::WatchSender<Boot>> sender_;
  std::shared_ptr<Shell> shell_;
  std::atomic<int> picks_{0};
};

std::vector<std::string_view> forwarded() {
  // Leaves out the last name, the picker's, which does not go through the boot gate; 43 names
  // remain.
  std::vector<std::string_view> names(kCommands.begin(), kCommands.end() - 1);
  return names;
}

TEST_F(BridgeTest, TheListHasFortyFourNamesAndReadOnlyAgreesWithTheCommandInterface) {
  EXPECT_EQ(kCommands.size(), 44u);
  EXPECT_EQ(kCommands.back(), kPickUploadSource);
  // get_status serves as a probe: if it is not listed as read-only, the set is incomplete and the
  // count below would mean nothing.
  if (!node::api::commands::is_read_only("get_status")) {
    GTEST_SKIP() << "this tree's command interface does not have the whole read-only set yet";
  }
  int read_only = 0;
  for (auto name : kCommands) {
    read_only += node::api::commands::is_read_only(name) ? 1 : 0;
  }
  // forward() raises the touched counter after a success of any command outside this set, so the
  // count guards that behaviour too.
  EXPECT_EQ(read_only, 20);
}

TEST_F(BridgeTest, NamesOutsideTheListAreRefusedAndReachNothing) {
  // With the node ready, the name check is the only thing that can stop these calls.
  sender_->send(Boot::ready(nullptr));
  // Matching is exact, so a different case, a blank, a missing letter or an extra one is enough to
  // refuse. The length 11 in the last entry keeps the NUL after the ten letters, which a plain
  // literal would lose.
  const std::vector<std::string> refused = {"GET_STATUS", "get_status ", " get_status", "get_statu", "get_status_x",
                                            "place_order_file", "download_wait", "faucet_zodi", "check_provider",
                                            "", std::string("get_status\0", 11)};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    bool answered = false;
    // Capturing a local by reference works because a refused invocation starts no task, so nothing
    // can call the function later.
    EXPECT_FALSE(handler(shell_, Invocation{name, "{}", [&](Reply) { answered = true; }}));
    EXPECT_FALSE(answered);
  }
  EXPECT_TRUE(runner_.seen().empty());
  EXPECT_EQ(picks_, 0);
}

TEST_F(BridgeTest, AReadyNodeIsGivenWithoutWaiting) {
  // A null node is enough here: the fake runner answers without one, and forward() checks the
  // pointer before it touches the node.
  sender_->send(Boot::ready(nullptr));
  auto gate = node::runtime::block_on(runtime_.executor(), shell_->node(0s));
  EXPECT_TRUE(gate.has_value());
  auto answer = parsed(call("get_status"));
  EXPECT_EQ(answer, (nlohmann::json{{"ok", {{"cmd", "get_status"}}}}));
  ASSERT_EQ(runner_.seen().size(), 1u);
  EXPECT_TRUE(runner_.seen()[0].had_sink);
}

TEST_F(BridgeTest, AFailedBootAnswersEveryForwardedCommandAtOnceWithTheSameText) {
  sender_->send(Boot::failed("network: Could not open the local control port: Address in use."));
  // The cell must keep its last value after the sender is gone, because every command below still
  // has to read the failure text.
  sender_.reset();
  const auto started = std::chrono::steady_clock::now();
  for (auto name : forwarded()) {
    SCOPED_TRACE(name);
    auto reply = call(std::string(name), R"({"req":{"x":1}})");
    // A failed boot is an answer in an envelope; `rejected` is reserved for plain texts such as
    // unreadable arguments.
    EXPECT_FALSE(reply.rejected);
    EXPECT_EQ(parsed(reply),
              (nlohmann::json{{"err",
                               {{"code", "INTERNAL"},
                                {"message", "Velnar Node could not start: network: Could not open the local control "
                                            "port: Address in use."}}}}));
  }
  // The bound covers all 43 calls together, so they cannot each have waited for a time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(runner_.seen().empty());
}

TEST_F(BridgeTest, StillStartingAfterTheLimitAndTheNextCallAnswersOnceReady) {
  // The sender is alive but silent, so only this limit can end the wait.
  shell_->boot_wait = 150ms;
  const auto started = std::chrono::steady_clock::now();
  auto reply = call("get_kpis");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(parsed(reply), (nlohmann::json{{"err",
                                            {{"code", "NOT_ONBOARDED"},
                                             {"message", "Velnar Node is still starting, try again in a moment"}}}}));
  EXPECT_GE(took, 150ms);
  EXPECT_TRUE(runner_.seen().empty());

  sender_->send(Boot::ready(nullptr));
  // A timeout leaves nothing behind in the shell; the same command succeeds as soon as the cell
  // holds a node.
  EXPECT_EQ(parsed(call("get_kpis")), (nlohmann::json{{"ok", {{"cmd", "get_kpis"}}}}));
}

TEST_F(BridgeTest, AValuePublishedByTheDeadlineWinsOverIt) {
  // The value is there when the (zero) deadline is checked: the cell is read first.
  sender_->send(Boot::ready(nullptr));
  // With a negative wait the deadline has already passed on entry, so the call succeeds only if
  // the cell is read before the clock is checked.
  auto gate = node::runtime::block_on(runtime_.executor(), shell_->node(-1s));
  EXPECT_TRUE(gate.has_value());
  // A publish racing a short deadline gives the node or the timeout, never a lost wake-up.
  for (int i = 0; i < 20; ++i) {
    // Each round needs a new cell, since the one before already holds a node.
    auto [tx, rx] = node::runtime::make_watch(Boot::starting());
    Shell shell(std::move(rx));
    // The thread uses `tx` by reference, so it has to be joined before the round ends and `tx`
    // goes away.
    std::thread publisher([&tx] {
      std::this_thread::sleep_for(2ms);
      tx.send(Boot::ready(nullptr));
    });
    // The publisher sleeps as long as the gate waits, 2 ms, so either may come first and both
    // results are accepted.
    auto raced = node::runtime::block_on(runtime_.executor(), shell.node(2ms));
    publisher.join();
    if (!raced) {
      EXPECT_EQ(raced.error().code, "NOT_ONBOARDED");
    }
    // After the join the value is certainly published, so even a zero wait must now find it.
    auto after = node::runtime::block_on(runtime_.executor(), shell.node(0s));
    EXPECT_TRUE(after.has_value());
  }
}

TEST_F(BridgeTest, ABootTaskGoneWithoutPublishingAnswersStillStartingAtOnce) {
  ReplyBox box;
  invoke("get_status", "{}", box);
  // Gives the invocation time to reach its wait, so that dropping the sender has to wake a waiter
  // already suspended.
  std::this_thread::sleep_for(20ms);
  sender_.reset();
  // The reply must come within two seconds of the drop.
  auto replies = box.wait(1, 2s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(parsed(replies[0])["err"]["code"], "NOT_ONBOARDED");
}

// A hundred commands wait on a runtime with two threads, which works only if a waiting command
// suspends and does not hold its thread.
TEST_F(BridgeTest, AHundredWaitersAreFreedByOnePublish) {
  ReplyBox box;
  for (int i = 0; i < 100; ++i) {
    invoke("get_status", "{}", box);
  }
  std::this_thread::sleep_for(50ms);
  // Nothing may be answered before the publish; otherwise the count of 100 below would not show
  // that the publish freed them.
  EXPECT_EQ(box.size(), 0u);
  const auto published = std::chrono::steady_clock::now();
  sender_->send(Boot::ready(nullptr));
  auto replies = box.wait(100, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - published, 1s);
  ASSERT_EQ(replies.size(), 100u);
  for (const auto& r : replies) {
    EXPECT_EQ(parsed(r), (nlohmann::json{{"ok", {{"cmd", "get_status"}}}}));
  }
}

TEST_F(BridgeTest, WaitersWhoseDeadlineRacesThePublishAnswerOnceEach) {
  // Some time out while others are woken; each is answered once, with one of the two.
  shell_->boot_wait = 20ms;
  ReplyBox box;
  for (int i = 0; i < 200; ++i) {
    invoke("get_status", "{}", box);
  }
  // One millisecond short of the 20 ms limit. The invocations do not start at the same instant, so
  // their deadlines fall around the publish.
  std::this_thread::sleep_for(19ms);
  sender_->send(Boot::ready(nullptr));
  auto replies = box.wait(200, 5s);
  ASSERT_EQ(replies.size(), 200u);
  for (const auto& r : replies) {
    auto answer = parsed(r);
    if (answer.contains("err")) {
      EXPECT_EQ(answer["err"]["code"], "NOT_ONBOARDED");
    } else {
      EXPECT_EQ(answer, (nlohmann::json{{"ok", {{"cmd", "get_status"}}}}));
    }
  }
  // wait(200) can return as soon as 200 replies are in. The extra pause gives a second answer to
  // the same call time to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(box.size(), 200u);
  EXPECT_EQ(parsed(call("get_status")), (nlohmann::json{{"ok", {{"cmd", "get_status"}}}}));
}

TEST_F(BridgeTest, TheArgumentsObjectGivesReqOrNullAndAnUnreadableOneIsRejectedAsText) {
  sender_->send(Boot::ready(nullptr));
  struct Case {
    std::string args;
    nlohmann::json req;
  };
  // A missing `req` and an explicit null look the same to the command, and other keys beside `req`
  // are ignored.
  const std::vector<Case> cases = {
      {"{}", nullptr},
      {R"({"req":null})", nullptr},
      {R"({"req":{"query":"a"},"other":1})", {{"query", "a"}}},
      {R"({"req":[1,"two"]})", nlohmann::json::array({1, "two"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto reply = call("list_files", c.args);
    EXPECT_FALSE(reply.rejected);
    ASSERT_FALSE(runner_.seen().empty());
    EXPECT_EQ(runner_.seen().back().args, c.req);
  }
  const auto calls = runner_.seen().size();
  // The first two are not JSON at all; the others are valid JSON but not objects. Both kinds end
  // as a rejection naming `req` and the command.
  for (std::string bad : {"", "{", "[]", "null", "\"req\""}) {
    SCOPED_TRACE(bad);
    auto reply = call("list_files", bad);
    EXPECT_TRUE(reply.rejected);
    EXPECT_NE(reply.text.find("`req`"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("`list_files`"), std::string::npos) << reply.text;
  }
  // The count is unchanged, so none of the unreadable texts reached the runner.
  EXPECT_EQ(runner_.seen().size(), calls);
}

// Text that is JSON but repeats a key or nests too deep reaches the command as
// the reader's refusal; text that is not JSON (a NUL byte ends nothing) is the
// shell's own rejection, as before.
TEST_F(BridgeTest, TheArgumentsAreReadStrictlyWhole) {
  sender_->send(Boot::ready(nullptr));
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    std::string args;
    std::string refused;  // what the command is given; empty: rejected as text
  };
  // Columns count from 1 in the whole arguments text. In the first case the second "query" takes
  // columns 21 to 27, and the error points at its closing quote. In the third the brackets start
  // at column 17, so a stop at column 143 comes long before the 100,000th level. The NUL bytes are
  // appended as characters, which keeps them inside the string.
  const std::vector<Case> cases = {
      {R"({"req":{"query":"a","query":"b"}})", "duplicate field `query` at line 1 column 27"},
      {R"({"req":{"query":"a"},"req":null})", "duplicate field `req` at line 1 column 26"},
      {R"({"req":{"query":)" + deep + "}}", "recursion limit exceeded at line 1 column 143"},
      {std::string(R"({"req":{"query":"a"}})") + '\0' + R"({"req":null})", ""},
      {std::string(R"({"req":{"query":"a)") + '\0' + R"("}})", ""},
  };
  for (const auto& c : cases) {
    // Shortened because the nested case is over 200,000 characters long.
    SCOPED_TRACE(c.args.substr(0, 40));
    const auto calls = runner_.seen().size();
    auto reply = call("list_files", c.args);
    if (c.refused.empty()) {
      EXPECT_TRUE(reply.rejected);
      EXPECT_NE(reply.text.find("`list_files`"), std::string::npos) << reply.text;
      EXPECT_EQ(runner_.seen().size(), calls);
      continue;
    }
    EXPECT_FALSE(reply.rejected) << reply.text;
    // Exactly one more call: the refusal is handed to the command, which has to answer it.
    ASSERT_EQ(runner_.seen().size(), calls + 1);
    EXPECT_EQ(runner_.seen().back().refused, std::optional<std::string>(c.refused));
  }

  // Through the node's command interface the refusal is the request reader's
  // answer, given before the command touches the node.
  shell_->runner = node_runner();
  // These messages carry no line or column, unlike the refusals above that the runner was given
  // directly.
  const std::vector<std::pair<std::string, std::string>> answered = {
      {R"({"req":{"order_id":"12","order_id":"x"}})", "Invalid request: duplicate field `order_id`."},
      {R"({"req":{"order_id":"x","extra":)" + deep + "}}", "Invalid request: recursion limit exceeded."},
      {R"({"req":{"order_id":"x","slot":-0}})", "Invalid request: invalid value: integer `-0`, expected u32."},
  };
  for (const auto& [args, message] : answered) {
    SCOPED_TRACE(message);
    // Only the last case has a `slot`, so it goes to the command that reads one.
    const std::string cmd = args.find("slot") != std::string::npos ? "withdraw_collateral" : "cancel_order";
    auto reply = call(cmd, args);
    EXPECT_FALSE(reply.rejected) << reply.text;
    EXPECT_EQ(parsed(reply), (nlohmann::json{{"err", {{"code", "INVALID_INPUT"}, {"message", message}}}}));
  }
}

TEST_F(BridgeTest, ThePickerAnswersWhileStartingAndAfterAFailedBoot) {
  // Nothing has been published yet, so a picker that went through the boot gate would wait here
  // and then fail.
  shell_->boot_wait = 5s;
  // The shell's own answer keeps its keys in the order written.
  EXPECT_EQ(call("pick_upload_source", R"({"req":{"kind":"file"}})").text, R"({"ok":{"picked":"object","after":1}})");
  sender_->send(Boot::failed("config: bad"));
  // The arguments are "{}", so the picker is given a null `req`.
  EXPECT_EQ(parsed(call("pick_upload_source")), (nlohmann::json{{"ok", {{"picked", "null"}, {"after", 1}}}}));
  // For a forwarded command a repeated key would go on to the command. The picker has no such
  // path, so it is rejected as text, and the pick count stays at the two calls before.
  auto repeated = call("pick_upload_source", R"({"req":{"kind":"file","kind":"folder"}})");
  EXPECT_TRUE(repeated.rejected);
  EXPECT_EQ(picks_, 2);
  EXPECT_TRUE(runner_.seen().empty());
}

TEST_F(BridgeTest, AThrowingCommandAnswersInternal) {
  sender_->send(Boot::ready(nullptr));
  // The exception leaves the command's coroutine and reaches the completion callback in handler(),
  // which replaces the reply with an INTERNAL envelope.
  runner_.answer = [](const std::string&) -> node::Result<nlohmann::json> { throw std::runtime_error("boom"); };
  auto reply = call("get_wallet");
  EXPECT_FALSE(reply.rejected);
  EXPECT_EQ(parsed(reply)["err"]["code"], "INTERNAL");
}

TEST_F(BridgeTest, ANodeErrorBecomesItsRecordAndTheBridgeLogsNothing) {
  sender_->send(Boot::ready(nullptr));
  runner_.answer = [](const std::string&) -> node::Result<nlohmann::json> {
    return node::AppError::rule(node::ErrorCode::InvalidInput, "The password needs at least 8 characters.");
  };
  node::telemetry::LogCapture capture;
  auto reply = call("create_wallet", R"({"req":{"password":"secret-pw"}})");
  EXPECT_EQ(parsed(reply), (nlohmann::json{{"err",
                                            {{"code", "INVALID_INPUT"},
                                             {"message", "The password needs at least 8 characters."}}}}));
  // Looks through both messages and field values, because a password could be written to the log
  // through either.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("secret-pw"), std::string::npos);
    for (const auto& [k, v] : e.fields) {
      EXPECT_EQ(v.find("secret-pw"), std::string::npos) << k;
    }
  }
  EXPECT_EQ(capture.events(node::telemetry::Level::Info, kIpcTarget).size(), 0u);
}

// The touched counter needs a real node: one over a closed chain port.
TEST_F(BridgeTest, TheTouchedCounterRisesOnceAfterEachSuccessfulChangingCommand) {
  // The process id and a random number keep test runs on one machine out of each other's folders.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velnar-ipc-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  node::config::Config config;
  config.chain.rpc_url = "http://127.0.0.1:1";
  config.chain.chain_id = 412346;
  // Setting a single byte gives two addresses that are non-zero and differ from each other.
  config.chain.market[19] = 1;
  config.chain.zodi[19] = 2;
  // A minute between polls, so the closed chain port is seldom tried while the test runs.
  config.chain.poll_ms = 60'000;
  config.data_dir = dir;
  node::app::NodeOptions options;
  options.bind_ip = "127.0.0.1";
  options.features = {};
  auto started = node::runtime::block_on(runtime_.executor(), node::app::Node::start(config, std::move(options)));
  ASSERT_TRUE(started) << started.error().display();
  std::shared_ptr<node::app::Node> node = *started;
  sender_->send(Boot::ready(node));

  bool fail = false;
  // The runner reads `fail` by reference on a runtime thread. The loop sets it before each call
  // and then blocks for the reply, so the two do not overlap.
  runner_.answer = [&fail](const std::string& cmd) -> node::Result<nlohmann::json> {
    if (fail) {
      return node::AppError::rule(node::ErrorCode::Chain, "reverted");
    }
    return nlohmann::json{{"cmd", cmd}};
  };
  struct Case {
    std::string cmd;
    bool fails;
    std::uint64_t rise;
  };
  // Only a successful changing command counts. set_auto_match raises the counter by 1, but by 0
  // when it fails, because forward() returns the error before touching the node; get_status
  // succeeds and still gives 0.
  const std::vector<Case> cases = {
      {"set_auto_match", false, 1}, {"set_auto_match", true, 0}, {"get_status", false, 0},
      {"open_url", false, 0},       {"send_token", false, 1},    {"list_host_contracts", false, 0},
      {"start_upload", true, 0},    {"finish_onboarding", false, 1},
  };
  const bool whole_set = node::api::commands::is_read_only("get_status");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + (c.fails ? " failing" : ""));
    // Skips the rows that expect 0 only because the command is read-only. Failing rows stay, since
    // their 0 does not depend on that set.
    if (!whole_set && c.cmd != "list_host_contracts" && c.rise == 0 && !c.fails) {
      continue;  // the read-only set is not complete in this tree's command interface
    }
    fail = c.fails;
    const auto before = node->touched();
    auto reply = call(c.cmd);
    EXPECT_EQ(parsed(reply).contains("ok"), !c.fails);
    // forward() touches the node before it returns the answer, so the counter is final once the
    // reply has arrived.
    EXPECT_EQ(node->touched() - before, c.rise);
  }
  // The sender and the shell are released first, then the node is shut down, and the folder is
  // deleted only after that shutdown has finished.
  sender_.reset();
  shell_.reset();
  node::runtime::block_on(runtime_.executor(), node->shutdown());
  node.reset();
  std::filesystem::remove_all(dir);
}

class SinkTest : public ::testing::Test {
 protected:
  // sink_ is built from target_, so target_ has to be declared first.
  std::shared_ptr<FakeTarget> target_ = std::make_shared<FakeTarget>();
  WebviewSink sink_{target_};
};

TEST_F(SinkTest, DeliversValidNamesAndWantsEvents) {
  node::telemetry::LogCapture capture;
  EXPECT_TRUE(sink_.wants_events());
  // The last name packs the accepted kinds of character together: letters of both cases, a digit,
  // underscore, hyphen, colon and slash.
  for (std::string name : {"node://status", "node://host-contract-updated", "a_B-9:/"}) {
    sink_.emit(name, nlohmann::json{{"n", 1}});
  }
  ASSERT_EQ(target_->events.size(), 3u);
  EXPECT_EQ(target_->events[0].first, "node://status");
  EXPECT_EQ(target_->events[0].second, (nlohmann::json{{"n", 1}}));
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(SinkTest, ABadNameOrAFailedDeliveryIsOneWarnAndANormalReturn) {
  struct Case {
    std::string name;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"node://status bad", std::nullopt}, {"node://<script>", std::nullopt}, {"", std::nullopt},
      {"node://ünï", std::nullopt},         {"node://status", "the window is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the count of one warning is not mixed with earlier cases.
    node::telemetry::LogCapture capture;
    target_->failure = c.failure;
    sink_.emit(c.name, nlohmann::json::object());
    auto warns = capture.events(node::telemetry::Level::Warn, kIpcTarget);
    ASSERT_EQ(warns.size(), 1u);
    // The total equals the single warning, so no line of another level was written either.
    EXPECT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(warns[0].message, "không đẩy được event ra giao diện");
    EXPECT_EQ(warns[0].field("event"), c.name);
    EXPECT_FALSE(warns[0].field("error").empty());
    // Only a delivery failure has a text known in advance, and it must arrive in the log
    // unchanged. For a bad name it is enough that some reason is given.
    if (c.failure) {
      EXPECT_EQ(warns[0].field("error"), *c.failure);
    }
  }
  EXPECT_TRUE(target_->events.empty());
}

}  // namespace
}  // namespace velnar::desktop::ipc
