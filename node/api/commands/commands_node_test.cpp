// The command interface over a whole node on the development chain: the
// frame, onboarding across a restart, the MetaMask connection job and two
// commands in flight at once.
#include "node/api/commands/run.hpp"
#include "node/api/dispatch/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "node/api/commands/key_commands.hpp"
#include "node/api/events/testing/recording_sink.hpp"
#include "node/app/node.hpp"
#include "node/app/testing/node_fixture.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/connection.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::api::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using NodeRef = std::shared_ptr<app::Node>;

// Success becomes the empty text, so comparing with "" in the tests below means that the call went
// through.
std::string text_of(const Result<json>& r) { return r ? std::string() : r.error().text(); }

std::string upper(std::string s) {
  for (char& c : s) {
    // toupper is undefined for negative values, and char may be signed, so the cast to unsigned
    // char has to come first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Waits on the node's executor until `done` holds, at most `limit`.
Task<void> settle(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Waits on a timer of the current executor and not by blocking the thread, so jobs of the node
  // on that executor keep running between two looks.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  // Running out of time is not reported. A caller has to check the condition itself afterwards, as
  // the tests do through the event counts and stored values.
  while (!done() && std::chrono::steady_clock::now() < end) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

using runtime::sleep_for;

// Holds each eth_gasPrice call until a second one is in flight (or a few
// seconds passed), so two commands can only both finish quickly together.
class GateTransport final : public chain::RpcTransport {
 public:
  explicit GateTransport(std::shared_ptr<chain::RpcTransport> inner) : inner_(std::move(inner)) {}

  Task<Result<std::string>> call(std::string method, std::string params, runtime::CancelToken token) const override {
    if (method == "eth_gasPrice") {
      // The count is raised and not lowered, so after the second gas price call the gate stays
      // open. A lone call gets through after five seconds, which keeps a command that runs alone
      // from hanging.
      const int now = ++in_flight_;
      most_ = std::max(most_.load(), now);
      auto held = settle([this] { return in_flight_.load() >= 2; }, std::chrono::seconds(5));
      co_await std::move(held);
    }
    // The local copy lives in the coroutine frame and keeps the inner transport alive until the
    // call is done.
    auto inner = inner_;
    auto out = co_await inner->call(std::move(method), std::move(params), std::move(token));
    co_return out;
  }
  std::string origin() const override { return inner_->origin(); }
  int most() const { return most_.load(); }

 private:
  std::shared_ptr<chain::RpcTransport> inner_;
  // Mutable because call is const in the transport interface; atomic so that calls may come from
  // different threads.
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> most_{0};
};

// Starts a whole node for each with_node call, always over the same data folder, and sends
// commands through the same dispatcher entry. Body lambdas collect results by reference and the
// tests judge them after the node has stopped. Settings such as renter_ and chain_transport_ are
// read when with_node is called, so a test sets them before that.
class NodeCommands : public chain::testing::DevnetTest {
 protected:
  config::Config config() {
    config::Config c = app::testing::node_config(settings(), dir_.path() / "data");
    c.roles.renter = renter_;
    // The two slashes at the end are deliberate: the public link checked further down must come
    // out with a single slash before "public".
    c.web_url = "https://velnar.example//";
    return c;
  }

  app::NodeOptions options() {
    app::NodeOptions o = app::testing::loopback_options();
    o.clock = clock_;
    // Left alone when a test gave no transport, so the default from loopback_options stays in
    // force.
    if (chain_transport_) {
      o.chain_transport = chain_transport_;
    }
    return o;
  }

  template <typename Body>
  void with_node(Body body) {
    // Builds the configuration and options anew on each call. A second with_node in one test is
    // therefore a restart on the data the first one left.
    run(app::testing::run_node(config(), options(), std::move(body)));
  }

  // Not a coroutine: the owned arguments are made here, outside the caller's
  // co_await (the names are literals, so the view stays valid).
  Task<Result<json>> call(NodeRef node, std::string_view cmd, json args) {
    return dispatch::run(std::move(node), sink_, std::string(cmd), std::move(args));
  }

  // What the key commands store: the wallet row, the key entries of the
  // key-value table and every file of the keystore folder, as one text.
  static Task<std::string> stored(NodeRef node) {
    auto rows = co_await node->db.run([](db::Connection& c) -> Result<std::string> {
      std::string out;
      // A missing keystore is written as "-", so a connected MetaMask wallet reads
      // "metamask|address|-|time". Without IFNULL the whole joined text would be NULL, because ||
      // with a NULL operand gives NULL.
      VELNAR_TRY_ASSIGN(auto wallet, c.query("SELECT kind || '|' || address || '|' || IFNULL(keystore, '-') || '|' || "
                                              "created_at FROM wallet"));
      for (const auto& r : wallet) {
        out += "wallet " + r.text(0).value_or("?") + "\n";
      }
      VELNAR_TRY_ASSIGN(auto kv, c.query("SELECT key || '=' || value FROM kv WHERE key LIKE 'keys.%' OR key = "
                                          "'onboarded' ORDER BY key"));
      for (const auto& r : kv) {
        out += "kv " + r.text(0).value_or("?") + "\n";
      }
      return out;
    });
    // A failed read becomes text as well, so it shows up in a comparison with a good snapshot.
    std::string out = rows ? *rows : "error " + rows.error().display();
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code overload a folder that does not exist yet gives an empty listing instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(node->wallet->keystore_dir(), ec)) {
      files.push_back(entry.path().filename().string() + "=" + db::testing::read_file(entry.path()));
    }
    // A folder is listed in no fixed order; without sorting, two snapshots of the same files could
    // differ.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      out += "file " + f + "\n";
    }
    co_return out;
  }

  static std::size_t key_files(const NodeRef& node) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(node->wallet->keystore_dir(), ec)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  // Moves just when a test advances it, so created_at values are predictable within a test.
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(1'750'000'000);
  std::shared_ptr<events::testing::RecordingSink> sink_ = std::make_shared<events::testing::RecordingSink>();
  std::shared_ptr<chain::RpcTransport> chain_transport_;
  // Read by config(); the order test turns it on before starting its node.
  bool renter_ = false;
  db::testing::TempDir dir_;
};

// Fixes both sides of the list: every listed name is read-only, and changing its case or adding a
// trailing space makes it not so.
TEST(ReadOnlyCommands, AreTheTwentyExactNames) {
  const std::vector<std::string> read_only = {
      "get_status",     "get_network_params", "get_kpis",           "get_order_book",    "get_price_history",
      "quote_order",    "inspect_upload",     "list_files",         "list_compensations", "list_retrieval_challenges",
      "get_host_state", "list_disks",         "preview_offer",      "list_host_contracts", "get_wallet",
      "estimate_send",  "list_wallet_activity", "open_url",         "pick_upload_source", "open_download_folder"};
  for (const auto& name : read_only) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_read_only(name));
    EXPECT_FALSE(is_read_only(upper(name)));
    EXPECT_FALSE(is_read_only(name + " "));
  }
  // These names change something, or are empty, and must not be taken for read-only.
  for (const char* name : {"create_wallet", "send_token", "cancel_order", "mark_public", "connect_metamask",
                           "download_file", "set_auto_match", "claim_compensation", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_read_only(name));
  }
}

