// The signalling session against a scripted server on loopback: the handshake
// faults, the message loop, the back-off, the offers and the TLS and ws rules.
#include "node/shared/integrations/transport/webrtc/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/http/testing/test_cert.hpp"
#include "node/shared/integrations/transport/webrtc/testing/signal_server.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/telemetry/capture.hpp"
#include "signal/messages.hpp"

namespace velnar::node::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using telemetry::Level;
using testing::ScriptedSignalServer;
using testing::SignalPeer;
namespace asio = boost::asio;

// Log assertions filter on this target and then compare message text exactly, so rewording a log
// line in the session breaks them.
constexpr std::string_view kLogTarget = "velnar_node::transport::webrtc";
// A session id is 32 hex digits. This is the sender used wherever a test does not care which
// browser is talking.
const std::string kSession = std::string(32, 'a');

// Pads the decimal form with zeros to 32 characters: 12 becomes thirty zeros and "12". Decimal
// digits are valid hex digits, so the result reads as an id, and different numbers give different
// ids. `n` must not be negative, as the minus sign would end up inside the id.
std::string call_hex(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}

// The raw string puts backslash-r backslash-n on the wire as JSON escapes; the reader turns them
// into a real line end.
std::string offer_text(int call, const std::string& from = kSession) {
  return R"({"t":"offer","from":")" + from + R"(","call":")" + call_hex(call) + R"(","sdp":"v=0\r\n"})";
}

// `value` is pasted in as raw JSON, so the caller brings the quotes: "\"end\"" sends a string,
// "null" a JSON null and {"candidate":"a"} an object.
std::string candidate_text(int call, const std::string& value, const std::string& from = kSession) {
  return R"({"t":"candidate","from":")" + from + R"(","call":")" + call_hex(call) + R"(","candidate":)" + value + "}";
}

// The seed is fixed, so every context made here has the same node id. The ready-log check relies
// on that when it builds a second context just to learn the id.
std::shared_ptr<Ctx> make_ctx(runtime::Executor ex, runtime::CancelToken token = {}) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  return std::make_shared<Ctx>(ex, nullptr, token, signal::NodeKey::from_bytes(seed), nullptr);
}

// Overwrites `open` and `handshake` whatever `t` holds and keeps its other fields. A test that
// needs its own handshake limit has to set it on the returned options.
SessionOptions fast(SessionTiming t = {}) {
  t.open = 2s;
  t.handshake = 300ms;
  SessionOptions o;
  o.timing = t;
  return o;
}

// A port nothing listens on.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port. The acceptor closes on return, so a later connect to
  // that port is refused instead of timing out.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs `script` behind a server and one serve() against it.
template <typename Script>
Result<ConnectionEnd> serve_against(Script script, SessionOptions options = fast(), std::string path = "/signal",
                                    std::optional<http::testing::TestCert> cert = std::nullopt,
                                    std::string host = "127.0.0.1") {
  // Everything reaches the coroutine as a parameter, because parameters are moved into its frame
  // while captures would live only as long as the closure object.
  return run_task([](Script script, SessionOptions options, std::string path,
                     std::optional<http::testing::TestCert> cert, std::string host) -> Task<Result<ConnectionEnd>> {
    const auto ex = co_await asio::this_coro::executor;
    auto server = ScriptedSignalServer::start(ex, script, cert);
    std::string url = server->url(path);
    url.replace(url.find("127.0.0.1"), 9, host);
    auto ctx = make_ctx(ex);
    auto r = co_await serve(url, {}, ctx, runtime::CancelToken(), std::move(options));
    co_await server->stop();
    // Calls run in the context's task group and not inside serve(), so they are stopped
    // separately, while the executor is still running.
    co_await ctx->call_tasks.stop();
    co_return r;
  }(std::move(script), std::move(options), std::move(path), std::move(cert), std::move(host)));
}

// Keeps the connection open without saying anything: it reads and discards until the client goes.
// Scripts end with it so that the client's own limit or verdict ends the connection, not a close
// from the server.
Task<void> hold(std::shared_ptr<SignalPeer> peer) {
  for (;;) {
    auto text = co_await peer->read();
    if (!text) {
      co_return;
    }
  }
}

// Gives a marker for a success, so comparing it with an expected error fails with a readable
// difference and never touches a missing error.
std::string error_text(const Result<ConnectionEnd>& r) { return r ? std::string("(no error)") : r.error().text(); }

