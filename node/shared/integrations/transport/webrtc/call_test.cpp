/*
 * Checks how one data channel is served and how one call lives from its offer to its end, with
 * fakes in place of the shard server, the browser's channel and the WebRTC library. A channel test
 * queues messages on a fake channel, lets run_channel finish and decodes what was sent with
 * answer_of. A call test sets the script and the limits first, because start() builds a new
 * library and context from them; a coroutine then plays session and browser, reading the call's
 * queue and firing library events. Log events are matched by exact text, and the limits run in
 * real time, so upper bounds carry some slack.
 */
#include "node/shared/integrations/transport/webrtc/call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/testing/fake_data_channel.hpp"
#include "node/shared/integrations/transport/webrtc/testing/fake_rtc.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/telemetry/capture.hpp"
#include "signal/sign.hpp"

namespace velnar::node::transport::webrtc {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::data_message;
using testing::end_message;
using testing::FakeDataChannel;
using transport::testing::FakeShardServer;
using transport::testing::pattern;

// Both texts must equal the logged message and target exactly, since failures() compares them
// whole. If the logging code changes its wording, failures() comes back empty: tests that expect
// one failure break, but those that expect none would pass without checking anything.
constexpr std::string_view kFailed = "kênh velnar/1 qua WebRTC lỗi";
constexpr std::string_view kTarget = "velnar_node::transport::webrtc";

// Hands run_channel a channel the test keeps looking at.
class ChannelRef final : public DataChannel {
 public:
  // Only borrows the fake: run_channel owns and destroys the channel it is given, so the wrapper
  // goes with the task while the FakeDataChannel stays for the checks. The fake must therefore
  // outlive the task that holds this reference.
  explicit ChannelRef(FakeDataChannel& c) : c_(c) {}
  std::optional<std::string> label() const override { return c_.label(); }
  std::string protocol() const override { return c_.protocol(); }
  Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> m) override {
    auto r = co_await c_.send(m);
    co_return r;
  }
  Task<std::optional<ChannelEvent>> next_event() override {
    auto e = co_await c_.next_event();
    co_return e;
  }
  Task<tl::expected<void, std::string>> close() override {
    auto r = co_await c_.close();
    co_return r;
  }

 private:
  FakeDataChannel& c_;
};

// The payloads of the data messages sent, joined, and whether an end marker closed them.
struct Answer {
  // Filled by answer_of. well_formed starts true and is only ever cleared, so one bad message
  // marks the whole sequence.
  std::string bytes;
  bool ended = false;
  bool well_formed = true;
};

// Decodes by the first byte: 1 is followed by payload, a lone 2 is the end marker. For example
// {1,'o','k'}, {2} gives bytes "ok" with ended and well_formed true, while {2}, {2} clears
// well_formed, because nothing may follow the marker. An empty message or a 2 with more bytes is
// malformed too; decoding goes on after it.
Answer answer_of(const std::vector<std::vector<std::uint8_t>>& sent) {
  Answer a;
  for (const auto& m : sent) {
    if (a.ended || m.empty()) {
      a.well_formed = false;
    } else if (m[0] == 1) {
      // The single byte 1 is accepted and appends nothing: begin() + 1 is then end().
      a.bytes.append(m.begin() + 1, m.end());
    } else if (m.size() == 1 && m[0] == 2) {
      a.ended = true;
    } else {
      a.well_formed = false;
    }
  }
  return a;
}

Answer answer_of(const FakeDataChannel& channel) { return answer_of(channel.sent()); }

// Fixture of the channel tests. GoogleTest builds a new one for each test, so token, options and
// recorded calls start fresh. A test changes options_ before run(), because serve() passes them by
// value into run_channel.
class CallChannelTest : public ::testing::Test {
 protected:
  // Finishes once run_channel has returned. Tests that must act meanwhile join it to a second
  // coroutine with &&; run() suits channels whose messages are all queued beforehand.
  Task<void> serve(FakeDataChannel& channel) {
    auto ref = std::make_unique<ChannelRef>(channel);
    co_await run_channel(std::move(ref), server_, activity_, token_, options_);
  }
  void run(FakeDataChannel& channel) { run_task(serve(channel)); }

  std::vector<telemetry::CapturedEvent> failures() const {
    std::vector<telemetry::CapturedEvent> out;
    for (auto& e : logs_.events(telemetry::Level::Debug, kTarget)) {
      if (e.message == kFailed) {
        out.push_back(e);
      }
    }
    return out;
  }

  telemetry::LogCapture logs_;
  std::shared_ptr<FakeShardServer> server_ = std::make_shared<FakeShardServer>();
  // Shared with the channel tasks; a test that needs a manual clock replaces it before its first
  // run.
  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  // Copies share one state: cancelling the copy given to a helper coroutine is seen by the copy
  // that run_channel waits on.
  runtime::CancelToken token_;
  ChannelOptions options_;
};

// The request is a header line of 41 bytes, newline included, plus 30 bytes of body, so cut runs
// from 1 to 70. Cut 41 falls exactly between header and body; smaller ones split the JSON line,
// larger ones the body.
TEST_F(CallChannelTest, ARequestSplitAnywhereReachesTheServerWhole) {
  const std::string body = pattern(30);
  const std::string request = "{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":30}\n" + body;
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The server lives through all cuts, so the previous round's call must go before the count is
    // compared with one.
    server_->calls.clear();
    FakeDataChannel channel;
    const std::string head = request.substr(0, cut);
    // Text and binary messages alike; other events are skipped.
    channel.push(data_message(head), cut % 2 == 0);
    channel.push_other();
    // A data message without payload between the two halves must neither end the request nor add a
    // byte to it.
    channel.push(data_message(""));
    channel.push(data_message(request.substr(cut)));
    channel.push(end_message());
    // Ends the drain early; without a close the round would wait out drain_limit, 30 seconds by
    // default.
    channel.close_from_browser();
    run(channel);
    ASSERT_EQ(server_->calls.size(), 1u);
    EXPECT_EQ(server_->calls[0].body, body);
    const Answer a = answer_of(channel);
    EXPECT_TRUE(a.well_formed);
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.bytes, "{\"ok\":true}\n");
    EXPECT_TRUE(channel.closed());
  }
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(activity_->busy(), 0u);
}

// The header never reaches its newline, so there is no request to answer when the close event
// arrives. Nothing at all is sent, not even an end marker, and the exchange is logged as closed
// early.
TEST_F(CallChannelTest, ClosedBeforeTheEndMarkerFailsWithoutAMarker) {
  FakeDataChannel channel;
  channel.push(data_message("{\"op\":\"pi"));
  channel.close_from_browser();
  run(channel);
  EXPECT_TRUE(channel.sent().empty());
  EXPECT_TRUE(channel.closed());
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field("error"), AppError::network(std::string(kClosedEarly)).display());
}