// Sends misspelled names, odd arguments and a wrong argument type through the frame and checks
// that nothing stored changes and no event is emitted.
TEST_F(NodeCommands, TheFrameMatchesExactNamesAndReadsOnlyWhatItMust) {
  std::vector<std::pair<std::string, std::string>> unknown;
  std::vector<json> params;
  std::vector<std::string> wallet_errors;
  std::vector<json> lists;
  std::string list_seven, picker, null_create, before, after;
  std::vector<std::string> unmatched;
  with_node([&](NodeRef node) -> Task<void> {
    // Near misses in case, spacing and length. The refusal must repeat the name exactly as it was
    // given, spaces included.
    const std::vector<std::string> variants = {"Get_status", " get_status", "get_status ", "GET_STATUS", "get_statu", "x"};
    for (const std::string& name : variants) {
      auto r = co_await call(node, name, nullptr);
      unknown.emplace_back(name, text_of(r));
    }
    // Null, an object with an unknown field, a text and an array: a command that takes no
    // arguments has to treat them all alike.
    std::vector<json> ignored;
    ignored.push_back(nullptr);
    ignored.push_back(json::object());
    ignored.back()["x"] = 1;
    ignored.push_back("text");
    ignored.push_back(json::array());
    ignored.back().push_back(1);
    for (const json& args : ignored) {
      auto p = co_await call(node, "get_network_params", args);
      params.push_back(p ? *p : json(text_of(p)));
      auto w = co_await call(node, "get_wallet", args);
      wallet_errors.push_back(text_of(w));
    }
    // No arguments, an empty object and a null query all mean no filter.
    std::vector<json> unfiltered;
    unfiltered.push_back(nullptr);
    unfiltered.push_back(json::object());
    unfiltered.push_back(json::object());
    unfiltered.back()["query"] = nullptr;
    for (const json& args : unfiltered) {
      auto l = co_await call(node, "list_files", args);
      lists.push_back(l ? *l : json(text_of(l)));
    }
    list_seven = text_of(co_await call(node, "list_files", 7));
    picker = text_of(co_await call(node, "pick_upload_source", nullptr));
    // The snapshots before and after enclose a refused create_wallet, so any half-written wallet
    // row, key entry or key file would show.
    before = co_await stored(node);
    null_create = text_of(co_await call(node, "create_wallet", nullptr));
    after = co_await stored(node);
    // Every node command is matched: none reaches the hosting dispatcher.
    const std::vector<std::string> names = {"create_wallet", "import_wallet", "unlock_wallet", "confirm_backup", "create_files_key", "import_files_key",
          "connect_metamask", "finish_onboarding", "get_wallet", "get_status", "open_url", "pick_upload_source",
          "quote_order", "inspect_upload", "start_upload", "place_order_file", "cancel_upload", "retry_upload",
          "remove_upload", "list_files", "cancel_order", "mark_public", "download_file", "download_wait", "open_download_folder",
          "check_provider", "get_order_book", "get_price_history", "get_kpis", "get_network_params",
          "list_wallet_activity", "send_token", "estimate_send", "faucet_zodi", "list_compensations",
          "claim_compensation", "list_retrieval_challenges"};
    // The argument 7 fits no request record. Any other refusal still proves that the name was
    // found, so the test looks for the unknown command text alone.
    for (const std::string& name : names) {
      auto r = co_await call(node, name, 7);
      if (!r && r.error().text().starts_with("Unknown command")) {
        unmatched.push_back(name);
      }
    }
  });
  for (const auto& [name, message] : unknown) {
    EXPECT_EQ(message, "Unknown command: " + name + ".");
  }
  ASSERT_EQ(params.size(), 4u);
  // A failed call was stored as a JSON text. Without this check four equal failures would pass the
  // comparison below.
  EXPECT_TRUE(params[0].is_object()) << params[0].dump();
  for (const auto& p : params) {
    EXPECT_EQ(p, params[0]);
  }
  for (const auto& w : wallet_errors) {
    EXPECT_EQ(w, "No wallet yet: create, import or connect one first.");
  }
  // A new data folder has no files, so every unfiltered list is empty.
  for (const auto& l : lists) {
    EXPECT_EQ(l, json::array());
  }
  EXPECT_EQ(list_seven, "Invalid request: invalid type: integer `7`, expected struct R.");
  EXPECT_EQ(picker, "The file picker is only available in the desktop app.");
  EXPECT_EQ(null_create, "Invalid request: invalid type: null, expected struct R.");
  EXPECT_EQ(before, after);
  // The name is streamed when the check fails, and then the list has a first entry.
  EXPECT_TRUE(unmatched.empty()) << unmatched.front();
  EXPECT_TRUE(sink_->events().empty());
}

