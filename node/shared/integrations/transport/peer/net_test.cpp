/*
 * Runs real Net endpoints against each other on loopback inside one process and checks what the
 * requests return, what the host stored and how calls end when a peer refuses, stalls, cuts the
 * stream or is given up. Most request tests use a fixture that starts a host over an in-memory
 * shard server and a client without one, passes the host's address text to the test body and
 * closes both afterwards. Deadlines and intake caps use their own shard servers, which hang or
 * count. The remaining tests cover binding, relay list changes, a relay that goes and comes back,
 * and the window of recent peers.
 */
#include "node/shared/integrations/transport/peer/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "core/merkle.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "tools/relay/relay_server.hpp"

namespace velnar::node::transport {
namespace {

using node::testing::err_text;
using node::testing::expect_err;

using testing::MemoryShardServer;

// Builds an identity from one repeated byte. Equal fills give the same peer and different fills
// different peers, which matters wherever peers are counted or capped one by one.
NodeSecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return NodeSecretKey(seed);
}

// The other options keep their defaults, so a call started with these has a stall limit of 60
// seconds and an answer limit of 5 minutes.
const NetOptions kLoopback{.bind_ip = "127.0.0.1"};

// Gives null when the endpoint does not start. The failure has then already been recorded, so a
// caller that sees null only has to leave. Without `relays` the endpoint runs with relays off for
// good, and port 0 lets the system pick one.
Task<std::shared_ptr<Net>> start_net(std::uint8_t fill, std::shared_ptr<ShardServer> server,
                                     std::optional<std::vector<std::string>> relays = std::nullopt,
                                     std::uint16_t port = 0) {
  Task<Result<std::shared_ptr<Net>>> starting =
      Net::start(key(fill), transport::NetSettings{.iroh_port = port}, std::move(server), std::move(relays), kLoopback);
  Result<std::shared_ptr<Net>> net = co_await std::move(starting);
  if (!net) {
    ADD_FAILURE() << net.error().display();
    co_return nullptr;
  }
  co_return *net;
}

// True when `leaves` from index `first` on, with `proof`, hash up to the
// shard's root, as the renter checks them.
bool proves(const std::string& shard, std::uint64_t first, const std::vector<core::Bytes32>& leaves,
            const std::vector<core::Hash>& proof) {
  // The root is computed here from the original bytes, not taken from the host, so a wrong leaf or
  // proof cannot agree with it by itself.
  const core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(shard.data()), shard.size());
  const std::uint64_t count = core::leaf_count(shard.size());
  const core::Hash root = core::subtree_root(bytes, core::depth(count));
  // The leaves must be consecutive. With `first` 100 and five leaves the indices are 100 to 104;
  // for a get's single check leaf there is just the one index.
  std::vector<std::uint64_t> indices;
  for (std::uint64_t i = 0; i < leaves.size(); ++i) {
    indices.push_back(first + i);
  }
  return core::verify_multiproof(root, count, indices, leaves, proof);
}

// Takes the low byte of one generator step for each output byte. The same seed and length always
// give the same bytes, so a failing run can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(gen());
  }
  return out;
}

// A host Net over a MemoryShardServer and a client Net without a server, both on
// 127.0.0.1, driven from one io_context per test.
class NetPair : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, and the directory name joins the process
  // id and the test name, so neither parallel runs nor other tests share files with this one.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velnar-net-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An existing file of that name is truncated, which tests that write the same name in a loop
  // depend on. The temporary stream closes the file before the path is returned.
  std::filesystem::path write_file(const std::string& name, const std::string& data) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

  // Runs `body(host, client, host_addr_text)` with both Nets started, then closes them.
  template <typename Body>
  void run(Body body) {
    // The lambda object is a temporary that lives until run_task returns, so the coroutine may use
    // its reference captures to the very end.
    run_task([&]() -> Task<void> {
      std::shared_ptr<Net> host = co_await start_net(1, server_);
      std::shared_ptr<Net> client = co_await start_net(2, nullptr);
      // start_net has already recorded the failure, so the test fails even though its body never
      // runs.
      if (!host || !client) {
        co_return;
      }
      Result<std::string> addr = host->addr_json();
      EXPECT_OK(addr);
      std::string peer = addr.value_or("");
      // The body gets its own pointers, moved into the call. The originals stay here because both
      // Nets still have to be closed once the body has ended.
      std::shared_ptr<Net> host_arg = host;
      std::shared_ptr<Net> client_arg = client;
      Task<void> call = body(std::move(host_arg), std::move(client_arg), std::move(peer));
      co_await std::move(call);
      // Both Nets are closed only after the body has finished, while the executor is still
      // running, since close is itself a task that needs it.
      co_await client->close();
      co_await host->close();
    }());
  }

  // Shared with the host Net, so a test can place shards directly before the run and look at what
  // arrived during or after it, without going through the network.
  std::shared_ptr<MemoryShardServer> server_ = std::make_shared<MemoryShardServer>();
  std::filesystem::path dir_;
};