TEST_F(CallChannelTest, ABadMessageFailsTheExchange) {
  FakeDataChannel channel;
  channel.push({1, '{'});
  // An end marker must be the single byte 2; the extra byte makes the message invalid, and the
  // reason is expected in the logged error.
  channel.push({2, 0});
  run(channel);
  EXPECT_TRUE(channel.sent().empty());
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field("error"), "network: Invalid velnar/1 data channel message: the end marker carries data.");
}

// Plays a browser that keeps sending after its put was refused, and runs beside serve(). Its
// checks are EXPECT_ ones: ASSERT_ expands to a plain return, which a coroutine cannot contain.
// The same holds for the coroutines further down.
Task<void> send_rest_after_refusal(FakeDataChannel& channel, std::string rest) {
  const bool refused = co_await channel.wait_sent(1);
  EXPECT_TRUE(refused);
  // Past the server's own wait for the body: it has stopped reading.
  co_await runtime::sleep_for(200ms);
  // The caller hands over 99,000 bytes, which go out as nine messages of 10,000 and one of 9,000;
  // substr shortens the last by itself.
  for (std::size_t at = 0; at < rest.size(); at += 10'000) {
    channel.push(data_message(rest.substr(at, 10'000)));
  }
  channel.push(end_message());
  // One message for the refusal, a second for the end marker. It is awaited before closing, since
  // a close that came first could end the exchange before the marker was sent.
  const bool ended = co_await channel.wait_sent(2);
  EXPECT_TRUE(ended);
  channel.close_from_browser();
}

TEST_F(CallChannelTest, ARefusedPutStillArrivingGetsTheRefusalThenTheEndMarker) {
  server_->put_read_limit = 100;
  server_->put_result = AppError::rule(ErrorCode::Conflict, "slot taken");
  // Shortened so that the 200 ms pause in send_rest_after_refusal lies well past it.
  options_.exchange.serve.drain_idle_timeout = 20ms;
  const std::string body = pattern(100'000);
  FakeDataChannel channel;
  channel.push(data_message("{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":100000}\n" + body.substr(0, 1000)));
  // && returns only when both coroutines have finished, so the checks below see the complete
  // exchange.
  run_task(serve(channel) && send_rest_after_refusal(channel, body.substr(1000)));
  const Answer a = answer_of(channel);
  EXPECT_TRUE(a.well_formed);
  EXPECT_TRUE(a.ended);
  // Position 1 is right after the opening brace: the answer begins with the refusal and nothing
  // precedes it.
  EXPECT_EQ(a.bytes.find("\"ok\":false"), 1u) << a.bytes;
  EXPECT_TRUE(failures().empty());
  EXPECT_TRUE(channel.closed());
}

// Keeps sending a refused put's body, slowly, and never its end marker; gives
// up after three seconds.
Task<void> trickle_after_refusal(FakeDataChannel& channel) {
  co_await channel.wait_sent(1);
  // 100 rounds of 30 ms make the three seconds. The closed() check ends the loop once run_channel
  // has given up, so a passing test need not run through all of them.
  for (int i = 0; i < 100 && !channel.closed(); ++i) {
    channel.push(data_message(pattern(100)));
    co_await runtime::sleep_for(30ms);
  }
  channel.close_from_browser();
}

// The body trickles on for up to three seconds while drain_limit is 200 ms. The exchange has to
// fail as stalled, without an end marker, instead of following the sender for as long as it goes
// on.
TEST_F(CallChannelTest, ARefusedPutNeverEndedIsHeldToTheDrainLimit) {
  server_->put_read_limit = 100;
  server_->put_result = AppError::rule(ErrorCode::Conflict, "slot taken");
  options_.exchange.serve.drain_idle_timeout = 20ms;
  options_.drain_limit = 200ms;
  FakeDataChannel channel("velnar/1", std::string(kCreditProtocol));
  channel.push(data_message("{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":100000}\n" + pattern(1000)));
  run_task(serve(channel) && trickle_after_refusal(channel));
  const Answer a = answer_of(channel);
  // well_formed is not checked: the channel was opened for credit, so sent() also holds a credit
  // message, for which answer_of has no case.
  EXPECT_FALSE(a.ended);
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field("error"), AppError::network(std::string(kStalled)).display());
}

// The get is answered although the browser never sends its end marker. What remains is the wait
// for that marker, cut off by the 100 ms stall_limit, so the data is there, the answer's end
// marker is not, and a stall is logged.
TEST_F(CallChannelTest, SilenceAfterTheAnswerEndsAtTheStallLimit) {
  server_->get_len = 10;
  server_->get_reader_bytes = 10;
  options_.exchange.stall_limit = 100ms;
  FakeDataChannel channel;
  channel.push(data_message("{\"op\":\"get\",\"order\":7,\"slot\":2,\"check_leaf\":0}\n"));
  run(channel);
  const Answer a = answer_of(channel);
  EXPECT_FALSE(a.ended);
  EXPECT_NE(a.bytes.find(pattern(10)), std::string::npos);
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field("error"), AppError::network(std::string(kStalled)).display());
  EXPECT_EQ(activity_->busy(), 0u);
  EXPECT_TRUE(channel.closed());
}

// The first get is complete with its end marker and is the only one served; the second is read and
// dropped. As the browser never closes, drain_limit, cut from 30 seconds to 100 ms, is what lets
// run() return. Reaching it here is not logged as a failure.
TEST_F(CallChannelTest, AfterTheAnswerFurtherMessagesAreDrainedThenClosed) {
  options_.drain_limit = 100ms;
  const std::string get = "{\"op\":\"get\",\"order\":7,\"slot\":2,\"check_leaf\":0}\n";
  server_->get_len = 5;
  server_->get_reader_bytes = 5;
  FakeDataChannel channel;
  channel.push(data_message(get));
  channel.push(end_message());
  // A second request on the same channel is never served.
  channel.push(data_message(get));
  channel.push(end_message());
  run(channel);
  EXPECT_EQ(server_->calls.size(), 1u);
  const Answer a = answer_of(channel);
  EXPECT_TRUE(a.well_formed);
  EXPECT_TRUE(a.ended);
  EXPECT_TRUE(channel.closed());
  EXPECT_TRUE(failures().empty());
}

// Labels are compared whole, so a trailing space, an empty label and a missing one are refused
// just as another version is.
TEST_F(CallChannelTest, OtherLabelsAreClosedUnread) {
  Activity::Clock::time_point now{};
  // The clock reads this local by reference, so moving now moves the time that activity_ sees.
  // activity_ lives on in the fixture after the test body, so nothing may ask it for the time by
  // then.
  activity_ = std::make_shared<Activity>([&now] { return now; });
  for (const std::optional<std::string>& label :
       {std::optional<std::string>("velnar/2"), std::optional<std::string>(""),
        std::optional<std::string>("velnar/1 "), std::optional<std::string>()}) {
    SCOPED_TRACE(label.value_or("(none)"));
    // Each round starts from an idle time of zero, so it reads 10 s here: the first counts from
    // the Activity's construction, the later ones from the release at the end of the round before.
    now += 10s;
    EXPECT_EQ(activity_->idle_for(), 10s);
    FakeDataChannel channel(label);
    channel.push(data_message("{\"op\":\"ping\"}\n"));
    channel.push(end_message());
    run(channel);
    EXPECT_TRUE(channel.sent().empty());
    EXPECT_TRUE(channel.closed());
    // It was counted in and out just now.
    EXPECT_EQ(activity_->busy(), 0u);
    EXPECT_EQ(activity_->idle_for(), 0s);
  }
  EXPECT_TRUE(server_->calls.empty());
  // Asked without a level or target: a refused label leaves no captured event at all.
  EXPECT_TRUE(logs_.events().empty());
}

// Waiting for entered first places the cancellation inside a running put; cancelling at once could
// stop run_channel before the request reached the server.
Task<void> cancel_once_put_runs(runtime::Notify& entered, runtime::CancelToken token) {
  co_await entered.notified();
  token.cancel();
}

TEST_F(CallChannelTest, OnlyAChannelOpenedForCreditGetsItsWindowFirst) {
  const std::string body = pattern(30);
  const std::string request = "{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":30}\n" + body;
  // 4 << 20 is 4,194,304 bytes, the window that the default CreditOptions grant. A change of that
  // default has to be repeated here.
  const std::array<std::uint8_t, kCreditMessage> window = credit_message(std::uint64_t{4} << 20);
  // Only the exact sub-protocol text turns credit on; an empty one and another version number both
  // get the plain exchange.
  for (const std::string protocol : {"velnar-credit/1", "", "velnar-credit/2"}) {
    SCOPED_TRACE(protocol);
    FakeDataChannel channel("velnar/1", protocol);
    channel.push(data_message(request));
    channel.push(end_message());
    channel.close_from_browser();
    run(channel);
    std::vector<std::vector<std::uint8_t>> sent = channel.sent();
    ASSERT_FALSE(sent.empty());
    if (protocol == kCreditProtocol) {
      // With four iterators std::equal compares the lengths too, so a first message of the wrong
      // size is a mismatch and not an overrun.
      EXPECT_TRUE(std::equal(window.begin(), window.end(), sent.front().begin(), sent.front().end()));
      // Removed before decoding, since answer_of knows only data messages and end markers.
      sent.erase(sent.begin());
    }
    // The rest is the answer as ever: no grant is due for so little.
    const Answer a = answer_of(sent);
    EXPECT_TRUE(a.well_formed);
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.bytes, "{\"ok\":true}\n");
  }
  EXPECT_TRUE(failures().empty());
}

TEST_F(CallChannelTest, CancellationStopsServingWithoutAMarker) {
  runtime::Notify entered;
  runtime::Notify never;
  // Nobody notifies never, so the put can only end by being abandoned through the token. The hook
  // is a coroutine lambda whose captures stay in the closure; put_hook keeps that closure alive
  // while the put is suspended.
  server_->put_hook = [&]() -> Task<void> {
    entered.notify_one();
    co_await never.notified();
  };
  FakeDataChannel channel;
  channel.push(data_message("{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":5}\nabcde"));
  channel.push(end_message());
  run_task(serve(channel) && cancel_once_put_runs(entered, token_));
  EXPECT_TRUE(channel.sent().empty());
  EXPECT_TRUE(channel.closed());
  EXPECT_EQ(activity_->busy(), 0u);
  // A cancelled exchange does not count as a failed one: not even a DEBUG event is logged.
  EXPECT_TRUE(logs_.events().empty());
}

// Starts one task per held channel, then opens extra while all of them are being served. The
// fixture's members come in as arguments because they are protected and a free function cannot
// reach them.
Task<void> fill_then_open_one_more(CallChannelTest* test, std::deque<FakeDataChannel>& held, FakeDataChannel& extra,
                                   std::shared_ptr<Activity> activity, runtime::CancelToken token,
                                   std::shared_ptr<FakeShardServer> server) {
  auto executor = co_await asio::this_coro::executor;
  for (auto& channel : held) {
    auto ref = std::make_unique<ChannelRef>(channel);
    // Called with the default ChannelOptions, whose max_channels of 32 is the limit under test;
    // the fixture's options_ play no part. detached drops the completion, so the end of each task
    // is observed through wait_closed below.
    asio::co_spawn(executor, run_channel(std::move(ref), server, activity, token), asio::detached);
  }
  // extra may start only when all the held channels are counted; a task that had not entered yet
  // would leave a free place, and extra would be served.
  while (activity->busy() < held.size()) {
    co_await runtime::sleep_for(1ms);
  }
  auto ref = std::make_unique<ChannelRef>(extra);
  co_await run_channel(std::move(ref), server, activity, token);
  // extra was turned away without taking or freeing a place.
  EXPECT_EQ(activity->busy(), held.size());
  token.cancel();
  // The detached tasks refer to channels that are locals of the test. Waiting for each close keeps
  // those alive while they are being served, and lets the later busy() check find zero.
  for (auto& channel : held) {
    const bool closed = co_await channel.wait_closed();
    EXPECT_TRUE(closed);
  }
  (void)test;
}

TEST_F(CallChannelTest, ChannelsBeyondTheLimitAreClosedUnread) {
  // Has to equal the default max_channels: with fewer, extra would be served; with more, the
  // polling loop would wait for a count that is never reached.
  std::deque<FakeDataChannel> held(32);
  for (auto& channel : held) {
    // An unfinished request line: each of these stays served.
    channel.push(data_message("{\"op\":\"pi"));
  }
  FakeDataChannel extra;
  extra.push(data_message("{\"op\":\"ping\"}\n"));
  extra.push(end_message());
  run_task(fill_then_open_one_more(this, held, extra, activity_, token_, server_));
  EXPECT_TRUE(extra.sent().empty());
  EXPECT_TRUE(extra.closed());
  for (auto& channel : held) {
    EXPECT_TRUE(channel.sent().empty());
  }
  EXPECT_EQ(activity_->busy(), 0u);
}

TEST(ActivityTest, IdleOnlyWhileNoChannelIsServed) {
  // Manual time: first enters at 4 s, second leaves at 109 s, first leaves at 114 s and the last
  // look is at 121 s. The final idle time is 121 - 114 = 7 s, counted from the last release.
  Activity::Clock::time_point now{};
  Activity activity([&now] { return now; });
  now += 4s;
  EXPECT_EQ(activity.idle_for(), 4s);
  {
    Busy first = activity.enter();
    now += 100s;
    EXPECT_EQ(activity.idle_for(), 0s);
    {
      std::optional<Busy> second = activity.try_enter(2);
      ASSERT_TRUE(second.has_value());
      // Both places are taken, so this attempt gives none and must leave the count at two.
      EXPECT_FALSE(activity.try_enter(2).has_value());
      EXPECT_EQ(activity.busy(), 2u);
      now += 5s;
    }
    now += 5s;
    // second was released at the end of its block, but first is still held, so idle time stays
    // zero in spite of the 5 s just passed.
    EXPECT_EQ(activity.idle_for(), 0s);
    EXPECT_EQ(activity.busy(), 1u);
  }
  EXPECT_EQ(activity.idle_for(), 0s);
  now += 7s;
  EXPECT_EQ(activity.idle_for(), 7s);
}

// ---- The call ----

using signal::ErrorCode;
using signal::ProviderToServer;
using testing::FakeRtcLibrary;
using CallClock = std::chrono::steady_clock;

// debug_logs compares these three whole with the logged messages, as failures() does with kFailed.
constexpr std::string_view kAnswerFailed = "không trả lời được offer WebRTC";
constexpr std::string_view kMalformed = "ứng viên ICE sai định dạng";
constexpr std::string_view kRefused = "bỏ ứng viên ICE của trình duyệt";
// The signature test expects this text byte for byte at the library and in the signed message, and
// browser_candidates names its ice-ufrag in a candidate.
constexpr std::string_view kOfferSdp =
    "v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:bRws\r\na=mid:0\r\n";
constexpr std::string_view kHostCandidate = "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host";

signal::SessionId session_id() { return signal::SessionId::parse("0123456789abcdef0123456789abcdef").value(); }
signal::CallId call_id() { return signal::CallId::parse("fedcba9876543210fedcba9876543210").value(); }
// A fixed seed gives the same node key in start() and in the signature test, which can then derive
// the node id to verify against.
std::array<std::uint8_t, 32> seed() {
  std::array<std::uint8_t, 32> s{};
  s.fill(7);
  return s;
}

Offer make_offer() {
  Offer offer;
  offer.sdp = std::string(kOfferSdp);
  offer.session = session_id();
  offer.call = call_id();
  return offer;
}

core::JsonValue json(std::string_view text) { return core::parse_json(text).value(); }

// True when the set emptied within `limit`.
Task<bool> ends_within(const runtime::TaskSet& set, std::chrono::milliseconds limit) {
  // Both waits begin only at ||, which cancels the one that loses. The index of the result tells
  // which finished first: 0 is the set, 1 the timer.
  auto waited = set.wait();
  auto timer = runtime::sleep_for(limit);
  auto r = co_await (std::move(waited) || std::move(timer));
  co_return r.index() == 0;
}

// The next message, or none when the call is gone or sends nothing within `limit`.
Task<std::optional<ProviderToServer>> next_message(runtime::MpscReceiver<ProviderToServer>& out,
                                                   std::chrono::milliseconds limit = 5s) {
  // The received value is itself optional, so a closed queue and a timeout come back alike as
  // none.
  auto got = out.recv();
  auto timer = runtime::sleep_for(limit);
  auto r = co_await (std::move(got) || std::move(timer));
  if (r.index() == 0) {
    co_return std::get<0>(std::move(r));
  }
  co_return std::nullopt;
}

// The candidate of a candidate message as compact JSON, "end" for none; "" for another message.
std::string candidate_text(const ProviderToServer& m) {
  const auto* c = std::get_if<ProviderToServer::Candidate>(&m.value);
  if (c == nullptr) {
    return "";
  }
  // Checked here so that each test comparing candidate texts covers the addressing too.
  EXPECT_EQ(c->to, session_id());
  EXPECT_EQ(c->call, call_id());
  return c->candidate ? signal::compact_json(*c->candidate) : "end";
}

// Verifies through OpenSSL directly, independent of the library that signed. Ed25519 takes no
// separate digest, hence the null digest at initialisation and the one-shot EVP_DigestVerify
// without update calls.
bool openssl_verifies(const signal::NodeId& node, std::span<const std::uint8_t> message, const signal::Sig& sig) {
  const auto& pub = node.bytes();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature; zero and negative results both count as no.
  return EVP_DigestVerify(md.get(), sig.bytes().data(), sig.bytes().size(), message.data(), message.size()) == 1;
}

// Fixture of the call tests. Being a struct, it leaves its members open to the free coroutines
// that take it by reference. A test sets script, timing and no_library before start(), which
// builds the library and the context from them.
struct RunCallTest : ::testing::Test {
  struct Call {
    std::shared_ptr<Ctx> ctx;
    runtime::MpscReceiver<ProviderToServer> out;
    // Optional so that a test can drop the sender while the call still runs, as happens when a
    // session ends.
    std::optional<CandidateSender> candidates;
    // Taken before the call is spawned, so a lifetime measured from it cannot come out shorter
    // than the call's own.
    CallClock::time_point started;
  };

  // Starts one call over a library made from `script`, as a session does.
  // Starts the call with no WebRTC library in its context.
  bool no_library = false;

  Call start(runtime::Executor executor, Offer offer = make_offer()) {
    // Replaces the previous library, so what a test reads from it belongs to the latest call. It
    // is built even when no_library is set, which lets that test ask whether create was attempted.
    library = std::make_shared<FakeRtcLibrary>(script);
    auto ctx = std::make_shared<Ctx>(executor, server, root, signal::NodeKey::from_bytes(seed()),
                                     no_library ? nullptr : library, timing);
    // Each pair is sender first, receiver second. The call gets the sender of messages and the
    // receiver of candidates; the test keeps the opposite ends, as the session would.
    auto out = runtime::make_mpsc<ProviderToServer>();
    auto candidates = runtime::make_mpsc<std::optional<core::JsonValue>>();
    Call call{ctx, std::move(out.second), std::move(candidates.first), CallClock::now()};
    // Spawned into call_tasks so that ends_within can take the emptying of this set as the sign
    // that the call is over.
    ctx->call_tasks.spawn("call", run_call(ctx, std::move(offer), std::move(out.first), std::move(candidates.second)));
    return call;
  }

  std::vector<telemetry::CapturedEvent> debug_logs(std::string_view message) const {
    std::vector<telemetry::CapturedEvent> out;
    for (auto& e : logs.events(telemetry::Level::Debug, kTarget)) {
      if (e.message == message) {
        out.push_back(e);
      }
    }
    return out;
  }

  telemetry::LogCapture logs;
  FakeRtcLibrary::Script script;
  std::shared_ptr<FakeRtcLibrary> library;
  std::shared_ptr<FakeShardServer> server = std::make_shared<FakeShardServer>();
  // Plays the provider's stop for the calls made from it. Once cancelled it stays so, which is why
  // a test that cancels it and starts another call puts a new one here.
  runtime::CancelToken root;
  // Short limits keep the tests quick; a test about another rule raises the limit that could end
  // its call early.
  CallTiming timing{300ms, 400ms, 20ms};
};

void fire_state(FakeRtcLibrary& library, rtc::PeerState state) {
  library.fire([state](rtc::Events& e) { e.on_connection_state_change(state); });
}

// Four candidate messages are due after the answer: two held ones, the end of candidates, and the
// one fired here. Mid and ufrag come out as the answer's "0" and "hUfr" whatever the library
// reported, while the line indexes 0, 1 and 4 pass unchanged and url appears only where one was
// given.
Task<void> answered_then_candidates(RunCallTest& t) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  EXPECT_TRUE(answer && std::holds_alternative<ProviderToServer::Answer>(answer->value));
  // Gathered after the answer went out: sent at once, carrying the answer's mid and ufrag too.
  t.library->fire([](rtc::Events& e) {
    e.on_ice_candidate({"candidate:3 1 udp 2122260223 127.0.0.1 40002 typ host", "9", 4, "late", std::nullopt});
  });
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    std::optional<ProviderToServer> m = co_await next_message(call.out);
    // A missing message becomes the text "nothing", so the comparison below shows how far the
    // sequence got.
    got.push_back(m ? candidate_text(*m) : "nothing");
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":"0",)"
                     R"("sdpMLineIndex":0,"usernameFragment":"hUfr"})",
                     R"({"candidate":"candidate:2 1 udp 1686052607 192.0.2.9 40001 typ srflx raddr 0.0.0.0 rport 0",)"
                     R"("sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"hUfr","url":"stun:127.0.0.1:3478"})",
                     "end",
                     R"({"candidate":"candidate:3 1 udp 2122260223 127.0.0.1 40002 typ host","sdpMid":"0",)"
                     R"("sdpMLineIndex":4,"usernameFragment":"hUfr"})",
                 }));
  t.root.cancel();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, CandidatesGatheredBeforeTheAnswerLeaveAfterItInOrder) {
  // The hook runs while the answer is being set locally, before the call has sent it, which is
  // when the Outbox still holds candidates.
  script.on_local_answer = [](rtc::Events& e) {
    e.on_ice_gathering_state_change(rtc::GatheringState::Gathering);
    e.on_ice_candidate({std::string(kHostCandidate), "library-mid", 0, "library-ufrag", std::nullopt});
    e.on_ice_candidate({"candidate:2 1 udp 1686052607 192.0.2.9 40001 typ srflx raddr 0.0.0.0 rport 0", std::nullopt,
                        1, std::nullopt, "stun:127.0.0.1:3478"});
    e.on_ice_gathering_state_change(rtc::GatheringState::Complete);
  };
  run_task(answered_then_candidates(*this));
}

