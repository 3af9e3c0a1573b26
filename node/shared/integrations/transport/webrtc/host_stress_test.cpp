// A WebRTC host program (GStreamer's WebRTC, in a process of its own with a low
// descriptor limit) flooded with offers through a scripted signalling server:
// by one browser session, then by many. The host stays up, its descriptors stay
// under its limit, and a good browser is served during the one-browser flood
// and after the many-browser one.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/admission.hpp"
#include "node/shared/integrations/transport/webrtc/testing/candidate_json.hpp"
#include "node/shared/integrations/transport/webrtc/testing/gst_offerer.hpp"
#include "node/shared/integrations/transport/webrtc/testing/signal_server.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/child_process.hpp"

namespace velnar::node::transport::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::GstOfferer;
using testing::SignalPeer;

constexpr std::size_t kMaxDescriptors = 512;
constexpr std::uint64_t kShard = 256 * 1024;
constexpr auto kUnconnected = 3s;

std::string hex32(std::uint64_t n, char fill = '0') {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), fill) + s;
}

// Running, not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text;
  std::string name;
  char state = 0;
  if (!(stat >> pid_text >> name >> state)) {
    return false;
  }
  return state != 'Z' && state != 'X';
}

// The signalling server's side: what the host sent, by call id.
struct Relay {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<SignalPeer> host;
  bool greeted = false;
  bool gone = false;
  std::map<std::string, std::vector<json>> by_call;

  void deliver(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    std::lock_guard lock(mutex);
    by_call[j.value("call", "")].push_back(std::move(j));
    changed.notify_all();
  }
  // The `at`-th message for `call`, waiting up to `limit`.
  std::optional<json> message(const std::string& call, std::size_t at, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return by_call[call].size() > at || gone; })) {
      return std::nullopt;
    }
    return by_call[call].size() > at ? std::optional<json>(by_call[call][at]) : std::nullopt;
  }
};

Task<void> relay_script(std::shared_ptr<Relay> relay, std::shared_ptr<SignalPeer> peer) {
  const bool ok = co_await testing::greet(peer);
  {
    std::lock_guard lock(relay->mutex);
    relay->host = peer;
    relay->greeted = ok;
    relay->changed.notify_all();
  }
  for (;;) {
    std::optional<std::string> text = co_await peer->read();
    if (!text) {
      break;
    }
    relay->deliver(*text);
  }
  std::lock_guard lock(relay->mutex);
  relay->gone = true;
  relay->changed.notify_all();
}

class HostStressTest : public ::testing::Test {
 protected:
  HostStressTest() {
    server_ = testing::ScriptedSignalServer::start(
        context_.get_executor(), [relay = relay_](std::shared_ptr<SignalPeer> p) { return relay_script(relay, p); });
  }
  ~HostStressTest() override {
    host_.reset();
    runtime::block_on(context_.get_executor(), server_->stop());
    work_.reset();
    thread_.join();
  }

  void start_host() {
    host_ = std::make_unique<runtime::testing::ChildProcess>(
        VELNAR_WEBRTC_HOST,
        // The STUN server (nothing listens) gives the calls a loopback address to bind.
        std::vector<std::string>{"--signal-url", server_->url(), "--ice-server", "stun:127.0.0.1:3478",
                                 "--shard-bytes", std::to_string(kShard),
                                 "--max-descriptors", std::to_string(kMaxDescriptors), "--call-unconnected-ms",
                                 std::to_string(std::chrono::milliseconds(kUnconnected).count())});
    ASSERT_TRUE(host_->started());
    ASSERT_TRUE(host_->read_line(30s)) << "the host printed no node id";
    std::unique_lock lock(relay_->mutex);
    ASSERT_TRUE(relay_->changed.wait_for(lock, 30s, [this] { return relay_->host != nullptr; }));
    ASSERT_TRUE(relay_->greeted) << "the host's hello did not verify";
  }

  void send(const json& message) {
    std::shared_ptr<SignalPeer> host;
    {
      std::lock_guard lock(relay_->mutex);
      host = relay_->host;
    }
    ASSERT_TRUE(runtime::block_on(context_.get_executor(), host->send(message.dump())));
  }

  void offer(const std::string& from, const std::string& call, const std::string& sdp) {
    send(json{{"t", "offer"}, {"from", from}, {"call", call}, {"sdp", sdp}});
  }

  // The host's first reply to `call`: "answer" or the error's message.
  std::string reply(const std::string& call, std::chrono::milliseconds limit = 30s) {
    std::optional<json> first = relay_->message(call, 0, limit);
    if (!first) {
      return "(no reply)";
    }
    return first->value("t", "") == "answer" ? "answer" : first->value("message", "(no message)");
  }