// Creates a wallet, confirms its words and finishes onboarding on one node, then unlocks it on a
// second node over the same folder. Logs of both runs are captured and searched for secrets at the
// end.
TEST_F(NodeCommands, OnboardingAcrossARestartNeverLogsASecret) {
  telemetry::LogCapture logs;
  const std::string password = "correct horse 9";
  json created;
  std::string early_finish, wrong_order, confirmed, finished, locked_finish, wrong_password, unlocked_address;
  bool onboarded = false;
  with_node([&](NodeRef node) -> Task<void> {
    json args1 = {{"password", password}};
    auto c = co_await call(node, "create_wallet", std::move(args1));
    EXPECT_TRUE(c.has_value()) << text_of(c);
    // A coroutine cannot use ASSERT, so it leaves here; created then stays null and the is_object
    // assertion after the runs fails.
    if (!c) {
      co_return;
    }
    created = *c;
    std::vector<std::string> words = created["recovery_phrase"];
    std::vector<int> at = created["confirm_indices"];
    std::vector<std::string> right;
    // The positions count from 1, as a person would count them, so position 3 reads words.at(2).
    for (int i : at) {
      right.push_back(words.at(static_cast<std::size_t>(i - 1)));
    }
    // Tried before the words are confirmed, so this one must be refused.
    early_finish = text_of(co_await call(node, "finish_onboarding", nullptr));
    // The right words in the wrong order. This is answered with ok false and not with an error, so
    // the user can try again.
    std::vector<std::string> reversed(right.rbegin(), right.rend());
    json args2 = {{"words", reversed}};
    auto w = co_await call(node, "confirm_backup", std::move(args2));
    wrong_order = w ? w->dump() : text_of(w);
    std::vector<std::string> shouted;
    for (const auto& word : right) {
      // "able" is sent as "  ABLE ": letter case and surrounding spaces must not matter.
      shouted.push_back("  " + upper(word) + " ");
    }
    json args3 = {{"words", shouted}};
    auto ok = co_await call(node, "confirm_backup", std::move(args3));
    confirmed = ok ? ok->dump() : text_of(ok);
    auto f = co_await call(node, "finish_onboarding", nullptr);
    finished = f ? std::string() : text_of(f);
  });
  with_node([&](NodeRef node) -> Task<void> {
    // After the restart the key is no longer held in memory, so finishing is refused until the
    // password has been given.
    locked_finish = text_of(co_await call(node, "finish_onboarding", nullptr));
    json args4 = {{"password", password + "x"}};
    auto bad = co_await call(node, "unlock_wallet", std::move(args4));
    wrong_password = text_of(bad);
    json args5 = {{"password", password}};
    auto u = co_await call(node, "unlock_wallet", std::move(args5));
    if (u) {
      unlocked_address = (*u)["address"];
    }
    // Finishing again after the unlock succeeds, although the first node had already finished.
    auto f = co_await call(node, "finish_onboarding", nullptr);
    onboarded = f && (*f)["onboarded"] == true;
  });
  ASSERT_TRUE(created.is_object());
  const std::string address = created["address"];
  // Parsing the address and writing it back must give the same text, so the command returns the
  // form that to_hex writes.
  EXPECT_EQ(address, chain::to_hex(*chain::parse_address(address)));
  ASSERT_EQ(created["recovery_phrase"].size(), 12u);
  std::vector<int> at = created["confirm_indices"];
  ASSERT_EQ(at.size(), 3u);
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // Three different positions from 1 to 12 in rising order. The order matters because
  // confirm_backup expects the words in that same order.
  EXPECT_TRUE(at[0] >= 1 && at[2] <= 12 && at[0] < at[1] && at[1] < at[2]);
  EXPECT_EQ(early_finish, "Confirm your 12 words (type the 3 words you are asked for).");
  EXPECT_EQ(wrong_order, R"({"ok":false})");
  EXPECT_EQ(confirmed, R"({"ok":true})");
  EXPECT_EQ(finished, "");
  EXPECT_EQ(locked_finish, "The encryption key is locked. Enter your password to unlock it.");
  EXPECT_EQ(wrong_password, "Wrong password.");
  EXPECT_EQ(unlocked_address, address);
  EXPECT_TRUE(onboarded);

  // The words joined by single spaces, the form in which a whole phrase would most likely end up
  // in a log.
  std::string phrase;
  for (const auto& w : created["recovery_phrase"]) {
    phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  }
  // The password and the full phrase are searched for inside longer texts. The wrong password is
  // the right one plus "x", so the same search finds it as well.
  for (const auto& e : logs.events()) {
    SCOPED_TRACE(e.message);
    EXPECT_EQ(e.message.find(password), std::string::npos);
    for (const auto& [name, value] : e.fields) {
      EXPECT_EQ(value.find(password), std::string::npos) << name;
      EXPECT_EQ(value.find(phrase), std::string::npos) << name;
      for (const auto& w : created["recovery_phrase"]) {
        // A single word is compared with the whole value, because phrase words are ordinary
        // English and may turn up inside harmless text.
        EXPECT_NE(value, w.get<std::string>()) << name;
      }
    }
  }
}