constexpr int kRacing = 3000;

Task<void> answer_then_count(RunCallTest& t, std::thread& gatherer, std::vector<std::string>& got) {
  auto call = t.start(co_await asio::this_coro::executor);
  // Runs to kRacing inclusive: one answer and 3,000 candidates make 3,001 messages.
  for (int i = 0; i <= kRacing; ++i) {
    std::optional<ProviderToServer> m = co_await next_message(call.out);
    if (!m) {
      break;
    }
    const auto* c = std::get_if<ProviderToServer::Candidate>(&m->value);
    // The candidate is dereferenced unchecked: this script never completes gathering, so no
    // end-of-candidates message arrives.
    got.push_back(c == nullptr ? "answer" : c->candidate->find("candidate")->text());
  }
  // Reached after an early break too; destroying a std::thread that is still joinable would
  // terminate the program.
  gatherer.join();
  t.root.cancel();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, CandidatesRacingTheAnswerLeaveAfterItInOrder) {
  // Not about the limit: a slow (sanitizer) run must not end the call meanwhile.
  timing.unconnected = 10s;
  std::thread gatherer;
  // Gathering runs on the library's own thread while the call hands the answer over.
  // The thread reaches the handler through the library, which holds it for each
  // event: a slow run may end the call by its unconnected limit meanwhile.
  script.on_local_answer = [&gatherer, this](rtc::Events&) {
    // The thread copies the shared_ptr, so the library stays alive for as long as it fires events.
    gatherer = std::thread([library = library] {
      for (int i = 0; i < kRacing; ++i) {
        library->fire([i](rtc::Events& e) {
          e.on_ice_candidate({"candidate:" + std::to_string(i), "0", 0, "x", std::nullopt});
        });
      }
    });
  };
  std::vector<std::string> got;
  run_task(answer_then_count(*this, gatherer, got));
  // The order must match exactly: a candidate that is lost, swapped or ahead of the answer makes
  // the lists differ.
  std::vector<std::string> expected{"answer"};
  for (int i = 0; i < kRacing; ++i) {
    expected.push_back("candidate:" + std::to_string(i));
  }
  EXPECT_EQ(got, expected);
}

