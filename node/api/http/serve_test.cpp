/*
 * Drives the control server end to end over real loopback sockets, with a real node on a
 * development chain behind it. The usual path is with_served: it starts a node, calls serve, reads
 * the token back from control.json and hands the test body a Served with port, token, sink and
 * client. Bodies then talk to the server either through the project's pooled client (Served::call)
 * or, where exact bytes, headers or a fresh connection matter, through raw sockets. Tests of a
 * failing start or of cancellation call serve themselves. Server limits and planted files must be
 * in place before serve runs.
 */
#include "node/api/http/serve.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/api/events/testing/recording_sink.hpp"
#include "node/api/http/testing/raw_http.hpp"
#include "node/app/node.hpp"
#include "node/app/testing/node_fixture.hpp"
#include "node/features/keys/backup.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/features/metamask_bridge/routes.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/http/http_client.hpp"
#include "node/shared/integrations/chain/rpc_transport.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/runtime/cancel_token.hpp"

// Assertions that end a test coroutine (gtest's ASSERT_* return void).
#define CO_ASSERT_TRUE(cond)  \
  do {                        \
    const bool co_ok_ = (cond); \
    EXPECT_TRUE(co_ok_) << #cond; \
    if (!co_ok_) {            \
      co_return;              \
    }                         \
  } while (false)
// Evaluates `r` twice, so pass a named result and not a co_await expression, which would run the
// operation again.
#define CO_ASSERT_OK(r)       \
  do {                        \
    EXPECT_OK(r);             \
    if (!(r)) {               \
      co_return;              \
    }                         \
  } while (false)

namespace velnar::node::api::http {
namespace {

namespace asio = boost::asio;
namespace client = ::velnar::node::http;
using namespace std::chrono_literals;
using events::testing::RecordingSink;
using nlohmann::json;
using testing::raw_exchange;
using testing::raw_request;
using testing::RawReply;

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison in the caller and not as an exception here.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using runtime::sleep_for;

// A real transport whose calls wait `delay` first while `slow` is set.
class SlowTransport final : public chain::RpcTransport {
 public:
  // Shares ownership of the wrapped transport, so it lives at least as long as this wrapper.
  explicit SlowTransport(std::shared_ptr<chain::RpcTransport> inner) : inner_(std::move(inner)) {}
  Task<Result<std::string>> call(std::string method, std::string params_json,
                                 runtime::CancelToken token) const override {
    // The flag is read once, at the start of a call: clearing it later does not shorten a wait
    // that has begun. The wait is not given the token, so it runs its full 1500 ms even when the
    // call is cancelled meanwhile.
    if (slow.load()) {
      co_await sleep_for(1500ms);
    }
    co_return co_await inner_->call(std::move(method), std::move(params_json), std::move(token));
  }
  std::string origin() const override { return inner_->origin(); }
  // Atomic because the test flips it while the node may already be making calls through this
  // transport.
  mutable std::atomic<bool> slow{false};

 private:
  std::shared_ptr<chain::RpcTransport> inner_;
};

// What a test needs to talk to a running server. Bodies take it by value; the copies share one
// sink and one client. The cancellation test fills it by hand and leaves `sink` null.
struct Served {
  std::uint16_t port = 0;
  std::string token;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<client::HttpClient> http;

  // `cmd` goes into the path as it is, with no escaping, so names that need escapes have to be
  // sent as raw requests.
  std::string api_url(const std::string& cmd) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/api/" + cmd;
  }
  // POST /api/{cmd} with the right token. Not a coroutine: the task owns
  // copies, so callers may pass literals inside co_await.
  Task<Result<client::HttpResponse>> call(std::string_view cmd, std::string_view body = {}) const {
    // The JSON content type is sent for an empty body too. A refusal such as 400 or 413 still
    // arrives as an ok Result, which is why callers check first that there was an answer and then
    // its status.
    client::Headers headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    return http->post(api_url(std::string(cmd)), std::string(body), std::move(headers));
  }
};

// Each test gets its own temporary directory and its own server limits, on top of the development
// chain of the base class. Change `control_options_` before with_served, which passes the values
// on when it calls serve.
class ServeTest : public chain::testing::DevnetTest {
 protected:
  // A subdirectory, so that a test can keep its own files beside the node's data in `dir_`. Tests
  // that plant a control.json have to create it first.
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path control_path() const { return data_dir() / "control.json"; }

  // The relay address of the test network replaces the one from node_config only when there is
  // one; an empty address leaves the configured value alone.
  config::Config base_config() {
    config::Config c = app::testing::node_config(settings(), data_dir());
    if (!net().relays_url().empty()) {
      c.network.relays_url = net().relays_url();
    }
    return c;
  }

  // Starts a node, serves it under a child of its root token, runs `body`,
  // then shuts the node down; the io_context runs until the server has ended.
  template <typename Body>
  void with_served(config::Config config, Body body, app::NodeOptions options = app::testing::loopback_options()) {
    // The lambda holds `body` by reference, which relies on run returning only after the coroutine
    // has finished with it.
    run(app::testing::run_node(std::move(config), std::move(options),
                               [this, &body](std::shared_ptr<app::Node> node) -> Task<void> {
                                 // The same sink goes to the server and into Served, so a body
                                 // sees the events as the pump and the jobs deliver them.
                                 auto sink = std::make_shared<RecordingSink>();
                                 auto served = co_await serve(node, sink, node->cancel_token(), control_options_);
                                 // A failed start is reported with its error text and the body is
                                 // skipped; without this the lines below would read a port that
                                 // does not exist.
                                 if (!served) {
                                   ADD_FAILURE() << served.error().display();
                                   co_return;
                                 }
                                 Served s;
                                 s.port = *served;
                                 s.sink = sink;
                                 const std::string text = read_file(control_path());
                                 // serve returns just the port, so the token has to come from the
                                 // file, the way a local tool gets it. Every test that
                                 // authenticates through with_served thereby also checks that file
                                 // and server agree.
                                 s.token = json::parse(text, nullptr, false).value("token", "");
                                 const runtime::Executor executor = co_await asio::this_coro::executor;
                                 auto made = client::HttpClient::create(executor);
                                 s.http = *made;
                                 // The captures of a coroutine lambda live in the lambda object
                                 // and not in the coroutine's frame. `body` is a parameter of
                                 // with_served and outlasts this await, so tests may pass lambdas
                                 // that capture by reference.
                                 Task<void> inner = body(node, s);
                                 co_await std::move(inner);
                               }));
  }

