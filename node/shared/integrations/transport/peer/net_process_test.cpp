// A host in another process: the client reaches it through the peer address text
// the host printed, as a renter reaches a host through its published offer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/merkle.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/testing/child_process.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport {
namespace {

using node::testing::err_text;
using node::testing::expect_err;

using runtime::testing::ChildProcess;

// Fills `n` bytes from a fixed formula, so any run can rebuild the same shard. The values run from
// 0 to 252, and the `i / 4093` term shifts the cycle by one every 4093 bytes, so later stretches
// do not simply repeat earlier ones. At i = 36 the byte is 252, at i = 37 it wraps to 259 % 253 =
// 6.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((i * 7 + i / 4093) % 253);
  }
  return out;
}

// The Merkle root of a shard's bytes, as the renter computes it.
core::Hash root_of(std::string_view bytes) {
  const core::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return core::subtree_root(view, core::depth(core::leaf_count(bytes.size())));
}

// The tag keeps the files of this process's tests apart and the process id those of parallel runs.
// The caller removes the file.
std::filesystem::path temp_file(const std::string& tag, const std::string& data) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velnar-net-process-" + tag + "-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(file, std::ios::binary) << data;
  return file;
}

// With no server the client only sends requests. An absent `relays` switches relays off, while a
// list, even an empty one, leaves them on.
Task<Result<std::shared_ptr<Net>>> start_client(std::optional<std::vector<std::string>> relays) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  Task<Result<std::shared_ptr<Net>>> starting = Net::start(NodeSecretKey(seed), transport::NetSettings{}, nullptr,
                                                           std::move(relays), NetOptions{.bind_ip = "127.0.0.1"});
  co_return co_await std::move(starting);
}

TEST(NetProcess, EveryRequestAcrossProcesses) {
  ChildProcess host(VELNAR_PEER_HOST);
  ASSERT_TRUE(host.started());
  const std::string peer = host.read_line().value_or("");
  ASSERT_FALSE(peer.empty());
  ASSERT_OK(parse_peer(peer));

  // 200003 bytes are 6250 leaves of 32 bytes and 3 bytes more, so the last leaf is a partial one.
  const std::string shard = pattern(200'003);
  const std::filesystem::path file = temp_file("direct", shard);
  // The ASSERT macros expand to a plain `return`, which a coroutine may not contain, so the body
  // uses EXPECT and leaves through co_return.
  run_task([&]() -> Task<void> {
    Result<std::shared_ptr<Net>> client = co_await start_client(std::nullopt);
    if (!client) {
      ADD_FAILURE() << client.error().display();
      co_return;
    }
    Net& net = **client;
    // This must come first: the get and the segment below read the shard it stores.
    Result<Response> put = co_await net.put(peer, 12, 3, file, shard.size());
    EXPECT_OK(put);
    EXPECT_TRUE(put && put->ok);
    Result<GetResult> got = co_await net.get(peer, 12, 3, 0, shard.size(), std::nullopt);
    EXPECT_OK(got);
    EXPECT_TRUE(got && std::string(got->data.begin(), got->data.end()) == shard);
    Result<GetResult> missing = co_await net.get(peer, 12, 4, 0, shard.size(), std::nullopt);
    expect_err(missing, AppError::Kind::Network);
    EXPECT_EQ(err_text(missing), "NOT_FOUND");
    // A segment is addressed in leaves, not bytes: leaves 1000 to 1015 are bytes 32000 to 32511.
    Result<SegmentRead> seg = co_await net.segment(peer, 12, 3, 1000, 16, std::nullopt);
    EXPECT_OK(seg);
    EXPECT_TRUE(seg && std::string(seg->data.begin(), seg->data.end()) == shard.substr(1000 * 32, 16 * 32));
    Result<void> receipt = co_await net.send(peer, "0xowner", 1, 2, 3, "0xsig");
    EXPECT_OK(receipt);
    Result<void> refused = co_await net.send(peer, "refuse", 1, 2, 3, "0xsig");
    expect_err(refused, AppError::Kind::Network);
    co_await net.close();
  }());
  std::filesystem::remove(file);
  EXPECT_EQ(host.stop(), 0);
}

// The relay service, a host that publishes a relay-only address and this
// process as the renter, both reading the relay list from the service.
TEST(NetProcess, PutAndGetThroughTheRelay) {
  // Start order matters: the host needs the list URL that the relay prints in its first line.
  ChildProcess relay(VELNAR_RELAY_BIN, {"--port", "0", "--print-json", "--exit-on-stdin-eof"});
  ASSERT_TRUE(relay.started());
  const std::string relay_line = relay.read_line().value_or("");
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next check fails and shows the line.
  const auto relay_info = nlohmann::json::parse(relay_line, nullptr, false);
  ASSERT_TRUE(relay_info.is_object()) << relay_line;
  const std::string relays_url = relay_info.value("relays_url", "");
  ASSERT_FALSE(relays_url.empty());

  ChildProcess host(VELNAR_PEER_HOST, {"--relays-url", relays_url});
  ASSERT_TRUE(host.started());
  const std::string peer = host.read_line().value_or("");
  ASSERT_FALSE(peer.empty());
  Result<quic::EndpointAddr> addr = parse_peer(peer);
  ASSERT_OK(addr);
  EXPECT_TRUE(addr->direct.empty()) << peer;  // reachable only through the relay
  EXPECT_EQ(addr->relay_urls.size(), 1u) << peer;

  // 64 MiB make 2^21 leaves of 32 bytes. Roots are compared below, after the length.
  const std::string shard = pattern(64u << 20);
  const core::Hash root = root_of(shard);
  const std::filesystem::path file = temp_file("relayed", shard);
  run_task([&]() -> Task<void> {
    Task<Result<Relays>> fetching = fetch(relays_url);
    Result<Relays> list = co_await std::move(fetching);
    EXPECT_OK(list);
    std::vector<std::string> urls;
    if (list) {
      for (const RelayUrl& u : list->relay_urls()) {
        urls.push_back(u.url);
      }
    }
    // If the fetch failed, `urls` is empty, which still means relays on but none to use. The host
    // has no direct address, so the put below would then fail.
    Result<std::shared_ptr<Net>> client = co_await start_client(std::move(urls));
    if (!client) {
      ADD_FAILURE() << client.error().display();
      co_return;
    }
    Net& net = **client;
    Result<Response> put = co_await net.put(peer, 21, 0, file, shard.size());
    EXPECT_OK(put);
    EXPECT_TRUE(put && put->ok);
    Result<GetResult> got = co_await net.get(peer, 21, 0, 0, shard.size(), std::nullopt);
    EXPECT_OK(got);
    if (got) {
      EXPECT_EQ(got->data.size(), shard.size());
      const std::string_view data(reinterpret_cast<const char*>(got->data.data()), got->data.size());
      EXPECT_EQ(root_of(data), root);
    }
    co_await net.close();
  }());
  std::filesystem::remove(file);
  // The host is stopped while its relay is still running, and both must exit with 0.
  EXPECT_EQ(host.stop(), 0);
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
}  // namespace velnar::node::transport