Task<void> first_candidate_of(RunCallTest& t, std::string& got) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  std::optional<ProviderToServer> candidate = co_await next_message(call.out);
  got = candidate ? candidate_text(*candidate) : "nothing";
  t.root.cancel();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, CandidatesTakeTheAnswersMidAndUfragEvenWhenAbsent) {
  // Common start of both answers; each case adds just one of the two attributes. The absent one
  // has to become null although the library reports "0" or "library-ufrag" for it, so its value
  // must not serve as a fallback.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP x\r\n";
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {head + "a=ice-ufrag:u1\r\n",
       R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":null,"sdpMLineIndex":0,)"
       R"("usernameFragment":"u1"})"},
      {head + "a=mid:data\r\n",
       R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":"data","sdpMLineIndex":0,)"
       R"("usernameFragment":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The previous round cancelled its token; a new one lets this call start unstopped.
    root = runtime::CancelToken();
    script.answer_sdp = c.answer;
    script.on_local_answer = [](rtc::Events& e) {
      e.on_ice_candidate({std::string(kHostCandidate), "0", 0, "library-ufrag", std::nullopt});
    };
    std::string got;
    run_task(first_candidate_of(*this, got));
    EXPECT_EQ(got, c.expected);
  }
}

Task<void> answer_of_call(RunCallTest& t, Offer offer, std::optional<ProviderToServer>& answer) {
  auto call = t.start(co_await asio::this_coro::executor, std::move(offer));
  answer = co_await next_message(call.out);
  t.root.cancel();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, TheAnswerIsSignedOverBothTextsAndTheConnectionGetsTheOffer) {
  Offer offer = make_offer();
  // One of these three URLs survives. The TURN ones have no usable credential, so the first server
  // keeps only its STUN URL, and the second is left with none and disappears.
  offer.ice = {
      IceServer{{"stun:127.0.0.1:3478", "turns:127.0.0.1:5349"}, std::nullopt, std::nullopt},
      // Without a credential its TURN URL is dropped, and the server with it.
      IceServer{{"turn:127.0.0.1:3478"}, "u", ""},
  };
  std::optional<ProviderToServer> message;
  run_task(answer_of_call(*this, std::move(offer), message));
  ASSERT_TRUE(message.has_value());
  const auto* answer = std::get_if<ProviderToServer::Answer>(&message->value);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->to, session_id());
  EXPECT_EQ(answer->call, call_id());
  EXPECT_EQ(answer->sdp, testing::kFakeAnswer);
  const auto node = signal::NodeKey::from_bytes(seed()).node_id();
  // Rebuilt from the texts the test itself knows: node id, call id, offer and answer all go into
  // the signed bytes.
  const auto signed_bytes = signal::answer_message(node, call_id(), kOfferSdp, testing::kFakeAnswer);
  EXPECT_TRUE(openssl_verifies(node, signed_bytes, answer->sig));
  // The signature covers the offer too: another offer text does not verify.
  const auto other = signal::answer_message(node, call_id(), "v=0\r\n", testing::kFakeAnswer);
  EXPECT_FALSE(openssl_verifies(node, other, answer->sig));

  EXPECT_EQ(library->remote_sdp(), std::string(kOfferSdp));
  const std::optional<rtc::PeerConfig> config = library->config();
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->mdns);
  ASSERT_EQ(config->ice_servers.size(), 1u);
  EXPECT_EQ(config->ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  // The source address toward the STUN server is bound.
  EXPECT_NE(std::find(config->binds.begin(), config->binds.end(), rtc::SocketAddress{"127.0.0.1", 0}),
            config->binds.end());
  // A call that has answered closes its connection before releasing it, in contrast to the failed
  // ones below.
  EXPECT_EQ(library->ops(), (std::vector<std::string>{"create", "set_remote_offer", "create_answer", "set_local_answer",
                                                       "close", "released"}));
}