  db::testing::TempDir dir_;
  // Starts with the defaults of ControlServerOptions; tests of the limits lower single values.
  ControlServerOptions control_options_;
};

// The two rounds cover both ways to start: the first finds an old control.json, longer than the
// new content and readable by others, and the second finds none because the first removed it. Both
// must end with the same exact content and mode, but with different tokens.
TEST_F(ServeTest, WritesTheControlFileOwnerOnlyAndRemovesItWhenStopped) {
  std::filesystem::create_directories(data_dir());
  {
    std::ofstream old(control_path());
    old << R"({"port":1,"token":"stale and much longer than the new content, so truncation shows"})";
  }
  ::chmod(control_path().c_str(), 0644);
  std::vector<std::string> tokens;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
      const std::string text = read_file(control_path());
      std::smatch m;
      // regex_match has to cover the whole text, so leftovers of the longer old file, a trailing
      // newline or extra blanks all fail here. The token is 64 lower-case hex digits, the length
      // of 32 bytes.
      EXPECT_TRUE(std::regex_match(text, m, std::regex(R"re(\{"port":([0-9]+),"token":"([0-9a-f]{64})"\})re")))
          << text;
      EXPECT_NE(s.port, 0);
      // Ties the file to this very server: the port must be the one that serve returned, not just
      // some number.
      EXPECT_EQ(text, R"({"port":)" + std::to_string(s.port) + R"(,"token":")" + s.token + R"("})");
      struct stat st {};
      EXPECT_EQ(::stat(control_path().c_str(), &st), 0);
      // The mask drops the file type bits and keeps the permissions. In the first round the file
      // already existed with 0644, so a mode that applies only on creation would not be enough.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      tokens.push_back(s.token);
      // The token from the file is the one the server takes.
      auto answer = co_await s.call("no_such_command");
      CO_ASSERT_OK(answer);
      // An unknown command is answered with 400 only after the token was accepted; a refused token
      // would give 401. The other tests use the same call as a cheap sign that the server is alive
      // and took the token.
      EXPECT_EQ(answer->status, 400);
      // Bound to 127.0.0.1 only: another loopback address gets no answer.
      asio::ip::tcp::socket other(co_await asio::this_coro::executor);
      const asio::ip::tcp::endpoint elsewhere(asio::ip::make_address("127.0.0.2"), s.port);
      std::tuple<boost::system::error_code> connected =
          co_await other.async_connect(elsewhere, asio::as_tuple(asio::use_awaitable));
      EXPECT_TRUE(std::get<0>(connected));
    });
    // No waiting is needed, because with_served returns after the server has ended, and deleting
    // the file is part of that end.
    EXPECT_FALSE(std::filesystem::exists(control_path()));
  }
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
}

// Opening the path in the ordinary way would follow the link and overwrite a file outside the data
// directory. The start must fail with Io instead, and leave both the link and its target as they
// were. with_served is no use here since it treats a failed start as a test failure.
TEST_F(ServeTest, ASymbolicLinkAtTheControlFileFailsTheStart) {
  std::filesystem::create_directories(data_dir());
  const auto elsewhere = dir_.path() / "elsewhere.json";
  { std::ofstream(elsewhere) << "untouched"; }
  std::filesystem::create_symlink(elsewhere, control_path());
  run(app::testing::run_node(base_config(), app::testing::loopback_options(),
                             [](std::shared_ptr<app::Node> node) -> Task<void> {
                               auto sink = std::make_shared<RecordingSink>();
                               auto served = co_await serve(node, sink, node->cancel_token());
                               EXPECT_FALSE(served.has_value());
                               if (!served) {
                                 EXPECT_EQ(served.error().kind(), AppError::Kind::Io);
                               }
                               // A failed start spawns no pump.
                               for (const auto& name : node->spawned_tasks()) {
                                 // The check goes by task name, so it holds only as long as the
                                 // pump's task has `pump` in its name.
                                 EXPECT_EQ(name.find("pump"), std::string::npos) << name;
                               }
                             }));
  // Checked after the node has shut down, so neither the failed start nor the shutdown may have
  // written through the link or removed it.
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(control_path()));
}

TEST_F(ServeTest, ATakenPortFailsWithTheSentenceAndWritesNoFile) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and this constructor also binds and listens. `taken`
  // stays in scope until the end of the test, which keeps the port occupied while the node starts;
  // its io_context never has to run for that.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  config::Config config = base_config();
  config.control_port = taken.local_endpoint().port();
  run(app::testing::run_node(config, app::testing::loopback_options(),
                             [](std::shared_ptr<app::Node> node) -> Task<void> {
                               auto sink = std::make_shared<RecordingSink>();
                               auto served = co_await serve(node, sink, node->cancel_token());
                               CO_ASSERT_TRUE(!served.has_value());
                               EXPECT_EQ(served.error().kind(), AppError::Kind::Network);
                               EXPECT_EQ(served.error().text(),
                                         "Could not open the local control port: Address already in use.");
                             }));
  // A file left here would send local tools to a port that belongs to another process.
  EXPECT_FALSE(std::filesystem::exists(control_path()));
}

