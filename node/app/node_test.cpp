/*
 * Starts real nodes against a development chain, runs a coroutine body against each one and shuts
 * it down again, checking relays, hosting, wallet locking, failed starts, uploads, downloads and
 * WebRTC. NodeTest supplies the configuration and the data folder. Fakes injected through
 * NodeOptions::features replace the host and renter services and report into a shared
 * LoopCounters, so a test can tell which loops began and whether shutdown ended them. Bodies are
 * coroutines, so they check with EXPECT and leave by co_return, as the plain return inside a gtest
 * ASSERT does not compile there. Stored state is written before the node under test opens its
 * database.
 */
#include "node/app/node.hpp"
#include "node/app/hosting.hpp"
#include "node/features/download/service.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/app/testing/node_fixture.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/dto.hpp"
#include "node/features/orders/ports/orders_chain.hpp"
#include "node/features/orders/repo.hpp"
#include "node/features/orders/ports/shard_sender.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/storage/repo.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/mod.hpp"
#include "node/shared/integrations/transport/webrtc/testing/chromium_peer.hpp"
#include "node/shared/runtime/testing/child_process.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/capture.hpp"
#include "signal/ids.hpp"
#include "tools/relay/relay_server.hpp"

namespace velnar::node::app {
namespace {

using telemetry::Level;

// The log target by which captured relay warnings are filtered. It has to equal the target the
// relay code logs under, or the checks for no warnings would hold without proving anything; the
// failed-download test, which expects one event under it, shows that it matches.
constexpr std::string_view kRelaysTarget = "velnar_node::shared::integrations::transport::relays";
// Nothing listens on port 1 of the loopback address: a download fails at once.
constexpr std::string_view kDeadRelaysUrl = "http://127.0.0.1:1/relays.json";

// EXPECT_ERR asserts inside, which a coroutine cannot do; these wrap it.
template <typename T, typename Want>
void expect_err(const Result<T>& r, Want want) {
  // Want is a template parameter because callers pass either an ErrorCode or an AppError::Kind.
  EXPECT_ERR(r, want);
}

// Counts the entries of /proc/self/fd. The figure includes ".", ".." and the descriptor opendir
// itself holds, so it is not the exact number of open files; only the comparison of two calls
// means something, since both carry the same surplus.
std::size_t open_fds() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) {
      ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// A body reader that counts how often it is read.
class CountingReader final : public transport::ByteReader {
 public:
  // Fills whatever buffer it is given and never signals an end, so whoever reads from it has to
  // stop at the declared length. The content does not matter, only the number of calls.
  Task<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    ++reads;
    std::fill(buffer.begin(), buffer.end(), 0x5a);
    co_return buffer.size();
  }
  // Still zero after a refused put, this shows that the refusal came before the first byte of the
  // body was taken.
  int reads = 0;
};

// Counts the loops of the fakes that are running right now, and every start.
struct LoopCounters {
  // Raised when a fake loop starts waiting and lowered when its cancel arrives, so it must be back
  // at zero once the node is shut down.
  std::atomic<int> live{0};
  // This counter and the three below only rise. They count starts, so a loop spawned twice shows
  // as 2 even if one of the two has ended.
  std::atomic<int> offers{0};
  std::atomic<int> proofs{0};
  std::atomic<int> answers{0};
  // One counter for all the renter loops together: uploads, matching, deadlines and watch started
  // once each make 4.
  std::atomic<int> renter{0};
};

// Parks a fake loop until its token is cancelled. The count is lowered only when the coroutine is
// resumed after the cancel; a task dropped while suspended would leave it raised. The counters are
// held by reference across the wait, so the service that owns them has to outlive its loops.
Task<void> wait_for_cancel(LoopCounters& counters, runtime::CancelToken token) {
  ++counters.live;
  co_await token.cancelled();
  --counters.live;
}

// Accepts a put without reading the body and answers a get with NotFound. The error therefore
// tells how far a call came: NotFound from a get means it reached this server, NotReady means it
// was turned away before.
class FakeShardServer final : public transport::ShardServer {
 public:
  Task<Result<void>> put(std::uint64_t, std::uint32_t, std::uint64_t, transport::ByteReader&) override {
    ++puts;
    co_return Result<void>();
  }
  Task<Result<transport::ShardHandle>> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                           const transport::ReadAuth*) override {
    ++gets;
    co_return tl::unexpected(AppError::not_found("no such shard"));
  }
  Task<Result<transport::SegmentRead>> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                               const transport::ReadAuth*) override {
    co_return transport::SegmentRead{};
  }
  Task<Result<void>> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                             const std::string&) override {
    co_return Result<void>();
  }
  std::atomic<int> puts{0};
  std::atomic<int> gets{0};
};

// Host services without any work behind them: the loops record their start and wait, and the shard
// server is one the test can inspect through the pointer that fakes() hands out.
class FakeHost final : public HostServices {
 public:
  explicit FakeHost(std::shared_ptr<LoopCounters> counters) : counters_(std::move(counters)) {}
  std::shared_ptr<transport::ShardServer> shard_server() const override {
    // Evaluated at each call, so a test that wants its own server has to set `served` before the
    // node asks for one.
    return served ? served : std::shared_ptr<transport::ShardServer>(server);
  }
  Result<void> set_endpoint(const std::string& addr_json) override {
    endpoints.push_back(addr_json);
    return {};
  }
  Task<void> run_offers(PublicAddrFn, runtime::CancelToken token) override {
    // Counted before the wait, so the number of starts can be read while the loop runs as well as
    // after it has ended.
    ++counters_->offers;
    co_await wait_for_cancel(*counters_, std::move(token));
  }
  Task<void> run_proofs(runtime::CancelToken token) override {
    ++counters_->proofs;
    co_await wait_for_cancel(*counters_, std::move(token));
  }
  Task<void> run_retrieval_answer(runtime::CancelToken token) override {
    ++counters_->answers;
    co_await wait_for_cancel(*counters_, std::move(token));
  }
  std::shared_ptr<FakeShardServer> server = std::make_shared<FakeShardServer>();
  // When set, served in place of `server`.
  std::shared_ptr<transport::ShardServer> served;
  std::vector<std::string> endpoints;

 private:
  std::shared_ptr<LoopCounters> counters_;
};

// Renter services whose loops do nothing but wait. orders() gives null, so tests that use the
// orders service run with the default builders instead of this fake.
class FakeRenter final : public RenterServices {
 public:
  explicit FakeRenter(std::shared_ptr<LoopCounters> counters) : counters_(std::move(counters)) {}
  std::shared_ptr<orders::OrdersService> orders() const override { return nullptr; }
  // The "disk gone" text is what the test of a failed marking looks for in the logged warning, so
  // the two have to stay the same.
  Task<Result<void>> interrupt_unfinished_uploads() override {
    if (fail_interrupt) {
      co_return tl::unexpected(AppError::storage("disk gone"));
    }
    co_return Result<void>();
  }
  Task<void> run_uploads(runtime::CancelToken token) override { co_await loop(std::move(token)); }
  Task<void> run_matching(std::chrono::milliseconds, runtime::CancelToken token) override {
    co_await loop(std::move(token));
  }
  Task<void> run_deadlines(std::chrono::milliseconds, runtime::CancelToken token) override {
    co_await loop(std::move(token));
  }
  Task<void> run_watch(std::chrono::milliseconds, runtime::CancelToken token) override {
    co_await loop(std::move(token));
  }
  bool fail_interrupt = false;

 private:
  // The shared body of the renter loops. It takes the token by value, so the coroutine frame keeps
  // it for as long as the loop waits.
  Task<void> loop(runtime::CancelToken token) {
    ++counters_->renter;
    co_await wait_for_cancel(*counters_, std::move(token));
  }
  std::shared_ptr<LoopCounters> counters_;
};

// gtest makes a new fixture, and with it a new temporary folder, for each test. Within one test
// base_config() names the same data folder each time, so nodes started one after another share
// database, keys and wallet unless the test removes the folder in between.
class NodeTest : public chain::testing::DevnetTest {
 protected:
  config::Config base_config() { return testing::node_config(settings(), dir_.path() / "data"); }

  NodeOptions options() { return testing::loopback_options(); }

