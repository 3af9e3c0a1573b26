#include "node/shared/http/http_client.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/http/testing/scripted_server.hpp"
#include "node/shared/http/testing/test_cert.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::http {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::Reply;
using testing::ScriptedServer;

using testing::contains;

Reply ok(std::string body = "ok") {
  Reply r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

struct Run {
  std::vector<Result<HttpResponse>> results;
  std::size_t idle_after = 0;
};

// Sends the requests one after the other through one client made on the task's
// executor (the client must not outlive the context run_task makes).
Task<Run> send_all(HttpClientOptions client_options, std::vector<HttpRequest> requests, RequestOptions options,
                   runtime::CancelToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = HttpClient::create(executor, std::move(client_options));
  if (!client) {
    throw std::runtime_error(client.error().display());
  }
  Run run;
  for (auto& request : requests) {
    auto r = co_await (*client)->send(std::move(request), token, options);
    run.results.push_back(std::move(r));
  }
  run.idle_after = (*client)->idle_connections();
  co_return run;
}

Run run_requests(std::vector<HttpRequest> requests, RequestOptions options = {}, HttpClientOptions client = {},
                 runtime::CancelToken token = runtime::CancelToken()) {
  return run_task(send_all(std::move(client), std::move(requests), options, std::move(token)));
}

Result<HttpResponse> run_one(HttpRequest request, RequestOptions options = {}, HttpClientOptions client = {},
                             runtime::CancelToken token = runtime::CancelToken()) {
  std::vector<HttpRequest> requests;
  requests.push_back(std::move(request));
  return std::move(run_requests(std::move(requests), options, std::move(client), std::move(token)).results.front());
}

HttpRequest get(std::string url) { return HttpRequest{Method::Get, std::move(url), {}, {}}; }

TEST(HttpClient, PostSendsBodyAndHeadersAndReturnsTheAnswer) {
  ScriptedServer server([](const Received& got) {
    Reply r = ok("echo:" + got.body);
    r.status = 201;
    r.headers.emplace_back("X-Answer", "42");
    return r;
  });
  auto r = run_one(HttpRequest{Method::Post, server.url("/rpc?x=1"), {{"X-Key", "k"}, {"Content-Type", "a/b"}}, "hello"});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "echo:hello");
  EXPECT_EQ(r->header("x-answer"), "42");
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/rpc?x=1");
  EXPECT_EQ(got[0].header("X-Key"), "k");
  EXPECT_EQ(got[0].header("Content-Type"), "a/b");
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got[0].header("Content-Length"), "5");
  EXPECT_EQ(got[0].header("Authorization"), "");
}

TEST(HttpClient, UserInfoBecomesBasicAuthorization) {
  ScriptedServer server([](const Received&) { return ok(); });
  const std::string url = "http://user:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_OK(run_one(get(url)));
  EXPECT_EQ(server.received().at(0).header("Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
}

TEST(HttpClient, KeepAliveReusesOneConnectionPerOrigin) {
  struct Case {
    const char* name;
    bool server_closes;
    std::size_t connections;
    std::size_t idle_after;
  };
  for (const Case c : {Case{"keep-alive", false, 1, 1}, Case{"server closes", true, 3, 0}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Received& got) {
      Reply r = ok(got.target);
      r.close = c.server_closes;
      return r;
    });
    std::vector<HttpRequest> requests;
    for (const char* path : {"/a", "/b", "/c"}) {
      requests.push_back(get(server.url(path)));
    }
    auto run = run_requests(std::move(requests));
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_OK(run.results[i]);
      EXPECT_EQ(run.results[i]->body, std::string("/") + static_cast<char>('a' + i));
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(run.idle_after, c.idle_after);
  }
}

TEST(HttpClient, IdleConnectionClosedByTheServerIsReplacedOnce) {
  // The first answer promises keep-alive and then the server closes: the next
  // request finds the pooled connection dead and must go out on a new one.
  ScriptedServer server([](const Received& got) {
    Reply r;
    if (got.connection == 1) {
      r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nfirst";
    } else {
      r = ok("second");
    }
    return r;
  });
  std::vector<HttpRequest> requests;
  requests.push_back(get(server.url("/1")));
  requests.push_back(HttpRequest{Method::Post, server.url("/2"), {}, "body"});
  auto run = run_requests(std::move(requests));
  ASSERT_OK(run.results[0]);
  EXPECT_EQ(run.results[0]->body, "first");
  ASSERT_OK(run.results[1]);
  EXPECT_EQ(run.results[1]->body, "second");
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, FailuresNameTheCauseAndOnlyTheOrigin) {
  // Every URL carries secrets in the user-info, path and query.
  const std::string secret_path = "/v3/SECRETKEY?apikey=SECRETQUERY";
  struct Case {
    const char* name;
    std::function<Reply(const Received&)> handler;
    const char* expected;
  };
  const Case cases[] = {
      {"slow answer", [](const Received&) { Reply r = ok(); r.delay = 10s; return r; }, "timed out"},
      {"truncated body",
       [](const Received&) { Reply r; r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial"; return r; },
       "connection closed before the response ended"},
      {"body over the limit", [](const Received&) { return ok(std::string(2000, 'x')); }, "exceeds the size limit"},
      {"chunked body over the limit",
       [](const Received&) {
         Reply r;
         r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'y') +
                 "\r\n400\r\n" + std::string(1024, 'y') + "\r\n0\r\n\r\n";
         return r;
       },
       "exceeds the size limit"},
      {"not http", [](const Received&) { Reply r; r.raw = "SSH-2.0-OpenSSH\r\n\r\n"; return r; }, "malformed http response"},
      {"closed without answer", [](const Received&) { Reply r; r.raw = ""; return r; }, "connection closed"},
  };
  RequestOptions options;
  options.timeout = 100ms;
  options.body_limit = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.handler);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string url = "http://SECRETUSER:SECRETPW@127.0.0.1:" + std::to_string(server.port()) + secret_path;
    auto r = run_one(HttpRequest{Method::Post, url, {}, "{}"}, options);
    EXPECT_ERR(r, AppError::Kind::Network);
    if (!r) {
      const std::string text = r.error().text();
      EXPECT_TRUE(contains(text, c.expected)) << text;
      EXPECT_TRUE(contains(text, "POST " + origin + ": ")) << text;
      EXPECT_FALSE(contains(text, "SECRET")) << text;
    }
  }
}