// Each call goes through the interface of the feature that uses it, which picks the overloads
// taking a peer text. The steps build on each other: the put stores the shard that the get and the
// segment read.
TEST_F(NetPair, PutGetSegmentReceiptRoundTrips) {
  const std::string shard = random_bytes(300'000, 1);
  const auto path = write_file("shard", shard);
  const ReadAuth auth{.owner = "0x" + std::string(40, 'a'), .expiry = 99, .sig = "0x01"};
  run([&](std::shared_ptr<Net> host, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    orders::ShardSender& sender = *client;
    Result<Response> put = co_await sender.put(peer, 7, 2, path, shard.size());
    EXPECT_OK(put);
    EXPECT_EQ(put.value_or(Response{}), Response::accepted());
    EXPECT_EQ(server_->shard(7, 2), shard);

    download::ShardFetcher& fetcher = *client;
    // Leaf 11 is bytes 352 to 383 of the shard. The host must report the same index and
    // credentials that were passed here, which the two checks after the block confirm.
    Result<GetResult> got = co_await fetcher.get(peer, 7, 2, 11, shard.size(), auth);
    EXPECT_OK(got);
    if (got) {
      EXPECT_EQ(std::string(got->data.begin(), got->data.end()), shard);
      EXPECT_TRUE(proves(shard, 11, {got->leaf}, got->proof));
    }
    EXPECT_EQ(server_->last_check_leaf(), 11u);
    EXPECT_EQ(server_->last_auth(), auth);

    retrieval_challenge::SegmentProbe& probe = *client;
    // Leaves 100 to 104 are bytes 3200 to 3359. The call carries no credentials, so the host's
    // last seen credentials must become absent instead of staying those of the get before.
    Result<SegmentRead> seg = co_await probe.segment(peer, 7, 2, 100, 5, std::nullopt);
    EXPECT_OK(seg);
    if (seg) {
      EXPECT_EQ(std::string(seg->data.begin(), seg->data.end()), shard.substr(100 * 32, 5 * 32));
      std::vector<core::Bytes32> leaves(5);
      // The size is part of the loop condition, so an answer of any other length than 160 bytes
      // copies nothing and never reads past its end.
      for (std::size_t i = 0; i < leaves.size() && seg->data.size() == 5 * 32; ++i) {
        std::copy_n(seg->data.begin() + static_cast<std::ptrdiff_t>(32 * i), 32, leaves[i].begin());
      }
      EXPECT_TRUE(proves(shard, 100, leaves, seg->proof));
    }
    EXPECT_EQ(server_->last_auth(), std::nullopt);

    receipts::ReceiptTransport& receipts = *client;
    Result<void> sent = co_await receipts.send(peer, "0xowner", 3, 4, 5, "0xsig");
    EXPECT_OK(sent);
    const auto receipts_seen = server_->receipts();
    EXPECT_EQ(receipts_seen.size(), 1u);
    // The size is checked again because EXPECT does not stop the test, and indexing an empty list
    // would be undefined.
    if (receipts_seen.size() == 1) {
      EXPECT_EQ(receipts_seen[0].owner, "0xowner");
      EXPECT_EQ(receipts_seen[0].points, 5u);
      EXPECT_EQ(receipts_seen[0].signature, "0xsig");
    }

    // Four calls to one host: one recent peer on each side.
    EXPECT_EQ(client->peers_recent(), 1u);
    EXPECT_EQ(host->peers_recent(), 1u);
  });
}

TEST_F(NetPair, AStreamedGetWritesTheBodyToANewFile) {
  // The body is two full MiB chunks and a tail of 902849 bytes. It also ends one byte into leaf
  // 93750, so the last leaf is partial as well.
  const std::string shard = random_bytes(3'000'001, 2);  // a few 1 MiB chunks and a tail
  server_->store(8, 1, shard);
  const std::filesystem::path into = dir_ / "into.shard";
  const std::filesystem::path taken = write_file("taken", "old");
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    download::ShardFetcher& fetcher = *client;
    // Each prefix told is growing and already in the file.
    std::vector<std::uint64_t> told;
    bool in_file = true;
    // Called while the get is still running. It reopens the file and reads `len` bytes: a prefix
    // that is not fully written yet makes the read fail and clears the flag, which then stays
    // false.
    std::function<void(std::uint64_t)> tell = [&](std::uint64_t len) {
      told.push_back(len);
      std::ifstream part(into, std::ios::binary);
      std::string head(static_cast<std::size_t>(len), '\0');
      part.read(head.data(), static_cast<std::streamsize>(len));
      in_file = in_file && part && head == shard.substr(0, static_cast<std::size_t>(len));
    };
    // The empty braces give a fresh token that nobody cancels. The lambda behind `tell` refers to
    // locals of this coroutine, which outlive the call because it is awaited here.
    Task<Result<StreamedShard>> getting =
        fetcher.get_into(peer, 8, 1, 40'000, shard.size(), std::nullopt, into, {}, tell);
    Result<StreamedShard> got = co_await std::move(getting);
    EXPECT_OK(got);
    EXPECT_TRUE(in_file);
    // is_sorted alone would accept a length told twice. Finding no equal neighbours as well makes
    // the sequence strictly growing.
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()) &&
                std::adjacent_find(told.begin(), told.end()) == told.end());
    // The last report must cover the whole shard, so a caller that follows the prefix also learns
    // about the tail.
    EXPECT_EQ(told.empty() ? 0 : told.back(), shard.size());
    if (got) {
      EXPECT_EQ(got->len, shard.size());
      EXPECT_TRUE(proves(shard, 40'000, {got->leaf}, got->proof));
      // The units hashed while writing fold up to the shard's own root.
      const core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(shard.data()), shard.size());
      const std::uint64_t count = core::leaf_count(shard.size());
      // The get hashes the body in units of height kBodyUnitHeight. Building a tree from those
      // roots must give the same root as hashing the whole shard, so the file does not have to be
      // read again for it.
      EXPECT_EQ(got->unit_roots, core::subtree_roots(bytes, kBodyUnitHeight));
      std::optional<core::Tree> tree = core::Tree::from_base(count, kBodyUnitHeight, got->unit_roots);
      EXPECT_TRUE(tree.has_value());
      if (tree) {
        EXPECT_EQ(tree->root(), core::subtree_root(bytes, core::depth(count)));
      }
    }
    std::ifstream in(into, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == shard);
    // Masking with all permission bits and comparing for equality also fails on any group, other
    // or special bit, not just on a missing owner bit.
    EXPECT_EQ(std::filesystem::status(into).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // An existing file is never written over; a longer shard is refused.
    Result<StreamedShard> existing = co_await fetcher.get_into(peer, 8, 1, 0, shard.size(), std::nullopt, taken, {});
    expect_err(existing, AppError::Kind::Io);
    // The limit is one byte below the shard's length, so the length the host announces is already
    // over it.
    Result<StreamedShard> too_long =
        co_await fetcher.get_into(peer, 8, 1, 0, shard.size() - 1, std::nullopt, dir_ / "long.shard", {});
    expect_err(too_long, AppError::Kind::Network);
    EXPECT_EQ(err_text(too_long), kShardTooLong);
  });
  // Read back after the run: the refused get must have neither truncated nor replaced the file
  // that was there before.
  std::ifstream old(taken);
  std::string kept;
  old >> kept;
  EXPECT_EQ(kept, "old");
}