// Runs a fixed list of key commands on one node and takes a snapshot before and after each. A
// refusal must have the exact text and leave the snapshot unchanged.
TEST_F(NodeCommands, RefusedKeyCommandsChangeNothingStored) {
  telemetry::LogCapture logs;
  const std::string key = net().accounts().at(8).private_key;
  const std::string other_key = net().accounts().at(9).private_key;
  struct Step {
    std::string cmd;
    json args;
    std::string refusal;  // "" when the call succeeds (and may change the store)
  };
  // The order of the steps matters. Up to the one import without a refusal there is no wallet, so
  // those steps test the input itself; the later ones depend on account 8 being stored. There
  // create_wallet with "abc" reports the existing wallet and not the short password, which shows
  // which check comes first. In the step with seven accented letters a byte count would see 14 and
  // let the password pass.
  const std::vector<Step> steps = {
      {"import_wallet", {{"private_key", key}, {"password", "1234567"}}, "The password needs at least 8 characters."},
      // Seven characters in fourteen bytes: characters count, not bytes.
      {"import_wallet", {{"private_key", key}, {"password", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}},
       "The password needs at least 8 characters."},
      {"import_wallet", {{"private_key", key}, {"recovery_phrase", json::array({"a"})}, {"password", "12345678"}},
       "Give either recovery_phrase or private_key, not both."},
      {"import_wallet", {{"password", "12345678"}}, "Give either recovery_phrase or private_key, not both."},
      {"import_wallet", {{"recovery_phrase", json::array()}, {"password", "12345678"}},
       "Enter a 12 to 24 word recovery phrase or a 64-character hex private key."},
      {"import_wallet", {{"private_key", "0X" + key.substr(2)}, {"password", "12345678"}},
       "Enter a 12 to 24 word recovery phrase or a 64-character hex private key."},
      {"import_wallet", {{"private_key", 5}, {"password", "12345678"}},
       "Invalid request: invalid type: integer, expected a string."},
      {"confirm_backup", {{"words", json::array({"a", "b"})}}, "Type exactly the 3 words you were asked for, in order."},
      {"create_files_key", {{"password", "12"}},
       "A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words."},
      {"import_wallet", {{"private_key", key}, {"password", "12345678"}}, ""},
      {"create_wallet", {{"password", "abc"}},
       "This computer already has a wallet. Unlock it with your password, or use its 12 words to reset the "
       "password."},
      {"import_wallet", {{"private_key", other_key}, {"password", "12345678"}},
       "This computer already uses another wallet. Type that wallet's own 12 words to reset its password."},
      {"create_wallet", {{"password", "abcdefgh"}, {"replace", true}},
       "This wallet's 12 words are already confirmed, so it cannot be replaced. Unlock it with your password, or "
       "use its 12 words to reset the password."},
      {"unlock_wallet", {{"password", "12345679"}}, "Wrong password."},
      {"import_files_key", {{"recovery_phrase", json::array({"x"})}, {"password", "12345678"}},
       "A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words."},
  };
  std::vector<std::string> got;
  std::vector<bool> unchanged;
  std::string imported;
  with_node([&](NodeRef node) -> Task<void> {
    for (const auto& s : steps) {
      // Taken anew for each step, because the one successful import changes the store in the
      // middle of the list.
      const std::string before = co_await stored(node);
      auto r = co_await call(node, s.cmd, s.args);
      got.push_back(text_of(r));
      unchanged.push_back(before == co_await stored(node));
      // Keeps the address of the one import that goes through, which must be account 8 and not the
      // refused account 9.
      if (r && s.cmd == "import_wallet") {
        imported = (*r)["address"];
      }
    }
  });
  ASSERT_EQ(got.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].cmd + " " + steps[i].args.dump());
    EXPECT_EQ(got[i], steps[i].refusal);
    // The successful import is left out here, since it is meant to change the store.
    if (!steps[i].refusal.empty()) {
      EXPECT_TRUE(unchanged[i]);
    }
  }
  EXPECT_EQ(imported, chain::to_hex(address(8)));
  for (const auto& e : logs.events()) {
    for (const auto& [name, value] : e.fields) {
      // The key is searched without its 0x, so it is found with or without the prefix.
      EXPECT_EQ(value.find(key.substr(2)), std::string::npos) << e.message << " " << name;
      EXPECT_EQ(value.find(other_key.substr(2)), std::string::npos) << e.message << " " << name;
      EXPECT_EQ(value.find("12345678"), std::string::npos) << e.message << " " << name;
    }
  }
}

