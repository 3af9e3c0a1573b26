/*
 * Tests the chain client and the local sender against scripted answers, so no running node is
 * needed. A FakeTransport turns each method name into JSON text or an error through a handler and
 * records the calls, so a test can check both what came back and what was sent. HoppingChain
 * instead keeps a little state of its own, for the test where two sends overlap. Only the endpoint
 * test opens a real connection, to a loopback port where nobody listens. Errors are checked by
 * kind and by text, and where a user would read them also by public message.
 */
#include "node/shared/integrations/chain/chain.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/local_sender.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::chain {
namespace {

using testing::FakeTransport;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;

// The parsers' results are dereferenced unchecked while the globals are set up, so these literals
// must stay well formed: 40 hex digits for an address, 64 for a hash.
const core::Address kMarket = *parse_address("0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0");
const core::Address kZodi = *parse_address("0x5fbdb2315678afecb367f032d93f642f64180aa3");
const core::Hash kHash = *parse_bytes32("0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

// Settings shared by the tests, with `rwa` left unset. The two ChainConnect tests overwrite
// `rpc_url` before they connect; the others hand the client a transport through Chain::over.
chain::ChainSettings settings() {
  chain::ChainSettings c;
  c.rpc_url = "http://127.0.0.1:1";
  c.chain_id = 412346;
  c.market = kMarket;
  c.zodi = kZodi;
  return c;
}

std::shared_ptr<FakeTransport> fake(FakeTransport::Handler handler) {
  return std::make_shared<FakeTransport>(std::move(handler));
}

// Gives the result value alone as JSON text, without the JSON-RPC envelope, since that is what a
// transport returns. A string therefore arrives quoted: answer("0x01") is the six characters of
// "0x01" plus its two quotes.
Result<std::string> answer(const json& j) { return j.dump(); }

// A sender that must never be used: the zero address stands for a locked wallet.
class ZeroSender final : public TxSender {
 public:
  core::Address address() const override { return {}; }
  // The call is counted before the error is returned, so a wrong use shows in `uses` even when the
  // caller swallows the error.
  Task<Result<TxReceipt>> send(core::Address, Bytes, U256) const override {
    ++uses;
    co_return AppError::chain("must not be called");
  }
  Task<Result<core::Hash>> submit(core::Address, Bytes, U256) const override {
    ++uses;
    co_return AppError::chain("must not be called");
  }
  Task<bool> needs_confirmation() const override { co_return false; }
  Task<Result<Signature>> sign_message(Bytes) const override { co_return AppError::chain("must not be called"); }
  // Mutable because the counting methods are const in TxSender; `send` and `submit` raise it,
  // `sign_message` does not.
  mutable int uses = 0;
};

// Finds a loopback port that refuses connections: bind with port 0 lets the system choose a free
// one, getsockname reads the choice back, and close releases it without listen ever having been
// called.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order; without ntohs the URL would name another port on a
  // little-endian machine.
  return ntohs(addr.sin_port);
}

TEST(ChainConnect, RejectsAddressesThatAreNotHttpUrls) {
  boost::asio::io_context io;
  // One address for each way to fail: empty, no scheme, wrong scheme, no host, and a port above
  // 65535. The client and the sender must both refuse them as configuration errors while
  // connecting, before any call is made.
  for (const char* url : {"", "not a url", "ftp://example.com", "http://", "http://host:99999"}) {
    SCOPED_TRACE(url);
    chain::ChainSettings c = settings();
    c.rpc_url = url;
    auto chain = Chain::connect(c, io.get_executor());
    EXPECT_ERR(chain, AppError::Kind::Config);
    if (!chain) {
      EXPECT_THAT(chain.error().text(), StartsWith("Invalid RPC URL: "));
      EXPECT_THAT(chain.error().text(), ::testing::EndsWith("."));
    }
    auto sender = LocalSender::connect(url, *SecretKey::from_hex(std::string(64, '1')), io.get_executor(), {});
    EXPECT_ERR(sender, AppError::Kind::Config);
  }
}

TEST(ChainConnect, ErrorTextsShowOnlySchemeAndHostOfTheEndpoint) {
  boost::asio::io_context io;
  const std::string origin = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const std::string& url : std::vector<std::string>{origin + "/v3/SECRETKEY123", "http://user:SECRETKEY123@" + origin.substr(7) + "/",
                                origin + "/?apikey=SECRETKEY123"}) {
    SCOPED_TRACE(url);
    chain::ChainSettings c = settings();
    c.rpc_url = url;
    auto chain = Chain::connect(c, io.get_executor());
    ASSERT_OK(chain);
    EXPECT_EQ(chain->origin(), origin);
    // Stays empty until the completion handler runs, which lets the test tell a coroutine that
    // never finished from one that finished with an error.
    std::optional<Result<std::uint64_t>> got;
    boost::asio::co_spawn(io, chain->block_number(), [&](std::exception_ptr, Result<std::uint64_t> r) { got = r; });
    // A run() that ends for lack of work leaves the io_context stopped, and the next run() would
    // return at once. Without the restart the second and third URLs would never be tried.
    io.restart();
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_ERR(*got, AppError::Kind::Chain);
    EXPECT_THAT(got->error().display(), HasSubstr(origin));
    EXPECT_THAT(got->error().display(), Not(HasSubstr("SECRETKEY123")));
    EXPECT_EQ(got->error().public_message(), "Cannot reach the blockchain RPC. Check the network connection.");
  }
}

