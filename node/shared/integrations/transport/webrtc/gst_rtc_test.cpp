/*
 * Runs the GStreamer-backed WebRTC library end to end over loopback: an offering peer or a real
 * Chromium calls a host connection, and the tests check what comes back and what reaches a
 * MemoryShardServer. Test bodies stay synchronous and hand coroutines through run() to an
 * io_context that has its own thread. Slow shard servers wrapped round the memory server build the
 * backlog that the queue and credit tests measure. Later fixtures drive a bare peer connection
 * through offer, answer and candidates. Many checks read process-wide figures (pipelines,
 * webrtcbins, queue peak, threads, descriptors), so each depends on earlier connections being gone
 * first.
 */
#include "node/shared/integrations/transport/webrtc/gst_rtc.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/testing/forwarding_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/admission.hpp"
#include "node/shared/integrations/transport/webrtc/framing.hpp"
#include "node/shared/integrations/transport/webrtc/testing/candidate_json.hpp"
#include "node/shared/integrations/transport/webrtc/testing/chromium_peer.hpp"
#include "node/shared/integrations/transport/webrtc/testing/loopback_call.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/child_process.hpp"

namespace velnar::node::transport::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::browser_exchange;
using testing::ChromiumPeer;
using testing::sha256_hex;
using testing::LoopbackCall;
using testing::LoopbackOptions;
using transport::testing::MemoryShardServer;
using transport::testing::pattern;

// Linux lists one directory per thread under /proc/self/task, so counting entries also finds the
// threads GStreamer starts by itself. If the directory cannot be opened the result is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      // Leaves out "." and "..": with three threads readdir gives five entries and n ends at 3.
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
  }
  return n;
}

// The thread count once threads that end just after a close have had their
// time to go down to `expected`.
std::size_t settled_threads(std::size_t expected) {
  std::size_t n = thread_count();
  // At most 150 waits of 20 ms, about 3 s, and none at all if the count is already low enough. The
  // last count is returned either way, so a failing assertion shows the real figure.
  for (int i = 0; i < 150 && n > expected; ++i) {
    std::this_thread::sleep_for(20ms);
    n = thread_count();
  }
  return n;
}

