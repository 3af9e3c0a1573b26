// The bridge page end to end: Chromium loads it from the bridge routes on
// loopback, a stand-in MetaMask (window.ethereum) forwards to the development
// chain, and the node's side waits through BridgeService and BridgeTxSender.
// One browser serves every case of the suite.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/features/metamask_bridge/routes.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/features/metamask_bridge/testing/bridge_server.hpp"
#include "node/features/metamask_bridge/testing/browser_driver.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/rpc_transport.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/testing/devnet.hpp"
#include "node/shared/integrations/transport/permits.hpp"

namespace velnar::node::metamask_bridge {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Plays both ends of the bridge: a real Chromium on the page and the node's tasks behind it. A
// case starts a task on io_, which a worker thread runs; the bridge hands the page address to
// Opened, the test thread has the browser open it and reads back the settled state, and then it
// waits for the task's future. The task must start first, since the address comes out of it.
// Browser and chain are shared, while bridge, server and worker belong to one test. The source
// directory comes from the environment, or from the build if that is unset or empty.
std::string source_dir() {
  const char* env = std::getenv("VELNAR_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : VELNAR_SOURCE_DIR;
}

// The page addresses that the bridge asked to show, for the test's thread.
class Opened {
 public:
  // Called as the bridge's opener, possibly on another thread than the test's. The lock is
  // released before the notification so that the woken thread does not run straight into it. It
  // reports success each time, so the bridge takes the page as shown.
  Result<void> push(const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
    }
    changed_.notify_all();
    return {};
  }
  std::optional<std::string> next(std::chrono::seconds wait = 60s) {
    std::unique_lock lock(mutex_);
    // The predicate covers an address that arrived before the wait began as well as spurious
    // wake-ups. Addresses leave in the order they came; after the time limit the caller gets
    // nullopt.
    if (!changed_.wait_for(lock, wait, [this] { return !urls_.empty(); })) {
      return std::nullopt;
    }
    std::string url = urls_.front();
    urls_.pop_front();
    return url;
  }
  // A snapshot only: it proves that no page was asked for once the task in question has finished.
  bool empty() {
    std::lock_guard lock(mutex_);
    return urls_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> urls_;
};

// Shared set-up for the browser cases. The opener and the worker's lambda both capture this
// fixture, so the worker has to be joined in TearDown before any member is destroyed.
class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto chromium = testing::find_chromium();
    // Without Chromium the driver stays null, and SetUp turns that into a skip instead of a
    // failure.
    if (!chromium) {
      return;
    }
    driver_ = new testing::BrowserDriver(source_dir(), *chromium);
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when no browser was found.
    delete driver_;
    driver_ = nullptr;
  }

  void SetUp() override {
    if (driver_ == nullptr) {
      GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the bridge page's browser tests "
                      "did not run";
    }
    // A browser that is installed but did not start is a failure, unlike a missing one.
    ASSERT_TRUE(driver_->ok()) << driver_->error();
    net_ = &chain::testing::Devnet::shared();
    BridgeOptions options;
    // Well below the 150 seconds of wait(), so a page that never answers ends as an error from the
    // bridge and not as an abort.
    options.result_wait = 45s;
    // The browser is started on what the opener is handed, as the system's would.
    options.opener = [this](const std::string& launched) { return opened_.push(launched); };
    bridge_ = BridgeService::build(std::move(options));
    server_ = std::make_unique<testing::BridgeServer>(bridge_);
    // guard_ already holds work on io_, so run() does not return while no task is queued. Without
    // it the worker could end before the first start().
    worker_ = std::thread([this] { io_.run(); });
    auto transport = chain::http_transport(net_->rpc_url(), io_.get_executor());
    ASSERT_OK(transport);
    rpc_.emplace(*transport);
  }
  void TearDown() override {
    // Dropping the guard lets run() return once the tasks still pending are done; they are not cut
    // off. The worker is not joinable when SetUp skipped or failed before starting it, and a
    // thread destroyed while joinable would terminate the process.
    guard_.reset();
    if (worker_.joinable()) {
      worker_.join();
    }
  }