// A client with no sender and one whose sender has the zero address must behave alike: every
// sending path ends in the Locked rule error before the transport or the sender is touched.
TEST(ChainSender, MissingOrZeroAddressSenderIsLockedAndSendsNothing) {
  auto transport = fake([](const std::string&, const std::string&) -> Result<std::string> { return "null"; });
  auto zero = std::make_shared<ZeroSender>();
  const Chain bare = Chain::over(settings(), transport);
  for (const Chain& chain : {bare, bare.with_sender(zero)}) {
    EXPECT_ERR(chain.sender(), ErrorCode::Locked);
    const market::MarketCall call = market::WithdrawOffer{};
    std::vector<Result<void>> outcomes;
    auto sent = run_task(chain.send_market(call));
    auto submitted = run_task(chain.submit_market(call));
    auto token = run_task(chain.send_token(token::Approve{kMarket, U256(U128{1})}));
    auto to = run_task(chain.send_to(kZodi, Bytes{1, 2}));
    auto allowance = run_task(chain.ensure_allowance(U256(U128{1})));
    for (const AppError& e : {sent.error(), submitted.error(), token.error(), to.error(), allowance.error()}) {
      EXPECT_EQ(e.kind(), AppError::Kind::Rule);
      EXPECT_EQ(e.code(), ErrorCode::Locked);
      EXPECT_EQ(e.text(), kNoWalletMessage);
      EXPECT_EQ(e.public_message(), kNoWalletMessage);
    }
  }
  // The streamed message is evaluated only when the expectation fails, so front() is never reached
  // on an empty list.
  EXPECT_TRUE(transport->calls().empty()) << transport->calls().front().method;
  EXPECT_EQ(zero->uses, 0);
}