// The host webrtcbins still alive once the last reference, which may go on a
// GStreamer thread just after a close, has had its time.
std::size_t settled_webrtcbins() {
  // Polls for up to about 2 s. The counter is read afresh for the return, so a reference that goes
  // during the last sleep still counts as gone.
  for (int i = 0; i < 100 && gst_live_webrtcbins() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  return gst_live_webrtcbins();
}

// The calls and connections are locals of the test bodies, so they are destroyed before this
// fixture's destructor stops the context they run on.
class GstRtcTest : public ::testing::Test {
 protected:
  ~GstRtcTest() override {
    // The guard must go before the join: while it exists context_.run() does not return, and
    // join() would wait forever.
    work_.reset();
    thread_.join();
  }

  template <typename T>
  T run(Task<T> task) {
    // Blocks the test's thread until the task has finished on context_. Calling it from the
    // context's own thread would block the one thread that can run the task.
    return runtime::block_on(context_.get_executor(), std::move(task));
  }

  // With serve false the host's channels are left to the test, which takes them from
  // events().take_channel() and reads them itself or leaves them unread.
  std::unique_ptr<LoopbackCall> call(bool serve = true, rtc::PeerConfig config = LoopbackOptions{}.config) {
    return std::make_unique<LoopbackCall>(context_.get_executor(), LoopbackOptions{server_, serve, std::move(config)});
  }

  std::shared_ptr<MemoryShardServer> server_ = std::make_shared<MemoryShardServer>(false);
  asio::io_context context_;

  // Keeps run() from returning in the gaps between tasks, when the context has nothing queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  // Has to stay the last member: the thread enters context_.run() as soon as it is constructed, so
  // the context and its guard must already exist.
  std::thread thread_{[this] { context_.run(); }};
};

// The newline ends the request. For order 1 the line is
// {"op":"get","order":1,"slot":0,"check_leaf":0}, which matches a shard stored with store(1, 0,
// ...).
std::string get_line(std::uint64_t order) {
  return "{\"op\":\"get\",\"order\":" + std::to_string(order) + ",\"slot\":0,\"check_leaf\":0}\n";
}

// The three exchanges each use a channel of their own: the ping takes the one made by connect(),
// and the get and the put open further ones on the same connection.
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
  // The response line and the body arrive joined in one string, so the first newline is the border
  // between them; later newlines may belong to the shard.
  const std::size_t line_end = got->find('\n');
  ASSERT_NE(line_end, std::string::npos);
  EXPECT_NE(got->substr(0, line_end).find("\"len\":1048576"), std::string::npos) << got->substr(0, line_end);
  EXPECT_TRUE(got->compare(line_end + 1, std::string::npos, shard) == 0) << "the body differs";

  const std::string body = pattern(300'000);
  auto putter = c->offerer().open("velnar/1");
  ASSERT_NE(putter, nullptr);
  // The body follows its line in the same request, and len has to equal its size, 300000. The
  // check below reads the shard back by the same order and slot.
  EXPECT_EQ(browser_exchange(*putter, "{\"op\":\"put\",\"order\":2,\"slot\":0,\"len\":300000}\n" + body), "{\"ok\":true}\n");
  EXPECT_EQ(server_->shard(2, 0), body);

  // Each channel carries one exchange and is then closed by the host once the browser closes.
  first->close();
  EXPECT_TRUE(first->wait_closed());
}

// "velnar/2" differs from the served "velnar/1" in its last character only, so matching labels by
// prefix would fail here. Both channels still show in channels_seen: the host's events are told of
// a channel even if its label gets it closed.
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
  // Leaving the scope releases the warm-up call, but its teardown may end a little later; this
  // waits up to about 1 s for it.
  for (int i = 0; i < 50 && gst_live_pipelines() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // Taken only once the warm-up's pipeline is gone. Threads still winding down would raise the
  // baseline and could hide as many leaked ones.
  const std::size_t threads_before = thread_count();
  ASSERT_EQ(gst_live_pipelines(), 0u);

  auto c = call();
  ASSERT_EQ(c->connect(), std::nullopt);
  auto first = c->offerer().first_channel();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(browser_exchange(*first, "{\"op\":\"ping\"}\n"), "{\"ok\":true}\n");
  // One, although two peers are connected: the counter covers the host's pipeline and not the
  // offerer's.
  EXPECT_EQ(gst_live_pipelines(), 1u);
  // The browser closes its channel and then goes; its channel task ends with it.
  first->close();
  EXPECT_TRUE(first->wait_closed());
  first.reset();
  c->offerer().close();
  c->close_host();
  // Read without polling, so close_host() has to finish the teardown before it returns. The
  // webrtcbins below get extra time because their last reference may be dropped on another thread.
  EXPECT_EQ(gst_live_pipelines(), 0u);
  c.reset();
  EXPECT_EQ(settled_webrtcbins(), 0u);
  // Compares with "at most" since threads counted in the baseline may themselves have ended in the
  // meantime.
  EXPECT_LE(settled_threads(threads_before), threads_before);
}

TEST_F(GstRtcTest, WhenTheHostEndsACallWithItsChannelsOpenNoThreadIsLeft) {
  // As a call ended by its idle limit: the host closes first, the browser's
  // channels still open, and the browser goes only afterwards.
  {
    auto warm = call();
    ASSERT_EQ(warm->connect(), std::nullopt);
  }
  for (int i = 0; i < 50 && gst_live_pipelines() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(settled_webrtcbins(), 0u);
  const std::size_t threads_before = thread_count();
  rtc::PeerConfig config = LoopbackOptions{}.config;
  // The test starts no server at this address, so the ICE agent may still be waiting for a STUN
  // answer when the call is closed.
  config.ice_servers.push_back(transport::IceServer{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt});
  // All the rounds are held against one thread baseline, so a single thread left behind per call
  // would show as four at the end.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto c = call(true, config);
    ASSERT_EQ(c->connect(), std::nullopt);
    auto first = c->offerer().first_channel();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(browser_exchange(*first, "{\"op\":\"ping\"}\n"), "{\"ok\":true}\n");
    server_->store(1, 0, pattern(1 << 20));
    auto second = c->offerer().open("velnar/1");
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(browser_exchange(*second, get_line(1)));
    // Rounds 0 and 2 close the host while the browser is still connected. Rounds 1 and 3 let the
    // browser go first and give the host a second to notice, so both orders of ending are covered.
    if (round % 2 == 1) {
      c->offerer().close();
      std::this_thread::sleep_for(1s);
    }
    c->close_host();
    EXPECT_EQ(gst_live_pipelines(), 0u);
    // The test's channel handles outlive the host's close on purpose and are dropped only here,
    // before the call that made them.
    first.reset();
    second.reset();
    c.reset();
    // Checked inside the loop so that a webrtcbin kept alive is reported with its round and cannot
    // be mistaken for one of the next call.
    EXPECT_EQ(settled_webrtcbins(), 0u);
  }
  EXPECT_LE(settled_threads(threads_before), threads_before);
}

TEST_F(GstRtcTest, AChannelPastItsQueueLimitFailsWithItsText) {
  rtc::PeerConfig config = LoopbackOptions{}.config;
  // 64 * 1024 is 65536, the figure that the failure text names below.
  config.channel_queue_limit = 64 * 1024;
  auto c = call(/*serve=*/false, config);
  ASSERT_EQ(c->connect(), std::nullopt);
  auto first = c->offerer().first_channel();
  ASSERT_NE(first, nullptr);
  // Nothing serves this call, so the test owns the host's end and decides when, if at all, it is
  // read.
  std::unique_ptr<DataChannel> host = c->events().take_channel();
  ASSERT_NE(host, nullptr);
  std::vector<std::uint8_t> message(16'000, 1);
  // Eight messages of 16000 bytes make 128000, about twice the limit. Four come to 64000 and can
  // fit; a fifth would make 80000.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(first->send(message));
  }
  // Nobody reads meanwhile, as with a server slower than the browser.
  std::this_thread::sleep_for(1s);
  // What fits is delivered; the message that passes the limit fails the channel.
  std::size_t delivered = 0;
  // The queue is read only now, after the failure. Messages accepted earlier still come out first,
  // and then the channel ends, either with a Close event or with no event at all.
  for (;;) {
    std::optional<ChannelEvent> e = run(host->next_event());
    if (!e || e->kind == ChannelEvent::Kind::Close) {
      break;
    }
    ++delivered;
  }
  // Holds for at most four messages: 4 * 16000 is 64000, while 5 * 16000 is 80000 and over 65536.
  EXPECT_LE(delivered * message.size(), config.channel_queue_limit);
  std::vector<std::uint8_t> reply{1};
  auto sent = run(host->send(reply));
  // The overflow happened on the receiving side, yet it fails the channel as a whole: a later send
  // is refused and carries the reason.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the data channel's receive queue passed 65536 bytes");
  // Closing a failed channel still succeeds, and the browser's end must then see the close.
  auto closed = run(host->close());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(first->wait_closed());
}

TEST_F(GstRtcTest, TinyMessagesAreChargedMoreThanTheirBytes) {
  // Two thousand one-byte messages are far from 64 KiB of bytes, but not of what they hold.
  rtc::PeerConfig config = LoopbackOptions{}.config;
  config.channel_queue_limit = 64 * 1024;
  auto c = call(/*serve=*/false, config);
  ASSERT_EQ(c->connect(), std::nullopt);
  auto first = c->offerer().first_channel();
  ASSERT_NE(first, nullptr);
  std::unique_ptr<DataChannel> host = c->events().take_channel();
  ASSERT_NE(host, nullptr);
  const std::vector<std::uint8_t> tiny{1};
  // Together these are 2000 bytes of payload. For all of them to fit in 65536 the charge could be
  // at most 32 bytes a message, so the test needs the queue to count more than that for each.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(first->send(tiny));
  }
  std::this_thread::sleep_for(1s);
  std::size_t delivered = 0;
  for (;;) {
    std::optional<ChannelEvent> e = run(host->next_event());
    if (!e || e->kind == ChannelEvent::Kind::Close) {
      break;
    }
    ++delivered;
  }
  // The exact number that fits depends on the charge per message, so only the loss of some is
  // checked.
  EXPECT_LT(delivered, 2000u);
  auto sent = run(host->send(tiny));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the data channel's receive queue passed 65536 bytes");
  EXPECT_TRUE(run(host->close()));
}

