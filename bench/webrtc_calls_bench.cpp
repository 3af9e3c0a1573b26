// bench-libs: velnar_node_webrtc velnar_node_peer velnar_tool_relay PkgConfig::VELNAR_GST nlohmann_json::nlohmann_json Boost::headers node/shared/integrations/transport/webrtc/testing/gst_offerer.cpp node/shared/integrations/transport/webrtc/testing/glib_sanitizer.cpp
// 64 browser calls at once: in-process offerers reach the WebRTC host program
// (a provider in a child process) through the relay's signalling endpoint run
// in this process, each offering a call, then doing a ping and a 1 MiB get over
// its data channels. Then a 65th offer, which the provider must refuse while the
// 64 calls run. Two such rounds on one host (VELNAR_CALL_ROUNDS), after a warm-up call. Reports the
// time for all 64, the host's resident-memory growth per call at its peak, its
// resident size once each round's calls have ended, and what it still holds
// after malloc_trim. In the same run, 64 QUIC clients (one endpoint each) do the
// same ping and get against the QUIC test host program; the ratio of the two
// times is reported. Then one browser session floods the host with offers while
// a good browser makes its call.
// Runs itself in a network namespace with only loopback (scripts/netns-run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "bench/netns_main.hpp"
#include "bench/peer_fixture.hpp"
#include "bench/rss_sampler.hpp"
#include "node/shared/integrations/transport/peer/peer_addr.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/call.hpp"
#include "node/shared/integrations/transport/webrtc/session.hpp"
#include "node/shared/integrations/transport/webrtc/testing/gst_offerer.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "tools/relay/relay_server.hpp"

namespace {

using namespace velnar::bench;
namespace webrtc = velnar::node::transport::webrtc;
namespace rtc = webrtc::rtc;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

constexpr int kCalls = 64;
constexpr std::uint64_t kShard = 1u << 20;
const std::string kPingLine = "{\"op\":\"ping\"}\n";
const std::string kGetLine = "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n";
// The host's calls end this long after their last channel (the host is not told
// when an offerer goes). A connected call counts idle until its first channel
// opens, so this must outlast that on a loaded machine; each browser keeps its
// get channel open until the 65th offer was made, so no call idles out before it.
// Under the address sanitizer everything is several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kCallIdle{120'000};
#else
constexpr std::chrono::milliseconds kCallIdle{20'000};
#endif
// The longest wait for a channel to open or a message to come.
constexpr std::chrono::milliseconds kStepLimit = kCallIdle;

double g_quic_seconds = 0;

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    die("no random bytes");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool same_byte(std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }

const std::string& expected_shard() {
  static const std::string shard = velnar::node::transport::testing::pattern(kShard);
  return shard;
}

// Checks a get's payloads as they come: the response line, then the body
// against the stored pattern.
struct BodyCheck {
  std::string line;
  std::uint64_t body = 0;
  bool same = true;
  std::uint64_t first_diff = 0;

  void operator()(std::span<const std::uint8_t> payload) {
    if (line.empty() || line.back() != '\n') {
      const auto end = std::find(payload.begin(), payload.end(), std::uint8_t{'\n'});
      const auto taken = end == payload.end() ? end : end + 1;
      line.append(payload.begin(), taken);
      payload = payload.subspan(static_cast<std::size_t>(taken - payload.begin()));
    }
    const std::string& want = expected_shard();
    const bool fits = body + payload.size() <= want.size() &&
                      std::equal(payload.begin(), payload.end(), want.begin() + static_cast<std::ptrdiff_t>(body), same_byte);
    if (same && !fits) {
      same = false;
      first_diff = body;
    }
    body += payload.size();
  }
  bool ok() const { return line.rfind("{\"ok\":true", 0) == 0 && body == kShard && same; }
};

// One blocking WebSocket in the browser role of the signalling endpoint.
class BrowserSocket {
 public:
  explicit BrowserSocket(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/signal?role=browser");
    ws_.text(true);
  }
  // The next message; none once the connection ended.
  std::optional<json> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      return std::nullopt;
    }
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }
  bool write(const json& message) {
    beast::error_code ec;
    ws_.write(boost::asio::buffer(message.dump()), ec);
    return !ec;
  }
  // Ends the connection, waking a read blocked on another thread.
  void shutdown() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

json candidate_json(const rtc::CandidateInit& c) {
  json j{{"candidate", c.candidate}};
  if (c.sdp_mid) {
    j["sdpMid"] = *c.sdp_mid;
  }
  if (c.sdp_mline_index) {
    j["sdpMLineIndex"] = *c.sdp_mline_index;
  }
  return j;
}

std::optional<rtc::CandidateInit> candidate_of(const json& j) {
  if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) {
    return std::nullopt;
  }
  rtc::CandidateInit c;
  c.candidate = j["candidate"].get<std::string>();
  if (j.contains("sdpMid") && j["sdpMid"].is_string()) {
    c.sdp_mid = j["sdpMid"].get<std::string>();
  }
  if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_unsigned()) {
    c.sdp_mline_index = j["sdpMLineIndex"].get<std::uint16_t>();
  }
  return c;
}