// Plays the browser side of the MetaMask connection by answering the bridge directly. Two good
// answers connect the same account; an error, a short address, a signature and silence must leave
// no trace. The node starts with a local wallet so the test can see what becomes of its key file
// and key.
TEST_F(NodeCommands, TheMetamaskJobConnectsOnlyAnAddressAndKeepsTheFilesKey) {
  std::vector<std::string> opened;
  KeyCommandOptions opts;
  // Records the address and reports a failure, so the test also shows that a browser that does not
  // open leaves the connection job waiting for an answer.
  opts.opener = [&opened](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return AppError::storage("no browser here");  // ignored by connect_metamask
  };
  opts.metamask_wait = std::chrono::seconds(10);
  const core::Address account = address(7);
  // Kept without 0x so that the answers below can be built with another prefix, in another case or
  // one digit short.
  const std::string hex = chain::to_hex(account).substr(2);

  std::string files_phrase;
  std::string not_ready, stored_row, root_after_connect, root_after_files, reconnect_same;
  std::vector<bool> refused_unchanged;
  std::uint64_t touched_before = 0, touched_after = 0, touched_end = 0;
  std::size_t files_before = 0, files_after = 0;
  with_node([&](NodeRef node) -> Task<void> {
    auto early = co_await connect_metamask(node, sink_, opts);
    not_ready = text_of(early);
    // Before this the bridge has no port to put in the address, hence the refusal above. The same
    // port is expected in every opened address at the end.
    node->bridge->set_port(45999);
    json args6 = {{"password", "hunter2hunter2"}};
    auto created = co_await call(node, "create_wallet", std::move(args6));
    EXPECT_TRUE(created.has_value());
    // Counted after the local wallet exists, so its key file is part of the number that must not
    // change.
    files_before = key_files(node);
    touched_before = node->touched();

    auto connecting = co_await connect_metamask(node, sink_, opts);
    EXPECT_TRUE(connecting.has_value()) << text_of(connecting);
    if (!connecting) {
      co_return;
    }
    const std::string url = (*connecting)["bridge_url"];
    // The token is the part after the last slash, and the bridge needs it to find the waiting
    // connection.
    const std::string token = url.substr(url.rfind('/') + 1);
    // Answers with "0X" and upper case digits, while the stored row is expected in the form to_hex
    // writes.
    EXPECT_TRUE(node->bridge->complete(token, metamask_bridge::BridgeResult::address("0X" + upper(hex))));
    // The command returns before the browser answers; the connection itself ends in a background
    // job, and its event is the sign that it has finished.
    auto waiting1 = settle([this] { return sink_->events().size() >= 1; });
    co_await std::move(waiting1);
    touched_after = node->touched();
    files_after = key_files(node);
    stored_row = co_await stored(node);
    // The local wallet's key must not go on serving the newly connected account, so it is locked
    // until a files key is made.
    auto root = co_await node->keys->root_key();
    root_after_connect = root ? "held" : root.error().text();

    // Refused for an in-node wallet, this command works now that the stored wallet is a MetaMask
    // one, and it leaves the key unlocked.
    json args7 = {{"password", "files key pw"}};
    auto files_key = co_await call(node, "create_files_key", std::move(args7));
    EXPECT_TRUE(files_key.has_value()) << text_of(files_key);
    if (files_key) {
      // The first 20 characters end at the opening bracket after "confirm_indices", enough to show
      // the order of the keys without keeping any word of the phrase.
      files_phrase = files_key->dump().substr(0, 20);
      EXPECT_EQ((*files_key)["recovery_phrase"].size(), 12u);
    }
    // Moves the time so that a rewritten created_at would show as a change in the snapshot.
    clock_->advance(500);
    const std::string before_again = co_await stored(node);
    auto again = co_await connect_metamask(node, sink_, opts);
    if (again) {
      const std::string u = (*again)["bridge_url"];
      node->bridge->complete(u.substr(u.rfind('/') + 1), metamask_bridge::BridgeResult::address("0x" + hex));
    }
    // Comparing before the second event would look at the store too early and pass without proof.
    auto waiting2 = settle([this] { return sink_->events().size() >= 2; });
    co_await std::move(waiting2);
    reconnect_same = before_again == co_await stored(node) ? "same" : "changed";
    auto root_again = co_await node->keys->root_key();
    root_after_files = root_again ? "held" : root_again.error().text();

    // Answers that change nothing: an error, a short address, a signature, silence.
    const std::uint64_t touched_mid = node->touched();
    // The address has 39 digits instead of 40. The signature has 130 digits, which is 65 bytes,
    // and is of the wrong kind for a connection.
    const std::vector<metamask_bridge::BridgeResult> answers = {
        metamask_bridge::BridgeResult::error("User rejected the request."),
        metamask_bridge::BridgeResult::address("0x" + hex.substr(1)),
        metamask_bridge::BridgeResult::signature("0x" + std::string(130, '1')),
    };
    for (const auto& answer : answers) {
      const std::string before = co_await stored(node);
      auto s = co_await connect_metamask(node, sink_, opts);
      if (s) {
        const std::string u = (*s)["bridge_url"];
        node->bridge->complete(u.substr(u.rfind('/') + 1), answer);
      }
      // No event follows a refused answer, so there is nothing to wait for; the pause gives the
      // job time to do any wrong write before the snapshot.
      co_await sleep_for(std::chrono::milliseconds(200));
      refused_unchanged.push_back(before == co_await stored(node));
    }
    KeyCommandOptions quick = opts;
    // Here no one answers. The job gives up after 100 ms and the store is read after 400 ms, well
    // past that point.
    quick.metamask_wait = std::chrono::milliseconds(100);
    const std::string before = co_await stored(node);
    auto silent = co_await connect_metamask(node, sink_, quick);
    EXPECT_TRUE(silent.has_value());
    co_await sleep_for(std::chrono::milliseconds(400));
    refused_unchanged.push_back(before == co_await stored(node));
    touched_end = node->touched() - touched_mid;
  });
  EXPECT_EQ(not_ready, "The local MetaMask bridge is not running yet.");
  // One accepted connection touches the node exactly once.
  EXPECT_EQ(touched_after, touched_before + 1);
  EXPECT_NE(stored_row.find("wallet metamask|0x" + hex + "|-|"), std::string::npos) << stored_row;
  EXPECT_EQ(files_after, files_before);  // the local wallet's key file stays
  EXPECT_EQ(root_after_connect, "The encryption key is locked. Enter your password to unlock it.");
  EXPECT_EQ(reconnect_same, "same");  // created_at kept although the clock moved
  EXPECT_EQ(root_after_files, "held");
  EXPECT_EQ(files_phrase, R"({"confirm_indices":[)");  // keys in byte order
  // Three bad answers and one silence make four results.
  EXPECT_EQ(refused_unchanged, std::vector<bool>(4, true));
  EXPECT_EQ(touched_end, 0u);
  const auto events = sink_->named("node://metamask-connected");
  // Two events under this name and two in all, so the refused answers sent nothing under any other
  // name either.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(sink_->events().size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "node://metamask-connected");
    EXPECT_EQ(e.payload, (json{{"address", "0x" + hex}}));
  }
  // One launch per connect, each handed the page address itself: a confined
  // browser cannot read a file of the data folder.
  ASSERT_EQ(opened.size(), 6u);
  // An opened address is this prefix followed by a token of 64 characters.
  const std::string prefix = "http://127.0.0.1:45999/bridge/";
  for (const std::string& url : opened) {
    EXPECT_TRUE(url.starts_with(prefix) && url.size() == prefix.size() + 64) << url;
  }
}