  std::string account(std::size_t i) { return chain::to_hex(net_->accounts().at(i).address); }
  // The address given here is the account the page insists on, whichever account the browser's
  // wallet offers.
  std::shared_ptr<BridgeTxSender> sender(std::size_t i) {
    return std::make_shared<BridgeTxSender>(bridge_, *rpc_, net_->chain_id(), net_->accounts().at(i).address);
  }
  // The stand-in MetaMask on account i that knows the chain (or not).
  json wallet(std::size_t i, bool knows_chain = true) {
    // The chain id is written as hex without leading zeros, 412346 as "0x64aba". An empty list
    // stands for a wallet that has never seen the chain. The cast matches %llx, since uint64_t may
    // be a different type of the same width.
    json chains = json::array();
    if (knows_chain) {
      chains.push_back("0x" + [](std::uint64_t v) {
        char text[32];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
        return std::string(text);
      }(net_->chain_id()));
    }
    return {{"rpc", net_->rpc_url()}, {"account", account(i)}, {"chains", chains}};
  }
  template <typename T>
  std::future<T> start(Task<T> task) {
    // Returns at once; the task runs on the worker thread. An exception thrown in it is kept in
    // the future and rethrown by get().
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  // Waits for the next page, opens it with `wallet` and returns the settled state.
  json open_next(const json& w) {
    auto url = opened_.next();
    EXPECT_TRUE(url.has_value()) << "the bridge opened no page";
    // The function returns a value, so a fatal assertion cannot be used here; the failure is
    // recorded and an empty state handed back.
    if (!url) {
      return json::object();
    }
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:" + std::to_string(server_->port()) + "/bridge/")) << *url;
    last_url_ = *url;
    return ask({{"op", "open"}, {"url", *url}, {"wallet", w}});
  }
  // Presses the button on the page that is already open. The wallet passed may differ from the one
  // it was opened with, which is how a user switching accounts is played.
  json press(const json& w) { return ask({{"op", "press"}, {"wallet", w}}); }
  json ask(const json& command) {
    // One command is answered by one line of JSON; no line means that the driver itself failed.
    auto line = driver_->request(command.dump());
    EXPECT_TRUE(line.has_value()) << driver_->error();
    if (!line) {
      return json::object();
    }
    auto state = json::parse(*line);
    EXPECT_FALSE(state.contains("error")) << state.value("error", "");
    // Under the page's policy its inline script runs and nothing is refused
    // (a result post that the node answers 410 is logged as a failed load).
    for (const auto& e : state.value("errors", json::array())) {
      EXPECT_NE(e.get<std::string>().find("status of 410"), std::string::npos) << state.dump();
    }
    return state;
  }
  static std::vector<std::string> methods(const json& state) {
    std::vector<std::string> out;
    for (const auto& c : state.value("calls", json::array())) {
      out.push_back(c.at("method").get<std::string>());
    }
    return out;
  }
  // The first call of that name, or null. The pointer leads into `state`, which must outlive its
  // use, so a temporary must not be passed.
  static const json* find_call(const json& state, const std::string& method) {
    for (const auto& c : state.at("calls")) {
      if (c.at("method") == method) {
        return &c;
      }
    }
    return nullptr;
  }
  // The node side's answer; every wait it makes is bounded, so a missing
  // answer means a broken test rather than a slow one.
  template <typename T>
  T wait(std::future<T>& f) {
    // Going on is no option: there is no T to return, and TearDown would block joining a worker
    // whose task never ends.
    if (f.wait_for(150s) != std::future_status::ready) {
      std::fprintf(stderr, "browser test: the node side never finished\n");
      std::abort();
    }
    return f.get();
  }

  inline static testing::BrowserDriver* driver_ = nullptr;
  chain::testing::Devnet* net_ = nullptr;
  Opened opened_;
  std::string last_url_;  // of the page open_next() loaded
  std::shared_ptr<BridgeService> bridge_;
  std::unique_ptr<testing::BridgeServer> server_;
  // io_ precedes guard_, which is built from its executor, and rpc_, whose transport uses it; in
  // the reverse order of destruction both go before io_. The guard is optional so that TearDown
  // can release it early.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::thread worker_;
  std::optional<chain::EthRpc> rpc_;
};

// The cases share one browser and one chain: under CTest each test is a
// process of its own, so they run as one test.
class BrowserCases : public BrowserTest {
 protected:
  void ConnectAddsTheChainAndTheAddressIsStored();
  void TransactionIsSentFromTheRightAccountAndItsReceiptReturned();
  void ReadPermitIsSignedInTheBrowserVerifiedAndCached();
  void MarkupInTheMessageIsSignedAsText();
  void RefusalIsPostedShownAsTextAndARetryIsRefused();
};

void BrowserCases::ConnectAddsTheChainAndTheAddressIsStored() {
  auto result = start(bridge_->run(MetamaskConnect{net_->chain_id()}));
  // The wallet does not know the chain, so the page's switch request fails and it must go on to
  // add the chain.
  const json state = open_next(wallet(1, /*knows_chain=*/false));
  EXPECT_EQ(state["httpStatus"], 200);
  // The two escapes are the UTF-8 bytes of a middle dot. The space after them also ends the
  // escape, which would otherwise take in any hex digits that follow.
  EXPECT_EQ(state["title"], "Velnar \xC2\xB7 Connect MetaMask");
  EXPECT_EQ(state["status"], "Done. You can close this tab and return to Velnar.");
  EXPECT_EQ(state["cls"], "ok");
  EXPECT_EQ(state["button"], "Done");
  EXPECT_TRUE(state["disabled"].get<bool>());
  const std::vector<std::string> expected = {"eth_requestAccounts", "wallet_switchEthereumChain",
                                             "wallet_addEthereumChain"};
  EXPECT_EQ(methods(state), expected);
  const json* added = find_call(state, "wallet_addEthereumChain");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->at("params"), json::parse(R"([{"chainId":"0x64aba","chainName":"Arbitrum Local Devnode",
      "rpcUrls":["http://127.0.0.1:8547"],"nativeCurrency":{"name":"Ether","symbol":"ETH","decimals":18}}])"));

  auto connected = wait(result);
  ASSERT_OK(connected);
  ASSERT_EQ(connected->kind, BridgeResult::Kind::Address);
  auto address = chain::parse_address(connected->value);
  ASSERT_TRUE(address.has_value()) << connected->value;
  EXPECT_EQ(*address, net_->accounts().at(1).address);

  // What the connect job does with it: the wallet row and the address in use.
  db::testing::TempDir dir;
  auto pool = db::testing::run_blocking(db::connect(dir.path() / "node.db")).value();
  auto wallets = wallet::WalletService::build(pool, dir.path(), std::make_shared<clock::SystemClock>());
  auto stored = db::testing::run_blocking(wallets->connect_metamask(*address));
  ASSERT_OK(stored);
  EXPECT_EQ(wallets->current_address(), *address);
  auto view = db::testing::run_blocking(wallets->get_wallet());
  ASSERT_OK(view);
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ((*view)->kind, wallet::WalletKind::Metamask);
  db::testing::run_blocking(pool.close());
}

