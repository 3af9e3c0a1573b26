// A "velnar/1" host in a process of its own, over the in-memory test shard
// server, bound to 127.0.0.1 only: prints its peer address text as one line on
// standard output, serves until standard input ends, then closes and exits 0.
// With --relays-url URL it downloads that relay list, keeps home relays on its
// relays, waits until one is connected and prints its relay-only public address.
// With --no-trees the store keeps no Merkle trees (transfer benchmarks: a put
// then costs only the transfer). For tests and benchmarks.
//
//   velnar_peer_host [--relays-url URL] [--no-trees]

#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"

namespace {

using namespace velnar::node;
using namespace velnar::node::transport;

constexpr int kRelayWaitSteps = 1500;  // x 10 ms

Task<Result<std::optional<std::vector<std::string>>>> relays_of(std::optional<std::string> url) {
  if (!url) {
    co_return std::optional<std::vector<std::string>>();
  }
  Task<Result<Relays>> fetching = fetch(*url);
  Result<Relays> list = co_await std::move(fetching);
  if (!list) {
    co_return tl::unexpected(list.error());
  }
  std::vector<std::string> urls;
  for (const RelayUrl& u : list->relay_urls()) {
    urls.push_back(u.url);
  }
  co_return std::optional<std::vector<std::string>>(std::move(urls));
}

// The address to print: the direct one, or with relays the relay-only one once
// a relay is connected.
Task<Result<std::string>> address_of(const Net& net, bool relayed) {
  if (!relayed) {
    co_return net.addr_json();
  }
  for (int i = 0; i < kRelayWaitSteps && !net.relay_connected(); ++i) {
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
  Result<std::optional<std::string>> pub = net.public_addr_json();
  if (!pub) {
    co_return tl::unexpected(pub.error());
  }
  if (!*pub) {
    co_return AppError::network("no relay connected within 15 s");
  }
  co_return **pub;
}

Task<void> run(std::optional<std::string> relays_url, bool build_trees, std::shared_ptr<std::shared_ptr<Net>> slot,
               int& status) {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    std::cerr << "no random bytes\n";
    status = 1;
    co_return;
  }
  const bool relayed = relays_url.has_value();
  Task<Result<std::optional<std::vector<std::string>>>> listing = relays_of(std::move(relays_url));
  Result<std::optional<std::vector<std::string>>> relays = co_await std::move(listing);
  if (!relays) {
    std::cerr << relays.error().display() << "\n";
    status = 1;
    co_return;
  }
  auto server = std::make_shared<testing::MemoryShardServer>(build_trees);
  // Arguments built before the co_await: GCC 12 mishandles temporaries inside it.
  Task<Result<std::shared_ptr<Net>>> starting = Net::start(NodeSecretKey(seed), transport::NetSettings{}, server,
                                                           std::move(*relays), NetOptions{.bind_ip = "127.0.0.1"});
  Result<std::shared_ptr<Net>> started = co_await std::move(starting);
  if (!started) {
    std::cerr << started.error().display() << "\n";
    status = 1;
    co_return;
  }
  *slot = *started;
  Task<Result<std::string>> addressing = address_of(**started, relayed);
  Result<std::string> addr = co_await std::move(addressing);
  if (!addr) {
    std::cerr << addr.error().display() << "\n";
    status = 1;
    co_return;
  }
  std::cout << *addr << std::endl;
}

Task<void> shut(std::shared_ptr<std::shared_ptr<Net>> slot) {
  if (*slot) {
    co_await (*slot)->close();
    slot->reset();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> relays_url;
  bool build_trees = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--relays-url" && i + 1 < argc) {
      relays_url = argv[++i];
    } else if (a == "--no-trees") {
      build_trees = false;
    } else {
      std::cerr << "usage: velnar_peer_host [--relays-url URL] [--no-trees]\n";
      return 2;
    }
  }
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  auto slot = std::make_shared<std::shared_ptr<Net>>();
  int status = 0;
  bool closing = false;
  auto close_all = [&] {
    if (closing) {
      return;
    }
    closing = true;
    boost::asio::co_spawn(context, shut(slot), [&](std::exception_ptr) { work.reset(); });
  };
  boost::asio::co_spawn(context, run(std::move(relays_url), build_trees, slot, status), [&](std::exception_ptr e) {
    if (e || status != 0) {
      status = status == 0 ? 1 : status;
      close_all();
    }
  });
  // Standard input ending (the parent closed it or died) ends the host.
  std::thread watcher([&] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    boost::asio::post(context, close_all);
  });
  context.run();
  std::cout.flush();
  // The watcher may still be blocked on an open input: leave without it.
  if (status != 0) {
    watcher.detach();
    std::_Exit(status);
  }
  watcher.join();
  return status;
}