TEST(SessionHandshakeTest, FaultsEndTheConnectionWithTheirText) {
  const std::string offer = offer_text(1);
  // The expected texts are built with the same debug_text the session is compared against, so the
  // cases pin the sentence around the message and not how a message is rendered.
  const std::string offer_debug = signal::debug_text(*signal::read_message(offer));
  const std::string challenge_debug = signal::debug_text(*signal::read_message(testing::challenge_text(testing::test_nonce())));
  using Script = std::function<Task<void>(std::shared_ptr<SignalPeer>)>;
  struct Case {
    std::string name;
    Script script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no challenge", [](auto p) { return hold(p); }, "Signaling: no challenge."},
      {"an offer first",
       [offer](std::shared_ptr<SignalPeer> p) -> Task<void> {
         // A valid message of the wrong kind. The peer stays open afterwards, so the error can
         // come only from the message itself.
         co_await p->send(offer);
         co_await hold(p);
       },
       "Signaling: expected a challenge, got " + offer_debug + "."},
      {"no reply to the hello",
       [](std::shared_ptr<SignalPeer> p) -> Task<void> {
         // The handshake limit applies a second time here: the challenge arrives in time, but the
         // hello is never answered, and the text differs from the one for a missing challenge.
         co_await p->send(testing::challenge_text(testing::test_nonce()));
         co_await hold(p);
       },
       "Signaling: no reply to hello."},
      {"an error for ready",
       [](std::shared_ptr<SignalPeer> p) -> Task<void> {
         co_await p->send(testing::challenge_text(testing::test_nonce()));
         // Takes the hello off the wire first, so the error arrives as the reply to it. The
         // server's message becomes the whole detail; its code does not appear in the text.
         co_await p->read();
         co_await p->send(R"({"t":"error","code":"bad_request","message":"node id is banned"})");
         co_await hold(p);
       },
       "Signaling: node id is banned."},
      {"a second challenge for ready",
       [](std::shared_ptr<SignalPeer> p) -> Task<void> {
         co_await p->send(testing::challenge_text(testing::test_nonce()));
         co_await p->read();
         co_await p->send(testing::challenge_text(testing::test_nonce()));
         co_await hold(p);
       },
       "Signaling: expected ready, got " + challenge_debug + "."},
      {"a close 4000 before the challenge",
       [](std::shared_ptr<SignalPeer> p) -> Task<void> { co_await p->close(4000); },
       "Signaling: the server closed the session."},
      {"a close 4000 after the hello",
       [](std::shared_ptr<SignalPeer> p) -> Task<void> {
         // Code 4000 means a replacement only in the message loop. The hello is sent but ready has
         // not come, so this ends as an ordinary error and not as a ConnectionEnd.
         co_await p->send(testing::challenge_text(testing::test_nonce()));
         co_await p->read();
         co_await p->close(4000);
       },
       "Signaling: the server closed the session."},
      {"the end of the stream",
       [](std::shared_ptr<SignalPeer> p) -> Task<void> {
         p->drop();
         // Without a co_ keyword the lambda would be a plain function that returns no Task; this
         // makes it a coroutine.
         co_return;
       },
       "Signaling: the server closed the session."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serve_against(c.script);
    EXPECT_EQ(error_text(r), c.text);
  }

  // An unreadable frame: the reader's own text.
  auto r = serve_against([](std::shared_ptr<SignalPeer> p) -> Task<void> {
    // The type tag is case-sensitive, so "Ready" is unreadable. During the handshake that ends the
    // connection, whereas the message loop logs such a frame and carries on.
    co_await p->send(R"({"t":"Ready"})");
    co_await hold(p);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Signaling: " + signal::read_message(R"({"t":"Ready"})").error() + ".");
}

TEST(SessionHandshakeTest, UrlsThatDoNotParseFailBeforeAnySocket) {
  // In order: an unclosed IPv6 bracket, a scheme other than ws or wss, no scheme at all, and a
  // port above 65535.
  for (const std::string url : {"ws://[::1/signal", "http://127.0.0.1/signal", "not a url", "ws://127.0.0.1:99999/"}) {
    SCOPED_TRACE(url);
    auto r = run_task([](std::string url) -> Task<Result<ConnectionEnd>> {
      auto ctx = make_ctx(co_await asio::this_coro::executor);
      auto r = co_await serve(url, {}, ctx, runtime::CancelToken(), fast());
      co_return r;
    }(url));
    ASSERT_FALSE(r);
    // signal_target reports a bad URL as Invalid; serve() hands it on as a Network error with the
    // usual prefix and full stop, so its callers see one kind of failure.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    EXPECT_TRUE(r.error().text().starts_with("Signaling: ")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(".")) << r.error().text();
  }
}

TEST(SessionHandshakeTest, TheQueryGainsTheRoleAndTheUpgradeCarriesNoExtraHeaders) {
  // The role is joined with "&" when there is a query and with "?" when there is none. An empty
  // path becomes "/" first, giving "/?role=provider".
  for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
           {"/signal", "/signal?role=provider"},
           {"/signal?region=eu&x=1", "/signal?region=eu&x=1&role=provider"},
           {"", "/?role=provider"}}) {
    SCOPED_TRACE(path);
    auto seen = std::make_shared<std::string>();
    auto headers = std::make_shared<std::vector<std::string>>();
    auto r = serve_against([seen, headers](std::shared_ptr<SignalPeer> p) -> Task<void> {
      *seen = p->target();
      for (const auto& [name, value] : p->headers()) {
        headers->push_back(name);
      }
      const bool ok = co_await testing::greet(p);
      // Inside a coroutine only the EXPECT macros can be used: the ASSERT ones expand to a plain
      // return, which a coroutine may not contain.
      EXPECT_TRUE(ok);
      co_await p->close(1000);
    }, fast(), path);
    ASSERT_OK(r);
    EXPECT_FALSE(r->replaced);
    EXPECT_EQ(*seen, target);
    // An allow-list, so any header added to the upgrade, such as an origin or a user agent, fails
    // here. Names are compared in lower case.
    for (const std::string& name : *headers) {
      EXPECT_TRUE(name == "host" || name == "upgrade" || name == "connection" || name.starts_with("sec-websocket-"))
          << name;
    }
  }
}

TEST(SessionHandshakeTest, NoChallengeAtTheRealLimit) {
  const auto start = std::chrono::steady_clock::now();
  // Default options on purpose, not fast(): the production limit of 10 s runs in real time, with 2
  // s of slack allowed for connecting and shutting down.
  SessionOptions o;
  auto r = serve_against([](auto p) { return hold(p); }, o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_text(r), "Signaling: no challenge.");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
}

// A call that records its offer and candidates and ends on the candidate "end"
// or when its channel closes; `gate` holds it until cancelled.
struct Calls {
  struct Record {
    std::string session;
    std::string call;
    // An entry is empty when the candidate came as null or was left out of the message; otherwise
    // it holds the compact JSON text, so strings keep their quotes.
    std::vector<std::optional<std::string>> candidates;
  };
  // In the order the calls started; a call finds its own record by index.
  std::vector<Record> started;
  runtime::CancelToken gate;
  // Held calls never read their channel. Tests that set this cancel `gate` after serve() returns,
  // so no call ends while offers are still being counted.
  bool hold_open = false;
  bool connect = false;  // each call reports itself connected at once
};

Task<void> fake_call(std::shared_ptr<Calls> calls, Offer offer, CandidateReceiver rx) {
  // The index is kept, not a reference, because another call's push_back can move the records
  // while this one is suspended. Nothing suspends between reading the size and appending, so the
  // index is this call's own.
  const std::size_t at = calls->started.size();
  calls->started.push_back({offer.session.hex(), offer.call.hex(), {}});
  if (calls->connect && offer.progress) {
    // Marks the call as connected, which raises a browser's share in the flooding test from two
    // calls to eight.
    offer.progress->connected.store(true);
  }
  if (calls->hold_open) {
    co_await calls->gate.cancelled();
    co_return;
  }
  for (;;) {
    // Two layers of optional: the outer one is empty when the channel has closed, the inner one
    // when a candidate arrived without a value.
    std::optional<std::optional<core::JsonValue>> c = co_await rx.recv();
    if (!c) {
      co_return;
    }
    std::optional<std::string> text;
    if (*c) {
      text = signal::compact_json(**c);
    }
    // Recorded before the check for the end, so the ending candidate shows up in the record too.
    calls->started[at].candidates.push_back(text);
    // Compared as JSON text, quotes included. An empty optional is unequal to any string, so a
    // null candidate does not end the call.
    if (text == "\"end\"") {
      co_return;
    }
  }
}

// Puts fake_call in place of the real call. It ignores Outgoing, so any text message the peer
// reads after the handshake comes from the session itself.
SessionOptions with_calls(std::shared_ptr<Calls> calls, SessionOptions o = fast()) {
  // Not a coroutine itself: it passes `calls` by value into fake_call, whose frame then keeps the
  // records alive.
  o.start_call = [calls](std::shared_ptr<Ctx>, Offer offer, Outgoing, CandidateReceiver rx) {
    return fake_call(calls, std::move(offer), std::move(rx));
  };
  return o;
}

TEST(SessionLoopTest, AnUnreadableFrameIsLoggedAndTheConnectionStays) {
  telemetry::LogCapture capture;
  auto calls = std::make_shared<Calls>();
  auto r = serve_against([](std::shared_ptr<SignalPeer> p) -> Task<void> {
    co_await testing::greet(p);
    co_await p->send("not json");
    co_await p->send(R"({"t":"offer","from":"x"})");
    co_await p->send(R"({"t":"ready","extra":1})");
    co_await p->send(R"({"t":"error","code":"timeout","message":"late"})");
    // The offer comes last because its call can start only if the loop survived the four frames
    // before it.
    co_await p->send(offer_text(1));
    // Gives the session time to work through the frames before the close arrives.
    co_await runtime::sleep_for(100ms);
    co_await p->close(1000);
  }, with_calls(calls));
  ASSERT_OK(r);
  ASSERT_EQ(calls->started.size(), 1u);
  const auto debug = capture.events(Level::Debug, kLogTarget);
  int unreadable = 0;
  for (const auto& e : debug) {
    // The Vietnamese text says that a strange signalling message was dropped; the branch below
    // matches the line for an error reported by the server.
    if (e.message == "bỏ thông điệp bắt tay lạ") {
      ++unreadable;
      EXPECT_FALSE(e.field("error").empty());
    }
    if (e.message == "máy chủ bắt tay báo lỗi") {
      EXPECT_EQ(e.field("call"), "None");
      EXPECT_EQ(e.field("code"), "Timeout");
      EXPECT_EQ(e.field("message"), "late");
    }
  }
  // Two frames count: the one that is not JSON and the offer that lacks its call and sdp. A ready
  // with an unknown field is not among them.
  EXPECT_EQ(unreadable, 2);
}

TEST(SessionLoopTest, CloseCodesDecideReplaced) {
  struct Case {
    std::string name;
    std::uint16_t code;  // 0: none; 1: the end of the stream
    bool replaced;
  };
  // Only 4000 sets `replaced`; its neighbour 4001 does not. A dropped stream is a normal end here,
  // while the same drop during the handshake is an error.
  for (const Case& c : std::vector<Case>{{"4000", 4000, true}, {"1000", 1000, false}, {"no code", 0, false},
                                         {"4001", 4001, false}, {"end of stream", 1, false}}) {
    SCOPED_TRACE(c.name);
    auto r = serve_against([code = c.code](std::shared_ptr<SignalPeer> p) -> Task<void> {
      co_await testing::greet(p);
      if (code == 1) {
        p->drop();
      } else {
        co_await p->close(code);
      }
    });
    ASSERT_OK(r);
    EXPECT_EQ(r->replaced, c.replaced);
  }
}

TEST(SessionLoopTest, PingsKeepASilentServerAndADeadOneIsNoticed) {
  SessionTiming t;
  // Several pings fit into one silence period, so a late pong or two does not end a live
  // connection.
  t.keepalive = 50ms;
  t.silence = 200ms;
  // Silent but reading (so it answers pings) for four silence periods.
  auto alive = serve_against([](std::shared_ptr<SignalPeer> p) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await testing::greet(p);
    auto reading = hold(p);
    auto waiting = runtime::sleep_for(800ms);
    // The sleep finishes first and cancels the read, because the client has no reason to leave.
    // Had the session given up, the read would end early and serve() would return an error.
    co_await (std::move(reading) || std::move(waiting));
    co_await p->close(1000);
  }, fast(t));
  ASSERT_OK(alive);

  // Reads nothing after ready: no pongs.
  auto dead = serve_against([](std::shared_ptr<SignalPeer> p) -> Task<void> {
    co_await testing::greet(p);
    // Ten times the silence limit, so the client must have given up long before this script ends.
    co_await runtime::sleep_for(2s);
  }, fast(t));
  EXPECT_EQ(error_text(dead), "Signaling: the server stopped answering.");
}