// Feeds one broken answer per case through the public read that uses that method, and expects a
// chain error that names the method.
TEST(ChainReads, MalformedAnswersAreChainErrors) {
  struct Case {
    const char* name;
    std::string method;
    Result<std::string> reply;
  };
  // The receipts are complete apart from the fault under test; otherwise Reader, which keeps the
  // first fault, could report another one and the case would pass for the wrong reason.
  // "0x10000000000000000" is 2^64, one more than a uint64 can hold. The receipt of another
  // transaction is well formed and fails only because its hash is not the one asked for.
  const std::vector<Case> cases = {
      {"block number not hex", "eth_blockNumber", answer("0xzz")},
      {"block number not a string", "eth_blockNumber", answer(12)},
      {"block number beyond 64 bits", "eth_blockNumber", answer("0x10000000000000000")},
      {"not json", "eth_blockNumber", std::string("{")},
      {"receipt without status", "eth_getTransactionReceipt",
       answer({{"transactionHash", to_hex(kHash)}, {"blockHash", to_hex(kHash)}, {"blockNumber", "0x1"},
               {"from", to_hex(kMarket)}, {"gasUsed", "0x1"}, {"logs", json::array()}})},
      {"receipt with a short root", "eth_getTransactionReceipt",
       answer({{"transactionHash", to_hex(kHash)}, {"blockHash", to_hex(kHash)}, {"blockNumber", "0x1"},
               {"root", "0x12"}, {"from", to_hex(kMarket)}, {"gasUsed", "0x1"}, {"logs", json::array()}})},
      {"receipt status 2", "eth_getTransactionReceipt",
       answer({{"transactionHash", to_hex(kHash)}, {"blockHash", to_hex(kHash)}, {"blockNumber", "0x1"},
               {"status", "0x2"}, {"from", to_hex(kMarket)}, {"gasUsed", "0x1"}, {"logs", json::array()}})},
      {"receipt of another transaction", "eth_getTransactionReceipt",
       answer({{"transactionHash", to_hex(core::Hash{})}, {"blockHash", to_hex(kHash)}, {"blockNumber", "0x1"},
               {"status", "0x1"}, {"from", to_hex(kMarket)}, {"gasUsed", "0x1"}, {"logs", json::array()}})},
      {"call answer odd hex", "eth_call", answer("0xabc")},
      {"logs not a list", "eth_getLogs", answer({{"a", 1}})},
      {"log topic short", "eth_getLogs",
       answer(json::array({{{"address", to_hex(kMarket)}, {"topics", {"0x12"}}, {"data", "0x"}}}))},
      {"gas price beyond 128 bits", "eth_gasPrice", answer("0x100000000000000000000000000000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = fake([&](const std::string& m, const std::string&) -> Result<std::string> {
      return m == c.method ? c.reply : answer(nullptr);
    });
    const Chain chain = Chain::over(settings(), transport);
    // Starts with a text that lacks "malformed answer", so a new case whose method has no branch
    // below fails instead of passing silently.
    AppError error = AppError::chain("no call");
    if (c.method == "eth_blockNumber") {
      error = run_task(chain.block_number()).error();
    } else if (c.method == "eth_getTransactionReceipt") {
      error = run_task(chain.receipt(kHash)).error();
    } else if (c.method == "eth_call") {
      error = run_task(chain.market_view(market::Genesis{})).error();
    } else if (c.method == "eth_getLogs") {
      error = run_task(chain.logs(LogFilter{})).error();
    } else if (c.method == "eth_gasPrice") {
      error = run_task(chain.gas_price()).error();
    }
    EXPECT_EQ(error.kind(), AppError::Kind::Chain);
    EXPECT_THAT(error.text(), HasSubstr(c.method + ": malformed answer"));
  }
}

TEST(ChainReads, ViewDecodingFailureNamesTheFunction) {
  // "0x01" is valid hex, so EthRpc::call accepts it; the failure comes later, when one byte is
  // decoded as the view's result, and must name the function's signature.
  auto transport = fake([](const std::string&, const std::string&) { return answer("0x01"); });
  auto r = run_task(Chain::over(settings(), transport).market_view(market::GetSlot{1, 2}));
  EXPECT_ERR(r, AppError::Kind::Chain);
  EXPECT_THAT(r.error().text(), HasSubstr("getSlot(uint64,uint32)"));
}

TEST(ChainReads, EstimateGasSendsExactlyFromToDataAndGivesNoneOnFailure) {
  const core::Address from = kZodi;
  auto ok = fake([](const std::string&, const std::string&) { return answer("0x5208"); });
  // 0x5208 is 5*4096 + 2*256 + 8 = 21000.
  EXPECT_EQ(run_task(Chain::over(settings(), ok).estimate_gas(from, kMarket, Bytes{0xab})), 21000u);
  const json params = json::parse(ok->calls().at(0).params);
  EXPECT_EQ(ok->calls().at(0).method, "eth_estimateGas");
  // Compares the whole parameter list, so an added block tag or a "value" key would fail here.
  // Both sides are parsed JSON, so key order does not matter.
  EXPECT_EQ(params, json::array({{{"from", to_hex(from)}, {"to", to_hex(kMarket)}, {"data", "0xab"}}}));

  auto reverts = fake([](const std::string&, const std::string&) -> Result<std::string> {
    return AppError::chain("rpc error 3: execution reverted (data 0x4d6a6b3c)");
  });
  // An estimate that fails comes back as an empty optional, not as an error.
  EXPECT_EQ(run_task(Chain::over(settings(), reverts).estimate_gas(from, kMarket, Bytes{})), std::nullopt);
}