// One browser: its offerer (made before the clock starts), its signalling
// connection, and a thread adding the host's trickled candidates.
class BrowserCall {
 public:
  BrowserCall() : offerer_(webrtc::testing::GstOfferer::create()) {}
  BrowserCall(const BrowserCall&) = delete;
  BrowserCall& operator=(const BrowserCall&) = delete;
  ~BrowserCall() { end(); }

  // Offers the call to `node` and applies its answer: none on success, else
  // what failed ("code: message" for the host's error).
  std::optional<std::string> offer(std::uint16_t port, const std::string& node) {
    try {
      socket_ = std::make_unique<BrowserSocket>(port);
    } catch (const std::exception& e) {
      return std::string("cannot connect to the signalling endpoint: ") + e.what();
    }
    std::optional<json> session = socket_->read();
    if (!session || session->value("t", "") != "session") {
      return "no session message";
    }
    const std::string sdp = offerer_->offer(std::string(webrtc::kChannelLabel));
    socket_->write(json{{"t", "offer"}, {"node", node}, {"call", call_}, {"sdp", sdp}});
    for (const rtc::CandidateInit& c : offerer_->candidates(kStepLimit)) {
      socket_->write(json{{"t", "candidate"}, {"node", node}, {"call", call_}, {"candidate", candidate_json(c)}});
    }
    socket_->write(json{{"t", "candidate"}, {"node", node}, {"call", call_}, {"candidate", nullptr}});
    std::vector<rtc::CandidateInit> early;
    for (;;) {
      std::optional<json> m = socket_->read();
      if (!m || !m->is_object()) {
        return "the signalling connection ended before the answer";
      }
      const std::string t = m->value("t", "");
      if (t == "error") {
        return m->value("code", "") + ": " + m->value("message", "");
      }
      if (t == "candidate") {
        if (std::optional<rtc::CandidateInit> c = candidate_of((*m)["candidate"])) {
          early.push_back(std::move(*c));
        }
      } else if (t == "answer") {
        if (!offerer_->set_answer(m->value("sdp", ""))) {
          return "the answer was not accepted";
        }
        break;
      }
    }
    for (const rtc::CandidateInit& c : early) {
      offerer_->add_candidate(c);
    }
    reader_ = std::thread([this] {
      while (std::optional<json> m = socket_->read()) {
        if (m->is_object() && m->value("t", "") == "candidate") {
          if (std::optional<rtc::CandidateInit> c = candidate_of((*m)["candidate"])) {
            offerer_->add_candidate(*c);
          }
        }
      }
    });
    return std::nullopt;
  }