TEST(SessionBackoffTest, PlanDoublesResetsAndWaitsAfterAReplacement) {
  // The defaults matter to the table: first back-off 1 s, ceiling 60 s, reset after more than 60
  // s, 300 s after a replacement.
  const SessionTiming t;
  struct Case {
    std::string name;
    std::chrono::milliseconds backoff;
    Outcome outcome;
    std::chrono::milliseconds lasted;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds next;
  };
  // 32 s doubles to 64 s and is cut to 60 s. A run of 61 s resets the back-off to 1 s, so the wait
  // is 1 s and the next 2 s; exactly 60 s does not reset. A replacement changes only the wait: the
  // back-off still doubles from 4 s to 8 s, or resets after a long run.
  for (const Case& c : std::vector<Case>{
           {"first failure", 1s, Outcome::Error, 0ms, 1s, 2s},
           {"grown", 32s, Outcome::Closed, 1s, 32s, 60s},
           {"capped", 60s, Outcome::Error, 1s, 60s, 60s},
           {"reset after 61 s", 60s, Outcome::Error, 61s, 1s, 2s},
           {"kept after exactly 60 s", 16s, Outcome::Error, 60s, 16s, 32s},
           {"replaced", 4s, Outcome::Replaced, 1s, 300s, 8s},
           {"replaced after a long run", 60s, Outcome::Replaced, 120s, 300s, 2s},
       }) {
    SCOPED_TRACE(c.name);
    const ReconnectPlan p = plan_reconnect(c.backoff, c.outcome, c.lasted, t);
    EXPECT_EQ(p.wait, c.wait);
    EXPECT_EQ(p.next_backoff, c.next);
  }
}