TEST(ChainReads, NodeErrorOfACallKeepsItsMessageForTheSentence) {
  // An endpoint that names the custom error, and one that only gives its selector.
  const std::string by_name = "rpc error 3: execution reverted: NoOffer()";
  // The selector is computed from the signature, so both texts name the same custom error and must
  // lead to the same public sentence, while text() keeps the node's wording.
  const std::string by_selector = "rpc error 3: execution reverted (data " + to_hex(selector_of("NoOffer()")) + ")";
  for (const std::string& text : {by_name, by_selector}) {
    SCOPED_TRACE(text);
    auto transport = fake([&](const std::string&, const std::string&) -> Result<std::string> {
      return AppError::chain(text);
    });
    auto r = run_task(Chain::over(settings(), transport).market_view(market::GetOffer{kZodi}));
    EXPECT_ERR(r, AppError::Kind::Chain);
    EXPECT_EQ(r.error().text(), text);
    EXPECT_EQ(r.error().public_message(), "This provider has no active offer.");
  }
}

// A complete mined receipt in block 7 with 21000 gas (0x5208); only the status varies between
// callers.
json receipt_json(const char* status) {
  return {{"transactionHash", to_hex(kHash)}, {"blockHash", to_hex(kHash)}, {"blockNumber", "0x7"},
          {"status", status},                 {"from", to_hex(kZodi)},      {"to", to_hex(kMarket)},
          {"gasUsed", "0x5208"},              {"logs", json::array()}};
}

TEST(ChainReceipts, WaitIsBoundedAndTellsDroppedFromPending) {
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known);
    auto transport = fake([&](const std::string& m, const std::string&) -> Result<std::string> {
      if (m == "eth_getTransactionByHash") {
        // The hash alone is enough of an answer, since transaction_known only asks whether the
        // reply is null.
        return known ? answer({{"hash", to_hex(kHash)}}) : answer(nullptr);
      }
      return answer(nullptr);
    });
    ChainOptions options;
    options.receipt_wait = ReceiptWait{5, std::chrono::milliseconds(1)};
    auto r = run_task(Chain::over(settings(), transport, options).wait_for_receipt(kHash));
    EXPECT_ERR(r, AppError::Kind::Chain);
    // Exactly five polls, which means four sleeps of 1 ms: the first poll is made without waiting.
    EXPECT_EQ(transport->count("eth_getTransactionReceipt"), 5u);
    EXPECT_THAT(r.error().text(), HasSubstr(to_hex(kHash)));
    EXPECT_THAT(r.error().text(), HasSubstr(known ? "is not mined" : "was dropped"));
  }
}

TEST(ChainReceipts, CancelledWaitStopsAtOnce) {
  auto transport = fake([](const std::string&, const std::string&) { return answer(nullptr); });
  ChainOptions options;
  // A million polls an hour apart: the test can finish only if the cancelled token cuts the sleep
  // short.
  options.receipt_wait = ReceiptWait{1000000, std::chrono::hours(1)};
  runtime::CancelToken token;
  options.cancel = token;
  // Cancelled after the copy into the options, so this relies on copies of a token sharing their
  // state.
  token.cancel();
  auto r = run_task(Chain::over(settings(), transport, options).wait_for_receipt(kHash));
  EXPECT_ERR(r, ErrorCode::Cancelled);
}

TEST(ChainReceipts, FailedReceiptIsTheRevertedError) {
  auto transport = fake([](const std::string&, const std::string&) { return answer(receipt_json("0x0")); });
  auto r = run_task(Chain::over(settings(), transport).wait_for_receipt(kHash));
  EXPECT_ERR(r, AppError::Kind::Chain);
  EXPECT_EQ(r.error().text(), "The transaction was reverted (" + to_hex(kHash) + ").");
  EXPECT_EQ(r.error().public_message(), r.error().text());

  auto ok = fake([](const std::string&, const std::string&) { return answer(receipt_json("0x1")); });
  auto mined = run_task(Chain::over(settings(), ok).wait_for_receipt(kHash));
  ASSERT_OK(mined);
  EXPECT_TRUE(mined->success);
  EXPECT_EQ(mined->block_number, 7u);
  EXPECT_EQ(mined->gas_used, 21000u);
  EXPECT_EQ(mined->to, kMarket);
}