  // A ping on the first channel, then a 1 MiB get on a second one, which is
  // kept open (the host counts the call busy while it drains it) until end().
  std::optional<std::string> exchange() {
    std::unique_ptr<webrtc::testing::OffererChannel> first = offerer_->first_channel(kStepLimit);
    if (!first) {
      return "the first channel did not open";
    }
    if (webrtc::testing::browser_exchange(*first, kPingLine, kStepLimit) != "{\"ok\":true}\n") {
      return "the ping failed";
    }
    first->close();
    kept_ = offerer_->open(std::string(webrtc::kChannelLabel), kStepLimit);
    if (!kept_) {
      return "the second channel did not open";
    }
    BodyCheck check;
    const bool done = webrtc::testing::browser_exchange(*kept_, kGetLine, kStepLimit, std::ref(check)).has_value();
    if (!done || !check.ok()) {
      return std::string(done ? "the get came back wrong" : "the get did not complete") + " (" +
             std::to_string(check.body) + " body bytes" + (check.same ? "" : ", different from " + std::to_string(check.first_diff)) + ")";
    }
    return std::nullopt;
  }

  // Closes the signalling connection and the peer connection. Idempotent.
  void end() {
    if (kept_) {
      // The close reaches the host only while the connection stands.
      kept_->close();
      (void)kept_->wait_closed(std::chrono::seconds(5));
      kept_.reset();
    }
    if (socket_) {
      socket_->shutdown();
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    socket_.reset();
    offerer_->close();
  }

 private:
  std::unique_ptr<webrtc::testing::GstOfferer> offerer_;
  std::unique_ptr<BrowserSocket> socket_;
  std::thread reader_;
  std::unique_ptr<webrtc::testing::OffererChannel> kept_;
  const std::string call_ = random_hex(16);
};

// Runs `work(i)` for i in [0, n) on n threads at once; the first failure text.
std::optional<std::string> all_at_once(int n, const std::function<std::optional<std::string>(int)>& work) {
  std::mutex mutex;
  std::optional<std::string> failed;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::optional<std::string> r = work(i);
      std::lock_guard lock(mutex);
      if (r && !failed) {
        failed = "call " + std::to_string(i) + ": " + *r;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  return failed;
}

void BM_Quic64Calls(benchmark::State& state) {
  Host host{{"--no-trees"}};
  const auto file = std::filesystem::temp_directory_path() / "velnar-webrtc-calls-bench-1m";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << expected_shard();
  {
    Client loader;
    Result<Response> stored = loader.run(loader.net->put(host.peer, 1, 0, file, kShard));
    if (!stored || !stored->ok) {
      state.SkipWithError("cannot store the shard");
      return;
    }
  }
  Result<quic::EndpointAddr> addr = parse_peer(host.peer);
  if (!addr) {
    state.SkipWithError("the host's address does not parse");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kCalls; ++i) {
      clients.push_back(std::make_unique<Client>());
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> failed = all_at_once(kCalls, [&](int i) -> std::optional<std::string> {
      Client& c = *clients[static_cast<std::size_t>(i)];
      Result<Response> pong = c.run(c.net->simple(*addr, Request{Request::Ping{}}));
      if (!pong || !pong->ok) {
        return pong ? "the ping was refused" : pong.error().display();
      }
      Result<GetResult> got = c.run(c.net->get(*addr, 1, 0, 0, kShard, std::nullopt));
      if (!got) {
        return got.error().display();
      }
      if (got->data.size() != kShard || !std::equal(got->data.begin(), got->data.end(), expected_shard().begin(), same_byte)) {
        return "the shard came back different";
      }
      return std::nullopt;
    });
    const double secs = seconds_since(t0);
    if (failed) {
      state.SkipWithError(failed->c_str());
      return;
    }
    state.SetIterationTime(secs);
    g_quic_seconds = secs;
  }
  state.counters["calls"] = kCalls;
  state.counters["all_s"] = g_quic_seconds;
}

// A process's thread count (/proc/<pid>/status), or -1.
long thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::strtol(line.c_str() + 8, nullptr, 10);
    }
  }
  return -1;
}