// Covers a token cancelled before the call and one cancelled while the host stays silent.
TEST_F(NetPair, AbortingAStreamedGetClosesItsConnection) {
  server_->store(8, 2, random_bytes(10'000, 3));
  server_->set_fault(8, 2, MemoryShardServer::Fault::Silent);
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    runtime::CancelToken given_up;
    // The token is cancelled before the call starts, so the get must notice a past cancellation
    // and not only a later one. Here the exact error text is checked too.
    given_up.cancel();
    Result<StreamedShard> at_once =
        co_await client->get_into(peer, 8, 2, 0, 10'000, std::nullopt, dir_ / "a.shard", given_up);
    expect_err(at_once, AppError::Kind::Network);
    EXPECT_EQ(err_text(at_once), kGetAborted);

    // A host that never answers: the get ends once the token is cancelled.
    runtime::CancelToken abort;
    // The lambda captures nothing and takes the token by value, so the detached coroutine owns all
    // it needs in its own frame. Copies of a token share one state, so cancelling the copy also
    // cancels `abort`.
    auto cancel_later = [](runtime::CancelToken t) -> Task<void> {
      co_await runtime::sleep_for(std::chrono::milliseconds(200));
      t.cancel();
    };
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, cancel_later(abort), boost::asio::detached);
    const auto started = std::chrono::steady_clock::now();
    // The call must return within 5 seconds, far below the default stall limit of 60 seconds and
    // answer limit of 5 minutes, so it is the cancellation at 200 ms that ends it and not a
    // deadline.
    Result<StreamedShard> silent = co_await client->get_into(peer, 8, 2, 0, 10'000, std::nullopt, dir_ / "b.shard", abort);
    expect_err(silent, AppError::Kind::Network);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Lets the host's held request finish before the fixture closes the two Nets.
    server_->release_silent();
  });
}

// Shows the two ways a refusal reaches the caller: a put returns the host's answer as its value,
// while get, segment and receipt turn the host's text into a Network error.
TEST_F(NetPair, HostRefusals) {
  const auto path = write_file("shard", "abc");
  server_->store(1, 0, "xyz");
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    // A refused put is a successful call carrying the host's answer.
    Result<Response> put = co_await client->put(peer, testing::kRefusedOrder, 0, path, 3);
    EXPECT_OK(put);
    EXPECT_EQ(put.value_or(Response{}), Response::refused("UNAUTHORIZED"));

    Result<GetResult> refused = co_await client->get(peer, testing::kRefusedOrder, 0, 0, 100, std::nullopt);
    expect_err(refused, AppError::Kind::Network);
    EXPECT_EQ(err_text(refused), "UNAUTHORIZED");
    // Nothing was stored under this order and slot, so the host answers with a text of its own,
    // different from the one for a refused order.
    Result<GetResult> missing = co_await client->get(peer, 9, 9, 0, 100, std::nullopt);
    expect_err(missing, AppError::Kind::Network);
    EXPECT_EQ(err_text(missing), "NOT_FOUND");

    Result<SegmentRead> seg = co_await client->segment(peer, testing::kRefusedOrder, 0, 0, 1, std::nullopt);
    expect_err(seg, AppError::Kind::Network);
    EXPECT_EQ(err_text(seg), "UNAUTHORIZED");
    Result<void> receipt = co_await client->send(peer, "refuse", 1, 1, 1, "s");
    expect_err(receipt, AppError::Kind::Network);
    EXPECT_EQ(err_text(receipt), "UNAUTHORIZED");

    // The host still serves after refusing.
    Result<GetResult> ok = co_await client->get(peer, 1, 0, 0, 3, std::nullopt);
    EXPECT_OK(ok);
  });
}

// The length argument, not the file size, decides how many bytes go out. The cases are a file
// longer than it, one shorter, and length zero.
TEST_F(NetPair, PutSendsExactlyLenBytes) {
  const auto path = write_file("shard", "0123456789");
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    // A longer file is cut at `len`.
    Result<Response> cut = co_await client->put(peer, 5, 1, path, 4);
    EXPECT_OK(cut);
    EXPECT_EQ(server_->shard(5, 1), "0123");

    // A shorter one fails after the line went out.
    Result<Response> shorter = co_await client->put(peer, 5, 2, path, 11);
    expect_err(shorter, AppError::Kind::Storage);
    EXPECT_EQ(err_text(shorter), kShardShorterThanDeclared);
    EXPECT_EQ(server_->shard(5, 2), std::nullopt);

    // An empty shard.
    const auto empty = write_file("empty", "");
    // Zero length must still create an entry: the host ends up with an empty shard, not with none.
    Result<Response> none = co_await client->put(peer, 5, 3, empty, 0);
    EXPECT_OK(none);
    EXPECT_EQ(server_->shard(5, 3), "");
  });
}

// Bodies move in batches on both sides (256 KiB writes, 1 MiB steps of a get's
// buffer, its pages faulted in ahead in 4 MiB steps from 4 MiB on, the host's store
// filled in 1 MiB steps): lengths around each of those sizes keep every byte.
TEST_F(NetPair, PutAndGetKeepEveryByteAroundTheBatchSizes) {
  const std::size_t kib = 1024;
  const std::size_t mib = 1024 * kib;
  const std::size_t lengths[] = {1,           8 * kib - 1, 8 * kib,     8 * kib + 1, 256 * kib - 1, 256 * kib,
                                 256 * kib + 1, mib,       mib + 1,     4 * mib,     9 * mib + 7,   21 * mib + 1};
  std::vector<std::pair<std::size_t, std::string>> shards;
  for (const std::size_t len : lengths) {
    // Seeding with the length gives every size different content. All of them use the same order
    // and slot, so bytes left over from the previous shard would show up in the comparison.
    shards.emplace_back(len, random_bytes(len, static_cast<unsigned>(len)));
  }
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    for (const auto& [len, shard] : shards) {
      SCOPED_TRACE(len);
      const auto path = write_file("shard-" + std::to_string(len), shard);
      Result<Response> put = co_await client->put(peer, 11, 0, path, len);
      EXPECT_OK(put);
      EXPECT_TRUE(put && put->ok);
      EXPECT_TRUE(server_->shard(11, 0) == shard) << "the host stored other bytes";
      // The limit is the exact length each time, so every size also passes at the edge of what is
      // allowed.
      Result<GetResult> got = co_await client->get(peer, 11, 0, 0, len, std::nullopt);
      EXPECT_OK(got);
      EXPECT_TRUE(got && std::string(got->data.begin(), got->data.end()) == shard) << "the get brought other bytes";
    }
  });
}

