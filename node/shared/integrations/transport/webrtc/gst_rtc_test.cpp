#include "node/shared/integrations/transport/webrtc/gst_rtc.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/testing/loopback_call.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::transport::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::browser_exchange;
using testing::LoopbackCall;
using testing::LoopbackOptions;
using transport::testing::MemoryShardServer;
using transport::testing::pattern;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
  }
  return n;
}

class GstRtcTest : public ::testing::Test {
 protected:
  ~GstRtcTest() override {
    work_.reset();
    thread_.join();
  }

  template <typename T>
  T run(Task<T> task) {
    return runtime::block_on(context_.get_executor(), std::move(task));
  }

  std::unique_ptr<LoopbackCall> call(bool serve = true, rtc::PeerConfig config = LoopbackOptions{}.config) {
    return std::make_unique<LoopbackCall>(context_.get_executor(), LoopbackOptions{server_, serve, std::move(config)});
  }

  std::shared_ptr<MemoryShardServer> server_ = std::make_shared<MemoryShardServer>(false);
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_{[this] { context_.run(); }};
};

std::string get_line(std::uint64_t order) {
  return "{\"op\":\"get\",\"order\":" + std::to_string(order) + ",\"slot\":0,\"check_leaf\":0}\n";
}

TEST_F(GstRtcTest, ServesPingGetAndPutOverRealWebrtcbin) {
  auto c = call();
  ASSERT_EQ(c->connect(), std::nullopt);

  auto first = c->offerer().first_channel();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(browser_exchange(*first, "{\"op\":\"ping\"}\n"), "{\"ok\":true}\n");

  // A 1 MiB get comes back byte for byte, after its response line.
  const std::string shard = pattern(1 << 20);
  server_->store(1, 0, shard);
  auto getter = c->offerer().open("velnar/1");
  ASSERT_NE(getter, nullptr);
  std::optional<std::string> got = browser_exchange(*getter, get_line(1));
  ASSERT_TRUE(got);
  const std::size_t line_end = got->find('\n');
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_NE(got->substr(0, line_end).find("\"len\":1048576"), std::string::npos) << got->substr(0, line_end);
  EXPECT_TRUE(got->compare(line_end + 1, std::string::npos, shard) == 0) << "the body differs";

  const std::string body = pattern(300'000);
  auto putter = c->offerer().open("velnar/1");
  ASSERT_NE(putter, nullptr);
  EXPECT_EQ(browser_exchange(*putter, "{\"op\":\"put\",\"order\":2,\"slot\":0,\"len\":300000}\n" + body), "{\"ok\":true}\n");
  EXPECT_EQ(server_->shard(2, 0), body);

  // Each channel carries one exchange and is then closed by the host once the browser closes.
  first->close();
  EXPECT_TRUE(first->wait_closed());
}

TEST_F(GstRtcTest, AChannelWithAnotherLabelIsClosedUnread) {
  auto c = call();
  ASSERT_EQ(c->connect("other"), std::nullopt);
  auto first = c->offerer().first_channel();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->wait_closed());
  auto second = c->offerer().open("velnar/2");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->wait_closed());
  EXPECT_EQ(c->events().channels_seen(), 2u);
}