TEST(LocalSenderChecks, ChainIdMismatchRefusesToSign) {
  auto transport = fake([](const std::string& m, const std::string&) {
    return m == "eth_chainId" ? answer("0x1") : answer("0x0");
  });
  LocalSenderOptions options;
  options.chain_id = 412346;
  auto sender = LocalSender::create(transport, *SecretKey::from_hex(std::string(64, '2')), options);
  auto r = run_task(sender->submit(kMarket, Bytes{}, U256()));
  EXPECT_ERR(r, AppError::Kind::Config);
  EXPECT_THAT(r.error().text(), HasSubstr("chain 1"));
  EXPECT_THAT(r.error().text(), HasSubstr("412346"));
  // The id is asked for first and nothing follows it: no nonce, no estimate and no broadcast once
  // the chains differ.
  ASSERT_EQ(transport->calls().size(), 1u);
  EXPECT_EQ(transport->calls().front().method, "eth_chainId");
}

// A chain that answers each call after one hop through the executor, so two
// senders' calls interleave as over a network; the gas a call needs grows
// with each transaction broadcast before its estimate.
class HoppingChain final : public RpcTransport {
 public:
  Task<Result<std::string>> call(std::string method, std::string, runtime::CancelToken) const override {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    const std::string zero = "0x" + std::string(64, '0');
    if (method == "eth_chainId") {
      // 0x64aba is 412346, the id in the sender's options, so the chain check passes.
      co_return json("0x64aba").dump();
    }
    if (method == "eth_estimateGas") {
      // Notes how many transactions were out when this estimate was made; the gas grows with it,
      // 21000 for the first and 26000 after one broadcast.
      estimates.push_back(sent);
      co_return json(U256(U128{21000 + 5000 * sent}).to_quantity()).dump();
    }
    if (method == "eth_getBlockByNumber") {
      co_return json{{"number", "0x1"}, {"hash", zero}, {"parentHash", zero}, {"timestamp", "0x1"},
                     {"baseFeePerGas", "0x7"}}
          .dump();
    }
    if (method == "eth_getTransactionCount") {
      // The nonce follows the broadcasts, so the second transaction gets nonce 1.
      co_return json(U256(U128{sent}).to_quantity()).dump();
    }
    if (method == "eth_sendRawTransaction") {
      ++sent;
      co_return json(zero).dump();
    }
    co_return json("0x1").dump();
  }
  std::string origin() const override { return "http://hopping.invalid"; }

  mutable std::vector<std::uint64_t> estimates;  // transactions broadcast before each estimate
  // A plain counter is enough because both coroutines run on one io_context driven by one thread.
  mutable std::uint64_t sent = 0;
};

// Were the estimates not made in turn, both senders would estimate before either broadcast and the
// record would be {0, 0}.
TEST(LocalSenderChecks, TwoSendsFromOneAddressEstimateInTurn) {
  auto chain = std::make_shared<HoppingChain>();
  LocalSenderOptions options;
  options.chain_id = 412346;
  auto first = LocalSender::create(chain, *SecretKey::from_hex(std::string(64, '3')), options);
  // The same key as the first sender, hence the same address, but a separate object: the
  // turn-taking has to reach across senders.
  auto second = LocalSender::create(chain, *SecretKey::from_hex(std::string(64, '3')), options);
  // Both on one thread, each waiting on the chain in turn.
  boost::asio::io_context context;
  int done = 0;
  for (const auto& sender : {first, second}) {
    // Counts a send only if it neither threw nor returned an error. The senders stay alive in
    // `first` and `second` until run() returns.
    boost::asio::co_spawn(context, sender->submit(kMarket, Bytes{1}, U256()),
                          [&done](std::exception_ptr e, Result<core::Hash> hash) { done += !e && hash ? 1 : 0; });
  }
  context.run();
  EXPECT_EQ(done, 2);
  // The second estimate is made once the first transaction is out, on the
  // state it leaves.
  EXPECT_EQ(chain->estimates, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(chain->sent, 2u);
}

}  // namespace
}  // namespace velnar::node::chain