void BrowserCases::TransactionIsSentFromTheRightAccountAndItsReceiptReturned() {
  auto tx_sender = sender(1);
  const core::Address to = net_->accounts().at(2).address;
  // tx_sender stays in scope until the receipt has been waited for, so the coroutine never
  // outlives its sender. The value 12345 is the 0x3039 expected below.
  auto receipt = start(tx_sender->send(to, {}, chain::U256(12345)));
  // MetaMask on another account: the page asks to switch and posts nothing.
  json state = open_next(wallet(3));
  EXPECT_EQ(state["status"], "Switch MetaMask to account " + account(1) + ".");
  EXPECT_EQ(state["cls"], "err");
  // The button stays enabled, because the node is still waiting and the same page can be used
  // again.
  EXPECT_FALSE(state["disabled"].get<bool>());
  // The address is of no use to a second browser; the first one keeps the
  // session through a reload.
  const json other = ask({{"op", "visit"}, {"url", last_url_}});
  EXPECT_EQ(other["httpStatus"], 403);
  EXPECT_EQ(other["text"], kLinkInOtherBrowser);
  const json reloaded = ask({{"op", "reload"}});
  EXPECT_EQ(reloaded["httpStatus"], 200);
  // The user switches and presses again.
  state = press(wallet(1));
  EXPECT_EQ(state["cls"], "ok") << state.dump();
  EXPECT_EQ(state["title"], "Velnar \xC2\xB7 Confirm transaction");
  const json* sent = find_call(state, "eth_sendTransaction");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->at("params"),
            json::array({{{"from", account(1)}, {"to", chain::to_hex(to)}, {"data", "0x"}, {"value", "0x3039"}}}));

  auto mined = wait(receipt);
  ASSERT_OK(mined);
  EXPECT_TRUE(mined->success);
  EXPECT_EQ(mined->from, net_->accounts().at(1).address);
  // The transaction is on the chain as the page sent it.
  auto lookup = start(rpc_->raw_call("eth_getTransactionByHash",
                                     json::array({chain::to_hex(mined->transaction_hash)}).dump()));
  auto found = wait(lookup);
  ASSERT_OK(found);
  const json tx = json::parse(*found);
  EXPECT_EQ(tx.at("from"), account(1));
  EXPECT_EQ(tx.at("to"), chain::to_hex(to));
  EXPECT_EQ(tx.at("value"), "0x3039");
}