TEST_F(GstRtcTest, WhenThePeerClosesNoThreadOrPipelineIsLeft) {
  // Warm GStreamer's own process-wide threads and registry up first.
  {
    auto warm = call();
    ASSERT_EQ(warm->connect(), std::nullopt);
  }
  for (int i = 0; i < 50 && gst_live_pipelines() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t threads_before = thread_count();
  ASSERT_EQ(gst_live_pipelines(), 0u);

  auto c = call();
  ASSERT_EQ(c->connect(), std::nullopt);
  auto first = c->offerer().first_channel();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(browser_exchange(*first, "{\"op\":\"ping\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(gst_live_pipelines(), 1u);
  // The browser closes its channel and then goes; its channel task ends with it.
  first->close();
  EXPECT_TRUE(first->wait_closed());
  first.reset();
  c->offerer().close();
  c->close_host();
  EXPECT_EQ(gst_live_pipelines(), 0u);
  c.reset();
  std::size_t threads_after = thread_count();
  for (int i = 0; i < 100 && threads_after > threads_before; ++i) {
    std::this_thread::sleep_for(20ms);
    threads_after = thread_count();
  }
  EXPECT_LE(threads_after, threads_before);
}

TEST_F(GstRtcTest, AChannelPastItsQueueLimitFailsWithItsText) {
  rtc::PeerConfig config = LoopbackOptions{}.config;
  config.channel_queue_limit = 64 * 1024;
  auto c = call(/*serve=*/false, config);
  ASSERT_EQ(c->connect(), std::nullopt);
  auto first = c->offerer().first_channel();
  ASSERT_NE(first, nullptr);
  std::unique_ptr<DataChannel> host = c->events().take_channel();
  ASSERT_NE(host, nullptr);
  std::vector<std::uint8_t> message(16'000, 1);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(first->send(message));
  }
  // Nobody reads meanwhile, as with a server slower than the browser.
  std::this_thread::sleep_for(1s);
  // What fits is delivered; the message that passes the limit fails the channel.
  std::size_t delivered = 0;
  for (;;) {
    std::optional<ChannelEvent> e = run(host->next_event());
    if (!e || e->kind == ChannelEvent::Kind::Close) {
      break;
    }
    ++delivered;
  }
  EXPECT_LE(delivered * message.size(), config.channel_queue_limit);
  std::vector<std::uint8_t> reply{1};
  auto sent = run(host->send(reply));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the data channel's receive queue passed 65536 bytes");
  auto closed = run(host->close());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(first->wait_closed());
}

// The offer checks and the candidate grammar, on a connection that is never joined.
class GstRtcOfferTest : public GstRtcTest {
 protected:
  std::unique_ptr<rtc::PeerConnection> connection() {
    auto created = run(gst_library()->create(LoopbackOptions{}.config, std::make_shared<testing::HostEvents>(
                                                                            context_.get_executor(), server_, false)));
    EXPECT_TRUE(created) << created.error();
    return created ? std::move(*created) : nullptr;
  }
};

TEST_F(GstRtcOfferTest, TextThatIsNoOfferIsAParseError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", "the offer is not SDP text"},
      {"", "the offer is not SDP text"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "the offer has no media section"},
  };
  for (const auto& [sdp, text] : cases) {
    SCOPED_TRACE(sdp);
    auto pc = connection();
    ASSERT_NE(pc, nullptr);
    auto r = run(pc->set_remote_offer(sdp));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().parse);
    EXPECT_EQ(r.error().text, text);
    EXPECT_TRUE(run(pc->close()));
  }
  EXPECT_EQ(gst_live_pipelines(), 0u);
}

TEST_F(GstRtcOfferTest, BrowserCandidatesAreCheckedBeforeWebrtcbinSeesThem) {
  auto offerer = testing::GstOfferer::create();
  const std::string offer = offerer->offer("velnar/1");
  auto pc = connection();
  ASSERT_NE(pc, nullptr);
  ASSERT_TRUE(run(pc->set_remote_offer(offer)));
  std::string mid = "0";
  if (const std::size_t at = offer.find("a=mid:"); at != std::string::npos) {
    mid = offer.substr(at + 6, offer.find_first_of("\r\n", at) - at - 6);
  }
  const std::string good = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
  struct Case {
    std::string name;
    rtc::CandidateInit candidate;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"with its index", {good, std::nullopt, 0}, std::nullopt},
      {"a= prefix", {"a=" + good, std::nullopt, 0}, std::nullopt},
      {"index found from the mid", {good, mid, std::nullopt}, std::nullopt},
      {"with a tcptype pair", {"candidate:2 1 TCP 1 127.0.0.1 9 typ host tcptype active", std::nullopt, 0},
       std::nullopt},
      {"foo", {"foo", std::nullopt, 0}, "the candidate does not begin with \"candidate:\""},
      {"missing fields", {"candidate:1 1 UDP 1 127.0.0.1 40000 typ", std::nullopt, 0},
       "the candidate has the wrong number of fields"},
      {"dangling pair", {good + " generation", std::nullopt, 0}, "the candidate has the wrong number of fields"},
      {"port past 65535", {"candidate:1 1 UDP 1 127.0.0.1 70000 typ host", std::nullopt, 0},
       "the candidate does not parse"},
      {"no typ", {"candidate:1 1 UDP 1 127.0.0.1 4000 type host", std::nullopt, 0}, "the candidate does not parse"},
      {"double space", {"candidate:1 1 UDP 1  127.0.0.1 4000 typ host", std::nullopt, 0},
       "the candidate has the wrong number of fields"},
      {"index past the offer", {good, std::nullopt, 1}, "the offer has no media section 1"},
      {"unknown mid", {good, std::string("zz"), std::nullopt}, "the candidate names no media section of the offer"},
      {"neither", {good, std::nullopt, std::nullopt}, "the candidate names no media section of the offer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(pc->add_ice_candidate(c.candidate));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  EXPECT_TRUE(run(pc->close()));
  offerer->close();
}

TEST_F(GstRtcOfferTest, APeerConnectionReleasedWithoutCloseIsTornDownOffThread) {
  {
    auto pc = connection();
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(gst_live_pipelines(), 1u);
  }
  for (int i = 0; i < 250 && gst_live_pipelines() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(gst_live_pipelines(), 0u);
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