TEST(HttpClient, ClosedPortIsConnectionRefused) {
  const auto port = testing::closed_port();
  auto r = run_one(get("http://127.0.0.1:" + std::to_string(port) + "/SECRET?k=SECRET"));
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_EQ(r.error().text(), "GET http://127.0.0.1:" + std::to_string(port) + ": connection refused");
}

Task<Result<HttpResponse>> get_cancelled_in_flight(const ScriptedServer* server) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = HttpClient::create(executor);
  if (!client) {
    throw std::runtime_error(client.error().display());
  }
  runtime::CancelToken token;
  boost::asio::co_spawn(executor, testing::cancel_once_received(server, token), boost::asio::detached);
  auto r = co_await (*client)->get(server->url("/"), token);
  co_return r;
}

TEST(HttpClient, CancellingTheTokenEndsARequestInFlight) {
  // The server would answer only much later; the token is cancelled once the
  // request has arrived.
  ScriptedServer server([](const Received&) {
    Reply r = ok();
    r.delay = 10s;
    return r;
  });
  auto r = run_task(get_cancelled_in_flight(&server));
  EXPECT_ERR(r, ErrorCode::Cancelled);
  EXPECT_EQ(server.received().size(), 1u);

  // A token cancelled before the call sends nothing.
  runtime::CancelToken token;
  token.cancel();
  ScriptedServer idle([](const Received&) { return ok(); });
  auto early = run_one(get(idle.url("/")), {}, {}, token);
  EXPECT_ERR(early, ErrorCode::Cancelled);
  EXPECT_EQ(idle.connections(), 0u);
}

TEST(HttpClient, GetFollowsRedirectsPostDoesNot) {
  ScriptedServer target([](const Received& got) { return ok("target " + got.header("Authorization")); });
  ScriptedServer server([&](const Received& got) {
    Reply r;
    r.status = 302;
    if (got.target == "/same") {
      r.headers = {{"Location", "/landed"}};
    } else if (got.target == "/other") {
      r.headers = {{"Location", target.url("/there")}};
    } else if (got.target == "/loop") {
      r.headers = {{"Location", "/loop"}};
    } else {
      r = ok("landed " + got.header("Authorization"));
    }
    return r;
  });
  const std::string with_user = "http://u:p@127.0.0.1:" + std::to_string(server.port());

  auto same = run_one(get(with_user + "/same"));
  ASSERT_OK(same);
  EXPECT_EQ(same->body, "landed Basic dTpw");  // same origin keeps the credentials

  auto other = run_one(get(with_user + "/other"));
  ASSERT_OK(other);
  EXPECT_EQ(other->body, "target ");  // another origin never sees them

  auto loop = run_one(get(server.url("/loop")));
  ASSERT_OK(loop);
  EXPECT_EQ(loop->status, 302);  // gives up after the limit and returns the answer

  auto post = run_one(HttpRequest{Method::Post, server.url("/same"), {}, "x"});
  ASSERT_OK(post);
  EXPECT_EQ(post->status, 302);
}