// Checks the exact form of the Authorization value and the order of the two refusals: a wrong
// token gives 401 even with an Origin, and only a right token with an Origin gets as far as 403.
// An empty Origin counts as present.
TEST_F(ServeTest, TheApiRouteWantsTheExactTokenAndNoOrigin) {
  with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
    const std::string wrong(64, 'a');
    struct Case {
      const char* name;
      std::map<std::string, std::string> headers;
      int status;
      std::string body;
    };
    // The near misses differ from the right value in one place each: one character more (65), one
    // fewer (63), a second space, or the case of the scheme. A check that compared only a prefix
    // or normalised the value would let some of them through.
    const std::vector<Case> cases = {
        {"right token", {{"Authorization", "Bearer " + s.token}}, 400, ""},
        // HTTP drops trailing white space from a value, so on the wire the
        // extra character must be visible; the handler's own test sends a space.
        {"trailing character", {{"Authorization", "Bearer " + s.token + "0"}}, 401, "unauthorized"},
        {"double space", {{"Authorization", "Bearer  " + s.token}}, 401, "unauthorized"},
        {"lower-case scheme", {{"Authorization", "bearer " + s.token}}, 401, "unauthorized"},
        {"token alone", {{"Authorization", s.token}}, 401, "unauthorized"},
        {"no header", {}, 401, "unauthorized"},
        {"wrong token", {{"Authorization", "Bearer " + wrong}}, 401, "unauthorized"},
        {"short token", {{"Authorization", "Bearer " + s.token.substr(0, 63)}}, 401, "unauthorized"},
        {"right token with an Origin",
         {{"Authorization", "Bearer " + s.token}, {"Origin", "http://localhost:" + std::to_string(s.port)}},
         403,
         "forbidden"},
        {"right token with an empty Origin", {{"Authorization", "Bearer " + s.token}, {"Origin", ""}}, 403,
         "forbidden"},
        {"wrong token with an Origin", {{"Authorization", "Bearer " + wrong}, {"Origin", "https://evil.example"}},
         401,
         "unauthorized"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto headers = c.headers;
      // Added here because it needs the bound port; the case's own headers are copied first since
      // `cases` is const.
      headers["Host"] = "127.0.0.1:" + std::to_string(s.port);
      RawReply reply = co_await raw_exchange(s.port, raw_request("POST", "/api/no_such_command", headers));
      EXPECT_EQ(reply.status, c.status);
      // The accepted case has an empty `body` in the table because its answer is a JSON error from
      // the command layer, compared in this branch. The refusals carry plain words.
      if (c.status == 400) {
        EXPECT_EQ(reply.headers["content-type"], "application/json");
        EXPECT_EQ(reply.body, R"({"code":"NOT_FOUND","message":"Unknown command: no_such_command."})");
      } else {
        EXPECT_EQ(reply.body, c.body);
      }
      // No CORS header, ever: a page can neither read an answer nor pass a preflight.
      for (const auto& [name, value] : reply.headers) {
        EXPECT_EQ(name.find("access-control"), std::string::npos) << name;
      }
    }
  });
}

// One raw request and the status it must get; the answer's body is not compared.
struct FrameworkCase {
  const char* name;
  std::string method;
  std::string target;
  std::string body;
  int status;
};

// Built outside the coroutine: GCC 12 mishandles this initializer inside one.
std::vector<FrameworkCase> framework_cases() {
  // A path that no route takes gives 404, a known path with the wrong method 405. The limit on a
  // body is inclusive: 2 * 1024 * 1024 = 2097152 bytes still get through and give 400 for the
  // unknown command, one byte more gives 413. `%5F` decodes to `_`, so that name reaches the
  // commands and gives 400, not 404.
  return {
      {"unknown path", "POST", "/nope", "", 404},
      {"empty command", "POST", "/api/", "", 404},
      {"nested command", "POST", "/api/a/b", "", 404},
      {"GET on the api", "GET", "/api/get_status", "", 405},
      {"POST on the page", "POST", "/bridge/abc", "", 405},
      {"GET on the result", "GET", "/bridge/abc/result", "", 405},
      {"bad escape", "POST", "/api/%zz", "", 400},
      {"body not UTF-8", "POST", "/api/no_such_command", "{\"a\":\"\xff\"}", 400},
      {"body of 2 MiB", "POST", "/api/no_such_command", std::string(2 * 1024 * 1024, ' '), 400},
      {"body of 2 MiB + 1", "POST", "/api/no_such_command", std::string(2 * 1024 * 1024 + 1, ' '), 413},
      {"escaped name reaches the commands", "POST", "/api/no%5Fsuch", "", 400},
  };
}

TEST_F(ServeTest, TheFrameworkRefusesPathsMethodsAndBodiesItCannotServe) {
  with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
    // Every case carries the right token and host, so the status comes from the path, the method
    // or the body and not from the authorization check.
    const std::string auth = "Bearer " + s.token;
    const std::string host = "127.0.0.1:" + std::to_string(s.port);
    const std::vector<FrameworkCase> cases = framework_cases();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string request = raw_request(c.method, c.target, {{"Authorization", auth}, {"Host", host}}, c.body);
      RawReply reply = co_await raw_exchange(s.port, request);
      EXPECT_EQ(reply.status, c.status);
    }
    // Through the project's client as well: the oversized body is refused, and
    // the connection pool copes with the close.
    const std::string big_body(2 * 1024 * 1024 + 1, '{');
    auto big = co_await s.call("no_such_command", big_body);
    CO_ASSERT_OK(big);
    EXPECT_EQ(big->status, 413);
    auto after = co_await s.call("no_such_command");
    CO_ASSERT_OK(after);
    EXPECT_EQ(after->status, 400);
  });
}