  // Starts a node, runs `body` with it, then shuts it down and closes its endpoint.
  template <typename Body>
  void with_node(config::Config config, NodeOptions opts, Body body) {
    // Returns only when the node is shut down. That is why bodies may capture the test's locals by
    // reference, and why checks placed after with_node see what the shutdown left behind.
    run(testing::run_node(std::move(config), std::move(opts), std::move(body)));
  }

  static Task<Result<std::shared_ptr<transport::Net>>> start_client(std::uint8_t key) {
    return testing::start_client(key);
  }
  static Result<transport::quic::EndpointAddr> peer_of(const Node& node) { return testing::peer_of(node); }

  // Starts a node without the shutdown that with_node adds, for starts that are expected to fail.
  // Should the start succeed, the caller holds a running node and has to end it.
  Result<std::shared_ptr<Node>> start_only(config::Config config, NodeOptions opts) {
    // Configuration and options go in as parameters rather than captures, so the coroutine's own
    // frame holds them across its suspensions.
    return run([](config::Config config, NodeOptions opts) -> Task<Result<std::shared_ptr<Node>>> {
      auto started = co_await Node::start(std::move(config), std::move(opts));
      co_return started;
    }(std::move(config), std::move(opts)));
  }

  // Writes one row straight into the node's database file, as if an earlier run had left it there.
  // The pool is closed before returning, so call it between nodes, not while one is running; tests
  // that wiped the data folder create it again first.
  void put_kv(const std::string& key, const std::string& value) {
    db::testing::run_blocking([](std::filesystem::path path, std::string key, std::string value) -> Task<void> {
      auto pool = co_await db::connect(path);
      EXPECT_TRUE(pool.has_value());
      auto set = co_await db::kv_set(*pool, key, value);
      EXPECT_TRUE(set.has_value());
      co_await pool->close();
    }(base_config().db_path(), key, value));
  }

  // Builders that give the node the fakes, all reporting into `counters`. The FakeHost is created
  // here and not in its builder, so `host_out` is filled before the node exists and later builds
  // hand back that same object. A FakeRenter is made anew for each call of its builder.
  FeatureBuilders fakes(std::shared_ptr<LoopCounters> counters, std::shared_ptr<FakeHost>* host_out = nullptr) {
    FeatureBuilders b;
    auto host = std::make_shared<FakeHost>(counters);
    if (host_out != nullptr) {
      *host_out = host;
    }
    // A coroutine lambda reads its captures through the closure object, so the FeatureBuilders
    // that holds this one has to live until the task has finished.
    b.host = [host](HostContext) -> Task<Result<std::shared_ptr<HostServices>>> {
      co_return std::shared_ptr<HostServices>(host);
    };
    b.renter = [counters](RenterContext) -> Result<std::shared_ptr<RenterServices>> {
      return std::make_shared<FakeRenter>(counters);
    };
    return b;
  }

  db::testing::TempDir dir_;
};

TEST_F(NodeTest, WithoutRelayUrlWarnsOnceRunsWithRelaysOffAndSpawnsTheStandingLoops) {
  // Opened before the node starts, because the warning is logged during the start and a later
  // capture would miss it.
  telemetry::LogCapture capture;
  with_node(base_config(), options(), [&](std::shared_ptr<Node> node) -> Task<void> {
    const auto app = capture.events(Level::Warn, kAppTarget);
    EXPECT_EQ(app.size(), 1u);
    if (!app.empty()) {
      EXPECT_EQ(app[0].message, "cấu hình không có relays_url: node chỉ nối được các node cùng máy/mạng");
      EXPECT_TRUE(app[0].fields.empty());
    }
    EXPECT_TRUE(capture.events(Level::Warn, kRelaysTarget).empty());
    EXPECT_FALSE(node->net->relays().has_value());
    // Two layers: the call itself succeeds, and the optional inside it is empty because there is
    // no address to publish.
    auto none = node->net->public_addr_json();
    EXPECT_TRUE(none.has_value() && !none->has_value());
    // Names stay listed after their task has ended: run_refresh finds nothing to do without a URL
    // and is still named here, while task_count() no longer includes it.
    EXPECT_EQ(node->spawned_tasks(), (std::vector<std::string>{"run_refresh", "follow_relays", "run_sync"}));
    EXPECT_EQ(node->touched(), 0u);
    co_return;
  });
}

// The download fails in each round, so only the cached row decides the outcome. No row and an
// unreadable row both leave the node without a list and with 0 relays in use; the valid row gives
// a list with its 1 relay. Only the unreadable row adds the `cached` field to the warning.
TEST_F(NodeTest, RelayListThatCannotBeDownloadedWarnsByWhatIsCached) {
  const std::string cached =
      R"({"version":1,"relays":[{"id":"r1","iroh_relay":"https://relay.example/","signal":"wss://relay.example/signal"}]})";
  struct Case {
    std::string name;
    std::optional<std::string> cache;
    std::string message;
    bool has_cached_field;
    bool list_held;
  };
  const std::vector<Case> cases = {
      {"nothing cached", std::nullopt,
       "chưa tải được relays.json và chưa có bản lưu: tạm chạy không relay, thử lại mỗi 15 giây", false, false},
      {"a valid cached copy", cached, "chưa tải được relays.json, dùng bản đã lưu", false, true},
      {"a cached copy that does not parse", std::string("{not json"), "chưa tải được relays.json", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiped in each round, or a row stored by the round before would still count as the cached
    // copy.
    std::filesystem::remove_all(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "data");
    if (c.cache) {
      put_kv("relays.json", *c.cache);
    }
    config::Config config = base_config();
    config.network.relays_url = std::string(kDeadRelaysUrl);
    telemetry::LogCapture capture;
    with_node(config, options(), [&](std::shared_ptr<Node> node) -> Task<void> {
      const auto warns = capture.events(Level::Warn, kRelaysTarget);
      EXPECT_EQ(warns.size(), 1u);
      if (!warns.empty()) {
        EXPECT_EQ(warns[0].message, c.message);
        EXPECT_FALSE(warns[0].field("error").empty());
        EXPECT_EQ(warns[0].has_field("cached"), c.has_cached_field);
      }
      // The application's own warning is about a missing URL. One is configured here, even if
      // nothing answers on it, so that warning must not appear.
      EXPECT_TRUE(capture.events(Level::Warn, kAppTarget).empty());
      EXPECT_EQ(node->relays.get() != nullptr, c.list_held);
      // Relays are on in every case; the endpoint uses the cached list's relays.
      const auto in_use = node->net->relays();
      // An empty set and no value are different answers: empty means relays are on but none is
      // known, no value means relays are off, as in the test without a URL.
      EXPECT_TRUE(in_use.has_value());
      if (in_use) {
        EXPECT_EQ(in_use->size(), c.list_held ? 1u : 0u);
      }
      co_return;
    });
  }
}

// The relay service beside the development chain: the list is downloaded, its
// relay becomes the home relay, and the node publishes a relay-only address.
TEST_F(NodeTest, WithTheRelayServiceTheNodePublishesARelayOnlyAddress) {
  const std::string relays_url = chain::testing::Devnet::shared().relays_url();
  // The URL is empty when the chain runs without its relay service. Failing here says so directly
  // instead of leaving a later check to fail on a relay that is not there.
  ASSERT_FALSE(relays_url.empty()) << "the development chain runs without its relay service";
  config::Config config = base_config();
  config.network.relays_url = relays_url;
  telemetry::LogCapture capture;
  with_node(config, options(), [&](std::shared_ptr<Node> node) -> Task<void> {
    EXPECT_TRUE(capture.events(Level::Warn, kRelaysTarget).empty());
    EXPECT_TRUE(capture.events(Level::Warn, kAppTarget).empty());
    const auto list = node->relays.get();
    EXPECT_NE(list, nullptr);
    // Held as a set, so the order of the list does not matter when it is compared with the
    // endpoint's relays and with the published address.
    std::set<std::string> expected;
    if (list) {
      for (const auto& u : list->relay_urls()) {
        expected.insert(u.url);
      }
    }
    EXPECT_EQ(expected.size(), 1u);
    EXPECT_EQ(node->net->relays(), std::optional<std::set<std::string>>(expected));
    // The relay connection may come up after the start has returned, so this waits up to 1000 x 10
    // ms = 10 s. The public address is asked for only afterwards.
    for (int i = 0; i < 1000 && !node->net->relay_connected(); ++i) {
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(node->net->relay_connected());
    auto pub = node->net->public_addr_json();
    EXPECT_TRUE(pub.has_value() && pub->has_value());
    if (pub && *pub) {
      auto addr = transport::parse_peer(**pub);
      EXPECT_TRUE(addr.has_value());
      if (addr) {
        // Both halves count: no direct address is given away, and the relays named are exactly
        // those of the downloaded list.
        EXPECT_TRUE(addr->direct.empty()) << **pub;
        EXPECT_EQ(addr->relay_urls, expected);
      }
    }
  });
}

TEST_F(NodeTest, RenterRoleSpawnsTheRenterLoopsOnceAndShutdownEndsThemAll) {
  auto counters = std::make_shared<LoopCounters>();
  config::Config config = base_config();
  config.roles.renter = true;
  NodeOptions opts = options();
  opts.features = fakes(counters);
  with_node(config, std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
    EXPECT_EQ(node->spawned_tasks(),
              (std::vector<std::string>{"run_refresh", "follow_relays", "run_sync", "run_uploads", "run_matching",
                                        "run_deadlines", "run_watch"}));
    // Without a relay list URL the refresher has nothing to do and has ended.
    EXPECT_EQ(node->task_count(), 6u);
    // The four loops have started although the body never waited for them, so the start itself
    // must have let them run as far as their first wait.
    EXPECT_EQ(counters->renter.load(), 4);
    co_return;
  });
  // The shutdown is over here, so a count of zero means that each loop was resumed by its cancel
  // and ran to its end.
  EXPECT_EQ(counters->live.load(), 0);
}

// The renter role is off here, yet the marking is still tried at the start. That the body runs at
// all shows that the failure did not stop the start; the search for the message shows that it was
// reported with its cause.
TEST_F(NodeTest, FailingToMarkUnfinishedUploadsOnlyWarns) {
  auto counters = std::make_shared<LoopCounters>();
  NodeOptions opts = options();
  opts.features = fakes(counters);
  opts.features.renter = [counters](RenterContext) -> Result<std::shared_ptr<RenterServices>> {
    auto renter = std::make_shared<FakeRenter>(counters);
    renter->fail_interrupt = true;
    return renter;
  };
  telemetry::LogCapture capture;
  with_node(base_config(), std::move(opts), [&](std::shared_ptr<Node>) -> Task<void> {
    bool found = false;
    for (const auto& e : capture.events(Level::Warn, kAppTarget)) {
      if (e.message == "không đánh dấu được file tải lên bị gián đoạn") {
        found = true;
        EXPECT_NE(e.field("error").find("disk gone"), std::string::npos);
      }
    }
    EXPECT_TRUE(found);
    co_return;
  });
}

TEST_F(NodeTest, PutBeforeHostingIsBuiltIsRefusedWithNotReadyOverThePeerNetwork) {
  with_node(base_config(), options(), [&](std::shared_ptr<Node> node) -> Task<void> {
    CountingReader unread;
    // Asked directly first, where the error code and the untouched body can both be seen, and then
    // through a client, where only the answer that crossed the network is visible.
    auto direct = co_await node->late->put(1, 0, 64, unread);
    expect_err(direct, ErrorCode::NotReady);
    EXPECT_EQ(unread.reads, 0);

    auto client = co_await start_client(7);
    EXPECT_OK(client);
    if (!client) {
      co_return;
    }
    auto peer = peer_of(*node);
    EXPECT_OK(peer);
    CountingReader body;
    auto answer = co_await (*client)->put(*peer, 1, 0, body, 4096);
    EXPECT_OK(answer);
    if (answer) {
      // The exchange itself succeeded; the refusal travels inside the answer as a code. Reads of
      // `body` are not checked in this half, because they would count what the client took for
      // sending, not what the node consumed.
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->err, std::optional<std::string>("NOT_READY"));
    }
    co_await (*client)->close();
  });
}