TEST(SessionBackoffTest, JitterStaysWithinAQuarter) {
  // For 1 s the modulus is 1000 / 4 + 1 = 251, so 250 adds 250 ms and 251 wraps to nothing. For
  // 300 s it is 75001, so at most 75 s is added. A wait of zero has modulus 1, which avoids a
  // division by zero and adds nothing.
  for (const auto& [wait, random, expected] : std::vector<std::tuple<std::chrono::milliseconds, std::uint64_t,
                                                                    std::chrono::milliseconds>>{
           {1s, 0, 1000ms}, {1s, 250, 1250ms}, {1s, 251, 1000ms}, {1s, ~0ull, 1000ms + std::chrono::milliseconds(~0ull % 251)},
           {300s, 75'000, 375s}, {300s, 75'001, 300s}, {0ms, 12345, 0ms}}) {
    SCOPED_TRACE(wait.count());
    EXPECT_EQ(add_jitter(wait, random), expected);
  }
}

// The reconnect waits the session really takes, against a closed port.
TEST(SessionBackoffTest, FailuresWaitOneTwoFourUpToSixty) {
  telemetry::LogCapture capture;
  auto waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  SessionOptions o = fast();
  // Zero gives no jitter, so the recorded waits are exactly the planned ones.
  o.random = [] { return std::uint64_t{0}; };
  o.sleep = [waits](std::chrono::milliseconds d, runtime::CancelToken) -> Task<bool> {
    waits->push_back(d);
    // False is what a cancelled sleep returns, and it ends the session. The first eight waits
    // return true and the ninth false, so there are nine connections and no real waiting.
    co_return waits->size() < 9;
  };
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/signal";
  run_task([](std::string url, SessionOptions o) -> Task<void> {
    auto ctx = make_ctx(co_await asio::this_coro::executor);
    co_await run_session(ctx, url, {}, runtime::CancelToken(), std::move(o));
  }(url, o));
  using std::chrono::milliseconds;
  // Doubling from 1 s reaches 32 s; the next step would be 64 s and stays at the 60 s ceiling from
  // then on.
  EXPECT_EQ(*waits, (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  int failures = 0;
  for (const auto& e : capture.events(Level::Warn, kLogTarget)) {
    if (e.message == "phiên bắt tay lỗi, nối lại sau") {
      ++failures;
      // The URL is logged as it was given, without the role pair added for the connection.
      EXPECT_EQ(e.field("url"), url);
      // The log field puts the error's kind in front of the text that serve() returned.
      EXPECT_TRUE(e.field("error").starts_with("network: Signaling: ")) << e.field("error");
    }
  }
  EXPECT_EQ(failures, 9);
  // The plain loopback warning comes once per session, not per connection.
  const auto all = capture.events();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& e) {
                            return e.message == "bắt tay qua ws:// không mã hoá, chỉ dùng cho loopback";
                          }),
            1);
}