TEST_F(ServeTest, BodiesThatAreEmptyOrNotJsonRunWithNull) {
  with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
    // download_file refuses a null argument with its reader's sentence: every
    // body that reads as null gives that same answer.
    auto null_answer = co_await s.call("download_file", "null");
    CO_ASSERT_OK(null_answer);
    EXPECT_EQ(null_answer->status, 400);
    // Covers no bytes at all, white space alone, JSON that breaks off and text that is no JSON.
    // None of them is a syntax error to the caller: each must give the same answer as a literal
    // `null`.
    for (const std::string body : {"", "  \r\n\t", "{", "not json at all"}) {
      SCOPED_TRACE(body);
      auto answer = co_await s.call("download_file", body);
      CO_ASSERT_OK(answer);
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(answer->body, null_answer->body);
    }
    auto bad_id = co_await s.call("download_file", R"({"order_id":"x"})");
    CO_ASSERT_OK(bad_id);
    // The counter-check: an object with a bad id is refused with different words, so the equal
    // answers above really mean that the argument was read as null.
    EXPECT_NE(bad_id->body, null_answer->body);
  });
}

TEST_F(ServeTest, RepeatedKeysAndDeepNestingAreTheReadersFaultOverTheSocket) {
  with_served(base_config(), [&](std::shared_ptr<app::Node> node, Served s) -> Task<void> {
    // Taken before the first call, because neither refused requests nor get_status may move the
    // counter; the last line compares with it.
    const std::uint64_t before = node->touched();
    // The first value is acceptable and the second is not. A reader that quietly kept the first
    // would start a download, and one that kept the second would complain about the id, so only
    // real detection of the repeat gives this message.
    auto repeated = co_await s.call("download_file", R"({"order_id":"987654321","order_id":"x"})");
    CO_ASSERT_OK(repeated);
    EXPECT_EQ(repeated->status, 400);
    EXPECT_EQ(json::parse(repeated->body)["message"], "Invalid request: duplicate field `order_id`.");
    // 200 KB of nesting: refused by the reader, and the node keeps serving.
    const std::string deep = R"({"order_id":"1","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    auto refused = co_await s.call("download_file", deep);
    CO_ASSERT_OK(refused);
    EXPECT_EQ(json::parse(refused->body)["message"], "Invalid request: recursion limit exceeded.");
    // The same body does not hurt a command that succeeds without it: get_status still answers
    // 200.
    auto status = co_await s.call("get_status", deep);
    CO_ASSERT_OK(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(node->touched(), before);
  });
}

TEST_F(ServeTest, ASuccessfulChangingCommandRaisesTouchedOnce) {
  with_served(base_config(), [&](std::shared_ptr<app::Node> node, Served s) -> Task<void> {
    const std::uint64_t before = node->touched();
    // Failures leave the counter alone, whatever the name.
    auto failed = co_await s.call("download_file", R"({"order_id":"-1"})");
    CO_ASSERT_OK(failed);
    EXPECT_EQ(failed->status, 400);
    EXPECT_EQ(json::parse(failed->body)["code"], "INVALID_INPUT");
    auto unknown = co_await s.call("no_such_command");
    CO_ASSERT_OK(unknown);
    auto failed_upload = co_await s.call("start_upload", "{}");
    CO_ASSERT_OK(failed_upload);
    EXPECT_EQ(failed_upload->status, 400);
    EXPECT_EQ(node->touched(), before);
    // A read-only command that succeeds leaves it alone too.
    auto status = co_await s.call("get_status");
    CO_ASSERT_OK(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_TRUE(json::parse(status->body).is_object());
    EXPECT_EQ(node->touched(), before);
    // download_file answers at once; its job then reports the missing order.
    auto started = co_await s.call("download_file", R"({"order_id":"987654321"})");
    CO_ASSERT_OK(started);
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(started->header("content-type"), "application/json");
    // The change counts when the command is accepted: the counter has moved by the time the answer
    // arrives, although the job itself goes on to fail.
    EXPECT_EQ(node->touched(), before + 1);
    const std::string job = json::parse(started->body).value("job_id", "");
    json event;
    // Polls for at most 100 * 50 ms = 5 s and stops at the first pass that finds a progress event.
    // If none comes, `event` stays null and the comparison below fails with `null` in its message.
    for (int i = 0; i < 100 && event.is_null(); ++i) {
      for (const auto& e : s.sink->events()) {
        if (e.name == "node://download-progress") {
          event = e.payload;
        }
      }
      co_await sleep_for(50ms);
    }
    // The default object type of nlohmann::json sorts its keys, so the expected text lists them
    // alphabetically whatever order the sender used. Unknown values must appear as null or 0, not
    // be left out.
    EXPECT_EQ(event.dump(), R"({"done":true,"error":"Order not found.","job_id":")" + job +
                                R"(","order_id":"987654321","providers":[],"saved_to":null,"shards_needed":0,"shards_received":0})");
  });
}