// Hands put a body read at most `chunk` bytes at a time, each read after
// `pause`: a request handler far slower than the browser.
class SlowReader final : public ByteReader {
 public:
  // Keeps a reference to the inner reader, which has to outlive this object.
  SlowReader(ByteReader& inner, std::chrono::milliseconds pause, std::size_t chunk)
      : inner_(inner), pause_(pause), chunk_(chunk) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Suspends the coroutine instead of blocking the thread. A blocking sleep would stop the whole
    // io_context, and with it whatever else runs there.
    co_await runtime::sleep_for(pause_);
    // The smaller of the two sizes wins: a 256 KiB buffer with a 64 KiB chunk asks for 65536
    // bytes, a 100-byte buffer for 100. The inner reader's result, error or not, is passed on
    // unchanged.
    IoResult<std::size_t> n = co_await inner_.read_some(buffer.first(std::min(buffer.size(), chunk_)));
    co_return n;
  }

 private:
  ByteReader& inner_;
  const std::chrono::milliseconds pause_;
  const std::size_t chunk_;
};

// Slows put alone; the override wraps the body and leaves the storing to the inner server, so
// tests can look for the shard in the MemoryShardServer they passed in.
class SlowShardServer final : public transport::testing::ForwardingShardServer {
 public:
  // Reads a put body `chunk` bytes each `pause` at most.
  SlowShardServer(std::shared_ptr<MemoryShardServer> inner, std::size_t chunk,
                  std::chrono::milliseconds pause = 20ms)
      : ForwardingShardServer(std::move(inner)), chunk_(chunk), pause_(pause) {}
  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    // The wrapper lives in this coroutine's frame, and the inner put refers to it while it reads.
    // Awaiting that put here keeps the frame alive; handing its task back unawaited would leave
    // the reference dangling.
    SlowReader slow(body, pause_, chunk_);
    Result<void> r = co_await inner().put(order, slot, len, slow);
    co_return r;
  }

 private:
  const std::size_t chunk_;
  const std::chrono::milliseconds pause_;
};