// Waits until the host reports `want` live peer connections (or `limit` passes); the last count.
long wait_pipelines(ChildProcess& host, long want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long count = -1;
  for (;;) {
    host.write("pipelines\n");
    count = std::stol(host.read_line().value_or("-1"));
    if (count == want || count < 0 || std::chrono::steady_clock::now() >= deadline) {
      return count;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Waits for the host's resident size to stop changing by more than 1 MiB per
// half second (at most `limit`); the last reading.
double settled_rss(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  double last = resident_mib(pid);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = resident_mib(pid);
    if (std::abs(now - last) < 1.0 || std::chrono::steady_clock::now() >= deadline) {
      return now;
    }
    last = now;
  }
}

// The relay on loopback and the WebRTC host program registered at it. The
// namespace has only loopback: a loopback STUN server in the list makes the
// host's calls bind to 127.0.0.1 (host candidates are all they need).
class RelayedHost {
 public:
  // `args` go to the host program after its relay list and shard size.
  explicit RelayedHost(std::vector<std::string> args = {}) {
    velnar::tools::relay::RelayServerOptions options;
    options.ice_servers = {"stun:127.0.0.1:3478"};
    auto relay = velnar::tools::relay::RelayServer::start(rt_.executor(), options);
    if (!relay) {
      failure_ = relay.error().display();
      return;
    }
    relay_ = std::move(*relay);
    std::vector<std::string> all{"--relays-url", relay_->list_url(), "--shard-bytes", std::to_string(kShard)};
    all.insert(all.end(), args.begin(), args.end());
    host_ = std::make_unique<ChildProcess>(
        build_program("VELNAR_WEBRTC_HOST", "node/shared/integrations/transport/webrtc/velnar_webrtc_host").string(), all);
    node_ = host_->read_line().value_or("");
    for (int i = 0; i < 1000 && !relay_->signal_hub().has_provider(node_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (node_.empty() || !relay_->signal_hub().has_provider(node_)) {
      failure_ = "the host did not register at the signalling endpoint";
    }
  }
  ~RelayedHost() {
    host_.reset();
    if (relay_) {
      velnar::node::runtime::block_on(rt_.executor(), relay_->stop());
    }
  }

  // Why the relay or the host did not start.
  const std::optional<std::string>& failure() const { return failure_; }
  std::uint16_t port() const { return relay_->port(); }
  const std::string& node() const { return node_; }
  ChildProcess& host() { return *host_; }

 private:
  velnar::node::runtime::Runtime rt_{2};
  std::unique_ptr<velnar::tools::relay::RelayServer> relay_;
  std::unique_ptr<ChildProcess> host_;
  std::string node_;
  std::optional<std::string> failure_;
};

// The relayed host, or none once `state` is skipped with why it did not start.
std::unique_ptr<RelayedHost> relayed_host(benchmark::State& state, std::vector<std::string> args = {}) {
  auto relayed = std::make_unique<RelayedHost>(std::move(args));
  if (relayed->failure()) {
    state.SkipWithError(relayed->failure()->c_str());
    return nullptr;
  }
  return relayed;
}

void BM_WebRtc64Calls(benchmark::State& state) {
  std::unique_ptr<RelayedHost> relayed = relayed_host(state, {"--call-idle-ms", std::to_string(kCallIdle.count())});
  if (!relayed) {
    return;
  }
  const std::uint16_t port = relayed->port();
  const std::string& node = relayed->node();
  ChildProcess& host = relayed->host();
  {
    {
      // One call first: GStreamer's plugins load with the first peer connection,
      // once; the start is measured after it has ended.
      BrowserCall warm;
      std::optional<std::string> failed = warm.offer(port, node);
      failed = failed ? failed : warm.exchange();
      warm.end();
      if (failed || wait_pipelines(host, 0, kCallIdle + std::chrono::seconds(15)) != 0) {
        state.SkipWithError(failed ? failed->c_str() : "the warm-up call did not end");
        return;
      }
    }
    // Rounds on the same host: what the first leaves behind, the next should
    // reuse rather than add to.
    const double start_mib = settled_rss(host.pid(), std::chrono::seconds(5));
    const long start_threads = thread_count(host.pid());
    double total = 0;
    double peak_growth = 0;
    double end_s = 0;
    bool refused = true;
    long left = 0;
    std::vector<double> after;
    for (auto _ : state) {
      std::vector<std::unique_ptr<BrowserCall>> calls;
      for (int i = 0; i <= kCalls; ++i) {
        calls.push_back(std::make_unique<BrowserCall>());
      }
      const double round_start = settled_rss(host.pid(), std::chrono::seconds(5));
      RssSampler rss(host.pid());
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<std::string> failed = all_at_once(kCalls, [&](int i) -> std::optional<std::string> {
        BrowserCall& call = *calls[static_cast<std::size_t>(i)];
        if (std::optional<std::string> r = call.offer(port, node)) {
          return r;
        }
        return call.exchange();
      });
      const double secs = seconds_since(t0);
      if (failed) {
        const std::string why = "round " + std::to_string(after.size() + 1) + ", after " + std::to_string(secs) + " s, " + *failed;
        state.SkipWithError(why.c_str());
        return;
      }
      // The 64 calls still run: one more offer must be refused.
      const std::optional<std::string> refusal = calls.back()->offer(port, node);
      if (refusal != "internal: " + std::string(webrtc::kTooManyCalls)) {
        refused = false;
        std::fprintf(stderr, "the 65th offer got: %s\n", refusal.value_or("an answer").c_str());
      }
      peak_growth = std::max(peak_growth, rss.growth() + round_start - start_mib);
      for (auto& call : calls) {
        call->end();
      }
      // The calls end by their idle limit once their channels are gone.
      const auto ending = std::chrono::steady_clock::now();
      left = std::max(left, wait_pipelines(host, 0, kCallIdle + std::chrono::seconds(15)));
      end_s = std::max(end_s, seconds_since(ending));
      after.push_back(settled_rss(host.pid(), std::chrono::seconds(5)));
      std::fprintf(stderr, "round %zu: %.2f s, host %.1f MiB at the start, %.1f MiB after\n", after.size(), secs,
                   round_start, after.back());
      state.SetIterationTime(secs);
      total += secs;
    }
    // What of the rest the allocator only keeps for reuse.
    host.write("trim\n");
    (void)host.read_line();
    const double trimmed_mib = resident_mib(host.pid());
    const double mean = total / static_cast<double>(after.size());
    state.counters["all_s"] = mean;
    state.counters["refused_65th"] = refused ? 1 : 0;
    state.counters["host_start_MiB"] = start_mib;
    state.counters["host_growth_per_call_MiB"] = peak_growth / kCalls;
    for (std::size_t r = 0; r < after.size(); ++r) {
      state.counters["host_after" + std::to_string(r + 1) + "_MiB"] = after[r];
    }
    state.counters["host_kept_trimmed_MiB"] = trimmed_mib - start_mib;
    state.counters["host_threads_start"] = static_cast<double>(start_threads);
    state.counters["host_threads_after"] = static_cast<double>(thread_count(host.pid()));
    state.counters["calls_end_s"] = end_s;
    state.counters["pipelines_left"] = static_cast<double>(left);
    if (g_quic_seconds > 0) {
      state.counters["quic_all_s"] = g_quic_seconds;
      state.counters["vs_quic"] = mean / g_quic_seconds;
    }
  }
}

constexpr int kFloodOffers = 200;

// One browser session sends 200 valid offers through the relay as fast as it
// can (each offer the host takes costs it a peer connection), and a good
// browser then makes its call, ping and 1 MiB get. Reports how many offers the
// host took, refused or left unanswered, the good call's time, and the host's
// resident growth and most descriptors over the flood.
void BM_WebRtcOneBrowserFlood(benchmark::State& state) {
  std::unique_ptr<RelayedHost> relayed = relayed_host(state);
  if (!relayed) {
    return;
  }
  const std::uint16_t port = relayed->port();
  const std::string& node = relayed->node();
  ChildProcess& host = relayed->host();
  {
    std::string sdp;
    {
      BrowserCall warm;
      std::optional<std::string> failed = warm.offer(port, node);
      failed = failed ? failed : warm.exchange();
      warm.end();
      if (failed) {
        state.SkipWithError(failed->c_str());
        return;
      }
      auto offerer = webrtc::testing::GstOfferer::create();
      sdp = offerer->offer(std::string(webrtc::kChannelLabel));
      offerer->close();
    }
    for (auto _ : state) {
      BrowserSocket flood(port);
      if (std::optional<json> session = flood.read(); !session || session->value("t", "") != "session") {
        state.SkipWithError("no session message");
        return;
      }
      const double start_mib = settled_rss(host.pid(), std::chrono::seconds(5));
      const std::size_t start_fds = webrtc::open_descriptors(host.pid()).value_or(0);
      RssSampler rss(host.pid());
      std::atomic<std::size_t> most_fds{start_fds};
      std::atomic<bool> sampling{true};
      std::thread fds([&] {
        while (sampling.load()) {
          most_fds = std::max(most_fds.load(), webrtc::open_descriptors(host.pid()).value_or(0));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      std::atomic<int> answers{0};
      std::atomic<int> refusals{0};
      std::thread replies([&] {
        while (std::optional<json> m = flood.read()) {
          const std::string t = m->is_object() ? m->value("t", "") : "";
          answers += t == "answer" ? 1 : 0;
          refusals += t == "error" ? 1 : 0;
        }
      });
      for (int i = 0; i < kFloodOffers; ++i) {
        flood.write(json{{"t", "offer"}, {"node", node}, {"call", random_hex(16)}, {"sdp", sdp}});
      }
      BrowserCall good;
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<std::string> failed = good.offer(port, node);
      failed = failed ? failed : good.exchange();
      const double good_s = seconds_since(t0);
      good.end();
      for (int i = 0; i < 100 && answers + refusals < kFloodOffers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      flood.shutdown();
      replies.join();
      sampling = false;
      fds.join();
      if (failed) {
        state.SkipWithError(("the good call: " + *failed).c_str());
        return;
      }
      state.SetIterationTime(good_s);
      state.counters["flood_offers"] = kFloodOffers;
      state.counters["flood_answered"] = answers.load();
      state.counters["flood_refused"] = refusals.load();
      state.counters["flood_unanswered"] = kFloodOffers - answers.load() - refusals.load();
      state.counters["good_call_s"] = good_s;
      state.counters["host_start_MiB"] = start_mib;
      state.counters["host_growth_MiB"] = rss.growth();
      state.counters["host_fds_start"] = static_cast<double>(start_fds);
      state.counters["host_fds_most"] = static_cast<double>(most_fds.load());
    }
  }
}

BENCHMARK(BM_Quic64Calls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// Rounds of 64 calls on one host: 2, or VELNAR_CALL_ROUNDS.
benchmark::IterationCount call_rounds() {
  const char* set = std::getenv("VELNAR_CALL_ROUNDS");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 2;
}

BENCHMARK(BM_WebRtc64Calls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(call_rounds());
BENCHMARK(BM_WebRtcOneBrowserFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return velnar::bench::netns_main(argc, argv, VELNAR_SOURCE_DIR); }