// A body that ends early inside a batch, and one cut by a reset halfway: the
// first gives what came, the second fails; neither leaves work behind.
TEST_F(NetPair, AGetEndingInsideABatchGivesWhatCameAndACutOneFails) {
  // Five full 1 MiB steps and 3 bytes, so the body stops just after a sixth step has begun.
  const std::string shard = random_bytes((5 << 20) + 3, 9);
  server_->store(testing::kShortBodyOrder, 0, shard);  // announced 100 bytes longer
  server_->store(12, 0, shard);
  server_->set_fault(12, 0, MemoryShardServer::Fault::Cut);
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    // The limit is compared with the announced length, not with what arrives, so it has to leave
    // room for the 100 bytes that never come.
    Result<GetResult> shorter =
        co_await client->get(peer, testing::kShortBodyOrder, 0, 0, shard.size() + 100, std::nullopt);
    EXPECT_OK(shorter);
    EXPECT_TRUE(shorter && std::string(shorter->data.begin(), shorter->data.end()) == shard);

    Result<GetResult> cut = co_await client->get(peer, 12, 0, 0, shard.size(), std::nullopt);
    expect_err(cut, AppError::Kind::Network);
    const auto file = dir_ / "cut";
    // The streamed get must fail on the same cut, even though part of the body may already be in
    // its file.
    Result<StreamedShard> cut_into =
        co_await client->get_into(peer, 12, 0, 0, shard.size(), std::nullopt, file, runtime::CancelToken());
    expect_err(cut_into, AppError::Kind::Network);
  });
}

// The host's store reuses the buffers of replaced shards: a later put of
// another length, smaller or larger, holds exactly its own bytes.
TEST_F(NetPair, ReplacedShardsKeepOnlyTheLatestBytes) {
  // The order makes the stored shard shrink and grow in turn: 6, 5, 7 and 5 MiB, then one byte
  // over 6 MiB, then 1000 bytes.
  const std::size_t sizes[] = {6 << 20, 5 << 20, 7 << 20, 5 << 20, (6 << 20) + 1, 1000};
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    unsigned seed = 40;
    for (const std::size_t len : sizes) {
      SCOPED_TRACE(len);
      // Raising the seed for every round changes the content too, so old bytes cannot pass for new
      // ones.
      const std::string shard = random_bytes(len, ++seed);
      const auto path = write_file("replaced", shard);
      Result<Response> put = co_await client->put(peer, 13, 1, path, len);
      EXPECT_OK(put);
      EXPECT_TRUE(server_->shard(13, 1) == shard) << "the host stored other bytes";
    }
  });
}

// The checks that need no host come before connecting: first the peer text is parsed, then the
// file is opened. Each failure has its own error kind.
TEST_F(NetPair, BadPeerOrMissingFileMakesNoConnection) {
  run([&](std::shared_ptr<Net> host, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    std::filesystem::path missing_path = dir_ / "no-such-file";
    Result<Response> missing = co_await client->put(peer, 1, 1, missing_path, 3);
    expect_err(missing, AppError::Kind::Io);
    std::string bad_text = "{\"id\":1}";
    // This file is missing too. Getting a Network error and not an Io error is what proves the
    // order of the two checks.
    std::filesystem::path nowhere = dir_ / "no-such-file";
    Result<Response> bad_peer = co_await client->put(bad_text, 1, 1, nowhere, 3);
    expect_err(bad_peer, AppError::Kind::Network);  // the address is read before the file
    std::string nope = "nope";
    Result<GetResult> bad_get = co_await client->get(nope, 1, 1, 0, 1, std::nullopt);
    expect_err(bad_get, AppError::Kind::Network);
    // Opening a connection records the peer, so an empty log on both sides shows that none of the
    // three calls got that far.
    EXPECT_EQ(client->peers_recent(), 0u);
    EXPECT_EQ(host->peers_recent(), 0u);
  });
}

// The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999.
TEST_F(NetPair, GetLengthLimits) {
  server_->store(1, 0, std::string(1000, 'x'));
  server_->store(testing::kShortBodyOrder, 0, std::string(50, 'y'));
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    Result<GetResult> exact = co_await client->get(peer, 1, 0, 0, 1000, std::nullopt);
    EXPECT_OK(exact);
    EXPECT_EQ(exact ? exact->data.size() : 0u, 1000u);

    Result<GetResult> too_long = co_await client->get(peer, 1, 0, 0, 999, std::nullopt);
    expect_err(too_long, AppError::Kind::Network);
    EXPECT_EQ(err_text(too_long), kShardTooLong);

    // The host announces 150 bytes and sends 50: the shorter data, no error.
    Result<GetResult> shorter = co_await client->get(peer, testing::kShortBodyOrder, 0, 0, 150, std::nullopt);
    EXPECT_OK(shorter);
    EXPECT_EQ(shorter ? std::string(shorter->data.begin(), shorter->data.end()) : "", std::string(50, 'y'));
  });
}

TEST_F(NetPair, ConcurrentCallsOnOneNet) {
  for (std::uint32_t slot = 0; slot < 8; ++slot) {
    // Every slot has its own length, 20000 to 20007, and its own content, so an answer delivered
    // to the wrong call could not go unnoticed in the byte comparison.
    server_->store(2, slot, random_bytes(20'000 + slot, slot));
  }
  run([&](std::shared_ptr<Net>, std::shared_ptr<Net> client, std::string peer) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Only creates the task. The request starts when the combined operation below is awaited, so
    // the four gets run together and not one after the other.
    auto fetch = [&](std::uint32_t slot) { return client->get(peer, 2, slot, 0, 1u << 20, std::nullopt); };
    auto t0 = fetch(0);
    auto t1 = fetch(3);
    auto t2 = fetch(5);
    auto t3 = fetch(7);
    // Waits for all four and joins their results into one flat tuple in the order written here, so
    // index 3 belongs to slot 7.
    auto all = std::move(t0) && std::move(t1) && std::move(t2) && std::move(t3);
    auto results = co_await std::move(all);
    EXPECT_OK(std::get<0>(results));
    EXPECT_OK(std::get<1>(results));
    EXPECT_OK(std::get<2>(results));
    EXPECT_OK(std::get<3>(results));
    const Result<GetResult>& last = std::get<3>(results);
    EXPECT_EQ(last ? std::optional<std::string>(std::string(last->data.begin(), last->data.end())) : std::nullopt,
              server_->shard(2, 7));
  });
}

// A host whose QUIC side is alive (it answers keep-alive pings) while its
// shard server never answers and never reads a put's body, until released.
class HungServer final : public ShardServer {
 public:
  // The test keeps a copy of the same token, and cancelling that copy wakes every request waiting
  // in this server.
  explicit HungServer(runtime::CancelToken release) : release_(std::move(release)) {}
  // Does not touch the body reader, so the sender's unread bytes pile up until flow control stops
  // it. The error after the release lets the host's request task come to an end.
  Task<Result<void>> put(std::uint64_t, std::uint32_t, std::uint64_t, ByteReader&) override {
    co_await release_.cancelled();
    co_return AppError::network("released");
  }
  Task<Result<ShardHandle>> get(std::uint64_t, std::uint32_t, std::uint64_t, const ReadAuth*) override {
    co_await release_.cancelled();
    co_return AppError::network("released");
  }
  Task<Result<SegmentRead>> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                    const ReadAuth*) override {
    co_await release_.cancelled();
    co_return AppError::network("released");
  }
  Task<Result<void>> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                             const std::string&) override {
    co_await release_.cancelled();
    co_return AppError::network("released");
  }

 private:
  runtime::CancelToken release_;
};