// The renter's start_upload over /api with a funded in-node wallet: the
// failed and the read-only calls leave the counter, the queued upload raises
// it once, and its first progress record reaches the sink as the interface
// reads it.
TEST_F(ServeTest, ASuccessfulStartUploadRaisesTouchedOnce) {
  config::Config config = base_config();
  config.roles.renter = true;
  const auto file = dir_.path() / "notes.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 4096; ++i) {
      // The cast keeps the low eight bits: i = 20 gives 260, stored as 4. The file thus holds
      // varied bytes, not one repeated value.
      out.put(static_cast<char>(i * 13));
    }
  }
  const std::string secret = net().accounts().at(8).private_key;
  with_served(config, [&](std::shared_ptr<app::Node> node, Served s) -> Task<void> {
    // The wallet and its backup record are put in place through the node's key service and not
    // over /api, so the test depends only on the upload command's own route.
    auto imported = co_await node->keys->import_wallet(wallet::ImportWalletDto(secret, "correct horse"));
    CO_ASSERT_OK(imported);
    auto saved = co_await node->keys->save_backup(keys::Backup::confirmed_record());
    CO_ASSERT_OK(saved);
    // Read after the wallet setup, so that whatever the setup does to the counter stays out of the
    // comparison.
    const std::uint64_t before = node->touched();
    json request = {{"path", file.string()}, {"k", 2}, {"price", "1000000000"}, {"duration", 600}};
    // A copy that differs in the path alone, which pins the refusal on the missing file and shows
    // that the other fields are acceptable.
    json missing = request;
    missing["path"] = (dir_.path() / "absent.bin").string();
    auto failed = co_await s.call("start_upload", missing.dump());
    CO_ASSERT_OK(failed);
    EXPECT_EQ(failed->status, 400) << failed->body;
    EXPECT_EQ(json::parse(failed->body)["message"], "File or folder not found.") << failed->body;
    auto status = co_await s.call("get_status");
    CO_ASSERT_OK(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(node->touched(), before);

    auto started = co_await s.call("start_upload", request.dump());
    CO_ASSERT_OK(started);
    EXPECT_EQ(started->status, 200) << started->body;
    // Parsing without exceptions turns a bad body into a discarded value, which is_object then
    // rejects; the test ends with a failed check and not with an exception in the coroutine.
    const json answer = json::parse(started->body, nullptr, false);
    CO_ASSERT_TRUE(answer.is_object() && answer.contains("upload_id"));
    EXPECT_EQ(node->touched(), before + 1);
    json waiting;
    for (int i = 0; i < 100 && waiting.is_null(); ++i) {
      for (const auto& e : s.sink->events()) {
        // The default, a null value, lets a record without `status` simply not match. Later
        // records of the same upload are skipped too, since only the waiting one is compared.
        if (e.name == "node://upload-progress" && e.payload.value("status", json()) == "waiting") {
          waiting = e.payload;
        }
      }
      co_await sleep_for(20ms);
    }
    // dump() writes the id as JSON in the same form as in the answer, so the test fixes that the
    // record and the command name the same upload without assuming how ids look.
    EXPECT_EQ(waiting.dump(), R"({"error":null,"order_id":null,"percent":0,"status":"waiting","upload_id":)" +
                                  answer["upload_id"].dump() + "}");
    // The runner's work on the upload does not count as another change.
    co_await sleep_for(500ms);
    EXPECT_EQ(node->touched(), before + 1);
  });
}