Task<void> all_messages(RunCallTest& t, std::vector<ProviderToServer>& got, bool& ended) {
  auto call = t.start(co_await asio::this_coro::executor);
  // Waiting for the call's end first means that the queue already holds everything the call will
  // send.
  ended = co_await ends_within(call.ctx->call_tasks, 5s);
  // The call has released its handler, and with it the sender: the queue ends.
  for (;;) {
    std::optional<ProviderToServer> m = co_await next_message(call.out, 1s);
    if (!m) {
      break;
    }
    got.push_back(std::move(*m));
  }
}

TEST_F(RunCallTest, EachAnsweringFailureSendsItsStepsCodeAndEnds) {
  using OfferError = rtc::PeerConnection::OfferError;
  // One case per answering step. Errors in the offer, whether in parsing or applying it, map to
  // BadRequest, the others to Internal. The sent text wraps the library's own: "not an SDP offer"
  // becomes "WebRTC: not an SDP offer."
  const struct {
    const char* step;
    std::function<void(FakeRtcLibrary::Script&)> fail;
    ErrorCode code;
    std::string text;
  } cases[] = {
      {"create", [](auto& s) { s.create_error = "no element \"webrtcbin\""; }, ErrorCode::Internal,
       "WebRTC: no element \"webrtcbin\"."},
      {"parse", [](auto& s) { s.offer_error = OfferError{true, "not an SDP offer"}; }, ErrorCode::BadRequest,
       "WebRTC: not an SDP offer."},
      {"remote", [](auto& s) { s.offer_error = OfferError{false, "remote description refused"}; },
       ErrorCode::BadRequest, "WebRTC: remote description refused."},
      {"answer", [](auto& s) { s.answer_error = "could not create answer"; }, ErrorCode::Internal,
       "WebRTC: could not create answer."},
      {"local", [](auto& s) { s.local_error = "local description refused"; }, ErrorCode::Internal,
       "WebRTC: local description refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    logs.clear();
    // Each case sets a single error, so the one from the round before has to go first; fail() is
    // applied after this reset.
    script = {};
    // Candidates gathered before the failure are dropped with the call.
    script.on_local_answer = [](rtc::Events& e) {
      e.on_ice_candidate({std::string(kHostCandidate), "0", 0, "x", std::nullopt});
      e.on_ice_gathering_state_change(rtc::GatheringState::Complete);
    };
    c.fail(script);
    std::vector<ProviderToServer> got;
    bool ended = false;
    run_task(all_messages(*this, got, ended));
    EXPECT_TRUE(ended);
    // The error stands alone: held candidates leave only through Outbox::answer, which a failed
    // call does not reach.
    ASSERT_EQ(got.size(), 1u);
    const auto* error = std::get_if<ProviderToServer::Error>(&got[0].value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->to, session_id());
    EXPECT_EQ(error->call, call_id());
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.text);
    const auto logged = debug_logs(kAnswerFailed);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("error"), "network: " + c.text);
    // Released without a close.
    EXPECT_FALSE(library->did("close"));
    // When create fails there is no connection to release. The string_view makes this a comparison
    // of text; two char pointers would compare addresses.
    EXPECT_EQ(library->did("released"), std::string_view(c.step) != "create");
  }
}