// Walks the switch through its stages on one node: refused without a wallet, refused without
// storage, built but off, switched on by several callers at once, and switched off. Later steps
// rely on what the earlier ones left, so their order matters.
TEST_F(NodeTest, HostingSwitchChecksTheWalletAndStorageAndSpawnsHostingLoopsOnce) {
  auto counters = std::make_shared<LoopCounters>();
  std::shared_ptr<FakeHost> fake_host;
  NodeOptions opts = options();
  opts.features = fakes(counters, &fake_host);
  config::Config config = base_config();
  with_node(config, std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
    // No wallet yet.
    auto no_wallet = co_await node->set_hosting(true);
    expect_err(no_wallet, ErrorCode::NotReady);
    auto created = co_await node->wallet->create_wallet("correct horse");
    EXPECT_OK(created);
    // A wallet but no storage folder: refused, and the switch stays unwritten.
    auto no_storage = co_await node->set_hosting(true);
    expect_err(no_storage, ErrorCode::NotReady);
    if (!no_storage) {
      EXPECT_EQ(no_storage.error().display(), "Choose a storage folder first.");
    }
    auto blockers = co_await node->hosting_blockers();
    EXPECT_OK(blockers);
    // The wallet was created in this running node and is therefore open, which leaves the missing
    // storage as the single blocker.
    EXPECT_EQ(*blockers, std::vector<std::string>{"no_storage"});
    const std::string switch_key(kHostingEnabledKey);
    auto stored = co_await db::kv_get(node->db, switch_key);
    // The read succeeds but finds no row: the refused attempts stored nothing at all, not even
    // "0".
    EXPECT_TRUE(stored.has_value() && !stored->has_value());

    const config::ProviderConfig provider{dir_.path() / "store", 1 << 30};
    auto built = co_await node->build_host(provider);
    EXPECT_OK(built);
    // Built but off: reads reach the offer service, new shards are refused.
    CountingReader body;
    auto refused = co_await node->late->put(1, 0, 8, body);
    expect_err(refused, ErrorCode::NotReady);
    EXPECT_EQ(body.reads, 0);
    auto read = co_await node->late->get(1, 0, 0, nullptr);
    expect_err(read, AppError::Kind::NotFound);
    // NotFound alone does not say who answered. The count shows that the read got through to the
    // host's own server.
    EXPECT_EQ(fake_host->server->gets.load(), 1);

    // Five switch-ons at once spawn one set of hosting loops.
    const std::size_t before = node->task_count();
    std::vector<Result<void>> results;
    {
      auto ex = co_await boost::asio::this_coro::executor;
      std::atomic<int> done{0};
      for (int i = 0; i < 5; ++i) {
        boost::asio::co_spawn(ex, [](std::shared_ptr<Node> n, std::atomic<int>& d) -> Task<void> {
          auto r = co_await n->set_hosting(true);
          EXPECT_OK(r);
          ++d;
        }(node, done), boost::asio::detached);
      }
      // The five tasks are detached and hold `done` by reference, so this block must not end until
      // each of them has raised it, which is the last thing they do.
      while (done.load() < 5) {
        co_await runtime::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Three are the offer, proof and retrieval answer loops. If each of the five calls had spawned
    // its own set, the count would have risen by 15.
    EXPECT_EQ(node->task_count(), before + 3);  // no relay list URL: no WebRTC provider
    EXPECT_EQ(counters->offers.load(), 1);
    EXPECT_EQ(counters->proofs.load(), 1);
    EXPECT_EQ(counters->answers.load(), 1);
    stored = co_await db::kv_get(node->db, switch_key);
    EXPECT_EQ(stored.value(), std::optional<std::string>("1"));
    auto admitted = co_await node->late->put(1, 0, 8, body);
    EXPECT_OK(admitted);

    // Off: stored "0", shards refused again, reads still served, loops keep running.
    auto off = co_await node->set_hosting(false);
    EXPECT_OK(off);
    stored = co_await db::kv_get(node->db, switch_key);
    EXPECT_EQ(stored.value(), std::optional<std::string>("0"));
    auto refused_again = co_await node->late->put(1, 0, 8, body);
    expect_err(refused_again, ErrorCode::NotReady);
    auto read_again = co_await node->late->get(1, 0, 0, nullptr);
    expect_err(read_again, AppError::Kind::NotFound);
    // Switching off closes the way for new shards only. The loops stay until the node shuts down,
    // as the check after with_node confirms.
    EXPECT_EQ(counters->live.load(), 3);
  });
  EXPECT_EQ(counters->live.load(), 0);
}

// A scripted WSL probe: counts its runs and answers `answer` after a short
// wait, so that callers arriving meanwhile overlap with it.
struct ProbeScript {
  std::atomic<int> runs{0};
  std::atomic<bool> answer{false};
};

Task<bool> scripted_probe(std::shared_ptr<ProbeScript> script) {
  ++script->runs;
  // Long enough for callers that start together to find a probe already under way. Without this
  // wait the first probe could finish before the second caller asks, and sharing would not be
  // tested.
  co_await runtime::sleep_for(std::chrono::milliseconds(30));
  // Read after the wait, so the result is the value that stands when the probe ends, not when it
  // began.
  co_return script->answer.load();
}

// How many of `callers` calls of wsl_installed made at once answer true.
Task<int> ask_wsl_together(std::shared_ptr<Node> node, int callers) {
  struct Tally {
    std::atomic<int> done{0};
    std::atomic<int> yes{0};
  };
  auto ex = co_await boost::asio::this_coro::executor;
  // Shared with the callers, which are detached, so the tally lives as long as the last of them
  // does.
  auto tally = std::make_shared<Tally>();
  for (int i = 0; i < callers; ++i) {
    boost::asio::co_spawn(ex, [](std::shared_ptr<Node> n, std::shared_ptr<Tally> t) -> Task<void> {
      const bool got = co_await n->wsl_installed();
      t->yes += got ? 1 : 0;
      // Raised last. Once `done` reaches the number of callers, each of their answers is already
      // in `yes`.
      ++t->done;
    }(node, tally), boost::asio::detached);
  }
  while (tally->done.load() < callers) {
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  co_return tally->yes.load();
}

// The manual clock drives the reuse of the stored answer. The first question runs probe 1 and the
// refusal right after it uses that answer; a full kWslCheckSeconds later five callers share probe
// 2; one second short of another full period the answer still holds; setting the clock back to
// 1000 brings probe 3.
TEST_F(NodeTest, OnWindowsHostingNeedsWslAndTheProbeRunsOnceAMinute) {
  auto script = std::make_shared<ProbeScript>();
  auto clock = std::make_shared<clock::testing::ManualClock>(1'000'000);
  auto counters = std::make_shared<LoopCounters>();
  NodeOptions opts = options();
  opts.features = fakes(counters);
  opts.clock = clock;
  opts.platform.windows = true;
  opts.platform.wsl_probe = [script] { return scripted_probe(script); };
  with_node(base_config(), std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
    // Wallet and storage are put in place first, so that WSL is the only blocker left and the
    // refusal can have no other cause.
    auto created = co_await node->wallet->create_wallet("correct horse");
    EXPECT_OK(created);
    const config::ProviderConfig provider{dir_.path() / "store", 1 << 30};
    auto built = co_await node->build_host(provider);
    EXPECT_OK(built);

    auto blockers = co_await node->hosting_blockers();
    EXPECT_OK(blockers);
    EXPECT_EQ(*blockers, std::vector<std::string>{"wsl_missing"});
    // Refused within the minute from the stored answer; the switch stays unwritten.
    auto refused = co_await node->set_hosting(true);
    expect_err(refused, ErrorCode::WslRequired);
    if (!refused) {
      EXPECT_EQ(refused.error().display(), "Hosting on Windows needs WSL to generate proofs.");
    }
    // Still one run, although both the blockers and the switch have asked by now.
    EXPECT_EQ(script->runs.load(), 1);
    const std::string switch_key(kHostingEnabledKey);
    auto stored = co_await db::kv_get(node->db, switch_key);
    EXPECT_TRUE(stored.has_value() && !stored->has_value());

    // 60 s on, callers that come together share one new probe.
    script->answer = true;
    // An answer exactly kWslCheckSeconds old already counts as expired. The advance by one second
    // less further down checks the other side of that limit.
    clock->advance(kWslCheckSeconds);
    const int yes = co_await ask_wsl_together(node, 5);
    EXPECT_EQ(yes, 5);
    EXPECT_EQ(script->runs.load(), 2);

    clock->advance(kWslCheckSeconds - 1);
    auto on = co_await node->set_hosting(true);
    EXPECT_OK(on);
    EXPECT_EQ(script->runs.load(), 2);
    // A clock that went back asks again rather than trusting the future.
    clock->set(1'000);
    const bool again = co_await node->wsl_installed();
    EXPECT_TRUE(again);
    EXPECT_EQ(script->runs.load(), 3);
  });

  // Elsewhere the prover runs natively: no WSL, answered at once, nothing probed.
  auto linux_script = std::make_shared<ProbeScript>();
  NodeOptions native = options();
  native.features = fakes(counters);
  native.platform.windows = false;
  // A probe is supplied here as well, so that zero runs at the end mean it was passed over and not
  // that there was none to call.
  native.platform.wsl_probe = [linux_script] { return scripted_probe(linux_script); };
  with_node(base_config(), std::move(native), [&](std::shared_ptr<Node> node) -> Task<void> {
    const bool installed = co_await node->wsl_installed();
    EXPECT_FALSE(installed);
    auto blockers = co_await node->hosting_blockers();
    EXPECT_OK(blockers);
    // No wallet holds a key yet and no storage is set; WSL is no blocker here.
    EXPECT_EQ(*blockers, (std::vector<std::string>{"wallet_locked", "no_storage"}));
    EXPECT_EQ(linux_script->runs.load(), 0);
  });
}

TEST_F(NodeTest, StoredSwitchTurnsHostingOnAtStartOnlyForExactlyOne) {
  // The stored text has to be exactly "1". The word "true" and a "1" followed by a blank both
  // count as off.
  const std::vector<std::pair<std::string, bool>> cases = {{"1", true}, {"0", false}, {"true", false}, {"1 ", false}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    std::filesystem::remove_all(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "data");
    put_kv(std::string(kHostingEnabledKey), value);
    auto counters = std::make_shared<LoopCounters>();
    NodeOptions opts = options();
    opts.features = fakes(counters);
    config::Config config = base_config();
    // With a storage folder configured, the missing wallet is what stops the switch-on, and its
    // warning becomes the sign that the node tried: it must appear for "1" and stay away for the
    // other values.
    config.provider = config::ProviderConfig{dir_.path() / "store", 1 << 20};
    telemetry::LogCapture capture;
    with_node(config, std::move(opts), [&](std::shared_ptr<Node>) -> Task<void> {
      // There is no wallet, so switching on fails with the warning and the start goes on.
      bool warned = false;
      for (const auto& e : capture.events(Level::Warn, kAppTarget)) {
        if (e.message == "chưa bật được vai trò cho thuê") {
          warned = true;
          EXPECT_EQ(e.field("error"), "No wallet yet: create, import or connect one first.");
        }
      }
      EXPECT_EQ(warned, on);
      co_return;
    });
  }
}

// Every start finds a wallet kept in the node locked: hosting that was asked
// for comes back with the key, whichever way the key comes back.
TEST_F(NodeTest, HostingAskedForComesBackWhenTheWalletIsUsableAgain) {
  const std::string password = "correct horse";
  std::string phrase;
  // This first node only creates the wallet. The data folder is not wiped afterwards, so the nodes
  // of all the rounds below find that wallet on disk and start with it locked.
  with_node(base_config(), options(), [&](std::shared_ptr<Node> node) -> Task<void> {
    auto created = co_await node->keys->create_wallet(password, false);
    EXPECT_OK(created);
    if (created) {
      phrase = created->wallet.recovery_phrase.value_or("");
    }
  });
  // Back outside a coroutine, so ASSERT may be used. Without the phrase the round that restores
  // the wallet could not work.
  ASSERT_FALSE(phrase.empty());

  enum class Way { Unlock, ImportPhrase };
  struct Case {
    std::string name;
    std::string stored;
    bool provider_role;
    Way way;
    bool on;
  };
  // The starts split into those that want hosting, through a stored "1" or the provider role, and
  // one that does not. The last case shows that unlocking alone does not switch anything on.
  const std::vector<Case> cases = {
      {"stored on, unlocked", "1", false, Way::Unlock, true},
      {"stored on, restored by its phrase", "1", false, Way::ImportPhrase, true},
      {"provider role over a stored off, unlocked", "0", true, Way::Unlock, true},
      {"stored off, unlocked", "0", false, Way::Unlock, false},
  };
  const std::string switch_key(kHostingEnabledKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the round before left. Rounds that end with hosting on store "1", which
    // would otherwise leak into the next one.
    put_kv(switch_key, c.stored);
    auto counters = std::make_shared<LoopCounters>();
    NodeOptions opts = options();
    opts.features = fakes(counters);
    config::Config config = base_config();
    config.roles.provider = c.provider_role;
    config.provider = config::ProviderConfig{dir_.path() / "store", 1 << 20};
    telemetry::LogCapture capture;
    with_node(config, std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
      // Collects the failed switch-on warnings captured so far. It is called again at the end of
      // the round, where an unchanged number shows that a second unlock did not try and fail anew.
      const auto not_on = [&capture] {
        std::vector<telemetry::CapturedEvent> out;
        for (const auto& e : capture.events(Level::Warn, kAppTarget)) {
          if (e.message == "chưa bật được vai trò cho thuê") {
            out.push_back(e);
          }
        }
        return out;
      };
      const auto start_warnings = not_on();
      // A start that wants hosting tries it at once, fails on the locked wallet and warns once. A
      // start that does not want it never tries and so has nothing to warn about.
      EXPECT_EQ(start_warnings.size(), c.on ? 1u : 0u);
      if (!start_warnings.empty()) {
        EXPECT_EQ(start_warnings[0].field("error"), "The wallet is locked. Enter your password to unlock it.");
      }
      // Locked: the loops do not run, and the blockers say why.
      const bool active_before = co_await node->hosting_active();
      EXPECT_FALSE(active_before);
      auto locked = co_await node->hosting_blockers();
      EXPECT_OK(locked);
      EXPECT_EQ(locked.value_or(std::vector<std::string>{}), std::vector<std::string>{"wallet_locked"});

      if (c.way == Way::Unlock) {
        auto unlocked = co_await node->keys->unlock(password);
        EXPECT_OK(unlocked);
      } else {
        // The wallet is restored with the same password as before, because the unlock at the end
        // of the round uses that password whichever way was taken.
        wallet::ImportWalletDto request(phrase, password);
        auto imported = co_await node->keys->import_wallet(std::move(request));
        EXPECT_OK(imported);
      }
      // Asked straight after the unlock or import, with no wait between: hosting has to be back by
      // the time that call returns.
      const bool active = co_await node->hosting_active();
      EXPECT_EQ(active, c.on);
      EXPECT_EQ(counters->offers.load(), c.on ? 1 : 0);
      EXPECT_EQ(counters->proofs.load(), c.on ? 1 : 0);
      EXPECT_EQ(counters->answers.load(), c.on ? 1 : 0);
      auto open = co_await node->hosting_blockers();
      EXPECT_OK(open);
      // The fallback is a made-up blocker, so that a failed read cannot pass for an empty list.
      EXPECT_EQ(open.value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
      std::size_t resumed = 0;
      for (const auto& e : capture.events(Level::Info, kAppTarget)) {
        resumed += e.message == "ví đã sẵn sàng: đã bật lại vai trò cho thuê" ? 1 : 0;
      }
      EXPECT_EQ(resumed, c.on ? 1u : 0u);
      auto stored = co_await db::kv_get(node->db, switch_key);
      // Hosting that came back is stored as "1", also where the provider role overrode a stored
      // "0". Where hosting stayed off, the stored value is left as it was.
      EXPECT_EQ(stored.value_or(std::nullopt), std::optional<std::string>(c.on ? "1" : c.stored));

      // Unlocking again starts nothing new and logs nothing new.
      auto again = co_await node->keys->unlock(password);
      EXPECT_OK(again);
      EXPECT_EQ(counters->proofs.load(), c.on ? 1 : 0);
      EXPECT_EQ(not_on().size(), start_warnings.size());
    });
  }
}

// Binds a UDP socket on 127.0.0.1 and returns it with its port.
std::pair<int, std::uint16_t> busy_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname below
  // then reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port stays taken only while the descriptor is open. The caller owns it and has to close it
  // after the last case that needs the port busy.
  return {fd, ntohs(addr.sin_port)};
}

// Each case breaks a different step of the start, the last one after loops are already running, so
// that what had been built by then has to be taken down again. The expected error kind confirms
// that the start failed for the arranged reason and not for another.
TEST_F(NodeTest, AStartThatFailsAtAnyStepLeavesNoTaskOrDescriptorBehind) {
  auto counters = std::make_shared<LoopCounters>();
  const auto [busy_fd, busy_port] = busy_udp_port();
  struct Case {
    std::string name;
    std::function<void(config::Config&, NodeOptions&)> arrange;
    AppError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"the chain URL is not a URL", [](config::Config& c, NodeOptions&) { c.chain.rpc_url = "not a url"; },
       AppError::Kind::Config},
      {"the database cannot be opened",
       [](config::Config& c, NodeOptions&) { std::ofstream(c.data_dir) << "a file where the data folder goes"; },
       AppError::Kind::Io},
      {"the node key cannot be written",
       [&](config::Config& c, NodeOptions&) { std::filesystem::create_directories(c.data_dir / "iroh.key" / "x"); },
       AppError::Kind::Io},
      {"the peer port is taken", [&](config::Config& c, NodeOptions&) { c.network.iroh_port = busy_port; },
       AppError::Kind::Network},
      {"the hosting services cannot be built",
       [&](config::Config& c, NodeOptions& o) {
         // Naming a storage folder is what makes the start call the host builder, so the injected
         // failure happens inside the start.
         c.provider = config::ProviderConfig{dir_.path() / "store", 1};
         o.features.host = [](HostContext) -> Task<Result<std::shared_ptr<HostServices>>> {
           co_return tl::unexpected(AppError::storage("no disk"));
         };
       },
       AppError::Kind::Storage},
      {"the stored hosting switch cannot be read after the loops started",
       [&](config::Config& c, NodeOptions& o) {
         // Turns the renter loops on, so that there are running tasks in `counters` for the failed
         // start to end.
         c.roles.renter = true;
         c.provider = config::ProviderConfig{dir_.path() / "store", 1};
         // Used as a hook: the builder runs in the middle of the start with the database open,
         // which is the moment needed to break a read that comes later.
         o.features.host = [](HostContext context) -> Task<Result<std::shared_ptr<HostServices>>> {
           // Takes the key-value table away, so the switch's read fails later.
           auto renamed = co_await context.pool.run([](db::Connection& conn) {
             return conn.execute("ALTER TABLE kv RENAME TO kv_gone");
           });
           EXPECT_TRUE(renamed.has_value());
           co_return std::shared_ptr<HostServices>(std::make_shared<FakeHost>(std::make_shared<LoopCounters>()));
         };
       },
       AppError::Kind::Db},
  };
  // Warm up what stays for the process (the chain, the blocking pool, log set-up).
  with_node(base_config(), options(), [](std::shared_ptr<Node>) -> Task<void> { co_return; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears away what the case before put in the way, such as the plain file that stood
    // where the data folder belongs.
    std::filesystem::remove_all(dir_.path() / "data");
    config::Config config = base_config();
    NodeOptions opts = options();
    opts.features = fakes(counters);
    // The fake host builder is taken out again; the cases that are about hosting put in one of
    // their own.
    opts.features.host = nullptr;
    c.arrange(config, opts);
    // Counted after the case is arranged and right before the start, so that the busy socket is
    // part of both figures and only what the start opens can make a difference.
    const std::size_t fds = open_fds();
    auto started = start_only(config, std::move(opts));
    expect_err(started, c.kind);
    // Checked as soon as the start has returned, without a wait: loops and descriptors have to be
    // gone before the error is handed back.
    EXPECT_EQ(counters->live.load(), 0);
    EXPECT_EQ(open_fds(), fds);
  }
  ::close(busy_fd);
}

}  // namespace
}  // namespace velnar::node::app