// Walks one bridge session through its life: opened, loaded once by a first client, reloaded with
// the cookie, refused to others, answered once and then gone. The steps share that session, so
// their order matters.
TEST_F(ServeTest, TheBridgeRoutesKeepTheirHostAndOriginChecks) {
  with_served(base_config(), [&](std::shared_ptr<app::Node> node, Served s) -> Task<void> {
    EXPECT_EQ(node->bridge->port(), s.port);
    auto opened = node->bridge->open(metamask_bridge::MetamaskConnect{node->config.chain.chain_id});
    CO_ASSERT_OK(opened);
    // The link names the address the server listens on, never a name that a
    // browser may try on [::1] first, where another process could listen.
    const std::string prefix = "http://127.0.0.1:" + std::to_string(s.port) + "/bridge/";
    // rfind with start position 0 can match only at the beginning, so this is a starts-with check.
    CO_ASSERT_TRUE(opened->url.rfind(prefix, 0) == 0u);
    // Cuts scheme, host and port to leave the path. With port 40123 that is 17 + 5 = 22
    // characters, and the rest starts with `/bridge/`.
    const std::string page = opened->url.substr(std::string("http://127.0.0.1:").size() + std::to_string(s.port).size());
    const std::string localhost = "localhost:" + std::to_string(s.port);
    const std::string loopback = "127.0.0.1:" + std::to_string(s.port);
    const std::string elsewhere = "evil.example:" + std::to_string(s.port);

    const std::string request1 = raw_request("GET", page, {{"Host", loopback}});
    RawReply by_ip = co_await raw_exchange(s.port, request1);
    EXPECT_EQ(by_ip.status, 200);
    // The first load took the session: later requests carry its cookie.
    const std::string cookie = by_ip.headers["set-cookie"].substr(0, by_ip.headers["set-cookie"].find(';'));
    EXPECT_TRUE(cookie.starts_with("velnar_bridge=")) << cookie;
    // The same request as the first one, again without a cookie: now that the session is taken, it
    // must be refused with the sentence about another browser.
    const std::string foreign = raw_request("GET", page, {{"Host", loopback}});
    RawReply refused = co_await raw_exchange(s.port, foreign);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, metamask_bridge::kLinkInOtherBrowser);
    const std::string request2 = raw_request("GET", page, {{"Host", localhost}, {"Cookie", cookie}});
    RawReply shown = co_await raw_exchange(s.port, request2);
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(shown.headers["cache-control"], "no-store");
    EXPECT_EQ(shown.headers["referrer-policy"], "no-referrer");
    const std::string request3 = raw_request("GET", page, {{"Host", localhost}, {"Cookie", cookie}});
    RawReply again = co_await raw_exchange(s.port, request3);
    // Loading the page does not use up the link; a reload with the cookie shows the same page
    // until a result is posted.
    EXPECT_EQ(again.body, shown.body);

    const std::string request4 = raw_request("GET", page, {{"Host", elsewhere}});
    RawReply by_name = co_await raw_exchange(s.port, request4);
    EXPECT_EQ(by_name.status, 403);
    // This request has no cookie either, yet the answer is about the host name, so the Host check
    // comes before the session check.
    EXPECT_EQ(by_name.body, "open this page via http://localhost");
    const std::string request5 = raw_request("GET", "/bridge/" + std::string(64, 'f'), {{"Host", localhost}});
    RawReply unknown = co_await raw_exchange(s.port, request5);
    // A well-formed path for which no session exists gets 410, the same status as a link that was
    // already used.
    EXPECT_EQ(unknown.status, 410);
    EXPECT_EQ(unknown.body, "This link has expired or was already used. Start again from Velnar Node.");

    const std::string result_path = page + "/result";
    const std::string result = R"({"kind":"address","address":"0x00000000000000000000000000000000000000aa"})";
    struct Case {
      const char* name;
      std::map<std::string, std::string> headers;
      int status;
    };
    // The cases run in this order against one session. The refused posts must neither store a
    // result nor close the session, or the accepted one would not get its 204; that one ends the
    // session, so the same result again gets 410.
    const std::vector<Case> cases = {
        {"no Origin", {{"Host", localhost}, {"Content-Type", "application/json"}}, 403},
        {"Origin by another name",
         {{"Host", loopback}, {"Origin", "http://" + elsewhere}, {"Content-Type", "application/json"}},
         403},
        {"Host by another name",
         {{"Host", elsewhere}, {"Origin", "http://" + loopback}, {"Content-Type", "application/json"}},
         403},
        {"without the page's cookie",
         {{"Host", loopback}, {"Origin", "http://" + loopback}, {"Content-Type", "application/json"}},
         403},
        {"accepted",
         {{"Host", loopback}, {"Origin", "http://" + loopback}, {"Content-Type", "application/json"}, {"Cookie", cookie}},
         204},
        {"posted twice",
         {{"Host", localhost}, {"Origin", "http://" + localhost}, {"Content-Type", "application/json"}, {"Cookie", cookie}},
         410},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawReply reply = co_await raw_exchange(s.port, raw_request("POST", result_path, c.headers, result));
      EXPECT_EQ(reply.status, c.status);
      if (c.status == 403) {
        // The body is the same for every refused post and does not tell which check failed.
        EXPECT_EQ(reply.body, "forbidden");
      }
    }
    // Takes the result without waiting: the 204 has already come back, so the value must be there.
    // It is also the proof that the refused posts delivered nothing in its place.
    auto answer = opened->receiver.try_recv();
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, metamask_bridge::BridgeResult::address("0x00000000000000000000000000000000000000aa"));
    const std::string huge_request =
        raw_request("POST", result_path,
                    {{"Host", localhost}, {"Origin", "http://" + localhost}, {"Content-Type", "application/json"}},
                    std::string(2 * 1024 * 1024 + 1, ' '));
    RawReply huge = co_await raw_exchange(s.port, huge_request);
    // The session is already used up, which would give 410; 413 shows that the size limit applies
    // before the route looks at the session.
    EXPECT_EQ(huge.status, 413);
  });
}

// Pins the order of a stop: the request under way is finished, then control.json disappears, and
// new connections get no answer. The node itself stays up meanwhile.
TEST_F(ServeTest, AfterCancellationASlowCommandCompletesThenTheFileIsGone) {
  auto slow = std::make_shared<SlowTransport>(transport());
  app::NodeOptions options = app::testing::loopback_options();
  options.chain_transport = slow;
  run(app::testing::run_node(base_config(), std::move(options),
                             [&](std::shared_ptr<app::Node> node) -> Task<void> {
    auto sink = std::make_shared<RecordingSink>(false);
    // A child token stops the server alone. Cancelling the node's own token would also stop the
    // work that the slow request still depends on.
    runtime::CancelToken server_token = node->cancel_token().child();
    auto served = co_await serve(node, sink, server_token);
    CO_ASSERT_OK(served);
    Served s;
    s.port = *served;
    s.token = json::parse(read_file(control_path())).value("token", "");
    const runtime::Executor executor = co_await asio::this_coro::executor;
    s.http = *client::HttpClient::create(executor);
    // The status view asks the chain for its block number: slow from here on.
    auto probe = co_await s.call("get_status");
    CO_ASSERT_OK(probe);
    EXPECT_EQ(probe->status, 200) << probe->body;
    // Set only after the probe has shown that get_status works, so the delay affects the request
    // under test and not the start of the node.
    slow->slow = true;
    auto answered = std::make_shared<std::optional<Result<client::HttpResponse>>>();
    // Captures nothing and takes its arguments by value, so they are kept in the coroutine's
    // frame. The detached task can then run on its own and report through the shared `out`.
    auto in_flight = [](Served s, std::shared_ptr<std::optional<Result<client::HttpResponse>>> out) -> Task<void> {
      auto r = co_await s.call("get_status");
      *out = std::move(r);
    };
    asio::co_spawn(executor, in_flight(s, answered), asio::detached);
    // Gives the request time to reach the slow chain call before the cancellation. The check after
    // the next pause falls about 600 ms in, well inside the 1500 ms delay, so the answer cannot be
    // there yet.
    co_await sleep_for(300ms);
    server_token.cancel();
    co_await sleep_for(300ms);
    // Still serving the request under way, so the file is still there.
    EXPECT_FALSE(answered->has_value());
    EXPECT_TRUE(std::filesystem::exists(control_path()));
    // Waits at most 100 * 50 ms = 5 s, several times the delay of one chain call.
    for (int i = 0; i < 100 && !answered->has_value(); ++i) {
      co_await sleep_for(50ms);
    }
    CO_ASSERT_TRUE(answered->has_value());
    CO_ASSERT_OK(**answered);
    EXPECT_EQ((**answered)->status, 200);
    // The file goes after the last answer has been sent, not together with it, so the removal gets
    // up to 2 s.
    for (int i = 0; i < 40 && std::filesystem::exists(control_path()); ++i) {
      co_await sleep_for(50ms);
    }
    EXPECT_FALSE(std::filesystem::exists(control_path()));
    // New connections are refused now.
    const std::string request6 = raw_request("POST", "/api/get_status", {});
    RawReply refused = co_await raw_exchange(s.port, request6);
    // Status 0 stands for no HTTP answer at all. The request carries no token, so a server that
    // still listened would show itself with some other status.
    EXPECT_EQ(refused.status, 0);
    // Lets later chain calls of the node, up to its shutdown, pass without the delay.
    slow->slow = false;
  }));
}