TEST_F(RunCallTest, ACallWithoutALibraryAnswersInternalAndEnds) {
  no_library = true;
  std::vector<ProviderToServer> got;
  bool ended = false;
  run_task(all_messages(*this, got, ended));
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 1u);
  const auto* error = std::get_if<ProviderToServer::Error>(&got[0].value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ErrorCode::Internal);
  EXPECT_EQ(error->message, "WebRTC: no WebRTC library is available.");
  EXPECT_FALSE(library->did("create"));
}

Task<void> browser_candidates(RunCallTest& t) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  // The first four are malformed: no candidate member, a line index above 65,535, a number as
  // candidate, a bare string instead of an object. The empty candidate and null are passed over
  // silently. foo is well formed but refused by the script, and the last one shows that unknown
  // members are skipped.
  const char* texts[] = {
      R"({"sdpMid":"0","sdpMLineIndex":0})",
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5 typ host","sdpMLineIndex":70000})",
      R"({"candidate":7})",
      R"("candidate:1 1 udp 1 127.0.0.1 5 typ host")",
      R"({"candidate":""})",
      "null",
      R"({"candidate":"foo","sdpMid":"0"})",
      R"({"candidate":"candidate:2 1 udp 9 127.0.0.1 6 typ host","sdpMid":null,"sdpMLineIndex":0,)"
      R"("usernameFragment":"bRws","url":"stun:127.0.0.1:3478","extra":[1]})",
  };
  for (const char* text : texts) {
    call.candidates->send(json(text));
  }
  // The end of candidates does not close the intake: the candidate sent after it still has to be
  // applied.
  call.candidates->send(std::nullopt);
  call.candidates->send(json(R"({"candidate":"candidate:3 1 udp 9 127.0.0.1 7 typ host","sdpMid":"0"})"));
  // Candidates are handled in order, so the third add, which is the last one sent, shows that the
  // earlier ones have been dealt with.
  const bool added = co_await t.library->wait_for("add_ice_candidate", 3);
  EXPECT_TRUE(added);
  EXPECT_EQ(call.ctx->call_tasks.size(), 1u);
  t.root.cancel();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, BrowserCandidatesAreReadStrictlyAndAppliedInOrder) {
  script.refuse = [](const rtc::CandidateInit& c) -> std::optional<std::string> {
    if (c.candidate == "foo") {
      return "candidate refused";
    }
    return std::nullopt;
  };
  run_task(browser_candidates(*this));
  // foo is listed although it was refused, because the library records the attempt; the malformed,
  // empty and null ones never reached it.
  const std::vector<rtc::CandidateInit> expected = {
      {"foo", "0", std::nullopt, std::nullopt, std::nullopt},
      {"candidate:2 1 udp 9 127.0.0.1 6 typ host", std::nullopt, 0, "bRws", "stun:127.0.0.1:3478"},
      {"candidate:3 1 udp 9 127.0.0.1 7 typ host", "0", std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(library->added(), expected);
  const auto malformed = debug_logs(kMalformed);
  ASSERT_EQ(malformed.size(), 4u);
  EXPECT_NE(malformed[0].field("error").find("missing field `candidate`"), std::string::npos);
  EXPECT_NE(malformed[1].field("error").find("70000"), std::string::npos);
  const auto refused = debug_logs(kRefused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("error"), "candidate refused");
  // Four malformed and one refused: the empty candidate, null and the end of candidates leave no
  // event.
  EXPECT_EQ(logs.events().size(), 5u);
}

Task<void> steering_candidates(RunCallTest& t, std::vector<std::string> texts) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  for (const std::string& text : texts) {
    call.candidates->send(core::JsonValue::object({{"candidate", core::JsonValue::string(text)},
                                                   {"sdpMLineIndex", core::JsonValue::number_u64(0)}}));
  }
  // Loopback is the wildcard's only interface here, so it stays.
  call.candidates->send(json(R"({"candidate":"candidate:1 1 udp 9 127.0.0.1 9 typ host","sdpMLineIndex":0})"));
  call.candidates->send(json(R"({"candidate":"candidate:9 1 udp 9 192.0.2.9 9 typ host","sdpMLineIndex":0})"));
  // The two acceptable candidates are sent last, so when both have been added the skipped ones are
  // already decided.
  const bool added = co_await t.library->wait_for("add_ice_candidate", 2);
  EXPECT_TRUE(added);
  t.root.cancel();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, BrowserCandidatesToAddressesTheHostNeverUsesAreDropped) {
  // In this namespace nothing routes off the machine: the call binds the wildcard.
  const std::vector<std::string> skipped = {
      "candidate:1 1 tcp 9 192.0.2.7 9 typ host tcptype active",
      "candidate:1 1 udp 9 0f1e2d3c-aaaa.local 9 typ host",
      "candidate:1 1 udp 9 224.0.0.251 5353 typ host",
      "candidate:1 1 udp 9 255.255.255.255 9 typ host",
      "candidate:1 1 udp 9 0.0.0.0 9 typ host",
      "candidate:1 1 udp 9 192.0.2.7 0 typ host",
      "candidate:1 1 udp 9 ::ffff:127.0.0.1 9 typ host",
      "candidate:1 1 udp 9 ff02::1 9 typ host",
  };
  // Eight candidates, dropped in turn for tcp, an mDNS name, multicast, broadcast, the unspecified
  // address, port 0, an IPv4-mapped IPv6 address and IPv6 multicast. Each leaves one refused
  // event, hence the count at the end.
  run_task(steering_candidates(*this, skipped));
  ASSERT_EQ(library->added().size(), 2u);
  EXPECT_EQ(library->added()[0].candidate, "candidate:1 1 udp 9 127.0.0.1 9 typ host");
  EXPECT_EQ(library->added()[1].candidate, "candidate:9 1 udp 9 192.0.2.9 9 typ host");
  EXPECT_EQ(debug_logs(kRefused).size(), skipped.size());
}

Task<void> session_gone(RunCallTest& t) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  // The session ends: its queue and the candidate channel go away.
  call.candidates.reset();
  call.out.close();
  fire_state(*t.library, rtc::PeerState::Connected);
  t.library->fire([](rtc::Events& e) { e.on_ice_candidate({std::string(kHostCandidate), "0", 0, "x", std::nullopt}); });
  // Three times the unconnected limit passes to show that the limit no longer applies once
  // Connected was seen.
  co_await runtime::sleep_for(3 * t.timing.unconnected);
  EXPECT_EQ(call.ctx->call_tasks.size(), 1u);
  fire_state(*t.library, rtc::PeerState::Closed);
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, ACallWhoseSessionEndedGoesOn) {
  // Raised so that the idle rule cannot end the call during the wait; the Closed state has to do
  // it.
  timing.idle = 10s;
  run_task(session_gone(*this));
  EXPECT_TRUE(library->did("close"));
  EXPECT_TRUE(logs.events().empty());
}