// Runs two estimates on one node behind the gate. If the node handled commands one after the
// other, the second could not reach the gate while the first was held there.
TEST_F(NodeCommands, TwoSlowCommandsRunAtOnce) {
  auto gate = std::make_shared<GateTransport>(transport());
  // Has to be set before with_node, which reads it when it builds the node's options.
  chain_transport_ = gate;
  std::string first, second;
  with_node([&](NodeRef node) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    json args8 = {{"password", "parallel pw"}};
    // The estimates need a wallet to send from.
    auto created = co_await call(node, "create_wallet", std::move(args8));
    EXPECT_TRUE(created.has_value());
    const json send{{"token", "ETH"}, {"to", chain::to_hex(address(3))}, {"amount", "1"}};
    // These tasks do not start until they are awaited. The && below starts both together and
    // returns a tuple when both are done, while awaiting them one by one would run them in turn.
    auto a = call(node, "estimate_send", send);
    auto b = call(node, "estimate_send", send);
    auto both = co_await (std::move(a) && std::move(b));
    first = std::get<0>(both) ? std::get<0>(both)->dump() : text_of(std::get<0>(both));
    second = std::get<1>(both) ? std::get<1>(both)->dump() : text_of(std::get<1>(both));
  });
  // One gas price call came from each command.
  EXPECT_EQ(gate->most(), 2);
  EXPECT_TRUE(first.starts_with(R"({"gas":")")) << first;
  // Equal requests must get equal answers, so running side by side did not mix up their results.
  EXPECT_EQ(first, second);
}