// len has to be the number of body bytes the caller appends after the line, as in put_line(1,
// body.size()) + body.
std::string put_line(std::uint64_t order, std::size_t len) {
  return "{\"op\":\"put\",\"order\":" + std::to_string(order) + ",\"slot\":0,\"len\":" + std::to_string(len) + "}\n";
}

TEST_F(GstRtcTest, ASlowHostHoldsBackABrowserThatTakesCredit) {
  // About 3 MiB a second.
  const std::shared_ptr<ShardServer> slow = std::make_shared<SlowShardServer>(server_, 64 * 1024);
  auto c = std::make_unique<LoopbackCall>(context_.get_executor(), LoopbackOptions{slow});
  ASSERT_EQ(c->connect(), std::nullopt);
  // The peak is process-wide and only rises, so a figure left by an earlier test would otherwise
  // be taken for this call's.
  gst_reset_channel_queue_peak();
  // Four times the hard limit of a channel's queue, into a handler slower than the browser.
  const std::string body = pattern(32u << 20);
  // The channel's protocol is how the browser asks for credit; the label stays the one the host
  // serves.
  auto channel = c->offerer().open("velnar/1", 20s, std::string(kCreditProtocol));
  ASSERT_NE(channel, nullptr);
  // 32 MiB in reads of 64 KiB is 512 reads of at least 20 ms, so the put takes more than 10 s; the
  // limit of 120 s leaves room for a loaded machine.
  EXPECT_EQ(browser_exchange(*channel, put_line(1, body.size()) + body, 120s), "{\"ok\":true}\n");
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 32 MiB strings on a
  // difference.
  EXPECT_TRUE(server_->shard(1, 0) == body) << "the stored shard differs";
  const std::size_t peak = gst_channel_queue_peak();
  // The bound is the credit window, which is tighter than the queue's hard limit: a sender that
  // keeps to its grants has no more than one window waiting at the host.
  EXPECT_LE(peak, CreditOptions{}.window);
  std::printf("the host's queue held at most %zu bytes\n", peak);
}

TEST_F(GstRtcTest, ASlowHostFailsABrowserThatIgnoresCreditPastTheLimit) {
  // About 20 KiB a second: even a browser slowed by a loaded machine and a
  // sanitizer outruns it by the limit long before its put is through.
  const std::shared_ptr<ShardServer> slow = std::make_shared<SlowShardServer>(server_, 1024, 50ms);
  const std::string body = pattern(32u << 20);
  // A browser that never asked for credit, and one that asked and sends past it.
  // Each on a call of its own: on the same call the offerer would give the
  // second channel the stream id of the first while SCTP still resets it.
  for (const std::string protocol : {"", "velnar-credit/1"}) {
    SCOPED_TRACE(protocol);
    auto c = std::make_unique<LoopbackCall>(context_.get_executor(), LoopbackOptions{slow});
    ASSERT_EQ(c->connect(), std::nullopt);
    gst_reset_channel_queue_peak();
    auto channel = c->offerer().open("velnar/1", 20s, protocol);
    ASSERT_NE(channel, nullptr);
    // Each case writes under an order of its own, so the check for a stored shard cannot be met or
    // spoiled by the other one.
    const std::uint64_t order = protocol.empty() ? 2 : 3;
    // With keep_to_credit off the browser goes on sending whatever the host has granted. No value
    // back means the channel ended without an answer.
    EXPECT_EQ(browser_exchange(*channel, put_line(order, body.size()) + body, 60s, {}, /*keep_to_credit=*/false),
              std::nullopt);
    EXPECT_TRUE(channel->wait_closed());
    // A put cut off part way must leave nothing behind, not even the part that was read.
    EXPECT_FALSE(server_->shard(order, 0));
    EXPECT_LE(gst_channel_queue_peak(), rtc::PeerConfig{}.channel_queue_limit);
    // The two bounds work together. A peak above the window proves that the sender did overrun its
    // credit, and one within the limit proves that the message passing the limit was not kept in
    // the queue.
    EXPECT_GT(gst_channel_queue_peak(), CreditOptions{}.window);
  }
}