// Whether `call` ended within `limit`; false when it was still running.
template <typename T>
Task<std::optional<Result<T>>> within(Task<Result<T>> call, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer runs on the executor of the awaiting coroutine, the same one that drives the call it
  // races.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The first side to finish cancels the other, so a call that overruns is not left running. Index
  // 0 is the call with its result, index 1 the timer.
  auto raced = co_await (std::move(call) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(raced));
}

// A hung host ends the requester's call once nothing moves for the stall limit
// (the body of a put it never reads) or the host has not begun its answer in
// the answer limit, instead of holding it as long as pings keep the link up.
TEST(NetDeadlines, AHungHostEndsTheCallInsteadOfHoldingItForever) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("velnar-net-hung-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path big = dir / "shard";
  // The body must be larger than what can go out without the host reading it. A smaller one would
  // be sent completely, and the answer limit would end the put instead of the stall limit.
  std::ofstream(big, std::ios::binary) << std::string(32u << 20, 'x');
  run_task([&]() -> Task<void> {
    runtime::CancelToken release;
    auto server = std::make_shared<HungServer>(release);
    std::shared_ptr<Net> host = co_await start_net(1, server);
    // Only the client gets the short limits. The host keeps the defaults, so the calls are ended
    // by the requester's side.
    NetOptions options = kLoopback;
    options.stall_timeout = std::chrono::milliseconds(400);
    options.answer_timeout = std::chrono::milliseconds(400);
    Task<Result<std::shared_ptr<Net>>> starting =
        Net::start(key(2), transport::NetSettings{}, nullptr, std::nullopt, options);
    Result<std::shared_ptr<Net>> client = co_await std::move(starting);
    if (!host || !client) {
      ADD_FAILURE() << "nets did not start";
      co_return;
    }
    const std::string peer = host->addr_json().value_or("");
    std::shared_ptr<Net> c = *client;
    {
      SCOPED_TRACE("a segment the host never answers");
      Task<Result<SegmentRead>> call = c->segment(peer, 1, 0, 0, 1, std::nullopt);
      // The outer limit of 20 seconds is far above the 400 ms deadlines. It turns a call that
      // hangs into a failed check instead of a test that never ends.
      std::optional<Result<SegmentRead>> ended = co_await within(std::move(call), std::chrono::seconds(20));
      EXPECT_TRUE(ended.has_value());
      if (ended) {
        expect_err(*ended, AppError::Kind::Network);
        // Searches for the text instead of comparing it whole, so added context in the message
        // does not matter.
        EXPECT_NE(err_text(*ended).find(kHostStalled), std::string::npos) << err_text(*ended);
      }
    }
    {
      SCOPED_TRACE("a put whose body the host never reads");
      Task<Result<Response>> call = c->put(peer, 1, 0, big, 32u << 20);
      std::optional<Result<Response>> ended = co_await within(std::move(call), std::chrono::seconds(20));
      EXPECT_TRUE(ended.has_value());
      if (ended) {
        expect_err(*ended, AppError::Kind::Network);
        EXPECT_NE(err_text(*ended).find(kHostStalled), std::string::npos) << err_text(*ended);
      }
    }
    // Wakes the handlers that still wait in the hung server before the Nets are closed.
    release.cancel();
    co_await c->close();
    co_await host->close();
  }());
  std::filesystem::remove_all(dir);
}

// Forwards to a MemoryShardServer, counting the puts under way and the bytes
// they announced, and the most of each at once.
class CountingServer final : public ShardServer {
 public:
  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    // Counted before the body is read and taken back once the inner server has finished, so a put
    // counts for its whole stay here. Puts refused before they reach this server are not counted
    // at all.
    change(1, static_cast<std::int64_t>(len));
    Result<void> r = co_await inner_->put(order, slot, len, body);
    change(-1, -static_cast<std::int64_t>(len));
    co_return r;
  }
  // This and the next two methods are not coroutines: they hand out the inner server's task
  // directly. The references passed on are the caller's own, so nothing local is left dangling.
  Task<Result<ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                const ReadAuth* auth) override {
    return inner_->get(order, slot, check_leaf, auth);
  }
  Task<Result<SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                    std::uint32_t count, const ReadAuth* auth) override {
    return inner_->segment(order, slot, start, count, auth);
  }
  Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, const std::string& signature) override {
    return inner_->receipt(owner, period, step, points, signature);
  }
  // The first two values follow the puts under way and go back to 0, while the `most_` values only
  // ever grow. They are signed because the changes added to them can be negative.
  struct Counts {
    std::int64_t puts = 0;
    std::int64_t bytes = 0;
    std::int64_t most_puts = 0;
    std::int64_t most_bytes = 0;
  };
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  // Sums and peaks change under one lock, so no short overlap between two puts is missed. The two
  // peaks are kept separately and need not come from the same moment.
  void change(std::int64_t puts, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    counts_.puts += puts;
    counts_.bytes += bytes;
    counts_.most_puts = std::max(counts_.most_puts, counts_.puts);
    counts_.most_bytes = std::max(counts_.most_bytes, counts_.bytes);
  }
  const std::shared_ptr<MemoryShardServer> inner_ = std::make_shared<MemoryShardServer>();
  mutable std::mutex mutex_;
  Counts counts_;
};

