/*
 * Drives the two bridge routes over real loopback HTTP and checks the Host and cookie helpers
 * directly. The fixture builds a BridgeService on a clock that the tests move by hand, mounts it
 * in a server and talks to it through a small blocking client. A test opens a session, loads the
 * page to get the browser cookie, and then posts, because the post helper sends whatever cookie
 * the fixture holds. Answers are read from the receiver kept by open, so a test sees whether a
 * request reached the session as well as its status.
 */
#include "node/features/metamask_bridge/routes.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "node/features/metamask_bridge/page.hpp"
#include "node/features/metamask_bridge/testing/bridge_server.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace velnar::node::metamask_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// An owned copy of a response, so nothing refers to the parser or socket once call has returned.
// Reading a missing header with operator[] inserts an empty string, so absence has to be tested
// with count.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request over a fresh loopback connection; headers given as none are left out.
Reply call(std::uint16_t port, http::verb method, const std::string& target, std::optional<std::string> host,
           std::optional<std::string> origin = std::nullopt, std::string body = {},
           std::optional<std::string> content_type = std::nullopt, std::optional<std::string> cookie = std::nullopt) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // 11 is Beast's way of writing HTTP/1.1.
  http::request<http::string_body> req{method, target, 11};
  if (host) {
    req.set(http::field::host, *host);
  }
  if (origin) {
    req.set(http::field::origin, *origin);
  }
  if (content_type) {
    req.set(http::field::content_type, *content_type);
  }
  if (cookie) {
    req.set(http::field::cookie, *cookie);
  }
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned; otherwise the
  // server would not know how much to read.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A reply body over 8 MiB makes the read below throw, which fails the test.
  parser.body_limit(8 * 1024 * 1024);
  http::read(socket, buffer, parser);
  Reply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    // Names are folded so that lookups such as "set-cookie" work whatever case the server writes.
    // The lambda takes unsigned char because tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    reply.headers[name] = std::string(field.value());
  }
  reply.body = parser.get().body();
  return reply;
}

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    BridgeOptions options;
    // The service sees time stand still until a test stores a new offset in seconds_. The lambda
    // captures the fixture, so the clock members are declared before bridge_ and server_ and
    // outlive them.
    options.monotonic_now = [this] { return start_ + std::chrono::seconds(seconds_.load()); };
    bridge_ = BridgeService::build(std::move(options));
    server_ = std::make_unique<testing::BridgeServer>(bridge_);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    origin_ = "http://" + host_;
  }

  // Registers a session and returns the part of its URL from "/bridge/" on, ready to be a request
  // target. The service refuses to open while its port is 0, so the constructor starts the server
  // first. The receiver is stored because the test reads the answer from it later.
  std::string open(BridgeKind kind) {
    auto opened = bridge_->open(std::move(kind));
    EXPECT_OK(opened);
    receivers_.push_back(std::move(opened->receiver));
    return opened->url.substr(opened->url.find("/bridge/"));
  }
  // A load of the page by a browser that sends `cookie` (a Cookie header).
  Reply page(const std::string& path, std::optional<std::string> host, std::optional<std::string> cookie = {}) {
    return call(server_->port(), http::verb::get, path, std::move(host), std::nullopt, {}, std::nullopt,
                std::move(cookie));
  }
  // Loads the page as the browser whose cookie the posts then carry.
  std::string take(const std::string& path) {
    auto first = page(path, host_);
    EXPECT_EQ(first.status, 200u);
    const std::string set = first.headers["set-cookie"];
    // Cuts at the first semicolon, which leaves name=value without the attributes, as a browser
    // would send it back. With no Set-Cookie header the result is an empty string.
    cookie_ = set.substr(0, set.find(';'));
    return set;
  }
  // Sends cookie_ as it stands at the time of the call. A test that has not loaded the page yet
  // therefore posts without a cookie.
  Reply post(const std::string& path, std::string body, std::optional<std::string> origin,
             std::optional<std::string> host, std::optional<std::string> type = "application/json") {
    return call(server_->port(), http::verb::post, path + "/result", std::move(host), std::move(origin),
                std::move(body), std::move(type), cookie_);
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic because the test thread writes it while the server, which must run elsewhere for the
  // blocking client to get a reply, reads it through the clock.
  std::atomic<long> seconds_{0};
  std::shared_ptr<BridgeService> bridge_;
  std::unique_ptr<testing::BridgeServer> server_;
  // In order of opening, so back() belongs to the latest session.
  std::vector<runtime::MpscReceiver<BridgeResult>> receivers_;
  std::string host_;
  std::string origin_;
  std::optional<std::string> cookie_;  // sent with every post
};