TEST_F(GstRtcTest, ACallGoesDownWithAChannelThatCannotSend) {
  // The host fails the first put past its queue limit while the offerer still
  // has megabytes queued on that stream. The next channel gets the same stream
  // id while SCTP still resets it, so usually it can send nothing: its messages
  // wait in sctpenc for room that never comes, and the teardown must not wait
  // for them.
  const std::shared_ptr<ShardServer> slow = std::make_shared<SlowShardServer>(server_, 1024, 50ms);
  auto c = std::make_unique<LoopbackCall>(context_.get_executor(), LoopbackOptions{slow});
  ASSERT_EQ(c->connect(), std::nullopt);
  const std::string body = pattern(32u << 20);
  auto failed = c->offerer().open("velnar/1");
  ASSERT_NE(failed, nullptr);
  // This put has to fail first: the state wanted for the next channel is an abandoned stream with
  // data still queued.
  EXPECT_EQ(browser_exchange(*failed, put_line(4, body.size()) + body, 60s), std::nullopt);
  EXPECT_TRUE(failed->wait_closed());
  auto next = c->offerer().open("velnar/1");
  ASSERT_NE(next, nullptr);
  // Either outcome is accepted, since it depends on how far the stream reset has got. It is only
  // printed; the test is about the teardown that follows.
  const std::optional<std::string> answer = browser_exchange(*next, put_line(5, body.size()) + body, 30s);
  std::printf("the next channel %s\n", answer ? "was answered" : "was not answered");
  next.reset();
  failed.reset();
  c.reset();
  // No polling here, so destroying the call must itself wait for the host's pipeline to go down,
  // even with messages stuck in the channel.
  EXPECT_EQ(gst_live_pipelines(), 0u);
}

using testing::candidate_init;
using testing::candidate_json;

TEST_F(GstRtcTest, ChromiumsOfferIsAnsweredAndItsChannelsServed) {
  // Checked before the driver is started, so that a missing install is reported as such and not as
  // a browser that failed to start.
  ASSERT_TRUE(std::filesystem::exists(std::string(VELNAR_SOURCE_DIR) + "/tools/browser/node_modules/playwright-core"))
      << "tools/browser/node_modules is missing: run scripts/setup";
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.ready()) << "the WebRTC driver did not start";
  const nlohmann::json offer = chromium.ask({{"op", "offer"}});
  ASSERT_TRUE(offer.contains("sdp")) << offer.dump();

  // Puts are read slower than Chromium sends them.
  const std::shared_ptr<ShardServer> slow = std::make_shared<SlowShardServer>(server_, 64 * 1024);
  auto events = std::make_shared<testing::HostEvents>(context_.get_executor(), slow, true);
  std::shared_ptr<rtc::Events> as_events = events;
  auto created = run(gst_library()->create(LoopbackOptions{}.config, as_events));
  ASSERT_TRUE(created) << created.error();
  rtc::PeerConnection& pc = **created;
  // The order is fixed by the offer and answer exchange: an answer can be made only from a remote
  // offer, and the page gets it once it is set locally, which is also what starts the gathering of
  // host candidates.
  ASSERT_TRUE(run(pc.set_remote_offer(offer["sdp"].get<std::string>())));
  auto answer = run(pc.create_answer());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(run(pc.set_local_answer(*answer)));
  EXPECT_FALSE(chromium.ask({{"op", "answer"}, {"sdp", *answer}}).contains("error"));

  // Candidates both ways: the host's into the page, the page's into the host
  // (in a namespace with only loopback Chromium may gather none: the host then
  // learns its address from its checks).
  const std::vector<rtc::CandidateInit> host_candidates = events->candidates();
  ASSERT_FALSE(host_candidates.empty());
  for (const rtc::CandidateInit& c : host_candidates) {
    const nlohmann::json added = chromium.ask({{"op", "candidate"}, {"init", candidate_json(c)}});
    EXPECT_FALSE(added.contains("error")) << added.dump();
  }
  const nlohmann::json list = chromium.ask({{"op", "candidates"}});
  ASSERT_TRUE(list.contains("list")) << list.dump();
  std::size_t applied = 0;
  for (const nlohmann::json& j : list["list"]) {
    rtc::CandidateInit c = candidate_init(j);
    // An empty candidate is the browser's mark for the end of its candidates and holds no address
    // to add.
    if (c.candidate.empty()) {
      continue;
    }
    auto added = run(pc.add_ice_candidate(c));
    EXPECT_TRUE(added) << added.error() << " " << c.candidate;
    applied += added ? 1 : 0;
  }
  // If the page gathered none, both sides are 0 and the check passes; the connection then rests on
  // the host's candidates alone.
  EXPECT_EQ(applied, list["list"].size());

  const nlohmann::json ping = chromium.ask({{"op", "exchange"}, {"request", "{\"op\":\"ping\"}\n"}});
  // value() falls back to an empty string, so a reply without the field fails the comparison and
  // the dump shows what came instead.
  EXPECT_EQ(ping.value("line", ""), "{\"ok\":true}\n") << ping.dump();

  const std::string shard = pattern(4 << 20);
  server_->store(1, 0, shard);
  const nlohmann::json got = chromium.ask({{"op", "exchange"}, {"request", get_line(1)}});
  EXPECT_NE(got.value("line", "").find("\"len\":4194304"), std::string::npos) << got.dump();
  EXPECT_EQ(got.value("body", 0), 4u << 20);
  // The driver reports the body by its length and its hash, so the 4 MiB are compared without
  // being passed back through JSON.
  EXPECT_EQ(got.value("sha256", ""), sha256_hex(shard));

  // A put past the hard limit of the host's queue, with Chromium taking credit.
  gst_reset_channel_queue_peak();
  const std::size_t len = 12u << 20;
  // Only a length goes to the page, so the driver has to generate the same bytes as pattern(len)
  // for the comparison below to hold.
  const nlohmann::json put = chromium.ask({{"op", "put"}, {"order", 2}, {"len", len}, {"credit", true}});
  EXPECT_EQ(put.value("line", ""), "{\"ok\":true}\n") << put.dump();
  EXPECT_GE(put.value("grants", 0), 9);
  EXPECT_TRUE(server_->shard(2, 0) == pattern(len)) << "the stored shard differs";
  EXPECT_LE(gst_channel_queue_peak(), CreditOptions{}.window);
  std::printf("Chromium's put: %d grants, the host's queue held at most %zu bytes\n", put.value("grants", 0),
              gst_channel_queue_peak());

  EXPECT_FALSE(chromium.ask({{"op", "close"}}).contains("error"));
  EXPECT_TRUE(run(pc.close()));
  // pc.close() has completed at this point, so the pipeline must already be gone, although the
  // connection object still exists.
  EXPECT_EQ(gst_live_pipelines(), 0u);
  run(events->stop());
}