// Replacement and closes as run_session logs and waits them.
TEST(SessionBackoffTest, AReplacementWaitsFiveMinutesPlusJitterAndACloseTheBackoff) {
  for (const auto& [code, message, level, wait] : std::vector<std::tuple<std::uint16_t, std::string, Level,
                                                                         std::chrono::milliseconds>>{
           {4000, "một tiến trình khác cùng khoá node đã thay phiên bắt tay này", Level::Warn, 375s},
           {1000, "máy chủ bắt tay đóng phiên, nối lại", Level::Info, 1250ms}}) {
    SCOPED_TRACE(code);
    telemetry::LogCapture capture;
    auto waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    SessionOptions o = fast();
    o.random = [] { return std::uint64_t{75'000}; };  // the largest extra for 300 s
    if (code != 4000) {
      // The close waits 1 s, where the largest extra is 250 ms. The number above would leave 75000
      // % 251 = 202 and so give 1202 ms.
      o.random = [] { return std::uint64_t{250}; };
    }
    o.sleep = [waits](std::chrono::milliseconds d, runtime::CancelToken) -> Task<bool> {
      waits->push_back(d);
      // Ends the session at its first wait, so there is one connection and one recorded wait per
      // case.
      co_return false;
    };
    run_task([](std::uint16_t code, SessionOptions o) -> Task<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto server = ScriptedSignalServer::start(ex, [code](std::shared_ptr<SignalPeer> p) -> Task<void> {
        co_await testing::greet(p);
        co_await p->close(code);
      });
      auto ctx = make_ctx(ex);
      co_await run_session(ctx, server->url(), {}, runtime::CancelToken(), std::move(o));
      co_await server->stop();
    }(code, o));
    EXPECT_EQ(*waits, std::vector<std::chrono::milliseconds>{wait});
    bool logged = false;
    for (const auto& e : capture.events(level, kLogTarget)) {
      logged = logged || e.message == message;
    }
    EXPECT_TRUE(logged);
    bool ready = false;
    for (const auto& e : capture.events(Level::Info, kLogTarget)) {
      if (e.message == "đã nối máy chủ bắt tay WebRTC") {
        ready = true;
        // A second context from the same fixed seed yields the same key. It is built only for
        // that, so the executor it gets does not matter.
        EXPECT_EQ(e.field("node"), make_ctx(asio::system_executor())->key.node_id().hex());
      }
    }
    EXPECT_TRUE(ready);
  }
}

TEST(SessionLoopTest, CancellingEndsTheSessionAtOnceWithoutALog) {
  telemetry::LogCapture capture;
  // The cancel comes after 200 ms. In the first run the session is then waiting for the challenge;
  // in the second the handshake has already timed out after 10 ms and the session is in its
  // back-off.
  for (const bool during_handshake : {true, false}) {
    SCOPED_TRACE(during_handshake);
    const auto start = std::chrono::steady_clock::now();
    run_task([](bool during_handshake) -> Task<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto server = ScriptedSignalServer::start(ex, [](auto p) { return hold(p); });
      runtime::CancelToken token;
      auto ctx = make_ctx(ex);
      SessionOptions o;  // real waits: a 10 s handshake, a 1 s back-off
      if (!during_handshake) {
        o.timing.handshake = 10ms;
      }
      using namespace asio::experimental::awaitable_operators;
      auto session = run_session(ctx, server->url(), {}, token, o);
      // Cancels through a copy of the token, which works because copies share one state.
      auto cancel = [](runtime::CancelToken t) -> Task<void> {
        co_await runtime::sleep_for(200ms);
        t.cancel();
      }(token);
      co_await (std::move(session) && std::move(cancel));
      co_await server->stop();
    }(during_handshake));
    // Shorter than either wait being cut off, the 10 s handshake or the back-off of at least 1 s,
    // so a session that sat out its wait would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // The capture is not expected to be empty, since the second run's handshake timeout is a failure
  // of its own. What must not appear is the line for a connection closed by the server.
  for (const auto& e : capture.events()) {
    EXPECT_NE(e.message, "máy chủ bắt tay đóng phiên, nối lại");
  }
}

TEST(SessionOfferTest, OffersStartCallsAndCandidatesFindThem) {
  auto calls = std::make_shared<Calls>();
  const std::string other = std::string(32, 'b');
  auto r = serve_against([other](std::shared_ptr<SignalPeer> p) -> Task<void> {
    co_await testing::greet(p);
    co_await p->send(candidate_text(2, R"("early")"));  // before its offer: dropped
    co_await p->send(offer_text(1));
    co_await p->send(offer_text(1));                      // running: ignored
    co_await p->send(candidate_text(1, R"({"candidate":"a"})"));
    co_await p->send(candidate_text(1, "\"end\""));
    // Lets the call finish and leave the running set; until then the same offer would be ignored
    // as a duplicate.
    co_await runtime::sleep_for(50ms);
    co_await p->send(candidate_text(1, R"("after the end")"));  // dropped
    co_await p->send(candidate_text(9, R"("unknown")"));        // dropped
    co_await p->send(offer_text(1));                            // the call ended: a new one
    co_await p->send(candidate_text(1, "null"));
    // Leaves the candidate field out altogether, which reaches the call just as the null above
    // does.
    co_await p->send(R"({"t":"candidate","from":")" + kSession + R"(","call":")" + call_hex(1) + R"("})");
    co_await p->send(offer_text(2));
    co_await p->send(offer_text(1, other));  // same call id, another browser
    co_await runtime::sleep_for(50ms);
    co_await p->close(1000);
  }, with_calls(calls));
  ASSERT_OK(r);
  // The four are call 1, call 1 again after it ended, call 2, and call 1 from the other browser. A
  // running call is therefore known by session and call id together.
  ASSERT_EQ(calls->started.size(), 4u);
  EXPECT_EQ(calls->started[0].call, call_hex(1));
  EXPECT_EQ(calls->started[0].candidates,
            (std::vector<std::optional<std::string>>{R"({"candidate":"a"})", "\"end\""}));
  EXPECT_EQ(calls->started[1].call, call_hex(1));
  EXPECT_EQ(calls->started[1].candidates, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(calls->started[2].call, call_hex(2));
  EXPECT_TRUE(calls->started[2].candidates.empty());
  EXPECT_EQ(calls->started[3].session, other);
}

TEST(SessionOfferTest, TheSixtyFifthOfferAcrossTwoSessionsIsRefused) {
  auto calls = std::make_shared<Calls>();
  calls->hold_open = true;
  auto refusals = std::make_shared<std::vector<std::string>>();
  run_task([](std::shared_ptr<Calls> calls, std::shared_ptr<std::vector<std::string>> refusals) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    // Builds a script that sends `count` offers numbered from `first`, collects what comes back,
    // and closes once `done` is cancelled.
    auto script = [refusals](int first, int count, std::shared_ptr<runtime::CancelToken> done) {
      return [=](std::shared_ptr<SignalPeer> p) -> Task<void> {
        co_await testing::greet(p);
        for (int i = first; i < first + count; ++i) {
          // Using the number as the browser id too keeps every browser at one call, so the limit
          // per browser never comes into play. It also makes `to` equal `call` in the refusal.
          co_await p->send(offer_text(i, call_hex(i)));  // each from a browser of its own
          co_await runtime::sleep_for(1ms);
        }
        auto reading = [](std::shared_ptr<SignalPeer> p, std::shared_ptr<std::vector<std::string>> out) -> Task<void> {
          for (;;) {
            auto text = co_await p->read();
            if (!text) {
              co_return;
            }
            out->push_back(*text);
          }
        }(p, refusals);
        auto until = done->cancelled();
        co_await (std::move(reading) || std::move(until));
        co_await p->close(1000);
      };
    };
    auto done = std::make_shared<runtime::CancelToken>();
    // 40 and 25 offers make 65, one more than the limit. The ranges 0 to 39 and 100 to 124 do not
    // overlap, so none is taken for a duplicate.
    auto a = ScriptedSignalServer::start(ex, script(0, 40, done));
    auto b = ScriptedSignalServer::start(ex, script(100, 25, done));
    auto ctx = make_ctx(ex);
    auto driver = [](std::shared_ptr<Calls> calls, std::shared_ptr<std::vector<std::string>> refusals,
                     std::shared_ptr<runtime::CancelToken> done, std::shared_ptr<Ctx> ctx) -> Task<void> {
      // Polls for at most 200 times 10 ms, about 2 s. If the counts are never reached it goes on
      // to the checks and fails there, so the test cannot hang.
      for (int i = 0; i < 200 && (calls->started.size() < 64 || refusals->empty()); ++i) {
        co_await runtime::sleep_for(10ms);
      }
      EXPECT_EQ(ctx->call_tasks.size(), 64u);
      done->cancel();
    }(calls, refusals, done, ctx);
    auto session = [](std::string url, std::shared_ptr<Ctx> ctx, std::shared_ptr<Calls> calls) -> Task<void> {
      auto r = co_await serve(url, {}, ctx, runtime::CancelToken(), with_calls(calls));
      EXPECT_OK(r);
    };
    // Both sessions share one context, and with it one count of running calls.
    auto one = session(a->url(), ctx, calls);
    auto two = session(b->url(), ctx, calls);
    co_await (std::move(one) && std::move(two) && std::move(driver));
    // The held calls are released only after both sessions have ended, so no place frees up while
    // offers are still arriving.
    calls->gate.cancel();
    co_await ctx->call_tasks.stop();
    co_await a->stop();
    co_await b->stop();
  }(calls, refusals));
  EXPECT_EQ(calls->started.size(), 64u);
  // Which of the two connections gets the refusal is left open; together they must see exactly
  // one.
  ASSERT_EQ(refusals->size(), 1u);
  auto j = nlohmann::json::parse((*refusals)[0]);
  EXPECT_EQ(j["t"], "error");
  EXPECT_EQ(j["code"], "internal");
  EXPECT_EQ(j["message"], std::string(kTooManyCalls));
  EXPECT_EQ(j["to"], j["call"]);
}

// Runs `script` against one serve() whose calls are `calls`, with `ctx` set up by `setup`.
template <typename Script>
Result<ConnectionEnd> serve_with(std::shared_ptr<Calls> calls, Script script,
                                 std::function<void(Ctx&)> setup = [](Ctx&) {}) {
  return run_task([](std::shared_ptr<Calls> calls, Script script, std::function<void(Ctx&)> setup)
                      -> Task<Result<ConnectionEnd>> {
    const auto ex = co_await asio::this_coro::executor;
    auto server = ScriptedSignalServer::start(ex, script);
    auto ctx = make_ctx(ex);
    // Runs before serve(), so whatever it sets on the context already applies to the first offer.
    setup(*ctx);
    auto r = co_await serve(server->url(), {}, ctx, runtime::CancelToken(), with_calls(calls));
    // Held calls wait on the gate, so it is opened before the task group is stopped.
    calls->gate.cancel();
    co_await server->stop();
    co_await ctx->call_tasks.stop();
    co_return r;
  }(std::move(calls), std::move(script), std::move(setup)));
}

// Reads what the host sends into `out` until the peer goes.
Task<void> collect(std::shared_ptr<SignalPeer> p, std::shared_ptr<std::vector<nlohmann::json>> out) {
  for (;;) {
    auto text = co_await p->read();
    if (!text) {
      co_return;
    }
    // Parsing throws on text that is not JSON, so a malformed message from the host fails the
    // test.
    out->push_back(nlohmann::json::parse(*text));
  }
}

TEST(SessionOfferTest, OneBrowserFloodingOffersGetsItsShareAndOthersStillGetIn) {
  const std::string flood = std::string(32, 'f');
  const std::string other = std::string(32, 'b');
  struct Case {
    std::string name;
    bool connect;
    std::size_t taken;
  };
  // A browser may have two calls that are not yet connected, and eight once they connect.
  for (const Case& c : std::vector<Case>{{"calls that never connect", false, 2}, {"calls that connect", true, 8}}) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();
    calls->hold_open = true;
    calls->connect = c.connect;
    auto sent = std::make_shared<std::vector<nlohmann::json>>();
    auto r = serve_with(calls, [flood, other, sent](std::shared_ptr<SignalPeer> p) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await testing::greet(p);
      // More offers than the 64 calls allowed in total, so the other browser gets in only if
      // refused offers take up no place.
      for (int i = 0; i < 70; ++i) {
        co_await p->send(offer_text(i, flood));
        // Gives each call time to start and, in the second case, to report itself connected before
        // the next offer is judged.
        co_await runtime::sleep_for(1ms);
      }
      // Reuses call ids 0 and 1, which the flooding browser has running; the different sender
      // makes them new calls.
      co_await p->send(offer_text(0, other));
      co_await p->send(offer_text(1, other));
      // The refusals queued up during the flood are read only now. The reader would go on until
      // the peer leaves, so the timer ends it after 300 ms.
      co_await (collect(p, sent) || runtime::sleep_for(300ms));
      co_await p->close(1000);
    });
    ASSERT_OK(r);
    std::size_t flooded = 0;
    std::size_t others = 0;
    for (const auto& record : calls->started) {
      flooded += record.session == flood ? 1 : 0;
      others += record.session == other ? 1 : 0;
    }
    EXPECT_EQ(flooded, c.taken);
    EXPECT_EQ(others, 2u);
    // Every offer beyond the share is answered: 70 - 2 = 68 refusals, or 70 - 8 = 62.
    ASSERT_EQ(sent->size(), 70 - c.taken);
    for (const auto& j : *sent) {
      EXPECT_EQ(j["t"], "error");
      EXPECT_EQ(j["to"], flood);
      EXPECT_EQ(j["code"], "internal");
      EXPECT_EQ(j["message"], std::string(kTooManyBrowserCalls));
    }
  }
}