TEST(HostCheck, OnlyThePageAddressOrLocalhostAndThePort) {
  struct Case {
    std::optional<std::string> host;
    bool ok;
  };
  // The match is exact: upper case, a leading zero in the port, a trailing space or a missing port
  // all fail. The case of length 15 is the 14 characters of "localhost:8080" plus a NUL, which a
  // comparison of C strings would miss.
  const Case cases[] = {
      {"localhost:8080", true},     {"127.0.0.1:8080", true},  {"LOCALHOST:8080", false},
      {"127.0.0.1", false},         {"127.0.0.1:8081", false}, {"127.0.0.2:8080", false},
      {"[::1]:8080", false},
      {"localhost", false},         {"localhost:08080", false}, {"localhost:8081", false},
      {"localhost:8080 ", false},   {std::nullopt, false},      {std::string("localhost:8080\0", 15), false},
      {"evil.test:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("<none>"));
    EXPECT_EQ(host_ok(c.host, 8080), c.ok);
  }
}

TEST_F(RoutesTest, PageIsServedOnlyToLocalhostWhileLive) {
  const std::string path = open(MetamaskSign{1, "0xa", "a<b"});
  auto ok = page(path, host_);
  ASSERT_EQ(ok.status, 200u);
  const std::string cookie = ok.headers["set-cookie"].substr(0, ok.headers["set-cookie"].find(';'));
  EXPECT_EQ(ok.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(ok.headers["cache-control"], "no-store");
  EXPECT_EQ(ok.headers["referrer-policy"], "no-referrer");
  // The expected policy is computed from the body as received, so a policy made for other bytes
  // than those sent fails here.
  EXPECT_EQ(ok.headers["content-security-policy"], content_security_policy(ok.body));
  // The raw string holds the six characters of the escape, not a "<": the message sits inside a
  // script, where a literal "<" could begin a closing tag.
  EXPECT_NE(ok.body.find(R"("message":"a\u003cb")"), std::string::npos);
  EXPECT_EQ(page(path, host_, cookie).body, ok.body);  // a reload shows the same page

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> host;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"IPv6 loopback as host", path, "[::1]:" + std::to_string(server_->port()), 403, kOpenViaLocalhost},
      {"another loopback address as host", path, "127.0.0.2:" + std::to_string(server_->port()), 403,
       kOpenViaLocalhost},
      {"no host", path, std::nullopt, 403, kOpenViaLocalhost},
      {"other host", path, "evil.test", 403, kOpenViaLocalhost},
      {"unknown token", "/bridge/" + std::string(64, '0'), host_, 410, kLinkExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = page(c.path, c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // Expired at 300 s.
  seconds_ = 300;
  // The session was opened at offset 0, so its age is exactly 300 s, and the service's >= check
  // counts that boundary as expired. The cookie is the right one, so age alone causes the 410.
  auto expired = page(path, host_, cookie);
  EXPECT_EQ(expired.status, 410u);
  EXPECT_EQ(expired.body, kLinkExpired);
}

TEST_F(RoutesTest, ResultIsTakenOnceFromThePageOrigin) {
  const std::string path = open(MetamaskConnect{1});
  take(path);
  const std::string good = R"({"kind":"address","address":"0xA"})";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    std::optional<std::string> type;
    unsigned status;
  };
  const std::string port = std::to_string(server_->port());
  // The session is live and its cookie is sent with each row, so a refusal comes from the one part
  // the row changes. The last body is 2097153 bytes, one more than the limit.
  const Case refused[] = {
      {"no origin", good, std::nullopt, host_, "application/json", 403},
      {"other loopback origin", good, "http://127.0.0.2:" + port, host_, "application/json", 403},
      {"IPv6 loopback origin", good, "http://[::1]:" + port, host_, "application/json", 403},
      {"null origin", good, "null", host_, "application/json", 403},
      {"https origin", good, "https://localhost:" + port, host_, "application/json", 403},
      {"wrong host", good, origin_, "[::1]:" + port, "application/json", 403},
      {"not json", "{", origin_, host_, "application/json", 400},
      {"wrong shape", R"({"kind":"signature","signature":"0x"})", origin_, host_, "application/json", 422},
      {"text body", good, origin_, host_, "text/plain", 415},
      {"no content type", good, origin_, host_, std::nullopt, 415},
      {"too large", std::string(kMaxResultBody + 1, ' '), origin_, host_, "application/json", 413},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = post(path, c.body, c.origin, c.host, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // None of them reached the session.
  EXPECT_TRUE(bridge_->session(path.substr(8)).has_value());
  // The status alone would not show that a refused body stayed out of the channel.
  EXPECT_FALSE(receivers_.back().try_recv().has_value());

  // A charset parameter after the media type must not cause a 415.
  auto first = post(path, good, origin_, host_, "application/json; charset=utf-8");
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.body.empty());
  auto delivered = receivers_.back().try_recv();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(*delivered, BridgeResult::address("0xA"));
  // The first answer removed the session, so the same valid post now finds nothing.
  auto used = post(path, good, origin_, host_);
  EXPECT_EQ(used.status, 410u);
  EXPECT_TRUE(used.body.empty());
  EXPECT_EQ(page(path, host_).status, 410u);
  EXPECT_EQ(post("/bridge/" + std::string(64, '1'), good, origin_, host_).status, 410u);
}

TEST_F(RoutesTest, ExpiredSessionRefusesItsResult) {
  const std::string path = open(MetamaskConnect{1});
  take(path);
  // One second past the boundary. The cookie, Origin and body are all valid, and the waiter must
  // still receive nothing.
  seconds_ = 301;
  EXPECT_EQ(post(path, R"({"kind":"address","address":"0xA"})", origin_, host_).status, 410u);
  EXPECT_FALSE(receivers_.back().try_recv().has_value());
}

TEST_F(RoutesTest, MessageWithMarkupTravelsIntact) {
  const std::string message = "</script><img src=x onerror=alert(1)>";
  const std::string path = open(MetamaskSign{1, "0xa", message});
  auto r = page(path, host_);
  ASSERT_EQ(r.status, 200u);
  // Done by hand instead of through take, because this test also needs the body of the first load.
  cookie_ = r.headers["set-cookie"].substr(0, r.headers["set-cookie"].find(';'));
  EXPECT_EQ(r.body.find(message), std::string::npos);
  // The error the page posts may hold any text; it is data, not markup.
  auto posted = post(path, to_json_text(BridgeResult::error(message)), origin_, host_);
  EXPECT_EQ(posted.status, 204u);
  // value() throws when nothing was delivered, so an empty channel fails the test too.
  EXPECT_EQ(receivers_.back().try_recv().value(), BridgeResult::error(message));
}

// Whoever else reads the page address (another user in the process list,
// another browser) finds the session taken by the browser that loaded it
// first; that browser's reloads and its post go on.
TEST_F(RoutesTest, TheFirstBrowserKeepsTheSessionAndOthersAreRefused) {
  const std::string path = open(MetamaskConnect{1});
  // "/bridge/" is eight characters long; what follows is the token.
  const std::string token = path.substr(8);
  const std::string set = take(path);
  EXPECT_EQ(set, cookie_.value() + "; Path=" + path + "; HttpOnly; SameSite=Strict");
  // The name, one "=" and 64 hex digits, which is a 32-byte key.
  EXPECT_EQ(cookie_->size(), std::string(kBrowserCookie).size() + 1 + 64);
  // The page address must not reveal the key, since whoever sees the address would then hold the
  // cookie as well.
  EXPECT_EQ(cookie_->find(token), std::string::npos);
  const std::string key = cookie_->substr(cookie_->find('=') + 1);

  const std::string good = R"({"kind":"address","address":"0xA"})";
  // The second row has the right length but other content, and the last is one character short, so
  // both the comparison and the length check are exercised.
  const struct {
    std::string name;
    std::optional<std::string> cookie;
  } others[] = {
      {"no cookie", std::nullopt},
      {"a cookie of its own", std::string(kBrowserCookie) + "=" + std::string(64, 'a')},
      {"the key under another name", "other=" + key},
      {"a part of the key", std::string(kBrowserCookie) + "=" + key.substr(1)},
  };
  telemetry::init();
  ::testing::internal::CaptureStderr();
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    auto refused = page(path, host_, other.cookie);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, kLinkInOtherBrowser);
    // A refused browser must not be handed a key, or its next load would pass.
    EXPECT_EQ(refused.headers.count("set-cookie"), 0u);
    // post reads cookie_, so the other browser's cookie is swapped in for one call and the owner's
    // put back afterwards.
    const std::optional<std::string> mine = std::exchange(cookie_, other.cookie);
    EXPECT_EQ(post(path, good, origin_, host_).status, 403u);
    cookie_ = mine;
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("trang MetaMask bị mở từ một trình duyệt khác; đã từ chối"), std::string::npos) << logged;
  // The warning must name neither the token nor the key, because either one in a log would give
  // away part of what the session depends on.
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;
  EXPECT_EQ(logged.find(key), std::string::npos) << logged;
  EXPECT_FALSE(receivers_.back().try_recv().has_value());

  // The first browser reloads (among its other cookies) and answers.
  auto reload = page(path, host_, "theme=dark; " + *cookie_ + "; lang=en");
  EXPECT_EQ(reload.status, 200u);
  // A second key would replace the first in the browser, while the session keeps the one it stored
  // at the first load.
  EXPECT_EQ(reload.headers.count("set-cookie"), 0u);
  EXPECT_EQ(post(path, good, origin_, host_).status, 204u);
  EXPECT_EQ(receivers_.back().try_recv(), BridgeResult::address("0xA"));
  // Once answered, the session is gone even for the browser that owned it.
  EXPECT_EQ(page(path, host_, cookie_).status, 410u);
}

TEST(BrowserCookie, ReadFromTheCookieHeader) {
  // The whole name has to match, with or without a space after the semicolon. A name without "="
  // gives none, while "=" with nothing after it gives an empty value.
  const std::string name(kBrowserCookie);
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> value;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {name + "=abc", "abc"},
      {"a=1; " + name + "=abc; b=2", "abc"},
      {"a=1;" + name + "=abc", "abc"},
      {"x" + name + "=abc", std::nullopt},
      {name + "x=abc", std::nullopt},
      {name, std::nullopt},
      {name + "=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(browser_cookie(c.header), c.value);
  }
}

}  // namespace
}  // namespace velnar::node::metamask_bridge
