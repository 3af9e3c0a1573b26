// A WebRTC host in a process of its own: downloads the relay list at URL, runs
// the provider (GStreamer's WebRTC) over the in-memory test shard server with
// one shard of --shard-bytes N (order 1, slot 0; 1 MiB unless told) and prints
// its node id (lower-case hex) as one line on standard output. Each input line
// "pipelines" is answered with the number of live peer connections, and "trim"
// hands the allocator's free memory back to the system (malloc_trim) and answers
// "trimmed"; the end of standard input stops the provider and exits 0.
// --call-idle-ms N ends a call whose channels have been idle that long (300 s
// unless told), --call-unconnected-ms N one still unconnected that long after its
// answer (60 s unless told). --signal-url URL takes the one signalling URL in
// place of a downloaded list, with the ICE servers of --ice-server URL (each
// once); --max-descriptors N sets the process's soft and hard
// limit of open descriptors before anything starts; --receive-bytes C,L,H sets
// the received bytes a channel queues, and the budgets of a call and of the
// host; --put-delay-ms N makes each put wait that long before it reads its body
// (a host whose storage is busy). For tests and benchmarks.
//
//   velnar_webrtc_host (--relays-url URL | --signal-url URL [--ice-server URL]...) [--shard-bytes N]
//                      [--call-idle-ms N] [--call-unconnected-ms N] [--max-descriptors N]
//                      [--receive-bytes C,L,H] [--put-delay-ms N]

#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <openssl/rand.h>

#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/testing/forwarding_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/gst_rtc.hpp"
#include "node/shared/integrations/transport/webrtc/mod.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/watch.hpp"

namespace {

using namespace velnar::node;
using namespace velnar::node::transport;

int usage() {
  std::cerr << "usage: velnar_webrtc_host (--relays-url URL | --signal-url URL [--ice-server URL]...) [--shard-bytes N]"
               " [--call-idle-ms N]"
               " [--call-unconnected-ms N] [--max-descriptors N] [--receive-bytes C,L,H] [--put-delay-ms N]\n";
  return 2;
}

// Puts that wait `delay` before reading their body; the rest as `inner` serves it.
class DelayedPuts final : public testing::ForwardingShardServer {
 public:
  DelayedPuts(std::shared_ptr<ShardServer> inner, std::chrono::milliseconds delay)
      : ForwardingShardServer(std::move(inner)), delay_(delay) {}
  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    co_await runtime::sleep_for(delay_);
    Result<void> r = co_await inner().put(order, slot, len, body);
    co_return r;
  }

 private:
  const std::chrono::milliseconds delay_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> relays_url;
  std::optional<std::string> signal_url;
  std::vector<IceServer> ice;
  std::uint64_t shard_bytes = 1u << 20;
  std::optional<std::chrono::milliseconds> idle;
  std::optional<std::chrono::milliseconds> unconnected;
  std::optional<rlim_t> max_descriptors;
  std::optional<std::array<std::size_t, 3>> receive;
  std::optional<std::chrono::milliseconds> put_delay;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      return usage();
    }
    if (a == "--relays-url") {
      relays_url = argv[++i];
    } else if (a == "--shard-bytes") {
      shard_bytes = std::stoull(argv[++i]);
    } else if (a == "--call-idle-ms") {
      idle = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else if (a == "--signal-url") {
      signal_url = argv[++i];
    } else if (a == "--ice-server") {
      ice.push_back(IceServer{{argv[++i]}, std::nullopt, std::nullopt});
    } else if (a == "--call-unconnected-ms") {
      unconnected = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else if (a == "--max-descriptors") {
      max_descriptors = static_cast<rlim_t>(std::stoull(argv[++i]));
    } else if (a == "--receive-bytes") {
      std::array<std::size_t, 3> bytes{};
      char comma1 = 0;
      char comma2 = 0;
      std::istringstream in(argv[++i]);
      if (!(in >> bytes[0] >> comma1 >> bytes[1] >> comma2 >> bytes[2]) || comma1 != ',' || comma2 != ',') {
        return usage();
      }
      receive = bytes;
    } else if (a == "--put-delay-ms") {
      put_delay = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else {
      return usage();
    }
  }
  if (relays_url.has_value() == signal_url.has_value()) {
    return usage();
  }
  if (max_descriptors) {
    const rlimit limit{*max_descriptors, *max_descriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::cerr << "cannot set the descriptor limit\n";
      return 1;
    }
  }
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    std::cerr << "no random bytes\n";
    return 1;
  }
  runtime::Runtime rt(4);
  Result<Relays> list = Relays{};
  if (relays_url) {
    list = runtime::block_on(rt.executor(), fetch(*relays_url));
  } else {
    list->relays.push_back(Relay{"local", "", *signal_url, ice});
  }
  if (!list) {
    std::cerr << list.error().display() << "\n";
    return 1;
  }
  auto [sender, receiver] = runtime::make_watch<RelayList::Snapshot>(std::make_shared<const Relays>(std::move(*list)));

  auto memory = std::make_shared<testing::MemoryShardServer>(false);
  memory->store(1, 0, testing::pattern(shard_bytes));
  std::shared_ptr<ShardServer> server = memory;
  if (put_delay) {
    server = std::make_shared<DelayedPuts>(memory, *put_delay);
  }
  webrtc::ProviderOptions options;
  options.library = webrtc::gst_library();
  if (idle) {
    options.call_timing.idle = *idle;
    options.call_timing.tick = std::min(options.call_timing.tick, std::max(*idle / 4, std::chrono::milliseconds(1)));
  }
  if (unconnected) {
    options.call_timing.unconnected = *unconnected;
    options.call_timing.tick =
        std::min(options.call_timing.tick, std::max(*unconnected / 4, std::chrono::milliseconds(1)));
  }
  if (receive) {
    options.limits.channel_receive_bytes = (*receive)[0];
    options.limits.receive = webrtc::ReceiveLimits{(*receive)[1], (*receive)[2]};
  }
  const NodeSecretKey key(seed);
  std::cout << webrtc::node_key(key).node_id().hex() << std::endl;

  runtime::CancelToken token;
  std::promise<void> ended;
  Task<void> provider = webrtc::run_provider(key.clone(), server, std::move(receiver), token, std::move(options));
  boost::asio::co_spawn(rt.executor(), std::move(provider), [&ended](std::exception_ptr) { ended.set_value(); });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "pipelines") {
      std::cout << webrtc::gst_live_pipelines() << std::endl;
    } else if (line == "trim") {
      ::malloc_trim(0);
      std::cout << "trimmed" << std::endl;
    }
  }
  token.cancel();
  ended.get_future().wait();
  rt.stop();
  rt.join();
  return 0;
}