  // A browser that does everything right: its call, a ping and a get over two
  // channels. None when it was served; else what failed.
  std::optional<std::string> good_client(const std::string& session, const std::string& call) {
    auto offerer = GstOfferer::create();
    offer(session, call, offerer->offer("velnar/1"));
    std::optional<json> answer = relay_->message(call, 0, 30s);
    if (!answer || answer->value("t", "") != "answer") {
      return "no answer: " + (answer ? answer->dump() : std::string("(none)"));
    }
    if (!offerer->set_answer(answer->value("sdp", ""))) {
      return std::string("the answer was not taken");
    }
    for (const rtc::CandidateInit& c : offerer->candidates(10s)) {
      send(json{{"t", "candidate"}, {"from", session}, {"call", call}, {"candidate", testing::candidate_json(c)}});
    }
    for (std::size_t at = 1;; ++at) {
      std::optional<json> m = relay_->message(call, at, 10s);
      if (!m || m->value("t", "") != "candidate" || !m->contains("candidate") || (*m)["candidate"].is_null()) {
        break;
      }
      offerer->add_candidate(testing::candidate_init((*m)["candidate"]));
    }
    if (!offerer->wait_connected(20s)) {
      return std::string("not connected");
    }
    auto first = offerer->first_channel();
    if (!first || testing::browser_exchange(*first, "{\"op\":\"ping\"}\n") != "{\"ok\":true}\n") {
      return std::string("no pong");
    }
    auto getter = offerer->open("velnar/1");
    if (!getter) {
      return std::string("no second channel");
    }
    std::optional<std::string> got =
        testing::browser_exchange(*getter, "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n");
    const std::size_t line_end = got ? got->find('\n') : std::string::npos;
    if (line_end == std::string::npos || got->compare(line_end + 1, std::string::npos, transport::testing::pattern(kShard)) != 0) {
      return std::string("the shard did not come back whole");
    }
    offerer->close();
    return std::nullopt;
  }

  // Samples the host's descriptors until stopped: the most seen.
  class Sampler {
   public:
    explicit Sampler(pid_t pid)
        : thread_([this, pid] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
              lock.unlock();
              const std::size_t n = open_descriptors(pid).value_or(0);
              lock.lock();
              most_ = std::max(most_, n);
              changed_.wait_for(lock, 20ms);
            }
          }) {}
    ~Sampler() { stop(); }
    std::size_t stop() {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
      }
      if (thread_.joinable()) {
        thread_.join();
      }
      return most_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::size_t most_ = 0;
    std::thread thread_;
  };

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_{[this] { context_.run(); }};
  std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
  std::unique_ptr<testing::ScriptedSignalServer> server_;
  std::unique_ptr<runtime::testing::ChildProcess> host_;
};

TEST_F(HostStressTest, FloodsOfOffersLeaveTheHostUpAndAGoodBrowserServed) {
  start_host();
  const pid_t pid = host_->pid();
  const std::size_t idle = open_descriptors(pid).value_or(0);
  Sampler sampler(pid);
  std::string flood_sdp;
  {
    auto offerer = GstOfferer::create();
    flood_sdp = offerer->offer("velnar/1");
    offerer->close();
  }

  // One browser session, 70 offers: it gets its unconnected share, and a good
  // browser is served meanwhile.
  const std::string flood = hex32(1, 'f');
  for (int i = 0; i < 70; ++i) {
    offer(flood, hex32(i), flood_sdp);
  }
  std::size_t answered = 0;
  for (int i = 0; i < 70; ++i) {
    const std::string r = reply(hex32(i));
    answered += r == "answer" ? 1 : 0;
    EXPECT_TRUE(r == "answer" || r == kTooManyBrowserCalls) << r;
  }
  EXPECT_EQ(answered, CallLimits{}.unconnected_per_browser);
  EXPECT_EQ(good_client(hex32(2, 'b'), hex32(100)), std::nullopt);
  EXPECT_TRUE(alive(pid));

  // Many sessions, two offers each: the host takes what its descriptors hold
  // and refuses the rest; it stays up.
  std::size_t taken = 0;
  for (int s = 0; s < 40; ++s) {
    for (int k = 0; k < 2; ++k) {
      offer(hex32(1000 + s, 'e'), hex32(200 + 2 * s + k), flood_sdp);
    }
  }
  for (int i = 200; i < 280; ++i) {
    const std::string r = reply(hex32(i));
    taken += r == "answer" ? 1 : 0;
    EXPECT_TRUE(r == "answer" || r == kTooManyCalls || r == kTooManyBrowserCalls) << r;
  }
  EXPECT_TRUE(alive(pid));
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 80u);

  // Once the flood's calls have run out their unconnected time, a good browser
  // is served again and the descriptors are back.
  std::this_thread::sleep_for(kUnconnected + 2s);
  EXPECT_EQ(good_client(hex32(3, 'b'), hex32(300)), std::nullopt);
  EXPECT_TRUE(alive(pid));
  const std::size_t most = sampler.stop();
  std::printf("host descriptors: %zu idle, %zu at most of %zu; %zu of 80 many-browser offers taken\n", idle, most,
              kMaxDescriptors, taken);
  EXPECT_LT(most + CallLimits{}.descriptor_reserve / 2, kMaxDescriptors);
  std::this_thread::sleep_for(kUnconnected + 2s);
  EXPECT_LE(open_descriptors(pid).value_or(kMaxDescriptors), idle + CallLimits{}.descriptors_per_call);
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