namespace velnar::node::app {
namespace {

class HostingNodeTest : public NodeTest {};

TEST_F(HostingNodeTest, AStorageFolderBuildsTheRealOfferServiceAsTheShardServer) {
  auto config = base_config();
  config.provider = config::ProviderConfig{dir_.path() / "store", 1 << 20};
  NodeOptions opts = options();  // the default builders: this build's hosting
  with_node(config, std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
    auto built = co_await node->build_host(*node->config.provider);
    EXPECT_OK(built);
    // Two layers again: the build may fail, or it may succeed and hold no host.
    if (!built || !built->has_value()) {
      co_return;
    }
    // Taken from the built services and not from node->late, so the answers below are the offer
    // service's own and do not depend on whether hosting is switched on.
    std::shared_ptr<transport::ShardServer> server = (*built)->services->shard_server();
    // Without a wallet the offer service refuses before reading a byte.
    CountingReader unread;
    auto refused = co_await server->put(1, 0, 64, unread);
    // Locked, and not the NotReady that the node gives while hosting is off, shows that the offer
    // service itself refused.
    expect_err(refused, ErrorCode::Locked);
    EXPECT_EQ(unread.reads, 0);
    // Reads reach the offer service, which asks the chain about the order (one
    // no test of this binary places, as they share the chain).
    const std::uint64_t unknown_order = std::uint64_t{1} << 40;
    auto read = co_await server->get(unknown_order, 0, 0, nullptr);
    expect_err(read, AppError::Kind::NotFound);
  });
}

// The real builder on the development chain: a node with a storage folder and
// hosting on takes a shard that a second peer endpoint puts over QUIC, and the
// slot on chain is then matched to the node's wallet.
TEST_F(HostingNodeTest, AHostingNodeTakesAShardPutOverQuicAndMatchesTheSlot) {
  using Scene = offers::testing::HostChainTest;
  // Indices into the development chain's accounts. They differ, so the match found on chain can be
  // told apart from the account that placed the order.
  const std::size_t host = 2;
  const std::size_t owner = 1;
  constexpr chain::ReceiptWait kFastWait{1000, std::chrono::milliseconds(5)};
  const offers::testing::SceneOrder order =
      run(Scene::place_order_with(chain(local_sender(owner), chain::ChainOptions{kFastWait, {}}), 6));
  ASSERT_NE(order.id, 0u);
  // The bytes of slot 1. The index has to agree with the slot number in the put and in the two
  // lookups after it.
  const std::vector<std::uint8_t>& shard = order.shards.at(1).bytes;

  auto config = base_config();
  config.provider = config::ProviderConfig{dir_.path() / "store", 1 << 20};
  NodeOptions opts = options();  // the default builders
  opts.receipt_wait = kFastWait;
  with_node(config, std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
    // The node takes over a known account's key, so that the provider written on chain can be
    // compared with address(host).
    wallet::ImportWalletDto request(net().accounts().at(host).private_key, "correct horse");
    auto imported = co_await node->wallet->import_wallet(std::move(request));
    EXPECT_OK(imported);
    // The node's offer, sent through its own chain client and outbox.
    std::shared_ptr<offers::OnChain> market = offers::OnChain::build(node->chain, node->db, node->clock);
    std::string key = "post_offer:node:1";
    std::string endpoint = R"({"iroh":"test"})";
    auto posted = co_await market->post_offer(std::move(key), Scene::offer_input(), std::move(endpoint));
    EXPECT_OK(posted);
    auto on = co_await node->set_hosting(true);
    EXPECT_OK(on);

    auto client = co_await start_client(9);
    EXPECT_OK(client);
    if (!client) {
      co_return;
    }
    auto peer = peer_of(*node);
    EXPECT_OK(peer);
    transport::testing::StringReader body(std::string(shard.begin(), shard.end()));
    auto answer = co_await (*client)->put(*peer, order.id, 1, body, shard.size());
    EXPECT_OK(answer);
    if (answer) {
      EXPECT_TRUE(answer->ok) << answer->err.value_or("");
    }
    co_await (*client)->close();

    // There is no wait before this: once the put has been answered with ok, the slot must be
    // matched on chain and the record written to the node's database.
    auto slot = co_await market->get_slot(order.id, 1);
    EXPECT_OK(slot);
    if (slot && *slot) {
      EXPECT_EQ((*slot)->status, offers::SlotStatus::Matched);
      EXPECT_EQ((*slot)->provider, address(host));
    } else {
      // A read that succeeds but holds no slot gets past the check above, so that case is failed
      // by hand.
      ADD_FAILURE() << "no slot";
    }
    auto record = co_await storage::repo::get(node->db, order.id, 1);
    EXPECT_OK(record);
    if (record && *record && slot && *slot) {
      EXPECT_EQ((*record)->state, storage::ShardState::Matched);
      // The chain is the source of this number; the node's own record has to hold the same first
      // period.
      EXPECT_EQ((*record)->first_period, std::optional<std::uint64_t>((*slot)->first_period));
    } else {
      ADD_FAILURE() << "no record";
    }
  });
}

}  // namespace
}  // namespace velnar::node::app

