#include "node/shared/integrations/transport/webrtc/call.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/testing/fake_data_channel.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/telemetry/capture.hpp"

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

constexpr std::string_view kFailed = "kênh velnar/1 qua WebRTC lỗi";
constexpr std::string_view kTarget = "velnar_node::transport::webrtc";

// Hands run_channel a channel the test keeps looking at.
class ChannelRef final : public DataChannel {
 public:
  explicit ChannelRef(FakeDataChannel& c) : c_(c) {}
  std::optional<std::string> label() const override { return c_.label(); }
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
  std::string bytes;
  bool ended = false;
  bool well_formed = true;
};

Answer answer_of(const FakeDataChannel& channel) {
  Answer a;
  for (const auto& m : channel.sent()) {
    if (a.ended || m.empty()) {
      a.well_formed = false;
    } else if (m[0] == 1) {
      a.bytes.append(m.begin() + 1, m.end());
    } else if (m.size() == 1 && m[0] == 2) {
      a.ended = true;
    } else {
      a.well_formed = false;
    }
  }
  return a;
}

class CallChannelTest : public ::testing::Test {
 protected:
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
  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  runtime::CancelToken token_;
  ChannelOptions options_;
};

TEST_F(CallChannelTest, ARequestSplitAnywhereReachesTheServerWhole) {
  const std::string body = pattern(30);
  const std::string request = "{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":30}\n" + body;
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    server_->calls.clear();
    FakeDataChannel channel;
    const std::string head = request.substr(0, cut);
    // Text and binary messages alike; other events are skipped.
    channel.push(data_message(head), cut % 2 == 0);
    channel.push_other();
    channel.push(data_message(""));
    channel.push(data_message(request.substr(cut)));
    channel.push(end_message());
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
  channel.push({2, 0});
  run(channel);
  EXPECT_TRUE(channel.sent().empty());
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field("error"), "network: Invalid velnar/1 data channel message: the end marker carries data.");
}

Task<void> send_rest_after_refusal(FakeDataChannel& channel, std::string rest) {
  co_await channel.wait_sent(1);
  // Past the server's own wait for the body: it has stopped reading.
  co_await runtime::sleep_for(200ms);
  for (std::size_t at = 0; at < rest.size(); at += 10'000) {
    channel.push(data_message(rest.substr(at, 10'000)));
  }
  channel.push(end_message());
  co_await channel.wait_sent(2);
  channel.close_from_browser();
}

TEST_F(CallChannelTest, ARefusedPutStillArrivingGetsTheRefusalThenTheEndMarker) {
  server_->put_read_limit = 100;
  server_->put_result = AppError::rule(ErrorCode::Conflict, "slot taken");
  options_.exchange.serve.drain_idle_timeout = 20ms;
  const std::string body = pattern(100'000);
  FakeDataChannel channel;
  channel.push(data_message("{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":100000}\n" + body.substr(0, 1000)));
  run_task(serve(channel) && send_rest_after_refusal(channel, body.substr(1000)));
  const Answer a = answer_of(channel);
  EXPECT_TRUE(a.well_formed);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.bytes.find("\"ok\":false"), 1u) << a.bytes;
  EXPECT_TRUE(failures().empty());
  EXPECT_TRUE(channel.closed());
}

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

TEST_F(CallChannelTest, OtherLabelsAreClosedUnread) {
  Activity::Clock::time_point now{};
  activity_ = std::make_shared<Activity>([&now] { return now; });
  for (const std::optional<std::string>& label :
       {std::optional<std::string>("velnar/2"), std::optional<std::string>(""),
        std::optional<std::string>("velnar/1 "), std::optional<std::string>()}) {
    SCOPED_TRACE(label.value_or("(none)"));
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
  EXPECT_TRUE(logs_.events().empty());
}

Task<void> cancel_once_put_runs(runtime::Notify& entered, runtime::CancelToken token) {
  co_await entered.notified();
  token.cancel();
}

TEST_F(CallChannelTest, CancellationStopsServingWithoutAMarker) {
  runtime::Notify entered;
  runtime::Notify never;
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
  EXPECT_TRUE(logs_.events().empty());
}

Task<void> fill_then_open_one_more(CallChannelTest* test, std::deque<FakeDataChannel>& held, FakeDataChannel& extra,
                                   std::shared_ptr<Activity> activity, runtime::CancelToken token,
                                   std::shared_ptr<FakeShardServer> server) {
  auto executor = co_await asio::this_coro::executor;
  for (auto& channel : held) {
    auto ref = std::make_unique<ChannelRef>(channel);
    asio::co_spawn(executor, run_channel(std::move(ref), server, activity, token), asio::detached);
  }
  while (activity->busy() < held.size()) {
    co_await runtime::sleep_for(1ms);
  }
  auto ref = std::make_unique<ChannelRef>(extra);
  co_await run_channel(std::move(ref), server, activity, token);
  EXPECT_EQ(activity->busy(), held.size());
  token.cancel();
  for (auto& channel : held) {
    co_await channel.wait_closed();
  }
  (void)test;
}

TEST_F(CallChannelTest, ChannelsBeyondTheLimitAreClosedUnread) {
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
      EXPECT_FALSE(activity.try_enter(2).has_value());
      EXPECT_EQ(activity.busy(), 2u);
      now += 5s;
    }
    now += 5s;
    EXPECT_EQ(activity.idle_for(), 0s);
    EXPECT_EQ(activity.busy(), 1u);
  }
  EXPECT_EQ(activity.idle_for(), 0s);
  now += 7s;
  EXPECT_EQ(activity.idle_for(), 7s);
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