// A put body that sends its first KiB, then holds until `release`, then the rest.
class HeldBody final : public ByteReader {
 public:
  // `holding` is shared by all bodies of a test, which reads it to learn how many have reached
  // their pause. `len` must be larger than the 1 KiB head.
  HeldBody(std::uint64_t len, runtime::CancelToken release, std::shared_ptr<std::atomic<int>> holding)
      : len_(len), release_(std::move(release)), holding_(std::move(holding)) {}
  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // The first phase never goes past kHead, so the sent count hits it exactly however small the
    // buffers are. After the pause it is larger, so each body waits and counts once.
    if (sent_ == kHead) {
      ++*holding_;
      co_await release_.cancelled();
    }
    // With a length of 262144 and buffers of 65536, the first read gives 1024 bytes and the
    // second, after the release, 65536. When everything is sent the difference is 0, and the 0
    // returned marks the end.
    const std::uint64_t end = sent_ < kHead ? kHead : len_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - sent_));
    std::fill_n(buffer.begin(), n, std::uint8_t{'x'});
    sent_ += n;
    co_return n;
  }

 private:
  static constexpr std::uint64_t kHead = 1024;
  const std::uint64_t len_;
  const runtime::CancelToken release_;
  const std::shared_ptr<std::atomic<int>> holding_;
  std::uint64_t sent_ = 0;
};