TEST_F(GstRtcTest, ACallAnswersTextThatIsNoOfferWithBadRequest) {
  // The expected texts are the connection's own errors wrapped for the client: "the offer has no
  // media section" comes out as "WebRTC: the offer has no media section." with prefix and full
  // stop.
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "WebRTC: the offer is not SDP text."},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "WebRTC: the offer has no media section."},
  };
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same node key on each run; the assertions do not depend on which key it
  // is.
  seed.fill(7);
  for (const auto& [sdp, text] : cases) {
    SCOPED_TRACE(sdp);
    auto ctx = std::make_shared<Ctx>(context_.get_executor(), server_, runtime::CancelToken(),
                                     signal::NodeKey::from_bytes(seed), gst_library());
    auto out = runtime::make_mpsc<signal::ProviderToServer>();
    // The test keeps the sending half and sends nothing, so the call sees a candidate channel that
    // is open but silent.
    auto candidates = runtime::make_mpsc<std::optional<core::JsonValue>>();
    Offer offer{sdp, {}, signal::SessionId::parse("0123456789abcdef0123456789abcdef").value(),
                signal::CallId::parse("fedcba9876543210fedcba9876543210").value()};
    // run_call takes the only sender of out. Once it has returned, whatever it sent is waiting in
    // the queue and the sender is gone.
    run(run_call(ctx, std::move(offer), std::move(out.first), std::move(candidates.second)));
    std::optional<signal::ProviderToServer> sent = run(out.second.recv());
    ASSERT_TRUE(sent);
    const auto* error = std::get_if<signal::ProviderToServer::Error>(&sent->value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, signal::ErrorCode::BadRequest);
    EXPECT_EQ(error->message, text);
    // With the sender dropped, an empty result means the end of the queue, which proves that the
    // call sent the error and nothing after it.
    EXPECT_FALSE(run(out.second.recv()));
  }
  // The connections were released without a close: torn down on the blocking pool.
  for (int i = 0; i < 250 && gst_live_pipelines() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(gst_live_pipelines(), 0u);
}