namespace velnar::node::app {
namespace {

class RentingNodeTest : public NodeTest {};

TEST_F(RentingNodeTest, DefaultFeaturesBuildTheOrdersServiceOverTheNodesPartsAndStagingFolder) {
  config::Config config = base_config();
  config.roles.renter = true;
  telemetry::LogCapture capture;
  with_node(config, options(), [&](std::shared_ptr<Node> node) -> Task<void> {
    const std::shared_ptr<orders::OrdersService> service = node->orders();
    EXPECT_NE(service, nullptr);
    if (!service) {
      co_return;
    }
    const orders::OrdersDeps& deps = service->deps();
    EXPECT_EQ(deps.staging, config.data_dir / "staging");
    EXPECT_EQ(service->staging_of(7), config.data_dir / "staging" / "pending-7");
    // Building only constructs: the folder is made by the first upload.
    EXPECT_FALSE(std::filesystem::exists(deps.staging));
    // These compare pointers, so they hold only if the service works on the node's own parts and
    // not on equal copies.
    EXPECT_EQ(deps.sync, node->chain_sync);
    EXPECT_EQ(deps.keys, node->keys);
    EXPECT_EQ(deps.clock, node->clock);
    // Converted to the port type first, so that both sides of the comparison are ShardSender
    // pointers.
    const std::shared_ptr<orders::ShardSender> endpoint = node->net;
    EXPECT_EQ(deps.net, endpoint);

    // The chain port is the node's chain client with the wallet's sender.
    auto period = co_await deps.chain->period_len();
    // Comparing the whole result with the number also fails when the call returned an error, so no
    // separate check is needed.
    EXPECT_EQ(period, std::uint64_t{60});
    auto before = co_await deps.chain->my_address();
    EXPECT_FALSE(before.has_value());
    auto created = co_await node->wallet->create_wallet("correct horse");
    EXPECT_OK(created);
    const auto wallet_address = node->wallet->current_address();
    EXPECT_TRUE(wallet_address.has_value());
    // The same port object that had no address before now gives the new wallet's, so it asks the
    // wallet at each call instead of keeping what it saw when it was built.
    auto after = co_await deps.chain->my_address();
    if (wallet_address) {
      EXPECT_EQ(after, chain::to_hex(*wallet_address));
    }
    // The service reads the node's database.
    auto pending = co_await service->list_pending_uploads(std::nullopt);
    EXPECT_OK(pending);
    auto files = co_await service->list_files();
    EXPECT_OK(files);

    // Every renter loop runs on, the deadline loop and the slashing watch
    // over the bundle's checks, which the bundle hands out.
    EXPECT_TRUE(node->renter->public_read());
    EXPECT_TRUE(node->renter->retrieval_challenges());
    EXPECT_TRUE(node->renter->slashing_watch());
    // Gives a loop that would end by itself the time to do so, so that the count below speaks of
    // loops that keep running.
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    // follow_relays, run_sync, run_uploads, run_matching, run_deadlines and run_watch
    EXPECT_EQ(node->task_count(), 6u);
    for (const auto& e : capture.events(Level::Debug, kAppTarget)) {
      EXPECT_NE(e.message, "slot left empty: not part of this build") << e.field("service");
    }
    // Marking unfinished uploads succeeded: the start did not warn about it.
    for (const auto& e : capture.events(Level::Warn, kAppTarget)) {
      EXPECT_NE(e.message, "không đánh dấu được file tải lên bị gián đoạn");
    }
  });
}

// The whole way of an upload through the node: queued, prepared and placed
// by the runner with the node's own wallet on the development chain.
TEST_F(RentingNodeTest, AnUploadIsPreparedAndPlacedByTheRunner) {
  config::Config config = base_config();
  config.roles.renter = true;
  // Not one of the accounts 1 and 2 used by the hosting test; the tests share one chain.
  const std::size_t account = 7;
  const std::string secret = net().accounts().at(account).private_key;
  const core::Address owner = address(account);
  const auto file = dir_.path() / "q3-report.pdf";
  {
    // The stream lives in a block of its own, so the file is flushed and closed before the upload
    // reads it.
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 20'000; ++i) {
      // The cast keeps the low eight bits: i = 37 gives 259, which is written as 3.
      out.put(static_cast<char>(i * 7));
    }
  }
  with_node(config, options(), [&](std::shared_ptr<Node> node) -> Task<void> {
    auto imported = co_await node->keys->import_wallet(wallet::ImportWalletDto(secret, "correct horse"));
    EXPECT_OK(imported);
    auto saved = co_await node->keys->save_backup(keys::Backup::confirmed_record());
    EXPECT_OK(saved);
    const std::shared_ptr<orders::OrdersService> service = node->orders();
    // Subscribed before the upload is started, or the first "waiting" report could be gone before
    // anyone listens.
    auto rx = service->subscribe_uploads();
    orders::StartUploadDto dto;
    dto.path = file.string();
    dto.k = 2;
    dto.price = "1000000000";
    dto.duration = 600;
    auto started = co_await service->start_upload(std::move(dto));
    EXPECT_OK(started);
    if (!started) {
      co_return;
    }

    std::vector<orders::UploadProgressOut> seen;
    std::optional<std::uint64_t> order_id;
    // Waits up to 1200 x 50 ms = 60 s for a report that carries an order id, which is the sign
    // that the order was placed.
    for (int i = 0; i < 1200 && !order_id; ++i) {
      // Takes out everything that is queued before sleeping again, so that short stages between
      // two polls are still recorded.
      while (auto item = rx.try_recv()) {
        seen.push_back(*item->value);
        if (item->value->order_id) {
          order_id = std::stoull(*item->value->order_id);
        }
        EXPECT_NE(item->value->status, "failed") << item->value->error.value_or("");
      }
      if (!order_id) {
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_TRUE(order_id.has_value());
    if (!order_id) {
      co_return;
    }
    // Progress in order: queued, preparing (rising), placing, placed.
    std::vector<std::string> stages;
    // Below any percentage, so that a first report at 0 passes the comparison.
    int last_percent = -1;
    for (const auto& r : seen) {
      // The report of a placed order carries no status; it is given the name "placed" here so that
      // it can stand in the list of stages.
      const std::string stage = r.status.value_or("placed");
      // Repeats of a stage are folded into one, since the number of "preparing" reports may vary:
      // waiting, preparing, preparing, placing becomes waiting, preparing, placing.
      if (stages.empty() || stages.back() != stage) {
        stages.push_back(stage);
      }
      if (r.status == "preparing") {
        EXPECT_GE(static_cast<int>(r.percent), last_percent);
        last_percent = r.percent;
      }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"waiting", "preparing", "placing", "placed"}));

    auto pending = co_await service->list_pending_uploads(std::nullopt);
    EXPECT_OK(pending);
    if (pending) {
      EXPECT_TRUE(pending->empty());
    }
    auto local = co_await orders::repo::file(node->db, static_cast<std::int64_t>(*order_id));
    EXPECT_OK(local);
    if (local && *local) {
      EXPECT_EQ((*local)->name, "q3-report.pdf");
      // The prepared files must still be there after placing, because no provider has taken a
      // shard yet: the slots checked below are all open.
      EXPECT_TRUE((*local)->staging_dir && std::filesystem::exists(*(*local)->staging_dir));
    } else {
      ADD_FAILURE() << "no local file";
    }
    // The chain's order carries the prepared roots, every slot still open.
    auto on_chain = co_await node->chain.market_view(chain::market::GetOrder{*order_id});
    EXPECT_OK(on_chain);
    if (on_chain) {
      // The order belongs to the imported account, so it was the node's own wallet that signed it.
      EXPECT_EQ(on_chain->owner, owner);
    }
    // The slots come from the node's index of the chain, and each one is then compared with what
    // the chain itself answers, so a wrong root in either place shows up.
    auto slots = co_await node->chain_sync->slots(*order_id);
    EXPECT_OK(slots);
    if (slots) {
      EXPECT_EQ(slots->size(), 6u);
      for (const auto& slot : *slots) {
        EXPECT_EQ(slot.status, 0);
        auto chain_slot = co_await node->chain.market_view(
            chain::market::GetSlot{*order_id, static_cast<std::uint32_t>(slot.slot)});
        EXPECT_OK(chain_slot);
        if (chain_slot) {
          EXPECT_EQ(chain::to_hex(chain_slot->root), slot.root);
        }
      }
    }
  });
}

}  // namespace
}  // namespace velnar::node::app