TEST(HttpClient, RejectsBadUrlsAndHeaderInjection) {
  EXPECT_ERR(run_one(get("ftp://127.0.0.1/")), AppError::Kind::Invalid);
  ScriptedServer server([](const Received&) { return ok(); });
  for (const auto& header : {std::pair<std::string, std::string>{"X-A", "v\r\nInjected: 1"},
                             std::pair<std::string, std::string>{"Bad Name", "v"},
                             std::pair<std::string, std::string>{"", "v"}}) {
    SCOPED_TRACE(header.first);
    EXPECT_ERR(run_one(HttpRequest{Method::Post, server.url("/"), {header}, ""}), AppError::Kind::Invalid);
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, SharedByConcurrentRequestsOnAThreadPool) {
  ScriptedServer server([](const Received& got) { return ok(got.body); });
  runtime::Runtime runtime(4);
  // Declared after the runtime: its sockets must go before the runtime's context.
  auto client = HttpClient::create(runtime.executor());
  ASSERT_OK(client);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto r = runtime::block_on(runtime.executor(), (*client)->post(server.url("/"), body, {}));
        if (r && r->body == body) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good.load(), 40);
  EXPECT_LE((*client)->idle_connections(), 4u);
}

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new testing::TestCert(testing::make_self_signed_cert("localhost", "DNS:localhost")); }
  static void TearDownTestSuite() { delete cert_; }

  static HttpClientOptions trusting() {
    HttpClientOptions options;
    options.trusted_ca_pem = {cert_->cert_pem};
    return options;
  }
  static testing::TestCert* cert_;
};
testing::TestCert* HttpsTest::cert_ = nullptr;

TEST_F(HttpsTest, VerifiesTheCertificateAndTheHostName) {
  ScriptedServer server([](const Received&) { return ok("secure"); }, *cert_);
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/SECRET";
  const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/SECRET";
  struct Case {
    const char* name;
    std::string url;
    bool trust;
    const char* error;  // null when it must succeed
  };
  const Case cases[] = {
      {"untrusted certificate", by_name, false, "certificate verify failed"},
      {"trusted certificate", by_name, true, nullptr},
      {"name not in the certificate", by_address, true, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_one(get(c.url), {}, c.trust ? trusting() : HttpClientOptions{});
    if (c.error == nullptr) {
      ASSERT_OK(r);
      EXPECT_EQ(r->body, "secure");
    } else {
      EXPECT_ERR(r, AppError::Kind::Network);
      if (!r) {
        EXPECT_TRUE(contains(r.error().text(), c.error)) << r.error().text();
        EXPECT_TRUE(contains(r.error().text(), "tls handshake failed")) << r.error().text();
        EXPECT_FALSE(contains(r.error().text(), "SECRET"));
      }
    }
  }
  // Only the trusted request got through the handshake, and it named the host.
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].server_name, "localhost");
}

TEST_F(HttpsTest, KeepsTlsConnectionsAlive) {
  ScriptedServer server([](const Received& got) { return ok(got.body); }, *cert_);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  std::vector<HttpRequest> requests;
  requests.push_back(HttpRequest{Method::Post, url, {}, "one"});
  requests.push_back(HttpRequest{Method::Post, url, {}, "two"});
  auto run = run_requests(std::move(requests), {}, trusting());
  ASSERT_OK(run.results[0]);
  ASSERT_OK(run.results[1]);
  EXPECT_EQ(run.results[1]->body, "two");
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpsTest, RefusesARedirectToPlainHttp) {
  ScriptedServer plain([](const Received&) { return ok(); });
  ScriptedServer server([&](const Received&) {
    Reply r;
    r.status = 301;
    r.headers = {{"Location", plain.url("/")}};
    return r;
  }, *cert_);
  auto r = run_one(get("https://localhost:" + std::to_string(server.port()) + "/"), {}, trusting());
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_TRUE(contains(r.error().text(), "redirect from https to http refused"));
  EXPECT_EQ(plain.connections(), 0u);
}

TEST(HttpClientCreate, RejectsAnUnusableTrustedCertificate) {
  boost::asio::io_context context;
  HttpClientOptions options;
  options.trusted_ca_pem = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
  EXPECT_ERR(HttpClient::create(context.get_executor(), options), AppError::Kind::Config);
}

}  // namespace
}  // namespace velnar::node::http