// The offer checks and the candidate grammar, on a connection that is never joined.
class GstRtcOfferTest : public GstRtcTest {
 protected:
  // Returns null after a failed creation, so callers check the pointer before using it. The
  // failure is noted with EXPECT because a gtest ASSERT cannot be used in a function that returns
  // a value.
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
    // parse tells a fault in the text from a failure of the connection: a closed connection
    // refuses an offer with parse false.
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
  // The offer has to be set before any candidate, because indexes and mids are checked against its
  // media sections.
  ASSERT_TRUE(run(pc->set_remote_offer(offer)));
  std::string mid = "0";
  if (const std::size_t at = offer.find("a=mid:"); at != std::string::npos) {
    // Skips the six characters of "a=mid:" and stops at the line's end. With "a=mid:data0" at 100
    // the line ends at 111, so substr takes 111 - 100 - 6 = 5 characters from 106, giving "data0".
    mid = offer.substr(at + 6, offer.find_first_of("\r\n", at) - at - 6);
  }
  // Eight fields split by single spaces, with "typ" as the seventh; the cases below depart from
  // this line.
  const std::string good = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
  // Without an error the candidate must be accepted; otherwise the text has to match exactly.
  struct Case {
    std::string name;
    rtc::CandidateInit candidate;
    std::optional<std::string> error;
  };
  // Extensions come in pairs after the eight fields, so ten fields with tcptype pass, while seven
  // or nine are a wrong number. The double space also makes nine, as it adds an empty field. "type
  // host" keeps eight and fails later, on the keyword. The offer has one media section, so index 1
  // is already past it.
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

// A free UDP port on 127.0.0.1.
std::uint16_t free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to choose a free one at bind;
  // getsockname then reads the choice back. The socket is closed before the return because
  // turnserver has to bind that port itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// coturn on loopback, with one long-term user whose name and password need escaping in a URI.
class Coturn {
 public:
  // The "@", "/" and ":" in these values are delimiters in a URI. The name itself has no colon,
  // since turnserver's --user option joins name and password with one.
  static constexpr const char* kUser = "u@1/x";
  static constexpr const char* kPassword = "p@ss/w:rd";

  Coturn()
      : port_(free_udp_port()),
        dir_(std::filesystem::temp_directory_path() / ("velnar-coturn-" + std::to_string(::getpid()))),
        process_(make(port_, dir_)) {
    // Ready once its UDP listener is open.
    for (int i = 0; i < 200; ++i) {
      // Each try waits up to 100 ms for a line, so a silent server holds the constructor for about
      // 20 s. It then returns anyway, and the lack of a relay candidate shows in the test.
      std::optional<std::string> line = process_.read_line(std::chrono::milliseconds(100));
      if (line && line->find("UDP listener opened") != std::string::npos) {
        break;
      }
    }
  }
  ~Coturn() {
    // The server is stopped before its directory goes, as its pid file and user database are in
    // there. The error_code form reports a failed removal instead of throwing from a destructor.
    process_.stop(std::chrono::seconds(2));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Static because it runs in the initializer list, before process_ exists. It needs port_ and
  // dir_, so these two must stay declared ahead of process_.
  static runtime::testing::ChildProcess make(std::uint16_t port, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return runtime::testing::ChildProcess(
        "/usr/bin/turnserver",
        {"-n", "--log-file=stdout", "--simple-log", "--pidfile=" + (dir / "turn.pid").string(),
         "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port), "--relay-ip=127.0.0.1",
         "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli", "--no-tcp-relay", "-a", "-r", "velnar",
         std::string("--user=") + kUser + ":" + kPassword, "--userdb=" + (dir / "turndb").string()});
  }
  const std::uint16_t port_;
  const std::filesystem::path dir_;
  runtime::testing::ChildProcess process_;
};

TEST_F(GstRtcOfferTest, ATurnServerGivesARelayCandidateOnlyWithItsCredentials) {
  Coturn turn;
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right credential" : "wrong credential");
    rtc::PeerConfig config = LoopbackOptions{}.config;
    // The two rounds differ in the password alone and use the same server, so a relay missing in
    // the second can be put down to the credential.
    config.ice_servers = {IceServer{{"turn:127.0.0.1:" + std::to_string(turn.port())}, std::string(Coturn::kUser),
                                    std::string(right ? Coturn::kPassword : "p@ss/w:rong")}};
    auto events = std::make_shared<testing::HostEvents>(context_.get_executor(), server_, false);
    std::shared_ptr<rtc::Events> as_events = events;
    auto created = run(gst_library()->create(config, as_events));
    ASSERT_TRUE(created) << created.error();
    auto offerer = testing::GstOfferer::create();
    ASSERT_TRUE(run((*created)->set_remote_offer(offerer->offer("velnar/1"))));
    auto answer = run((*created)->create_answer());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(run((*created)->set_local_answer(*answer)));
    std::size_t relays = 0;
    std::size_t hosts = 0;
    // Allows gathering up to 30 s, since the relay candidate needs an exchange with the TURN
    // server.
    for (const rtc::CandidateInit& c : events->candidates(30s)) {
      relays += c.candidate.find(" typ relay") != std::string::npos ? 1 : 0;
      hosts += c.candidate.find(" typ host") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(relays, right ? 1u : 0u);
    // Host candidates are required in both rounds: they show that gathering worked, so zero relays
    // with the wrong password is a refusal and not an empty gathering.
    EXPECT_GE(hosts, 1u);
    EXPECT_TRUE(run((*created)->close()));
    offerer->close();
  }
}

TEST_F(GstRtcOfferTest, APeerConnectionReleasedWithoutCloseIsTornDownOffThread) {
  {
    auto pc = connection();
    ASSERT_NE(pc, nullptr);
    // Creating the connection is enough to bring its pipeline up; no offer has been set yet.
    EXPECT_EQ(gst_live_pipelines(), 1u);
  }
  // The release at the scope's end does not wait for the teardown, hence up to 5 s of polling here
  // and about 2 s more for the webrtcbin.
  for (int i = 0; i < 250 && gst_live_pipelines() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(gst_live_pipelines(), 0u);
  EXPECT_EQ(settled_webrtcbins(), 0u);
}

TEST_F(GstRtcOfferTest, AClosedConnectionRefusesEveryOperation) {
  auto offerer = testing::GstOfferer::create();
  const std::string offer = offerer->offer("velnar/1");
  auto pc = connection();
  ASSERT_NE(pc, nullptr);
  EXPECT_TRUE(run(pc->close()));
  // Its webrtcbin is freed with the pipeline: nothing may reach it after the close.
  EXPECT_EQ(settled_webrtcbins(), 0u);
  const std::string closed = "the peer connection is closed";
  auto remote = run(pc->set_remote_offer(offer));
  ASSERT_FALSE(remote);
  // The offer itself is valid, so the refusal must not be marked as a parse error.
  EXPECT_FALSE(remote.error().parse);
  EXPECT_EQ(remote.error().text, closed);
  auto answer = run(pc->create_answer());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), closed);
  // An offer is passed where an answer belongs; the closed state is reported before the text
  // matters.
  auto local = run(pc->set_local_answer(offer));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), closed);
  // A well-formed candidate, so the error can only come from the closed state and not from the
  // candidate checks.
  auto added = run(pc->add_ice_candidate({"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", std::nullopt, 0}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), closed);
  // A second close is harmless and reports success.
  EXPECT_TRUE(run(pc->close()));
  offerer->close();
}