namespace velnar::node::app {
namespace {

TEST_F(RentingNodeTest, DefaultFeaturesBuildTheDownloadAndReceiptServices) {
  config::Config config = base_config();
  config.roles.renter = true;
  with_node(config, options(), [&](std::shared_ptr<Node> node) -> Task<void> {
    EXPECT_NE(node->renter->receipts(), nullptr);
    const std::shared_ptr<download::DownloadService> downloads = node->renter->downloads();
    EXPECT_NE(downloads, nullptr);
    if (!downloads) {
      co_return;
    }
    // Over the node's own chain index: an order it never saw is not found.
    Task<Result<download::DownloadOut>> downloading = downloads->download_public(987654, config.data_dir / "dl");
    // Awaiting uses the task up, hence the move out of the variable.
    Result<download::DownloadOut> out = co_await std::move(downloading);
    EXPECT_FALSE(out.has_value());
    if (!out) {
      // The text is compared with the service's own constant, so that another failure, such as an
      // unreachable chain, is not taken for a missing order.
      EXPECT_EQ(out.error().text(), download::kOrderNotFound);
    }
  });
}

// The difference between the two is the number of providers running at the moment.
struct ProviderRuns {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

// Runs the real provider between two counters. `ended` rises only after the real one has returned,
// so it also shows that shutdown waited for it. The arguments are taken by value, so the coroutine
// frame owns them for the whole run.
Task<void> counted_provider(ProviderRunner real, std::shared_ptr<ProviderRuns> runs, transport::NodeSecretKey key,
                            std::shared_ptr<transport::ShardServer> server, transport::RelayList relays,
                            runtime::CancelToken token) {
  ++runs->started;
  co_await real(std::move(key), std::move(server), std::move(relays), std::move(token));
  ++runs->ended;
}

// The hosting switch with a relay list naming an in-process signalling endpoint:
// however often hosting is switched on and off, one provider runs and registers
// once, under the node's peer id, until the node shuts down.
TEST_F(NodeTest, HostingStartsOneWebRtcProviderThatRegistersAsThePeerId) {
  // The relay gets a runtime of its own, because the test's thread is busy with the node inside
  // with_node and the relay has to answer meanwhile.
  runtime::Runtime relay_rt(1);
  auto relay = tools::relay::RelayServer::start(relay_rt.executor(), {});
  ASSERT_TRUE(relay.has_value());
  const tools::relay::SignalHub& hub = (*relay)->signal_hub();

  auto counters = std::make_shared<LoopCounters>();
  auto runs = std::make_shared<ProviderRuns>();
  NodeOptions opts = options();
  opts.features = fakes(counters);
  const ProviderRunner real = transport::webrtc::provider_runner();
  opts.features.webrtc_provider = [real, runs](transport::NodeSecretKey key,
                                               std::shared_ptr<transport::ShardServer> server,
                                               transport::RelayList relays, runtime::CancelToken token) {
    return counted_provider(real, runs, std::move(key), std::move(server), std::move(relays), std::move(token));
  };
  config::Config config = base_config();
  config.network.relays_url = (*relay)->list_url();
  config.provider = config::ProviderConfig{dir_.path() / "store", 1 << 20};
  with_node(config, std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
    auto created = co_await node->wallet->create_wallet("correct horse");
    EXPECT_OK(created);
    // On, off and on again one after the other, then five more at once: neither way may start a
    // second provider.
    for (const bool on : {true, false, true}) {
      auto r = co_await node->set_hosting(on);
      EXPECT_OK(r);
    }
    {
      auto ex = co_await boost::asio::this_coro::executor;
      auto done = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < 5; ++i) {
        boost::asio::co_spawn(ex, [](std::shared_ptr<Node> n, std::shared_ptr<std::atomic<int>> d) -> Task<void> {
          auto r = co_await n->set_hosting(true);
          EXPECT_OK(r);
          ++*d;
        }(node, done), boost::asio::detached);
      }
      while (done->load() < 5) {
        co_await runtime::sleep_for(std::chrono::milliseconds(5));
      }
    }
    const auto peer = node->net->endpoint()->secret_key().public_key();
    // The hub knows providers by the hex form of the node's public key, so this is the name to
    // look for.
    const std::string peer_hex = signal::to_hex(peer.data(), peer.size());
    // Registration goes on after the switch-on has returned, so this waits up to 1000 x 10 ms = 10
    // s for it.
    for (int i = 0; i < 1000 && !hub.has_provider(peer_hex); ++i) {
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(hub.has_provider(peer_hex));
    // Leaves time for a second provider to register, if there were one, before the counts are
    // read.
    co_await runtime::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(runs->started.load(), 1);
    EXPECT_EQ(hub.providers(), 1u);
    // One registered provider is not proof enough, since a second one under the same id could have
    // taken the first one's place. One hello and no replacement rule that out.
    EXPECT_EQ(hub.stats().hellos, 1u);
    EXPECT_EQ(hub.stats().replaced, 0u);
    EXPECT_EQ(runs->ended.load(), 0);
  });
  // Still 0 inside the body in spite of the switch-off, and 1 now: the provider ends with the
  // node, not with the switch.
  EXPECT_EQ(runs->ended.load(), 1);
  // The hub notices the closed connection in its own time, so this allows up to 500 x 10 ms = 5 s.
  // No coroutine runs here, so the thread itself sleeps.
  for (int i = 0; i < 500 && hub.providers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hub.providers(), 0u);
  // Stopped on the relay's own executor while that runtime still exists; `relay_rt` is destroyed
  // when the test returns.
  runtime::block_on(relay_rt.executor(), (*relay)->stop());
}

// Asks the driver on a thread of its own, so the node's context runs meanwhile.
Task<nlohmann::json> ask_driver(transport::webrtc::testing::ChromiumPeer* chromium, nlohmann::json command) {
  // ask() blocks until the driver answers. The command is copied into the thread, but the peer is
  // passed as a pointer and has to outlive the call.
  std::future<nlohmann::json> answer =
      std::async(std::launch::async, [chromium, command] { return chromium->ask(command); });
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
  // Hands on the answer, or rethrows here what ask() threw on its thread.
  co_return answer.get();
}

// A page in Chromium calls a hosting node through the velnar-relay program's
// signalling endpoint: the answer's signature checks out in the page, a stored
// shard comes back whole over the data channel, and once hosting is switched
// off a put is refused with NOT_READY before the end marker.
TEST_F(NodeTest, ABrowserReachesAHostingNodeThroughTheRelaysSignallingEndpoint) {
  ASSERT_TRUE(std::filesystem::exists(std::string(VELNAR_SOURCE_DIR) + "/tools/browser/node_modules/playwright-core"))
      << "tools/browser/node_modules is missing: run scripts/setup";
  // The namespace has only loopback, so no default route: a loopback STUN
  // server in the list is what makes the host's calls bind to 127.0.0.1 (nothing
  // answers there; the host candidates are all the call needs).
  runtime::testing::ChildProcess relay(VELNAR_RELAY_BIN, {"--port", "0", "--print-json", "--exit-on-stdin-eof",
                                                          "--ice-server", "stun:127.0.0.1:3478"});
  ASSERT_TRUE(relay.started());
  const std::string relay_line = relay.read_line().value_or("");
  // Parsing with exceptions off turns a bad line into a value that is no object, so the check
  // below fails and prints the line instead of throwing.
  const auto relay_info = nlohmann::json::parse(relay_line, nullptr, false);
  ASSERT_TRUE(relay_info.is_object() && relay_info.contains("relays_url")) << relay_line;
  // The relay was started with port 0, so the system chose the port and it is known only from the
  // line the relay printed.
  const std::string signal_url = "ws://127.0.0.1:" + std::to_string(relay_info.value("port", 0)) + "/signal";

  transport::webrtc::testing::ChromiumPeer chromium;
  ASSERT_TRUE(chromium.ready()) << "the WebRTC driver did not start";

  auto counters = std::make_shared<LoopCounters>();
  std::shared_ptr<FakeHost> host;
  NodeOptions opts = options();
  opts.features = fakes(counters, &host);
  // The node's own provider, with GStreamer's WebRTC.
  opts.features.webrtc_provider = webrtc_provider();
  auto shards = std::make_shared<transport::testing::MemoryShardServer>(false);
  // Set before the node starts, so the node never gets the fake's default server.
  host->served = shards;
  // 4 << 20 is 4194304 bytes, the length expected in the answer's header line further down.
  const std::string shard = transport::testing::pattern(4 << 20);
  shards->store(1, 0, shard);

  config::Config config = base_config();
  config.network.relays_url = relay_info["relays_url"].get<std::string>();
  config.provider = config::ProviderConfig{dir_.path() / "store", 1 << 20};
  with_node(config, std::move(opts), [&](std::shared_ptr<Node> node) -> Task<void> {
    auto created = co_await node->wallet->create_wallet("correct horse");
    EXPECT_OK(created);
    auto on = co_await node->set_hosting(true);
    EXPECT_OK(on);
    const auto peer = node->net->endpoint()->secret_key().public_key();
    const std::string node_id = signal::to_hex(peer.data(), peer.size());

    // Until the provider has registered, the endpoint answers not_found.
    nlohmann::json call;
    // Up to 100 tries with 100 ms between them. Any answer other than not_found ends the loop,
    // errors included; the checks after it judge which one it was.
    for (int i = 0; i < 100; ++i) {
      const nlohmann::json ask{{"op", "call"}, {"url", signal_url}, {"node", node_id}};
      call = co_await ask_driver(&chromium, ask);
      if (call.value("code", "") != "not_found") {
        break;
      }
      co_await runtime::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(call.contains("error")) << call.dump();
    // The defaults here and on the next line are the failing values, so an answer without one of
    // these fields does not pass.
    EXPECT_EQ(call.value("verified", false), true) << call.dump();
    EXPECT_EQ(call.value("tampered", true), false) << call.dump();
    if (!call.value("verified", false)) {
      co_return;
    }

    const nlohmann::json get{{"op", "exchange"},
                             {"request", "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n"}};
    const nlohmann::json got = co_await ask_driver(&chromium, get);
    EXPECT_NE(got.value("line", "").find("\"len\":4194304"), std::string::npos) << got.dump();
    EXPECT_EQ(got.value("body", 0), 4u << 20);
    // The page sends back the length and a hash rather than the bytes, and the hash is compared
    // with one computed here from the stored shard.
    EXPECT_EQ(got.value("sha256", ""), transport::webrtc::testing::sha256_hex(shard));

    auto off = co_await node->set_hosting(false);
    EXPECT_OK(off);
    // The exchange answers only once the end marker came.
    const nlohmann::json refused{{"op", "exchange"},
                                 {"request", "{\"op\":\"put\",\"order\":2,\"slot\":0,\"len\":5}\nhello"}};
    const nlohmann::json put = co_await ask_driver(&chromium, refused);
    EXPECT_FALSE(put.contains("error")) << put.dump();
    EXPECT_NE(put.value("line", "").find("NOT_READY"), std::string::npos) << put.dump();
    // The default of 1 makes an answer without a body count fail as well.
    EXPECT_EQ(put.value("body", 1), 0u) << put.dump();
    // The refusal must also have kept the five bytes out of the store, whatever the page was told.
    EXPECT_FALSE(shards->shard(2, 0).has_value());

    const nlohmann::json close{{"op", "close"}};
    const nlohmann::json closed = co_await ask_driver(&chromium, close);
    EXPECT_FALSE(closed.contains("error")) << closed.dump();
  });
}

}  // namespace
}  // namespace velnar::node::app