using Socket = asio::ip::tcp::socket;

// Descriptors this process holds open.
std::size_t open_descriptors() {
  // Reads Linux's /proc. Opening the directory takes a descriptor of its own, which is counted
  // each time and so cancels out when two counts are compared. Client and server share this
  // process, so both ends of a connection are included.
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Opens a connection and sends nothing. A failed connect is recorded but the socket is returned
// all the same. The connection stays open as long as somebody holds the pointer.
Task<std::shared_ptr<Socket>> connect_raw(std::uint16_t port) {
  auto socket = std::make_shared<Socket>(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await socket->async_connect(server, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  co_return socket;
}

// Whether the server closed `socket` within `limit` (it reads the end of the stream).
Task<bool> closed_within(std::shared_ptr<Socket> socket, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::array<char, 64> sink{};
  // Runs the read and the timer against each other; the first to finish cancels the other.
  // as_tuple is essential: it makes the end of the stream an ordinary result. As an exception it
  // would count as a failed branch, and the race would wait on for the timer.
  auto raced = co_await (socket->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer: the time ran out with the connection still open and silent.
  if (raced.index() == 1) {
    socket->cancel();
    co_return false;
  }
  // An error from the read, be it the end of the stream or a reset, counts as closed. Received
  // bytes give false, since there is just one read: a server that writes an answer before closing
  // does not pass for a silent close.
  co_return static_cast<bool>(std::get<0>(std::get<0>(raced)));
}

// `fields` holds complete header lines with their line ends, so a case can send the same field
// twice, which a map of headers could not express.
struct CodingCase {
  const char* name;
  std::string fields;
  std::string body;
  bool refused;
};

// Built outside the coroutine, as above.
std::vector<CodingCase> coding_cases() {
  // A complete request used as a body. Were the coding ignored and the body taken as empty, these
  // bytes would be read as a second request on the connection.
  const std::string smuggled = "POST /api/get_status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Refused are lists with anything besides chunked, in either order or spread over two fields,
  // and a list with no coding. In the accepted body, `2` announces the two bytes `{}` and the
  // chunk of size 0 ends it. The name of the coding is matched without regard to case.
  return {
      {"gzip alone", "Transfer-Encoding: gzip\r\n", smuggled, true},
      {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", smuggled, true},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", true},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", true},
      {"an empty coding list", "Transfer-Encoding: ,\r\n", smuggled, true},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", false},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n", false},
  };
}

// A request body needs a length the server can trust: chunked as the last
// coding, and no coding that is not decoded. Otherwise the body's bytes would
// be read as the next request.
TEST_F(ServeTest, ATransferEncodingOtherThanChunkedAloneIsRefused) {
  with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
    const std::string head = "POST /api/no_such_command HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             s.token + "\r\nConnection: close\r\n";
    const std::vector<CodingCase> cases = coding_cases();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each line in `fields` ends itself, so the added empty line closes the header block. The
      // request is put together by hand so that nothing corrects its headers on the way.
      RawReply reply = co_await raw_exchange(s.port, head + c.fields + "\r\n" + c.body);
      // Both outcomes have status 400, so the body tells them apart: `bad request` comes before
      // the command is looked up, the JSON error after it.
      EXPECT_EQ(reply.status, 400);
      if (c.refused) {
        EXPECT_EQ(reply.body, "bad request");
      } else {
        EXPECT_EQ(reply.body, R"({"code":"NOT_FOUND","message":"Unknown command: no_such_command."})");
      }
    }
  });
}

std::vector<std::pair<std::string, std::string>> stalled_cases() {
  // The silent case runs into the idle limit, since no first byte arrives; the other two have
  // begun a request and run into the request limit. The last one announces 10 bytes and sends 2,
  // so the server keeps waiting for 8.
  return {
      {"silent", ""},
      {"half a header", "POST /api/get_status HTTP/1.1\r\nHost: 12"},
      {"a body cut short", "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{}"},
  };
}

// A connection that sends nothing, or only part of a request, is closed after
// its limit; the server keeps answering others.
TEST_F(ServeTest, SilentAndTricklingConnectionsAreClosed) {
  // Both limits are lowered because the cases exercise both; with the defaults each case would
  // take 30 s.
  control_options_.idle_timeout = 300ms;
  control_options_.request_timeout = 300ms;
  with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
    const std::vector<std::pair<std::string, std::string>> cases = stalled_cases();
    for (const auto& [name, sent] : cases) {
      SCOPED_TRACE(name);
      std::shared_ptr<Socket> socket = co_await connect_raw(s.port);
      if (!sent.empty()) {
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
        (void)n;
        EXPECT_FALSE(ec);
      }
      // 5 s leaves ample room over the 300 ms limit on a busy machine. The server must close
      // without sending anything, because closed_within reports false once it receives data.
      const bool closed = co_await closed_within(socket, 5s);
      EXPECT_TRUE(closed);
    }
    auto answer = co_await s.call("no_such_command");
    CO_ASSERT_OK(answer);
    EXPECT_EQ(answer->status, 400);
  });
}