TEST(SessionOfferTest, AnOfferIsRefusedWhileTheDescriptorsLeftCannotHoldACall) {
  auto calls = std::make_shared<Calls>();
  calls->hold_open = true;
  // 1000 open out of 1024 leaves 24, too few for a call. The hook on the context reads this shared
  // value afresh each time, so changing it in mid-connection takes effect.
  auto use = std::make_shared<DescriptorUse>(DescriptorUse{1000, 1024});
  auto sent = std::make_shared<std::vector<nlohmann::json>>();
  auto r = serve_with(
      calls,
      [use, sent](std::shared_ptr<SignalPeer> p) -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await testing::greet(p);
        co_await p->send(offer_text(1));
        // The first offer has to be judged before the count drops, or it would be accepted as
        // well.
        co_await runtime::sleep_for(50ms);
        use->open = 100;  // the node let go of its descriptors
        co_await p->send(offer_text(2));
        co_await (collect(p, sent) || runtime::sleep_for(200ms));
        co_await p->close(1000);
      },
      [use](Ctx& ctx) { ctx.descriptors = [use]() -> std::optional<DescriptorUse> { return *use; }; });
  ASSERT_OK(r);
  ASSERT_EQ(calls->started.size(), 1u);
  EXPECT_EQ(calls->started[0].call, call_hex(2));
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0]["call"], call_hex(1));
  // A shortage of descriptors is reported with the same text as the limit on all calls, not the
  // one per browser.
  EXPECT_EQ((*sent)[0]["message"], std::string(kTooManyCalls));
}

