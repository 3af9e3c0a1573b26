// A WebRTC host program (GStreamer's WebRTC, in a process of its own with a low
// descriptor limit) flooded through a scripted signalling server: with offers by
// one browser session, then by many; with channel bytes that ignore their credit.
// The host stays up, its descriptors and memory stay within their bounds, and a
// good browser is served during and after each flood.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/admission.hpp"
#include "node/shared/integrations/transport/webrtc/framing.hpp"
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
using testing::OffererChannel;
using testing::SignalPeer;

constexpr std::size_t kMaxDescriptors = 512;
constexpr std::uint64_t kShard = 256 * 1024;
constexpr auto kUnconnected = 3s;
// What a good browser puts and gets back.
constexpr std::uint64_t kGoodPut = 256 * 1024;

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

// A "VmRSS:" or "VmHWM:" figure of the process, in bytes; 0 when unreadable.
std::size_t memory_of(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == field) {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

std::string put_request_line(std::uint64_t order, std::uint64_t len) {
  return "{\"op\":\"put\",\"order\":" + std::to_string(order) + ",\"slot\":0,\"len\":" + std::to_string(len) + "}\n";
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

  void start_host(const std::vector<std::string>& more = {}) {
    // The STUN server (nothing listens) gives the calls a loopback address to bind.
    std::vector<std::string> args{"--signal-url", server_->url(), "--ice-server", "stun:127.0.0.1:3478",
                                  "--shard-bytes", std::to_string(kShard),
                                  "--max-descriptors", std::to_string(kMaxDescriptors), "--call-unconnected-ms",
                                  std::to_string(std::chrono::milliseconds(kUnconnected).count())};
    args.insert(args.end(), more.begin(), more.end());
    host_ = std::make_unique<runtime::testing::ChildProcess>(VELNAR_WEBRTC_HOST, std::move(args));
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

  // A browser's call, connected; none when it was not, with what failed in `why`.
  std::unique_ptr<GstOfferer> connect(const std::string& session, const std::string& call, std::string& why) {
    auto offerer = GstOfferer::create();
    offer(session, call, offerer->offer("velnar/1"));
    std::optional<json> answer = relay_->message(call, 0, 30s);
    if (!answer || answer->value("t", "") != "answer") {
      why = "no answer: " + (answer ? answer->dump() : std::string("(none)"));
      return nullptr;
    }
    if (!offerer->set_answer(answer->value("sdp", ""))) {
      why = "the answer was not taken";
      return nullptr;
    }
    for (const rtc::CandidateInit& c : offerer->candidates(10s)) {
      send(json{{"t", "candidate"}, {"from", session}, {"call", call}, {"candidate", testing::candidate_json(c)}});
    }
    // The host's candidates until its last, or until the call is up: the host
    // may still be gathering (its STUN server never answers).
    const auto gathering = std::chrono::steady_clock::now() + 10s;
    for (std::size_t at = 1; std::chrono::steady_clock::now() < gathering;) {
      std::optional<json> m = relay_->message(call, at, 100ms);
      if (!m) {
        if (offerer->wait_connected(0ms)) {
          break;
        }
        continue;
      }
      if (m->value("t", "") != "candidate" || !m->contains("candidate") || (*m)["candidate"].is_null()) {
        break;
      }
      offerer->add_candidate(testing::candidate_init((*m)["candidate"]));
      ++at;
    }
    if (!offerer->wait_connected(20s)) {
      why = "not connected";
      return nullptr;
    }
    return offerer;
  }

  // A browser that does everything right: its call, a ping, a put of
  // `put_order` keeping to its credit and a get of it, over three channels.
  // None when it was served; else what failed.
  std::optional<std::string> good_client(const std::string& session, const std::string& call,
                                         std::uint64_t put_order) {
    std::string why;
    auto offerer = connect(session, call, why);
    if (!offerer) {
      return why;
    }
    return good_exchanges(*offerer, put_order);
  }
  // The good browser's exchanges on its connected call; closes it.
  std::optional<std::string> good_exchanges(GstOfferer& offerer, std::uint64_t put_order) {
    auto first = offerer.first_channel();
    if (!first || testing::browser_exchange(*first, "{\"op\":\"ping\"}\n") != "{\"ok\":true}\n") {
      return std::string("no pong");
    }
    auto putter = offerer.open("velnar/1", 20s, std::string(kCreditProtocol));
    const std::string body = transport::testing::pattern(kGoodPut);
    if (!putter || testing::browser_exchange(*putter, put_request_line(put_order, kGoodPut) + body) != "{\"ok\":true}\n") {
      return std::string("the put was not taken");
    }
    auto getter = offerer.open("velnar/1");
    if (!getter) {
      return std::string("no third channel");
    }
    std::optional<std::string> got = testing::browser_exchange(
        *getter, "{\"op\":\"get\",\"order\":" + std::to_string(put_order) + ",\"slot\":0,\"check_leaf\":0}\n");
    const std::size_t line_end = got ? got->find('\n') : std::string::npos;
    if (line_end == std::string::npos || got->compare(line_end + 1, std::string::npos, body) != 0) {
      return std::string("the shard did not come back whole");
    }
    offerer.close();
    return std::nullopt;
  }

  // Samples a figure of the host (its descriptors, its memory) until stopped:
  // the most seen.
  class Sampler {
   public:
    explicit Sampler(std::function<std::size_t()> probe)
        : thread_([this, probe = std::move(probe)] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
              lock.unlock();
              const std::size_t n = probe();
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
  Sampler sampler([pid] { return open_descriptors(pid).value_or(0); });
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
  EXPECT_EQ(good_client(hex32(2, 'b'), hex32(100), 2), std::nullopt);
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
  EXPECT_EQ(good_client(hex32(3, 'b'), hex32(300), 3), std::nullopt);
  EXPECT_TRUE(alive(pid));
  const std::size_t most = sampler.stop();
  std::printf("host descriptors: %zu idle, %zu at most of %zu; %zu of 80 many-browser offers taken\n", idle, most,
              kMaxDescriptors, taken);
  EXPECT_LT(most + CallLimits{}.descriptor_reserve / 2, kMaxDescriptors);
  std::this_thread::sleep_for(kUnconnected + 2s);
  EXPECT_LE(open_descriptors(pid).value_or(kMaxDescriptors), idle + CallLimits{}.descriptors_per_call);
}

// A page's flood: calls × channels, each sending a put line and then its body
// at once, ignoring credit, into a host whose puts wait before they read. The
// budgets here are small so that the flood passes each of them many times
// over, while no channel passes its own limit: only the budgets cut channels.
constexpr std::size_t kChannelBytes = 1u << 20;
constexpr std::size_t kCallBytes = 2u << 20;
constexpr std::size_t kHostBytes = 4u << 20;
// The sanitizer's allocator keeps what was freed a while, so the host's memory
// says little of its queues, and its slower peers may never fill a budget;
// there half the channels still pass each budget several times over.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr std::size_t kFloodCalls = 4;
constexpr std::size_t kFloodChannels = kSanitized ? 16 : 32;
constexpr std::uint64_t kFloodBytes = 768 * 1024;
constexpr auto kPutDelay = 2s;
// Over the host's budget: what the flood's calls take besides their queues
// (SCTP and pipeline buffers, the allocator's spare pages); about 10 MiB here.
// Without the call's and the host's budgets the flood queues 60 to 90 MiB.
constexpr std::size_t kMemorySlack = 24u << 20;

TEST_F(HostStressTest, AChannelFloodLeavesTheHostUpWithinItsBudgetAndAGoodBrowserServed) {
  const auto started = std::chrono::steady_clock::now();
  start_host({"--receive-bytes",
              std::to_string(kChannelBytes) + "," + std::to_string(kCallBytes) + "," + std::to_string(kHostBytes),
              "--put-delay-ms", std::to_string(std::chrono::milliseconds(kPutDelay).count())});
  const pid_t pid = host_->pid();
  const std::size_t idle = memory_of(pid, "VmRSS:");

  // The page's calls, one after another, and all their channels.
  const std::string page = hex32(4, 'f');
  struct FloodCall {
    std::unique_ptr<GstOfferer> offerer;
    std::vector<std::unique_ptr<OffererChannel>> channels;
  };
  std::vector<FloodCall> calls(kFloodCalls);
  for (std::size_t c = 0; c < kFloodCalls; ++c) {
    std::string why;
    calls[c].offerer = connect(page, hex32(400 + c), why);
    ASSERT_NE(calls[c].offerer, nullptr) << why;
    calls[c].channels.push_back(calls[c].offerer->first_channel());
    for (std::size_t k = 1; k < kFloodChannels; ++k) {
      calls[c].channels.push_back(calls[c].offerer->open("velnar/1", 20s, std::string(kCreditProtocol)));
    }
    for (const auto& channel : calls[c].channels) {
      ASSERT_NE(channel, nullptr);
    }
  }
  // The good browser's call is up before the flood; its exchanges run in it.
  std::string why;
  auto good = connect(hex32(5, 'b'), hex32(500), why);
  ASSERT_NE(good, nullptr) << why;
  const std::size_t before = memory_of(pid, "VmRSS:");
  Sampler rss([pid] { return memory_of(pid, "VmRSS:"); });

  // A stranger's puts are refused, after the wait, without storing a byte.
  const std::string flood = put_request_line(transport::testing::kRefusedOrder, kFloodBytes) +
                            transport::testing::pattern(kFloodBytes);
  std::mutex counts;
  std::size_t cut = 0;
  std::size_t refused = 0;
  std::vector<std::thread> senders;
  for (FloodCall& call : calls) {
    for (const auto& channel : call.channels) {
      senders.emplace_back([&, channel = channel.get()] {
        const std::optional<std::string> answer = testing::browser_exchange(*channel, flood, 20s, {}, false);
        std::lock_guard lock(counts);
        ++(answer ? refused : cut);
      });
    }
  }
  const std::optional<std::string> during = good_exchanges(*good, 5);
  for (std::thread& t : senders) {
    t.join();
  }
  const std::optional<std::string> after = good_client(hex32(6, 'b'), hex32(600), 6);
  const std::size_t peak = rss.stop();
  const std::size_t hwm = memory_of(pid, "VmHWM:");
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(during, std::nullopt);
  EXPECT_EQ(after, std::nullopt);
  // Some flood channels were cut by the budgets (the rest refused once read).
  if (!kSanitized) {
    EXPECT_GT(cut, 0u);
    EXPECT_LE(peak, before + kHostBytes + kMemorySlack);
    EXPECT_LE(hwm, before + kHostBytes + kMemorySlack);
  }
  calls.clear();
  std::printf(
      "host memory: %zu MiB idle, %zu MiB with the flood's channels open, %zu MiB at most in the flood (high water "
      "%zu MiB); budgets %zu KiB a channel, %zu KiB a call, %zu KiB the host; %zu of %zu flood channels cut, %zu "
      "refused; the good browser: %s during, %s after; %.1f s\n",
      idle >> 20, before >> 20, peak >> 20, hwm >> 20, kChannelBytes >> 10, kCallBytes >> 10, kHostBytes >> 10, cut,
      kFloodCalls * kFloodChannels, refused, during ? during->c_str() : "served", after ? after->c_str() : "served",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