// Several strangers' slow puts against a host's real serving path: the puts
// under way and the bytes they reserve stay within the host's caps, a peer
// whose put was matched is served during the flood, a new one is refused
// until it ends, and both are served after.
TEST(NetIntake, SlowPutsOfManyStrangersKeepToTheCaps) {
  // Twelve puts of 256 KiB ask for 3 MiB, while peers without a matched put may reserve 1 MiB
  // together, which is room for four. At three puts each, no stranger reaches the limit of four
  // puts per peer.
  constexpr std::uint64_t kLen = 256 * 1024;
  constexpr int kStrangers = 4;
  constexpr int kPutsEach = 3;
  NetOptions host_options = kLoopback;
  host_options.serve.puts_per_peer = 4;
  host_options.serve.reserved_per_peer = 2 * kLen;
  host_options.serve.reserved_unmatched = 4 * kLen;
  // A held body moves nothing until it is released, so no minimum rate is asked of it here.
  host_options.serve.min_body_rate = 0;
  using namespace boost::asio::experimental::awaitable_operators;
  run_task([&]() -> Task<void> {
    auto server = std::make_shared<CountingServer>();
    Task<Result<std::shared_ptr<Net>>> starting =
        Net::start(key(1), transport::NetSettings{}, server, std::nullopt, host_options);
    Result<std::shared_ptr<Net>> host = co_await std::move(starting);
    std::vector<std::shared_ptr<Net>> clients;
    // Fills 20 to 23 are the strangers, 24 the good peer and 25 the late one. Each has its own
    // key, so the host sees six different peers.
    for (std::uint8_t fill = 20; fill < 20 + kStrangers + 2; ++fill) {
      std::shared_ptr<Net> client = co_await start_net(fill, nullptr);
      clients.push_back(std::move(client));
    }
    if (!host || std::find(clients.begin(), clients.end(), nullptr) != clients.end()) {
      ADD_FAILURE() << "nets did not start";
      co_return;
    }
    const quic::EndpointAddr addr = parse_peer((*host)->addr_json().value_or("")).value();
    std::shared_ptr<Net> good = clients[kStrangers];
    std::shared_ptr<Net> late = clients[kStrangers + 1];
    const std::string body(kLen, 'g');
    std::uint64_t order = 1;
    // The reader lives in this coroutine's frame because put takes it by reference and it must
    // outlast the call. Returning the put's task directly would destroy the reader too early. The
    // order number grows with each call and stays clear of the flood's, which start at 1000.
    auto put_now = [&](std::shared_ptr<Net> from) -> Task<Result<Response>> {
      testing::BytesReader reader(std::make_shared<const std::string>(body));
      Result<Response> r = co_await from->put(addr, order++, 0, reader, kLen);
      co_return r;
    };
    const Response accepted = Response::accepted();
    const Response refused = Response::refused("PROVIDER_UNAVAILABLE");
    // The good peer's first put is matched before the flood.
    Result<Response> before = co_await put_now(good);
    EXPECT_EQ(before.value_or(Response{}), accepted);

    runtime::CancelToken release;
    auto holding = std::make_shared<std::atomic<int>>(0);
    // Each stranger's puts, all at once: how many were accepted.
    std::function<Task<int>(int)> flood = [&](int k) -> Task<int> {
      if (k == kStrangers * kPutsEach) {
        co_return 0;
      }
      HeldBody held(kLen, release, holding);
      Task<Result<Response>> one = clients[k % kStrangers]->put(addr, 1000 + k, 0, held, kLen);
      Task<int> rest = flood(k + 1);
      auto together = std::move(one) && std::move(rest);
      auto both = co_await std::move(together);
      co_return (std::get<0>(both).value_or(Response{}) == accepted ? 1 : 0) + std::get<1>(both);
    };
    // Starting with errors makes the checks below fail if the puts during the flood were never
    // sent.
    Result<Response> during_good = AppError::network("not sent");
    Result<Response> during_late = AppError::network("not sent");
    auto meanwhile = [&]() -> Task<void> {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Waits until all twelve bodies are paused, those of refused puts included, and four puts
      // have reached the server. The 10 second bound makes sure the release below still happens if
      // the counts fall short, as otherwise the flood would never end.
      while ((*holding < kStrangers * kPutsEach || server->counts().puts < kStrangers) &&
             std::chrono::steady_clock::now() < until) {
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
      // Both are sent while the strangers' bodies are held. They go one after the other, so the
      // good peer's put adds exactly one to the peak.
      during_good = co_await put_now(good);
      during_late = co_await put_now(late);
      release.cancel();
    };
    Task<int> strangers = flood(0);
    Task<void> others = meanwhile();
    auto together = std::move(strangers) && std::move(others);
    const int served_strangers = co_await std::move(together);
    const CountingServer::Counts counts = server->counts();
    // Four strangers' puts fill the unmatched bytes; the good peer's one comes on top.
    EXPECT_EQ(served_strangers, kStrangers);
    // Four strangers and the good peer make 5 puts and 5 * 262144 = 1310720 bytes. The late peer
    // does not show up in either peak, as it was refused before reaching the server.
    EXPECT_EQ(counts.most_puts, kStrangers + 1);
    EXPECT_EQ(counts.most_bytes, static_cast<std::int64_t>((kStrangers + 1) * kLen));
    EXPECT_EQ(during_good.value_or(Response{}), accepted);
    EXPECT_EQ(during_late.value_or(Response{}), refused);
    // Every put that started has ended, refused or not, so nothing still counts as under way when
    // the last two are sent.
    EXPECT_EQ(counts.puts, 0);
    Result<Response> after_good = co_await put_now(good);
    // The late peer is the same one that was just refused, so this shows that the strangers'
    // reservations were given back and that the refusal did not stick.
    Result<Response> after_late = co_await put_now(late);
    EXPECT_EQ(after_good.value_or(Response{}), accepted);
    EXPECT_EQ(after_late.value_or(Response{}), accepted);
    for (const auto& c : clients) {
      co_await c->close();
    }
    co_await (*host)->close();
  }());
}

TEST(NetStart, PortInUseFailsWithNetworkError) {
  run_task([]() -> Task<void> {
    std::shared_ptr<Net> first = co_await start_net(1, nullptr);
    if (!first) {
      co_return;
    }
    // The first Net let the system choose, so its real port has to be read from the endpoint.
    const std::uint16_t port = first->endpoint()->local_addrs().at(0).port;
    Task<Result<std::shared_ptr<Net>>> starting =
        Net::start(key(2), transport::NetSettings{.iroh_port = port}, nullptr, std::nullopt, kLoopback);
    Result<std::shared_ptr<Net>> second = co_await std::move(starting);
    expect_err(second, AppError::Kind::Network);
    if (second) {
      co_await (*second)->close();
    }
    co_await first->close();
  }());
}

TEST(NetStart, BindsTheConfiguredPort) {
  run_task([]() -> Task<void> {
    // Find a free port by binding and closing.
    std::shared_ptr<Net> probe = co_await start_net(1, nullptr);
    const std::uint16_t port = probe->endpoint()->local_addrs().at(0).port;
    co_await probe->close();
    // Closing ends the endpoint, and dropping the last pointer held here destroys the Net, before
    // the same port is bound again.
    probe.reset();
    std::shared_ptr<Net> net = co_await start_net(1, nullptr, std::nullopt, port);
    if (!net) {
      co_return;
    }
    EXPECT_EQ(net->endpoint()->local_addrs().at(0).port, port);
    EXPECT_FALSE(net->serves());
    Result<std::string> addr = net->addr_json();
    EXPECT_OK(addr);
    // The port also has to appear in the published address, since that text is what other peers
    // connect with.
    EXPECT_NE(addr.value_or("").find("{\"Ip\":\"127.0.0.1:" + std::to_string(port) + "\"}"), std::string::npos);
    co_await net->close();
  }());
}

TEST(NetStart, WithoutAServerNothingIsServed) {
  run_task([]() -> Task<void> {
    std::shared_ptr<Net> quiet = co_await start_net(1, nullptr);
    std::shared_ptr<Net> client = co_await start_net(2, nullptr);
    Result<std::string> addr = quiet->addr_json();
    quic::EndpointAddr target = *parse_peer(*addr);
    // The smallest request is enough: a node without a server does not accept the protocol, so the
    // call fails before any answer.
    Request ping{Request::Ping{}};
    Result<Response> r = co_await client->simple(std::move(target), std::move(ping));
    expect_err(r, AppError::Kind::Network);
    co_await client->close();
    co_await quiet->close();
  }());
}

// Relay URLs on a closed loopback port: the endpoint keeps trying and never connects.
const std::string kRelayA = "http://127.0.0.1:9/a";
// The two differ only in their path but count as separate relays, and kRelayA sorts first, which
// is the order expected below.
const std::string kRelayB = "http://127.0.0.1:9/b";

// Lists what the endpoint itself uses, not the set stored in Net, so the tests can check that the
// two agree.
std::vector<std::string> home_urls(const Net& net) {
  std::vector<std::string> out;
  for (const auto& [url, state] : net.endpoint()->home_relays()) {
    out.push_back(url);
  }
  return out;
}

TEST(NetRelays, SetRelaysAddsAndRemoves) {
  run_task([]() -> Task<void> {
    // An optional that holds an empty list is not the same as an absent one: relays are on, just
    // none is set yet, so set_relays works later.
    std::optional<std::vector<std::string>> none_yet(std::in_place);
    std::shared_ptr<Net> net = co_await start_net(1, nullptr, std::move(none_yet));
    EXPECT_EQ(net->relays(), std::set<std::string>{});
    // Out of order and with kRelayB twice, so the result shows both the sorting and the removal of
    // duplicates.
    std::vector<std::string> urls1{kRelayB, kRelayA, kRelayB};
    co_await net->set_relays(std::move(urls1));
    EXPECT_EQ(net->relays(), (std::set<std::string>{kRelayA, kRelayB}));
    EXPECT_EQ(home_urls(*net), (std::vector<std::string>{kRelayA, kRelayB}));
    // Keeps kRelayA and drops kRelayB, so this call has something to remove and nothing to add.
    std::vector<std::string> urls2{kRelayA};
    co_await net->set_relays(std::move(urls2));
    EXPECT_EQ(net->relays(), std::set<std::string>{kRelayA});
    EXPECT_EQ(home_urls(*net), std::vector<std::string>{kRelayA});
    EXPECT_FALSE(net->relay_connected());
    // Not connected to any relay: no public address.
    Result<std::optional<std::string>> pub = net->public_addr_json();
    EXPECT_OK(pub);
    // The fallback "x" keeps a failed result from looking like a successful one that holds no
    // address.
    EXPECT_EQ(pub.value_or("x"), std::nullopt);

    co_await net->close();
    // A closed endpoint is left alone, but the set is still replaced.
    std::vector<std::string> urls3{kRelayB};
    co_await net->set_relays(std::move(urls3));
    EXPECT_EQ(net->relays(), std::set<std::string>{kRelayB});
  }());
}

TEST(NetRelays, WithoutARelayListNothingChanges) {
  run_task([]() -> Task<void> {
    std::shared_ptr<Net> net = co_await start_net(1, nullptr, std::nullopt);
    // Started without relays, the endpoint must ignore even a valid URL, and the stored set stays
    // absent instead of becoming empty.
    std::vector<std::string> urls4{kRelayA};
    co_await net->set_relays(std::move(urls4));
    EXPECT_EQ(net->relays(), std::nullopt);
    EXPECT_TRUE(home_urls(*net).empty());
    Result<std::optional<std::string>> pub = net->public_addr_json();
    EXPECT_OK(pub);
    EXPECT_EQ(pub.value_or("x"), std::nullopt);
    EXPECT_FALSE(net->relay_connected());
    co_await net->close();
  }());
}

TEST(NetRelays, FollowRelaysAppliesEachNewList) {
  run_task([]() -> Task<void> {
    std::optional<std::vector<std::string>> first_list(std::vector<std::string>{kRelayA});
    std::shared_ptr<Net> net = co_await start_net(1, nullptr, std::move(first_list));
    // The cell starts empty, so the relay the Net was started with stays in use until the first
    // list is sent.
    auto watch = runtime::make_watch<RelayList::Snapshot>(nullptr);
    auto& sender = watch.first;
    auto& receiver = watch.second;
    runtime::CancelToken token;
    auto executor = co_await boost::asio::this_coro::executor;
    bool ended = false;
    // The completion handler runs when the follower returns, so `ended` tells a follower that
    // stopped from one that is just waiting.
    boost::asio::co_spawn(executor, follow_relays(net, receiver, token), [&](std::exception_ptr) { ended = true; });

    auto list_of = [](std::vector<std::string> urls) {
      Relays r;
      for (auto& u : urls) {
        r.relays.push_back(Relay{.iroh_relay = u, .signal = "wss://s.example/"});
      }
      return std::make_shared<const Relays>(std::move(r));
    };
    // The entry that is no URL must be left out without spoiling the rest of the list, and kRelayA
    // from the start is replaced, not kept.
    sender.send(list_of({kRelayB, "not a url"}));
    // The follower runs on this same executor, so the test has to suspend to let it apply the
    // list.
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(net->relays(), std::set<std::string>{kRelayB});
    // An empty cell changes nothing.
    sender.send(nullptr);
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(net->relays(), std::set<std::string>{kRelayB});
    EXPECT_FALSE(ended);
    // The sender still exists here, so the token alone is what ends the follower.
    token.cancel();
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended);
    co_await net->close();
  }());
}

