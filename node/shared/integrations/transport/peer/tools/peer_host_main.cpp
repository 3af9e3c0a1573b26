// A "velnar/1" host in a process of its own, over the in-memory test shard
// server, bound to 127.0.0.1 only: prints its peer address text as one line on
// standard output, serves until standard input ends, then closes and exits 0.
// For tests and benchmarks.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"

namespace {

using namespace velnar::node;
using namespace velnar::node::transport;

Task<void> run(std::shared_ptr<std::shared_ptr<Net>> slot, int& status) {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    std::cerr << "no random bytes\n";
    status = 1;
    co_return;
  }
  auto server = std::make_shared<testing::MemoryShardServer>();
  // Arguments built before the co_await: GCC 12 mishandles temporaries inside it.
  Task<Result<std::shared_ptr<Net>>> starting =
      Net::start(NodeSecretKey(seed), config::NetworkConfig{}, server, std::nullopt, NetOptions{.bind_ip = "127.0.0.1"});
  Result<std::shared_ptr<Net>> started = co_await std::move(starting);
  if (!started) {
    std::cerr << started.error().display() << "\n";
    status = 1;
    co_return;
  }
  Result<std::string> addr = (*started)->addr_json();
  if (!addr) {
    std::cerr << addr.error().display() << "\n";
    status = 1;
    co_return;
  }
  *slot = *started;
  std::cout << *addr << std::endl;
}

Task<void> shut(std::shared_ptr<std::shared_ptr<Net>> slot) {
  if (*slot) {
    co_await (*slot)->close();
    slot->reset();
  }
}

}  // namespace

int main() {
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  auto slot = std::make_shared<std::shared_ptr<Net>>();
  int status = 0;
  boost::asio::co_spawn(context, run(slot, status), [&](std::exception_ptr e) {
    if (e || status != 0) {
      status = status == 0 ? 1 : status;
      work.reset();
      context.stop();
    }
  });
  // Standard input ending (the parent closed it or died) ends the host.
  std::thread watcher([&] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    boost::asio::post(context, [&] {
      boost::asio::co_spawn(context, shut(slot), [&](std::exception_ptr) { work.reset(); });
    });
  });
  context.run();
  if (watcher.joinable()) {
    if (status != 0) {
      watcher.detach();
      std::_Exit(status);
    }
    watcher.join();
  }
  return status;
}