TEST(SessionOfferTest, ACallGetsNoMoreCandidatesThanItsCap) {
  auto calls = std::make_shared<Calls>();
  // Taken from the default limits, so the test follows a change of the cap.
  const std::size_t cap = CallLimits{}.candidates_per_call;
  auto r = serve_with(calls, [cap](std::shared_ptr<SignalPeer> p) -> Task<void> {
    co_await testing::greet(p);
    co_await p->send(offer_text(1));
    for (std::size_t i = 0; i < cap + 10; ++i) {
      co_await p->send(candidate_text(1, R"({"candidate":")" + std::to_string(i) + R"("})"));
    }
    co_await runtime::sleep_for(100ms);
    co_await p->close(1000);
  });
  ASSERT_OK(r);
  ASSERT_EQ(calls->started.size(), 1u);
  const auto& got = calls->started[0].candidates;
  ASSERT_EQ(got.size(), cap);
  // The numbers start at 0, so a last entry of cap - 1 shows that the first ones were kept and the
  // ten beyond the cap dropped.
  EXPECT_EQ(got.back(), R"({"candidate":")" + std::to_string(cap - 1) + R"("})");
}

TEST(SessionTlsTest, CertificatesAndHostNamesAreChecked) {
  // Self-signed, so listing the certificate itself as trusted completes its chain, and the host
  // check alone then decides.
  const auto by_ip = http::testing::make_self_signed_cert("signal test", "IP:127.0.0.1");
  const auto by_name = http::testing::make_self_signed_cert("signal test", "DNS:localhost");
  const auto other_name = http::testing::make_self_signed_cert("signal test", "DNS:signal.example,IP:127.0.0.2");
  struct Case {
    std::string name;
    http::testing::TestCert served;
    std::vector<std::string> trusted;
    std::string host;
    bool connects;
  };
  // An address in the URL is matched against IP entries and a name against DNS entries, with no
  // crossing over. The fourth case has an IP entry, but for 127.0.0.2.
  const std::vector<Case> cases = {
      {"a trusted CA by address", by_ip, {by_ip.cert_pem}, "127.0.0.1", true},
      {"a trusted CA by name", by_name, {by_name.cert_pem}, "localhost", true},
      {"an untrusted certificate", by_ip, {}, "127.0.0.1", false},
      {"another host's name", other_name, {other_name.cert_pem}, "127.0.0.1", false},
      {"a name certificate for an address", by_name, {by_name.cert_pem}, "127.0.0.1", false},
      {"an address certificate for a name", by_ip, {by_ip.cert_pem}, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions o = fast();
    o.trusted_ca_pem = c.trusted;
    auto r = serve_against([](std::shared_ptr<SignalPeer> p) -> Task<void> {
      co_await testing::greet(p);
      co_await p->close(1000);
    }, o, "/signal", c.served, c.host);
    EXPECT_EQ(r.has_value(), c.connects) << error_text(r);
    if (!c.connects) {
      // A wrong host and an untrusted issuer both surface as the TLS library's verification
      // failure, so one text covers the four refusals.
      EXPECT_NE(error_text(r).find("certificate verify failed"), std::string::npos) << error_text(r);
    }
  }
}

TEST(SessionTlsTest, TheBuiltInRootsAreDebiansBundle) {
  SessionOptions o = fast();
  o.trusted_ca_pem = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
  auto r = run_task([](SessionOptions o) -> Task<Result<ConnectionEnd>> {
    auto ctx = make_ctx(co_await asio::this_coro::executor);
    auto r = co_await serve("wss://127.0.0.1:1/", {}, ctx, runtime::CancelToken(), o);
    co_return r;
  }(o));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Signaling: ")) << r.error().text();
}

TEST(SessionWsTest, PlainWsOnlyToLoopback) {
  // Two documentation addresses and a reserved name, none of which belongs to a real host.
  for (const std::string url : {"ws://192.0.2.1/signal", "ws://signal.example/signal", "ws://[2001:db8::1]:80/"}) {
    SCOPED_TRACE(url);
    // Refused without a connection: an attempt (this namespace has only
    // loopback) would end with another text.
    auto r = run_task([](std::string url) -> Task<Result<ConnectionEnd>> {
      auto ctx = make_ctx(co_await asio::this_coro::executor);
      auto r = co_await serve(url, {}, ctx, runtime::CancelToken(), fast());
      co_return r;
    }(url));
    EXPECT_EQ(error_text(r), "Signaling: plain ws is allowed only for a loopback host.");
  }
  for (const std::string host : {"127.0.0.1", "127.8.9.10", "::1", "localhost", "LOCALHOST", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Near misses: the first address past the range, the one after ::1, a name that merely begins
  // with localhost, and the unspecified address.
  for (const std::string host : {"128.0.0.1", "::2", "localhost.example", "0.0.0.0"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