void BrowserCases::ReadPermitIsSignedInTheBrowserVerifiedAndCached() {
  db::testing::TempDir dir;
  auto pool = db::testing::run_blocking(db::connect(dir.path() / "node.db")).value();
  auto wallets = wallet::WalletService::build(pool, dir.path(), std::make_shared<clock::SystemClock>());
  ASSERT_OK(db::testing::run_blocking(wallets->connect_metamask(net_->accounts().at(1).address)));
  // The sender signs for the same account that was just connected; read_auth() obtains its
  // signature through it.
  wallets->set_bridge(sender(1));

  auto permit = start(wallets->read_auth());
  const json state = open_next(wallet(1));
  EXPECT_EQ(state["title"], "Velnar \xC2\xB7 Allow reading your files");
  EXPECT_EQ(state["heading"], "Allow reading your files");
  EXPECT_EQ(state["cls"], "ok") << state.dump();
  auto issued = wait(permit);
  ASSERT_OK(issued);
  EXPECT_EQ(issued->owner, account(1));
  EXPECT_OK(transport::verify(*issued, account(1), clock::SystemClock().now()));

  // No open_next() follows: a second prompt would leave this task waiting for a page that nobody
  // opens.
  auto again = start(wallets->read_auth());
  auto cached = wait(again);
  ASSERT_OK(cached);
  EXPECT_EQ(*cached, *issued);
  EXPECT_TRUE(opened_.empty());  // no second prompt
  db::testing::run_blocking(pool.close());
}

void BrowserCases::MarkupInTheMessageIsSignedAsText() {
  // Placed raw in an inline script, the closing tag would end it early. The é takes two bytes in
  // UTF-8, so the length and hash must be taken over bytes and not characters.
  const std::string message = "a </script><script>alert(1)</script> <b>é</b>";
  // The member coroutine uses the sender until it ends: keep it alive.
  const std::shared_ptr<BridgeTxSender> signer = sender(1);
  auto signed_text = start(signer->sign_text(message));
  const json state = open_next(wallet(1));
  EXPECT_EQ(state["cls"], "ok") << state.dump();
  auto sig = wait(signed_text);
  ASSERT_OK(sig);
  auto bytes = chain::from_hex(*sig);
  ASSERT_TRUE(bytes && bytes->size() == 65) << *sig;
  auto signature = chain::Signature::from_bytes65(*bytes);
  ASSERT_TRUE(signature.has_value());
  // The digest is computed here from the original bytes. Had the page changed a single one,
  // recovery would yield some other address and not that of account 1.
  const auto digest = chain::personal_message_hash(chain::Bytes(message.begin(), message.end()));
  EXPECT_EQ(chain::recover_address(digest, *signature), net_->accounts().at(1).address);
}

void BrowserCases::RefusalIsPostedShownAsTextAndARetryIsRefused() {
  auto result = start(bridge_->run(MetamaskConnect{net_->chain_id()}));
  json refusing = wallet(1);
  refusing["reject"] = {"eth_requestAccounts"};
  // Inserted as HTML, this text would create an element and its handler would rename the page. The
  // zero element count and the unchanged title at the end rule out both.
  refusing["rejectMessage"] = "<img src=x onerror=\"document.title='owned'\"> User rejected the request.";
  json state = open_next(refusing);
  EXPECT_EQ(state["status"], refusing["rejectMessage"]);
  EXPECT_EQ(state["statusElements"], 0);
  EXPECT_EQ(state["cls"], "err");
  EXPECT_FALSE(state["disabled"].get<bool>());
  // After the refusal the page stops: no request to switch or add the chain follows.
  EXPECT_EQ(methods(state), std::vector<std::string>{"eth_requestAccounts"});

  auto refused = wait(result);
  EXPECT_ERR(refused, ErrorCode::Unauthorized);
  // The caller gets a fixed text, not the message supplied by the wallet.
  EXPECT_EQ(refused.error().text(), "Cancelled by user");

  // The wallet is willing this time, but the posted refusal has already used up the session. The
  // node answers 410, the one logged error that ask() lets pass.
  state = press(wallet(1));
  EXPECT_EQ(state["status"], "The node rejected this page (expired or already used).");
  EXPECT_EQ(state["cls"], "err");
  EXPECT_EQ(state["title"], "Velnar \xC2\xB7 Connect MetaMask");
}

// A fatal failure returns only from its own case, so the later ones still run. They share opened_,
// however, and a page left unopened by one case would be the first that the next receives. The
// braces end each trace with its case.
TEST_F(BrowserCases, BridgePageEndToEnd) {
  {
    SCOPED_TRACE("ConnectAddsTheChainAndTheAddressIsStored");
    ConnectAddsTheChainAndTheAddressIsStored();
  }
  {
    SCOPED_TRACE("TransactionIsSentFromTheRightAccountAndItsReceiptReturned");
    TransactionIsSentFromTheRightAccountAndItsReceiptReturned();
  }
  {
    SCOPED_TRACE("ReadPermitIsSignedInTheBrowserVerifiedAndCached");
    ReadPermitIsSignedInTheBrowserVerifiedAndCached();
  }
  {
    SCOPED_TRACE("MarkupInTheMessageIsSignedAsText");
    MarkupInTheMessageIsSignedAsText();
  }
  {
    SCOPED_TRACE("RefusalIsPostedShownAsTextAndARetryIsRefused");
    RefusalIsPostedShownAsTextAndARetryIsRefused();
  }
}

}  // namespace
}  // namespace velnar::node::metamask_bridge