// Many idle local connections: the server holds at most its limit of them,
// closing the oldest idle one for each newcomer, so a good client is answered
// while they stay open and after they are gone.
TEST_F(ServeTest, ManyIdleConnectionsNeitherExhaustDescriptorsNorLockOutAGoodClient) {
  // Far below the number of connections opened below, so nearly all newcomers arrive with the
  // server at its limit.
  control_options_.max_connections = 32;
  with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
    constexpr std::size_t kIdle = 1000;
    // The good client's pooled connection, opened before the flood.
    auto warm = co_await s.call("no_such_command");
    CO_ASSERT_OK(warm);
    // Counted after the warm-up call, so the client's pooled connection is already part of the
    // baseline.
    const std::size_t before = open_descriptors();
    std::vector<std::shared_ptr<Socket>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
      idle.push_back(co_await connect_raw(s.port));
    }
    co_await sleep_for(300ms);
    // The client ends hold kIdle descriptors; the server's ends are bounded.
    const std::size_t during = open_descriptors();
    // With 1000 client ends and a limit of 32 the process may hold at most 1040 descriptors above
    // the baseline; the 8 are slack for unrelated ones. A server that kept every connection would
    // add about 2000.
    EXPECT_LE(during, before + kIdle + control_options_.max_connections + 8);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::string request = raw_request("POST", "/api/no_such_command", {{"Authorization", "Bearer " + s.token}});
      // A new connection while the server is full: it must displace an idle one and be answered,
      // not turned away.
      RawReply reply = co_await raw_exchange(s.port, request);
      EXPECT_EQ(reply.status, 400);
      // The pooled connection is older than the flood and so an early candidate for closing. The
      // client has to get its answer whether that connection survived or not.
      auto answer = co_await s.call("no_such_command");
      CO_ASSERT_OK(answer);
      EXPECT_EQ(answer->status, 400);
    }
    // Most of the flood was closed by the server.
    std::size_t closed = 0;
    for (const auto& socket : idle) {
      // The closes have already happened, so 1 ms is enough to see them; a connection that is
      // still open costs just that wait.
      const bool was_closed = co_await closed_within(socket, 1ms);
      closed += was_closed ? 1 : 0;
    }
    // At least 1000 - 32 = 968 must be closed, because the server may keep no more than its limit.
    EXPECT_GE(closed, kIdle - control_options_.max_connections);
    // Drops the last pointers and thereby closes the client ends; the pause gives the server time
    // to notice and release its own.
    idle.clear();
    co_await sleep_for(200ms);
    auto after = co_await s.call("no_such_command");
    CO_ASSERT_OK(after);
    EXPECT_EQ(after->status, 400);
    // The 1000 client ends are gone, so only the server's limit and the slack remain above the
    // baseline. A leak of one descriptor per closed connection would far exceed that.
    EXPECT_LE(open_descriptors(), before + control_options_.max_connections + 8);
  });
}

}  // namespace
}  // namespace velnar::node::api::http

namespace velnar::node::api::http {
namespace {

// The pump on a real node: priming sends nothing; an imported wallet (a
// changing command) brings the status and the wallet object, keys in order.
TEST_F(ServeTest, ThePumpSendsStatusAndWalletAfterAChange) {
  with_served(base_config(), [&](std::shared_ptr<app::Node>, Served s) -> Task<void> {
    // Nothing has changed since the start, so the pump must stay silent. The check has to come
    // before the import, which is what triggers events.
    co_await sleep_for(300ms);
    EXPECT_TRUE(s.sink->events().empty());
    const std::string key = net().accounts().at(4).private_key;
    const std::string args = json{{"private_key", key}, {"password", "correct horse"}}.dump();
    auto imported = co_await s.call("import_wallet", args);
    CO_ASSERT_OK(imported);
    EXPECT_EQ(imported->status, 200) << imported->body;
    json status, wallet;
    // Waits up to 80 * 100 ms = 8 s until both events have been seen; they may come in either
    // order and in different passes. Each pass reads the whole record again, so the latest payload
    // wins.
    for (int i = 0; i < 80 && (status.is_null() || wallet.is_null()); ++i) {
      co_await sleep_for(100ms);
      for (const auto& e : s.sink->events()) {
        if (e.name == "node://status") {
          status = e.payload;
        } else if (e.name == "node://wallet-updated") {
          wallet = e.payload;
        }
      }
    }
    EXPECT_TRUE(status.is_object());
    CO_ASSERT_TRUE(wallet.is_object());
    std::vector<std::string> keys;
    for (auto it = wallet.begin(); it != wallet.end(); ++it) {
      keys.push_back(it.key());
    }
    // The whole list is compared, so a field that is added, dropped or renamed fails the test. The
    // interface reads these names.
    EXPECT_EQ(keys, (std::vector<std::string>{"address", "chain_id", "eth", "kind", "zodi"}));
    EXPECT_EQ(wallet["kind"], "in_node");
    EXPECT_EQ(wallet["chain_id"], net().chain_id());
    // The same status is not sent twice.
    std::size_t statuses = 0;
    for (const auto& e : s.sink->events()) {
      statuses += e.name == "node://status" ? 1 : 0;
    }
    // A status that really changed may still follow the import, so one more is allowed in this
    // time. A pump that kept repeating an unchanged status would send more.
    co_await sleep_for(1200ms);
    std::size_t later = 0;
    for (const auto& e : s.sink->events()) {
      later += e.name == "node://status" ? 1 : 0;
    }
    EXPECT_LE(later, statuses + 1);
  });
}

}  // namespace
}  // namespace velnar::node::api::http