// Without connect the unconnected limit decides the end, with it the idle limit; the caller
// compares lived with the one it expects.
Task<void> lifetime(RunCallTest& t, bool connect, CallClock::duration& lived) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  if (connect) {
    fire_state(*t.library, rtc::PeerState::Connected);
  }
  const bool ended = co_await ends_within(call.ctx->call_tasks, 5s);
  EXPECT_TRUE(ended);
  lived = CallClock::now() - call.started;
}

TEST_F(RunCallTest, AnUnconnectedCallEndsAtTheFirstTickPastItsLimit) {
  CallClock::duration lived{};
  run_task(lifetime(*this, false, lived));
  EXPECT_GE(lived, timing.unconnected);
  // One tick late at most, with room for a loaded machine.
  EXPECT_LT(lived, timing.unconnected + timing.tick + 700ms);
  EXPECT_TRUE(library->did("close"));
}

TEST_F(RunCallTest, AConnectedCallWithoutStreamsEndsByTheIdleRuleFromItsStart) {
  // Kept well below the idle limit, so a connected call still held to it would end too early for
  // the first check.
  timing.unconnected = 100ms;
  CallClock::duration lived{};
  run_task(lifetime(*this, true, lived));
  EXPECT_GE(lived, timing.idle);
  EXPECT_LT(lived, timing.idle + timing.tick + 700ms);
  EXPECT_TRUE(library->did("close"));
}

Task<void> long_stream(RunCallTest& t, FakeDataChannel& channel, CallClock::duration& after_stream) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  fire_state(*t.library, rtc::PeerState::Connected);
  // An unfinished request line keeps the channel served.
  channel.push(data_message("{\"op\":\"pi"));
  t.library->fire([&channel](rtc::Events& e) { e.on_data_channel(std::make_unique<ChannelRef>(channel)); });
  co_await runtime::sleep_for(3 * t.timing.idle);
  EXPECT_EQ(call.ctx->call_tasks.size(), 1u);
  // Read before the close, so the call's idle count can only begin later and after_stream cannot
  // fall below the idle limit.
  const auto stream_end = CallClock::now();
  channel.close_from_browser();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 5s);
  EXPECT_TRUE(ended);
  after_stream = CallClock::now() - stream_end;
  // The channel is a local of the test and its task refers to it, so the task must finish before
  // the test goes on.
  co_await call.ctx->channel_tasks.wait();
}