// Runs one statement on the node's database; false on failure.
Task<bool> sql(NodeRef node, std::string_view text, std::int64_t order_id) {
  // The closure owns a copy of the statement, so the work handed to the database does not depend
  // on the caller's text view.
  auto work = [statement = std::string(text), order_id](db::Connection& c) -> Result<std::int64_t> {
    return c.execute(statement, {order_id});
  };
  auto done = co_await node->db.run(std::move(work));
  co_return done.has_value();
}

Task<std::int64_t> count_rows(NodeRef node, std::string_view text, std::int64_t order_id) {
  auto work = [query = std::string(text), order_id](db::Connection& c) -> Result<std::int64_t> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(query, {order_id}));
    // No row gives 0, while a NULL or a failed query gives -1, so a failure cannot be mistaken for
    // a count.
    return rows.empty() ? 0 : rows[0].integer(0).value_or(-1);
  };
  auto n = co_await node->db.run(std::move(work));
  co_return n ? *n : -1;
}

// Places a real order, then edits the index so that four slots look taken and the owner looks like
// someone else. Both commands must refuse without sending. With the owner restored, cancel and
// mark_public each go through once, and their answers are checked against the receipt and the
// index.
TEST_F(NodeCommands, CancelOrderAndMarkPublicSendOnceForTheOwnerOnly) {
  // Must come before with_node, which copies it into the node's configuration.
  renter_ = true;
  const std::size_t account = 5;
  const core::Address owner = address(account);
  const auto file = dir_.path() / "ledger.bin";
  {
    // The inner block closes the stream, so all 30,000 bytes are on disk before the node reads the
    // file.
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 30'000; ++i) {
      out.put(static_cast<char>(i * 13 + 1));
    }
  }
  json placed, cancelled, published, second_public;
  std::string foreign_cancel, foreign_public, foreign_cancel_code;
  // The starting values differ on purpose: if the body ends early, the nonces are 1 and 0 and the
  // comparison fails instead of passing on defaults. open_after starts at -1 for the same reason.
  std::uint64_t nonce_before = 1, nonce_after_refusals = 0, version_before = 0, version_after = 0;
  std::int64_t open_after = -1, receipt_paid_ok = 0;
  std::string public_key;
  with_node([&](NodeRef node) -> Task<void> {
    // Imports the key of the account whose address is `owner`, so the order placed by the node
    // belongs to that account on chain.
    json import_args{{"private_key", net().accounts().at(account).private_key}, {"password", "renter pw 1"}};
    auto imported = co_await call(node, "import_wallet", std::move(import_args));
    EXPECT_TRUE(imported.has_value()) << text_of(imported);
    // The order is paid in this token, so the account needs a balance before it places one.
    json mint{{"amount", "100000000000000"}};
    auto minted = co_await call(node, "faucet_zodi", std::move(mint));
    EXPECT_TRUE(minted.has_value()) << text_of(minted);
    json place{{"path", file.string()}, {"duration", 600}, {"k", 2}, {"price", json::object()}};
    place["price"]["kind"] = "manual";
    place["price"]["price"] = "1000000000";
    auto p = co_await call(node, "place_order_file", std::move(place));
    EXPECT_TRUE(p.has_value()) << text_of(p);
    if (!p) {
      co_return;
    }
    placed = *p;
    const std::int64_t id = placed["order_id"];
    // Once the index has read past the placement (its events and the slots
    // it re-reads from the chain), its rows stay as written here.
    const chain::EthRpc head_rpc = node->chain.rpc();
    const std::uint64_t head = (co_await head_rpc.block_number()).value_or(0);
    // At most 400 looks with 50 ms between them, about 20 seconds. A failed cursor read counts as
    // not there yet.
    for (int i = 0; i < 400; ++i) {
      auto cursor = co_await node->chain_sync->read_cursor();
      if (cursor && *cursor >= head) {
        break;
      }
      co_await sleep_for(std::chrono::milliseconds(50));
    }
    // Slots 0 to 3 of 6 become taken in the index, which leaves slots 4 and 5 open. These are the
    // two that the cancel answer reports. The chain itself is not changed by this.
    co_await sql(node, "UPDATE chain_slots SET status = 1, provider = '0x00000000000000000000000000000000000000aa' "
                       "WHERE order_id = ? AND slot < 4", id);
    co_await sql(node, "UPDATE chain_orders SET owner = '0x000000000000000000000000000000000000dead' WHERE order_id = ?",
                 id);
    const chain::EthRpc rpc = node->chain.rpc();
    // The account's transaction count before and after the refusals; a sent transaction would
    // raise it.
    nonce_before = (co_await rpc.transaction_count(owner, true)).value_or(0);
    json id_args{{"order_id", std::to_string(id)}};
    auto fc = co_await call(node, "cancel_order", id_args);
    foreign_cancel = text_of(fc);
    foreign_cancel_code = !fc && fc.error().code() == ErrorCode::Unauthorized ? "UNAUTHORIZED" : "?";
    foreign_public = text_of(co_await call(node, "mark_public", id_args));
    nonce_after_refusals = (co_await rpc.transaction_count(owner, true)).value_or(0);
    // An owner written in other letter case is the same owner.
    const std::string shouted = "0x" + upper(chain::to_hex(owner).substr(2));
    auto restoring = [shouted, id](db::Connection& c) -> Result<std::int64_t> {
      return c.execute("UPDATE chain_orders SET owner = ? WHERE order_id = ?", {shouted, id});
    };
    auto restore = co_await node->db.run(std::move(restoring));
    EXPECT_TRUE(restore.has_value());

    version_before = node->chain_sync->version();
    // The order id is sent with a space on either side, which the command has to accept.
    json cancel_args{{"order_id", " " + std::to_string(id) + " "}};
    auto c = co_await call(node, "cancel_order", std::move(cancel_args));
    EXPECT_TRUE(c.has_value()) << text_of(c);
    if (c) {
      cancelled = *c;
      // Rebuilds the fee from the receipt as gas used times effective price and compares it as
      // decimal text: 50,000 gas at a price of 2 would have to read "100000".
      auto receipt = co_await node->chain.receipt(*chain::parse_bytes32((*c)["tx_hash"].get<std::string>()));
      receipt_paid_ok = receipt && *receipt &&
                        core::u128_to_decimal(core::U128{(*receipt)->gas_used} *
                                              (*receipt)->effective_gas_price.saturate_u128()) == (*c)["gas_paid"];
    }
    // Read directly after the command, so a rise shows that the index changed as a result of the
    // cancel.
    version_after = node->chain_sync->version();
    open_after = co_await count_rows(node, "SELECT COUNT(*) FROM chain_slots WHERE order_id = ? AND status = 0", id);

    // Publishing still works after the cancel, because four slots are taken.
    auto m = co_await call(node, "mark_public", id_args);
    EXPECT_TRUE(m.has_value()) << text_of(m);
    if (m) {
      published = *m;
    }
    // Asks the index for the order again, so the key is checked where other readers of the order
    // would find it.
    auto order = co_await node->chain_sync->order(static_cast<std::uint64_t>(id));
    if (order && *order && (*order)->file_key) {
      public_key = *(*order)->file_key;
    }
    // The same request a second time must be refused, as the file key is already out.
    second_public = text_of(co_await call(node, "mark_public", id_args));
  });
  ASSERT_TRUE(placed.is_object());
  const std::uint64_t id = placed["order_id"];
  EXPECT_EQ(placed["n"], 6);
  EXPECT_EQ(foreign_cancel, "Only the data owner can cancel this order.");
  EXPECT_EQ(foreign_cancel_code, "UNAUTHORIZED");
  EXPECT_EQ(foreign_public, "Only the data owner can make this file public.");
  EXPECT_EQ(nonce_after_refusals, nonce_before);  // nothing was sent

  ASSERT_TRUE(cancelled.is_object());
  EXPECT_EQ(cancelled["cancelled_slots"], 2);
  // A slot costs the price of one check times the number of checks. With 5 per check and 10 checks
  // that is 50 per slot, so two open slots bring back 100.
  const core::U128 per_slot = *core::u128_from_decimal(placed["per_check"].get<std::string>()) *
                              placed["checks"].get<std::uint64_t>();
  EXPECT_EQ(cancelled["refunded"], core::u128_to_decimal(per_slot * 2));
  // Rules out that the amounts above match just because both are zero.
  EXPECT_NE(cancelled["refunded"], "0");
  EXPECT_EQ(receipt_paid_ok, 1);
  EXPECT_GT(version_after, version_before);
  EXPECT_EQ(open_after, 0);

  ASSERT_TRUE(published.is_object());
  // One slash before "public", although the configured web address ends in two.
  EXPECT_EQ(published["public_url"], "https://velnar.example/public/" + std::to_string(id));
  // A 32-byte hash as text has 2 + 64 = 66 characters; the published key below has the same
  // length.
  EXPECT_EQ(published["tx_hash"].get<std::string>().size(), 66u);
  EXPECT_EQ(public_key.size(), 66u);
  EXPECT_EQ(second_public, "This file is already public.");
}

}  // namespace
}  // namespace velnar::node::api::commands
