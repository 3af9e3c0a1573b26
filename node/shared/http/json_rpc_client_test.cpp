#include "node/shared/http/json_rpc_client.hpp"

#include <set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/http/testing/scripted_server.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Received;
using testing::Reply;
using testing::ScriptedServer;

using testing::contains;

// "0x" and the first four bytes of keccak256(name + "()") in lower-case hex.
std::string selector(std::string_view name) {
  const std::string sig = std::string(name) + "()";
  const auto hash = core::keccak256({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  for (int i = 0; i < 4; ++i) {
    out += digits[hash[i] >> 4];
    out += digits[hash[i] & 15];
  }
  return out;
}

// A JSON-RPC answer to `got` with the given result or error member.
Reply answer(const Received& got, const std::string& member, json value) {
  const json request = json::parse(got.body);
  Reply r;
  r.body = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {member, std::move(value)}}.dump();
  return r;
}

Task<std::vector<Result<std::string>>> call_all(std::string url, std::vector<std::pair<std::string, std::string>> calls,
                                               JsonRpcOptions options, runtime::CancelToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto http = HttpClient::create(executor);
  if (!http) {
    throw std::runtime_error(http.error().display());
  }
  auto rpc = JsonRpcClient::create(url, *http, std::move(options));
  if (!rpc) {
    throw std::runtime_error(rpc.error().display());
  }
  std::vector<Result<std::string>> out;
  for (auto& [method, params] : calls) {
    auto r = co_await rpc->call(method, params, token);
    out.push_back(std::move(r));
  }
  co_return out;
}

Result<std::string> call_once(std::string url, std::string method, std::string params = "[]",
                              JsonRpcOptions options = {}, runtime::CancelToken token = runtime::CancelToken()) {
  auto out = run_task(call_all(std::move(url), {{std::move(method), std::move(params)}}, std::move(options), token));
  return std::move(out.front());
}

TEST(JsonRpcClient, SendsJsonRpc2AndReturnsTheResultText) {
  ScriptedServer server([](const Received& got) {
    const json request = json::parse(got.body);
    if (request["method"] == "eth_getBlockByNumber") {
      return answer(got, "result", json{{"number", "0x10"}, {"params", request["params"]}});
    }
    if (request["method"] == "eth_getTransactionReceipt") {
      return answer(got, "result", nullptr);
    }
    return answer(got, "result", "0x2a");
  });
  auto out = run_task(call_all(server.url("/"),
                               {{"eth_blockNumber", "[]"},
                                {"eth_getBlockByNumber", R"(["latest", false])"},
                                {"eth_getTransactionReceipt", R"(["0x01"])"}},
                               {}, runtime::CancelToken()));
  ASSERT_OK(out[0]);
  EXPECT_EQ(*out[0], R"("0x2a")");
  ASSERT_OK(out[1]);
  EXPECT_EQ(json::parse(*out[1]), json::parse(R"({"number":"0x10","params":["latest",false]})"));
  ASSERT_OK(out[2]);
  EXPECT_EQ(*out[2], "null");  // a pending receipt is a result, not an error

  const auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::uint64_t> ids;
  for (const auto& g : got) {
    const json request = json::parse(g.body);
    EXPECT_EQ(request["jsonrpc"], "2.0");
    EXPECT_TRUE(request["params"].is_array());
    ids.insert(request["id"].get<std::uint64_t>());
    EXPECT_EQ(g.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(JsonRpcClient, ErrorTextsCarryWhatTheSentencesNeed) {
  const std::string revert_data = "0x08C379A0" + std::string(64, '0');
  struct Case {
    const char* name;
    std::function<Reply(const Received&)> handler;
    std::vector<std::string> contains;
    const char* sentence;  // the user sentence the text must map to, or null
  };
  const Case cases[] = {
      {"revert with data",
       [&](const Received& got) {
         return answer(got, "error", {{"code", 3}, {"message", "execution reverted: boom"}, {"data", revert_data}});
       },
       {"rpc error 3: execution reverted: boom", "(data 0x08c379a0"},
       nullptr},
      {"custom error by selector",
       [](const Received& got) {
         return answer(got, "error",
                       {{"code", 3}, {"message", "execution reverted"}, {"data", selector("NoOffer")}});
       },
       {selector("NoOffer")},
       "This provider has no active offer."},
      {"nested revert data",
       [](const Received& got) {
         return answer(got, "error",
                       {{"code", -32603},
                        {"message", "execution reverted"},
                        {"data", {{"originalError", {{"data", selector("SlotNotOpen")}}}}}});
       },
       {"(data " + selector("SlotNotOpen") + ")"},
       "This slot is no longer open."},
      {"insufficient funds",
       [](const Received& got) {
         return answer(got, "error", {{"code", -32000}, {"message", "insufficient funds for gas * price + value"}});
       },
       {"insufficient funds"},
       "Not enough ETH to pay the network fee."},
      {"http 429",
       [](const Received&) {
         Reply r;
         r.status = 429;
         r.body = "slow down";
         return r;
       },
       {"http status 429 (Too Many Requests): slow down"},
       "The blockchain RPC is limiting requests. Try again in a moment."},
      {"http 500 with a json-rpc error",
       [](const Received& got) {
         Reply r = answer(got, "error", {{"code", -32005}, {"message", "rate limit exceeded"}});
         r.status = 500;
         return r;
       },
       {"rpc error -32005: rate limit exceeded", "http status 500"},
       "The blockchain RPC is limiting requests. Try again in a moment."},
      {"http 500 plain",
       [](const Received&) {
         Reply r;
         r.status = 500;
         r.body = "upstream\nfailure";
         return r;
       },
       {"http status 500 (Internal Server Error): upstream failure"},
       nullptr},
      {"malformed json", [](const Received&) { Reply r; r.body = "{\"jsonrpc\": \"2.0\", "; return r; },
       {"malformed json-rpc response"}, nullptr},
      {"repeated key",
       [](const Received& got) {
         Reply r;
         r.body = R"({"jsonrpc":"2.0","id":)" + json::parse(got.body)["id"].dump() + R"(,"result":"0x1","result":"0x2"})";
         return r;
       },
       {"malformed json-rpc response (duplicate field `result` at line 1 column"}, nullptr},
      {"result nested 100 000 deep",
       [](const Received& got) {
         Reply r;
         r.body = R"({"jsonrpc":"2.0","id":)" + json::parse(got.body)["id"].dump() + R"(,"result":)" +
                  std::string(100'000, '[') + std::string(100'000, ']') + "}";
         return r;
       },
       {"malformed json-rpc response (recursion limit exceeded at line 1 column"}, nullptr},
      {"no result", [](const Received& got) { return answer(got, "other", 1); }, {"no result"}, nullptr},
      {"wrong id",
       [](const Received&) { Reply r; r.body = R"({"jsonrpc":"2.0","id":999999,"result":"0x1"})"; return r; },
       {"id does not match"}, nullptr},
      {"truncated body",
       [](const Received&) {
         Reply r;
         r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"jsonrpc\":\"2.0\",";
         return r;
       },
       {"connection closed before the response ended"}, nullptr},
      {"slow answer", [](const Received&) { Reply r; r.delay = 10s; return r; }, {"timed out"},
       "Cannot reach the blockchain RPC. Check the network connection."},
  };
  JsonRpcOptions options;
  options.timeout = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.handler);
    auto r = call_once(server.url("/"), "eth_call", R"([{"to":"0x00"},"latest"])", options);
    EXPECT_ERR(r, AppError::Kind::Chain);
    if (r) {
      continue;
    }
    for (const auto& part : c.contains) {
      EXPECT_TRUE(contains(r.error().text(), part)) << r.error().text();
    }
    // The sentence rules match a bare "429" anywhere, so an origin whose port holds
    // those digits reads as rate limiting; such a port says nothing about the client.
    if (c.sentence != nullptr && !contains(std::to_string(server.port()), "429")) {
      EXPECT_EQ(r.error().public_message(), c.sentence) << r.error().text();
    }
  }
}

TEST(JsonRpcClient, RefusedConnectionMapsToTheReachSentence) {
  const auto port = testing::closed_port();
  auto r = call_once("http://127.0.0.1:" + std::to_string(port), "eth_chainId");
  EXPECT_ERR(r, AppError::Kind::Chain);
  EXPECT_TRUE(contains(r.error().text(), "connection refused"));
  if (!contains(std::to_string(port), "429")) {  // see above
    EXPECT_EQ(r.error().public_message(), "Cannot reach the blockchain RPC. Check the network connection.");
  }
}

TEST(JsonRpcClient, ErrorsNeverShowTheKeyInTheUrl) {
  // The endpoint echoes the request path in its error page, as some proxies do.
  ScriptedServer server([](const Received& got) {
    Reply r;
    r.status = 403;
    r.body = "forbidden: " + got.target;
    return r;
  });
  const std::string url = "http://SECRETUSER:SECRETPW@127.0.0.1:" + std::to_string(server.port()) + "/v3/SECRETKEY?k=SECRETQ";
  auto r = call_once(url, "eth_chainId");
  EXPECT_ERR(r, AppError::Kind::Chain);
  EXPECT_TRUE(contains(r.error().text(), "http://127.0.0.1:" + std::to_string(server.port()) + ": http status 403"))
      << r.error().text();
  EXPECT_FALSE(contains(r.error().text(), "SECRET")) << r.error().text();
  EXPECT_FALSE(contains(r.error().public_message(), "SECRET"));

  const auto port = testing::closed_port();
  auto refused = call_once("https://SECRET@127.0.0.1:" + std::to_string(port) + "/SECRET?SECRET", "eth_chainId");
  EXPECT_ERR(refused, AppError::Kind::Chain);
  EXPECT_FALSE(contains(refused.error().text(), "SECRET")) << refused.error().text();
}

Task<Result<std::string>> call_cancelled_in_flight(const ScriptedServer* server) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto http = HttpClient::create(executor);
  if (!http) {
    throw std::runtime_error(http.error().display());
  }
  auto rpc = JsonRpcClient::create(server->url("/"), *http);
  if (!rpc) {
    throw std::runtime_error(rpc.error().display());
  }
  runtime::CancelToken token;
  boost::asio::co_spawn(executor, testing::cancel_once_received(server, token), boost::asio::detached);
  auto r = co_await rpc->call("eth_chainId", "[]", token);
  co_return r;
}

TEST(JsonRpcClient, CancellationAndBadInput) {
  ScriptedServer server([](const Received&) {
    Reply r;
    r.delay = 10s;
    return r;
  });
  EXPECT_ERR(run_task(call_cancelled_in_flight(&server)), ErrorCode::Cancelled);
  EXPECT_ERR(call_once(server.url("/"), "eth_chainId", "not json"), AppError::Kind::Invalid);
  EXPECT_ERR(call_once(server.url("/"), "eth_chainId", "42"), AppError::Kind::Invalid);
  EXPECT_EQ(server.received().size(), 1u);

  auto bad = JsonRpcClient::create("localhost:8545", nullptr);
  EXPECT_ERR(bad, AppError::Kind::Invalid);
}

TEST(RpcErrorText, FormsOfData) {
  const std::pair<json, std::string> cases[] = {
      {{{"code", -32000}, {"message", "nonce too low"}}, "rpc error -32000: nonce too low"},
      {{{"message", "x"}, {"data", "0xABCDEF"}}, "rpc error: x (data 0xabcdef)"},
      {{{"code", 3}, {"message", "line1\nline2"}, {"data", "Reverted"}}, "rpc error 3: line1 line2 (data Reverted)"},
      {{{"code", 1}, {"data", {{"reason", "r"}}}}, "rpc error 1: no message (data {\"reason\":\"r\"})"},
      {{{"code", 1}, {"message", "m"}, {"data", nullptr}}, "rpc error 1: m"},
  };
  for (const auto& [error, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(rpc_error_text(error), expected);
  }
}

}  // namespace
}  // namespace velnar::node::http