class GstRtcDescriptorTest : public GstRtcTest {
 protected:
  // Descriptors each of four answered, gathering connections holds.
  double per_connection(const std::shared_ptr<rtc::Library>& library, const std::string& offer) {
    const std::size_t before = descriptor_use()->open;
    std::vector<std::unique_ptr<rtc::PeerConnection>> connections;
    for (int i = 0; i < 4; ++i) {
      auto events = std::make_shared<testing::HostEvents>(context_.get_executor(), server_, false);
      auto created = run(library->create(LoopbackOptions{}.config, events));
      EXPECT_TRUE(created);
      if (!created) {
        break;
      }
      EXPECT_TRUE(run((*created)->set_remote_offer(offer)));
      auto answer = run((*created)->create_answer());
      EXPECT_TRUE(answer);
      // value_or keeps the helper going after a failed answer: the failure is already recorded,
      // and an error result must not be dereferenced.
      EXPECT_TRUE(run((*created)->set_local_answer(answer.value_or(""))));
      // Waits for gathering, so that the ICE agent's sockets are open when the descriptors are
      // counted.
      events->candidates(2s);
      // Keeps all the connections alive together until the count is taken; closing each in turn
      // would hide what it holds.
      connections.push_back(std::move(*created));
    }
    const std::size_t during = descriptor_use()->open;
    for (auto& pc : connections) {
      EXPECT_TRUE(run(pc->close()));
    }
    // Converted before subtracting, because the counts are unsigned and a drop would wrap round.
    // With 40 open before and 88 during, the result is 48 / 4 = 12 per connection.
    return (static_cast<double>(during) - static_cast<double>(before)) / 4.0;
  }
};

TEST_F(GstRtcDescriptorTest, ACallHoldsFewDescriptorsWithoutUpnp) {
  auto offerer = testing::GstOfferer::create();
  const std::string offer = offerer->offer("velnar/1");
  // GStreamer's own threads and sockets come with the first connection.
  (void)per_connection(gst_library(), offer);
  const double plain = per_connection(gst_library(), offer);
  GstOptions upnp;
  upnp.upnp = true;
  // The option belongs to the library object, so a second one is made with UPnP on while the
  // process-wide GStreamer state stays shared and warm.
  const double with_upnp = per_connection(gst_library(upnp), offer);
  // The call cap is sized by this bound, with room for more local addresses.
  EXPECT_LE(plain, CallLimits{}.descriptors_per_call / 2.0);
  // Strictly less: this shows that the option reaches the ICE agent, because with no effect the
  // two averages would be expected to match.
  EXPECT_LT(plain, with_upnp);
  offerer->close();
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