TEST_F(RunCallTest, AServedStreamHoldsTheCallThenTheIdleLimitCountsFromItsEnd) {
  FakeDataChannel channel;
  CallClock::duration after_stream{};
  run_task(long_stream(*this, channel, after_stream));
  EXPECT_GE(after_stream, timing.idle);
  EXPECT_LT(after_stream, timing.idle + timing.tick + 700ms);
  EXPECT_TRUE(channel.closed());
}

Task<void> disconnected_stays(RunCallTest& t, FakeDataChannel& channel, rtc::PeerState last) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  fire_state(*t.library, rtc::PeerState::Connected);
  // Let the call see it: a state replaced before the call looks is never seen.
  co_await runtime::sleep_for(3 * t.timing.tick);
  channel.push(data_message("{\"op\":\"pi"));
  t.library->fire([&channel](rtc::Events& e) { e.on_data_channel(std::make_unique<ChannelRef>(channel)); });
  // None of these states may end a call that was once connected. Each stands for one tick, which
  // gives the call a chance to see it before the next replaces it.
  for (rtc::PeerState s : {rtc::PeerState::Disconnected, rtc::PeerState::New, rtc::PeerState::Connecting,
                           rtc::PeerState::Unspecified, rtc::PeerState::Disconnected}) {
    fire_state(*t.library, s);
    co_await runtime::sleep_for(t.timing.tick);
  }
  // Well past the unconnected limit: a call once connected stays.
  co_await runtime::sleep_for(3 * t.timing.unconnected);
  EXPECT_EQ(call.ctx->call_tasks.size(), 1u);
  EXPECT_FALSE(t.library->did("close"));
  fire_state(*t.library, last);
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
  // The call cancels its own token: the channel task stops and closes its channel.
  const bool closed = co_await ends_within(call.ctx->channel_tasks, 2s);
  EXPECT_TRUE(closed);
}

TEST_F(RunCallTest, ADisconnectedCallStaysUntilFailedOrClosed) {
  timing = {100ms, 10s, 20ms};
  for (rtc::PeerState last : {rtc::PeerState::Failed, rtc::PeerState::Closed}) {
    SCOPED_TRACE(static_cast<int>(last));
    FakeDataChannel channel;
    run_task(disconnected_stays(*this, channel, last));
    EXPECT_TRUE(library->did("close"));
    EXPECT_TRUE(channel.closed());
    // Ending a call cancels the call's own token only; if that spread to the provider's, one lost
    // connection would stop the provider.
    EXPECT_FALSE(root.is_cancelled());
  }
}

Task<void> provider_stops(RunCallTest& t, CallClock::duration& after_stop) {
  auto call = t.start(co_await asio::this_coro::executor);
  std::optional<ProviderToServer> answer = co_await next_message(call.out);
  fire_state(*t.library, rtc::PeerState::Connected);
  // Lets the call take in Connected and settle into its loop before the stop.
  co_await runtime::sleep_for(60ms);
  const auto stop = CallClock::now();
  t.root.cancel();
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
  after_stop = CallClock::now() - stop;
}

TEST_F(RunCallTest, TheProvidersTokenEndsTheCallAtItsNextTurn) {
  // With every limit at 10 s, an end within one second can come only from the stop itself.
  timing = {10s, 10s, 10s};
  CallClock::duration after_stop{};
  run_task(provider_stops(*this, after_stop));
  // Not left to a tick: the stop wakes the loop.
  EXPECT_LT(after_stop, 1s);
  EXPECT_TRUE(library->did("close"));
}

Task<void> stopped_while_answering(RunCallTest& t, std::optional<ProviderToServer>& answer) {
  auto call = t.start(co_await asio::this_coro::executor);
  // The order matters: create has begun and is held, then the stop comes, then create may go on.
  // The stop thus falls in the middle of answering.
  const bool created = co_await t.library->wait_for("create");
  EXPECT_TRUE(created);
  t.root.cancel();
  // The test and the library share this Notify through the shared_ptr, so notifying it here
  // releases the held create.
  t.script.hold_create->notify_one();
  answer = co_await next_message(call.out);
  const bool ended = co_await ends_within(call.ctx->call_tasks, 2s);
  EXPECT_TRUE(ended);
}

TEST_F(RunCallTest, ACallStillAnsweringWhenTheProviderStopsAnswersFirst) {
  script.hold_create = std::make_shared<runtime::Notify>();
  std::optional<ProviderToServer> answer;
  run_task(stopped_while_answering(*this, answer));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<ProviderToServer::Answer>(answer->value));
  // The same steps as in an undisturbed call: the stop takes effect only after the answer, as a
  // close.
  EXPECT_EQ(library->ops(), (std::vector<std::string>{"create", "set_remote_offer", "create_answer", "set_local_answer",
                                                       "close", "released"}));
}

// The channel closed by its host, then awaited for three messages or its close.
Task<bool> closed_then_waited(FakeDataChannel& channel, bool for_messages) {
  auto closed = co_await channel.close();
  EXPECT_TRUE(closed.has_value());
  bool done = false;
  if (for_messages) {
    // Nothing was sent here, yet the case expects true: wait_sent also ends with true when the
    // channel is closed. A test that needs the messages themselves has to look at sent().
    done = co_await channel.wait_sent(3, 50ms);
  } else {
    done = co_await channel.wait_closed(50ms);
  }
  co_return done;
}

// The test fakes' waits end: what never comes gives false within the limit
// instead of hanging the test that waits for it.
TEST(FakeWaitsTest, EndWithWhetherWhatTheyWaitForCame) {
  FakeRtcLibrary library;
  FakeDataChannel idle;
  // Two channels, since each of the last two cases closes its own.
  FakeDataChannel closed_a;
  FakeDataChannel closed_b;
  struct Case {
    std::string name;
    // Makes the task only when the case's turn comes; the lambdas refer to the locals above, which
    // outlive each run_task.
    std::function<Task<bool>()> wait;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a library step never taken", [&] { return library.wait_for("add_ice_candidate", 1, 50ms); }, false},
      {"nothing sent on a channel", [&] { return idle.wait_sent(1, 50ms); }, false},
      {"a channel left open", [&] { return idle.wait_closed(50ms); }, false},
      {"a channel closed", [&] { return closed_then_waited(closed_a, false); }, true},
      {"messages awaited on a closed channel", [&] { return closed_then_waited(closed_b, true); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_task(c.wait()), c.want);
  }
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