TEST(NetRelays, FollowRelaysEndsWhenTheSenderIsGone) {
  run_task([]() -> Task<void> {
    std::optional<std::vector<std::string>> none_yet(std::in_place);
    std::shared_ptr<Net> net = co_await start_net(1, nullptr, std::move(none_yet));
    auto watch = runtime::make_watch<RelayList::Snapshot>(nullptr);
    // Moving the sender into an optional lets the test destroy it while the receiver in `watch`
    // stays usable.
    std::optional<runtime::WatchSender<RelayList::Snapshot>> sender(std::move(watch.first));
    sender.reset();
    // Awaited directly with a token nobody cancels, so getting past this line already proves that
    // the follower ended because of the sender.
    co_await follow_relays(net, watch.second, runtime::CancelToken());
    EXPECT_EQ(net->relays(), std::set<std::string>{});
    co_await net->close();
  }());
}

// Polls `done` every 10 ms for up to 15 s.
template <typename Pred>
Task<bool> eventually(Pred done) {
  // The condition is checked before each sleep and once more after the last, so one that already
  // holds returns without waiting. The sleep suspends instead of blocking, which lets the endpoint
  // work in between.
  for (int i = 0; i < 1500; ++i) {
    if (done()) {
      co_return true;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
  co_return done();
}

// relay_connected and the public address follow the home relay: true once
// logged in, false while the relay is gone, true again after it restarts.
TEST(NetRelays, RelayConnectedFollowsTheRelayGoingAndComingBack) {
  run_task([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto started = tools::relay::RelayServer::start(ex, tools::relay::RelayServerOptions{});
    EXPECT_TRUE(started.has_value());
    if (!started) {
      co_return;
    }
    std::unique_ptr<tools::relay::RelayServer> server = std::move(*started);
    // Port and URL are saved while the server exists. The restart needs the same port, because the
    // Net keeps trying the old URL.
    const std::uint16_t port = server->port();
    const std::string url = server->url();
    std::optional<std::vector<std::string>> relays(std::vector<std::string>{url});
    std::shared_ptr<Net> net = co_await start_net(1, nullptr, std::move(relays));
    if (!net) {
      co_await server->stop();
      co_return;
    }
    auto connected = [&] { return net->relay_connected(); };
    auto disconnected = [&] { return !net->relay_connected(); };
    // Three things must hold in turn: the call succeeded, there is an address, and it names this
    // relay.
    auto public_has_relay = [&] {
      Result<std::optional<std::string>> pub = net->public_addr_json();
      return pub && *pub && pub->value().find(url) != std::string::npos;
    };
    EXPECT_TRUE(co_await eventually(connected));
    EXPECT_TRUE(public_has_relay());

    co_await server->stop();
    // The old server is destroyed as well as stopped before another one takes its port.
    server.reset();
    EXPECT_TRUE(co_await eventually(disconnected));
    Result<std::optional<std::string>> gone = net->public_addr_json();
    EXPECT_OK(gone);
    EXPECT_EQ(gone.value_or("x"), std::nullopt);

    tools::relay::RelayServerOptions again;
    // Reusing the port makes the saved URL valid again. set_relays is not called, so the Net has
    // to reconnect by itself.
    again.port = port;
    auto restarted = tools::relay::RelayServer::start(ex, std::move(again));
    EXPECT_TRUE(restarted.has_value());
    if (restarted) {
      server = std::move(*restarted);
      EXPECT_TRUE(co_await eventually(connected));
      EXPECT_TRUE(public_has_relay());
      co_await server->stop();
    }
    co_await net->close();
  }());
}

TEST(NetPeers, RecentWindowIs300Seconds) {
  run_task([]() -> Task<void> {
    std::shared_ptr<Net> net = co_await start_net(1, nullptr);
    // One fixed time is used for the entries and for the count, so time passing during the test
    // cannot move an entry across the limit.
    const auto now = PeerLog::Clock::now();
    net->log()->saw_at(key(3).public_key(), now - std::chrono::seconds(299));
    // Exactly 300 seconds is already too old: of the ages 299, 300 and 301 only the first counts.
    net->log()->saw_at(key(4).public_key(), now - std::chrono::seconds(300));
    net->log()->saw_at(key(5).public_key(), now - std::chrono::seconds(301));
    EXPECT_EQ(net->peers_recent_at(now), 1u);
    // Has to follow the count above, because counting is what removes the old entries from the
    // log.
    EXPECT_EQ(net->log()->size(), 1u);  // the old entries are gone
    co_await net->close();
  }());
}

}  // namespace
}  // namespace velnar::node::transport
