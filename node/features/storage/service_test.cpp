/*
 * Exercises the storage service end to end: each test drives its coroutines to completion with run
 * and then checks the answer, the files on disk, the records and the log. Services made within one
 * test share the storage folder and the records, but each has its own reservations and tree cache,
 * so making a second service plays a restart. A shard's path goes from reserve through receive to
 * a record, after which tree, multiproof and open read it back. Since a cached, a loaded and a
 * rebuilt tree look alike to the caller, the tests tell them apart by the captured log events and
 * by the cache counters.
 */
#include "node/features/storage/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/leaf_source.hpp"
#include "core/multiproof.hpp"
#include "node/features/storage/build.hpp"
#include "node/features/storage/leaf_source.hpp"
#include "node/features/storage/testing/storage_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::storage {
namespace {

using testing::random_bytes;
using testing::read_bytes;
using testing::write_file;
using transport::testing::StringReader;

// The log target the capture is filtered by; an event logged under another target would not be
// counted by events().
constexpr std::string_view kTarget = "velnar_node::storage";

class StorageServiceTest : public ::testing::Test, protected testing::StorageFixture {
 protected:
  // Matches the whole message text, not a part of it, so rewording a log sentence in the service
  // makes the counts below come out as 0.
  std::vector<telemetry::CapturedEvent> events(telemetry::Level level, std::string_view message) {
    std::vector<telemetry::CapturedEvent> out;
    for (auto& e : capture_.events(level, kTarget)) {
      if (e.message == message) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Collects from the fixture's construction on, so events of the setup steps count too. Tests
  // that count events after a setup call clear() first.
  telemetry::LogCapture capture_;
};

// ---- Space ----

// The reservation stays held by the caller, so the other reserve sees it.
Task<std::optional<Result<Reservation>>> reserve_held(std::shared_ptr<StorageService> service, std::uint64_t order,
                                                      std::uint64_t size) {
  // The shared_ptr parameter is taken by value, so the coroutine frame keeps the service alive
  // while it is suspended on another thread.
  Result<Reservation> r = co_await service->reserve(order, 0, size);
  // co_spawn completes with a default-constructed value when a coroutine throws, and Reservation
  // has no default constructor. The optional supplies that empty value.
  co_return std::optional<Result<Reservation>>(std::move(r));
}

TEST_F(StorageServiceTest, AReserveFitsExactlyTheFreeSpace) {
  auto service = this->service(1000);
  const StoredShard held = store(*service, 1, 0, random_bytes(600, 1));
  ASSERT_EQ(held.size, 600u);
  auto other = run(service->reserve(2, 0, 300));
  ASSERT_OK(other);

  // 600 stored + 300 reserved leaves 100 of the 1000 bytes: 101 makes 1001 and is refused, 100
  // makes exactly 1000 and is accepted. The refused call must set nothing aside, or the next one
  // would fail.
  auto too_big = run(service->reserve(3, 0, 101));
  EXPECT_ERR(too_big, ErrorCode::Conflict);
  EXPECT_EQ(too_big.error().text(), "Not enough storage space.");
  auto fits = run(service->reserve(3, 0, 100));
  ASSERT_OK(fits);
  EXPECT_EQ(*run(service->capacity()), (StorageCapacity{1000, 600, 400, 0}));
  // Over-committed (the allocation shrank after a restart): free stays 0.
  auto smaller = this->service(500);
  // Even a reserve of 0 bytes is refused here, because 600 + 0 + 0 already exceeds 500. The new
  // service counts the stored 600 bytes from the records but knows nothing of the first service's
  // 400 reserved bytes.
  auto over = run(smaller->reserve(4, 0, 0));
  EXPECT_ERR(over, ErrorCode::Conflict);
  EXPECT_EQ(*run(smaller->capacity()), (StorageCapacity{500, 600, 0, 0}));
}

TEST_F(StorageServiceTest, ADroppedReservationFreesItsBytesAtOnce) {
  auto service = this->service(1000);
  auto r = run(service->reserve(5, 1, 250));
  ASSERT_OK(r);
  EXPECT_EQ(*run(service->capacity()), (StorageCapacity{1000, 0, 250, 750}));
  {
    // The moved-from *r stays in scope past this block, so the 0 reserved bytes checked below come
    // from the end of `moved` alone.
    Reservation moved = std::move(*r);
    EXPECT_EQ(moved.size(), 250u);
  }
  EXPECT_EQ(*run(service->capacity()), (StorageCapacity{1000, 0, 0, 1000}));
  // Dropped on another thread, after the service is gone.
  auto again = run(service->reserve(5, 1, 250));
  ASSERT_OK(again);
  service.reset();
  // The reservation holds the table through its own shared_ptr, so the release works without the
  // service. The lambda is mutable because release() changes the captured object.
  std::thread([r = std::move(*again)]() mutable { r.release(); }).join();
}

TEST_F(StorageServiceTest, OneShardOfAnOrderAtATime) {
  auto service = this->service();
  auto first = run(service->reserve(7, 1, 10));
  ASSERT_OK(first);
  // A different slot with plenty of space left: the conflict comes from the order id alone.
  auto second = run(service->reserve(7, 2, 10));
  EXPECT_ERR(second, ErrorCode::Conflict);
  EXPECT_EQ(second.error().text(), "Another shard of this order is being received.");
  first->release();
  // The reservation is a temporary here and gives its space back at the end of the statement.
  EXPECT_OK(run(service->reserve(7, 2, 10)));
}

TEST_F(StorageServiceTest, ALiveRecordBlocksItsOrderAndAReleasedOrRejectedOneDoesNot) {
  auto service = this->service();
  store(*service, 7, 0, random_bytes(64, 2));
  struct Step {
    const char* name;
    std::function<void()> act;
    bool blocked;
  };
  // The steps act on one record in turn, so their order matters: the store above leaves it
  // matching, and each later step moves it on from the state before. The two that block must come
  // before the two that free the order.
  const Step steps[] = {
      {"matching", [] {}, true},
      {"matched", [&] { ASSERT_OK(run(service->mark_matched(7, 0, "0xtx", 3))); }, true},
      {"released", [&] { ASSERT_OK(run(service->release(7, 0, "done"))); }, false},
      {"rejected", [&] { ASSERT_OK(run(service->reject(7, 0, "bad"))); }, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    // Dropped at the end of each pass; a reservation still held would block the next step with the
    // order-in-transfer refusal instead of the one under test.
    auto r = run(service->reserve(7, 1, 10));
    if (s.blocked) {
      EXPECT_ERR(r, ErrorCode::Conflict);
      EXPECT_EQ(r.error().text(), "This provider already holds a slot of this order.");
    } else {
      EXPECT_OK(r);
    }
  }
  // 2^63 is the smallest order id that is refused; 2^63 - 1 is the largest one accepted.
  EXPECT_ERR(run(service->reserve(std::uint64_t{1} << 63, 0, 1)), AppError::Kind::Invalid);
}

TEST_F(StorageServiceTest, OfTwoConcurrentReservesThatDoNotBothFitExactlyOneWins) {
  auto service = this->service(1000);
  runtime::Runtime rt(4);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Two fresh order ids per round (100 and 101, then 102 and 103), so a refusal can come from
    // space alone and not from the one-shard-per-order rule.
    const std::uint64_t a = 100 + 2 * static_cast<std::uint64_t>(round);
    // Both coroutines are started before either future is waited on, so the four threads can run
    // them at once. Each asks for 600 of 1000 bytes: one fits, both together would need 1200.
    auto fa = boost::asio::co_spawn(rt.executor(), reserve_held(service, a, 600), boost::asio::use_future);
    auto fb = boost::asio::co_spawn(rt.executor(), reserve_held(service, a + 1, 600), boost::asio::use_future);
    Result<Reservation> ra = std::move(*fa.get());
    Result<Reservation> rb = std::move(*fb.get());
    EXPECT_EQ(ra.has_value() + rb.has_value(), 1);
    // If both had won, this would name a success, which holds no error; the check below keeps
    // error() from being called on it. The winner's reservation ends with the round, so the next
    // round starts with all 1000 bytes free.
    const Result<Reservation>& loser = ra ? rb : ra;
    if (!loser) {
      EXPECT_EQ(loser.error().text(), "Not enough storage space.");
    }
  }
  rt.stop();
  rt.join();
  EXPECT_EQ(run(service->capacity())->reserved, 0u);
}

// ---- Receive ----

TEST_F(StorageServiceTest, ReceiveStoresTheShardAndItsTreeAndReadsNothingPastItsSize) {
  auto service = this->service();
  const std::string bytes = random_bytes(10'000, 3);
  auto r = run(service->reserve(7, 2, bytes.size()));
  ASSERT_OK(r);
  // With reads of at most 777 bytes, twelve reads give 9324 and 676 are left. The last read has to
  // be cut to 676, or it would swallow 101 bytes that belong to the next message.
  StringReader reader(bytes + "trailing bytes of the next message", 777);
  auto got = run(service->receive(*r, reader));
  ASSERT_OK(got);
  EXPECT_EQ(reader.consumed(), bytes.size());
  const std::filesystem::path path = root() / "7" / "2.shard";
  EXPECT_EQ(got->path, path);
  EXPECT_EQ(service->shard_path(7, 2), path);
  EXPECT_EQ(read_bytes(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.shard.part"));
  EXPECT_TRUE(std::filesystem::exists(root() / "7" / "2.tree"));
  // 10,000 bytes are 312 full leaves of 32 bytes (9984) and one last leaf with the remaining 16
  // bytes.
  EXPECT_EQ(got->leaf_count, 313u);
  EXPECT_EQ(got->size, bytes.size());
  // Loading with the returned root and leaf count shows that the file on disk agrees with the
  // answer, not merely that it exists.
  auto loaded = tree_store::load(path, got->root, got->leaf_count, kCacheHeight);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(service->tree_cache().trees, 1u);
  EXPECT_EQ(events(telemetry::Level::Info, "đã dựng cây của mảnh").size(), 1u);
  // Still reserved until the caller drops it.
  EXPECT_EQ(run(service->capacity())->reserved, bytes.size());
}

// The tree is hashed chunk by chunk as the stream comes in, several chunks at
// once: whatever the length and the reads' sizes, it is the tree built from
// the file.
TEST_F(StorageServiceTest, AReceivedTreeIsTheTreeOfTheFileWhateverTheChunksAndReads) {
  struct Case {
    std::size_t size;
    std::size_t read;  // the stream's largest read
  };
  // The sizes sit on and just past block edges: 4096 bytes make one base hash, 4097 start a second
  // one with a single byte. Reads of 1000 bytes do not line up with the blocks, so the read after
  // 4000 bytes crosses the edge at 4096.
  const Case cases[] = {{1, 1}, {100, 7}, {4096, 4096}, {4097, 1000}, {1 << 20, 65536},
                        {(3 << 20) + 5, 300'000}, {(7 << 20) + 4096 * 3 + 1, 1 << 20}};
  std::uint64_t order = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto service = this->service();
    const std::string bytes = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    auto r = run(service->reserve(order, 1, bytes.size()));
    ASSERT_OK(r);
    StringReader reader(bytes, c.read);
    auto got = run(service->receive(*r, reader));
    ASSERT_OK(got);
    EXPECT_EQ(read_bytes(got->path), bytes);
    // The source views `bytes` without copying, so the string must outlive the build. This tree is
    // the independent reference, built in one go from the whole shard.
    core::SliceSource source(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto built = core::Tree::build(source, core::leaf_count(bytes.size()), kCacheHeight);
    ASSERT_TRUE(built);
    EXPECT_EQ(got->root, built->root());
    EXPECT_EQ(got->leaf_count, built->leaf_count());
    auto loaded = tree_store::load(got->path, built->root(), built->leaf_count(), kCacheHeight);
    ASSERT_TRUE(loaded);
    // Compares the saved base hashes one by one, so a wrong or misplaced block in the tree file
    // shows up here as well as in the root.
    EXPECT_EQ(loaded->base(), built->base());
    ++order;
  }
}

TEST_F(StorageServiceTest, AShortStreamIsANetworkErrorAndLeavesNoFile) {
  auto service = this->service();
  const std::string bytes = random_bytes(4096, 4);
  auto r = run(service->reserve(7, 2, bytes.size()));
  ASSERT_OK(r);
  // Half of the reserved 4096 bytes, then a plain end of stream: that is the peer's failure and so
  // a Network error, unlike the stream error in the next test, which is Io.
  StringReader half(bytes.substr(0, 2048), 100);
  auto got = run(service->receive(*r, half));
  EXPECT_ERR(got, AppError::Kind::Network);
  EXPECT_EQ(got.error().code_for_peer(), ErrorCode::Network);
  EXPECT_EQ(got.error().text(), "The shard is shorter than declared.");
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.shard.part"));
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.shard"));
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.tree"));
}

TEST_F(StorageServiceTest, ReadAndWriteErrorsDeleteThePartFile) {
  auto service = this->service();
  const std::string bytes = random_bytes(3 << 20, 5);
  auto r = run(service->reserve(7, 2, bytes.size()));
  ASSERT_OK(r);
  // A stream that fails: Io.
  StringReader failing(bytes.substr(0, 1000), 100, core::IoError::from_errno(ECONNRESET, "stream"));
  // A failed receive leaves the reservation with the caller, which is why the same `r` serves the
  // second attempt below. The order folder also stays, and the symlink needs it to exist.
  auto read_failed = run(service->receive(*r, failing));
  EXPECT_ERR(read_failed, AppError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.shard.part"));
  // A disk that is full: the part file is a link to /dev/full, so every write fails.
  std::filesystem::create_symlink("/dev/full", root() / "7" / "2.shard.part");
  StringReader reader(bytes);
  auto write_failed = run(service->receive(*r, reader));
  EXPECT_ERR(write_failed, AppError::Kind::Io);
  EXPECT_EQ(write_failed.error().io_error()->code, std::errc::no_space_on_device);
  // is_symlink looks at the link itself, where exists would follow it to /dev/full. Deleting the
  // part file removes the link, not the device.
  EXPECT_FALSE(std::filesystem::is_symlink(root() / "7" / "2.shard.part"));
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.shard"));
}

// ---- Tree files ----

TEST_F(StorageServiceTest, ABadTreeFileIsRebuiltAndRewritten) {
  auto first = this->service();
  const std::string bytes = random_bytes(100 * 4096 + 5, 6);
  const StoredShard shard = store(*first, 7, 2, bytes);
  // A shard of the same length with other contents: its tree file has the right size and leaf
  // count, but its hashes belong to other data.
  const StoredShard twin = store(*first, 8, 0, random_bytes(bytes.size(), 7));
  const std::filesystem::path tree_file = root() / "7" / "2.tree";
  const std::string good = read_bytes(tree_file);
  // A 68-byte header and one 32-byte hash for each 4096-byte block: 100 full blocks plus 5 bytes
  // make 101 hashes.
  ASSERT_EQ(good.size(), 68u + 101 * 32);

  // Copies `good` and changes one byte, so the file keeps its length and the damage is confined to
  // one header field.
  auto patched = [&good](std::size_t at, std::uint8_t value) {
    std::string s = good;
    s[at] = static_cast<char>(value);
    return s;
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // Each case spoils a tree file that the previous pass has rewritten. 67 bytes is one short of
  // the header, and 5 extra bytes leave a body that is no multiple of 32. The cases made from
  // `good` come before the touched mtime: afterwards `good` would be stale for the shard file
  // whatever its bytes.
  const Case cases[] = {
      {"67 bytes", [&] { write_file(tree_file, good.substr(0, 67)); }},
      {"bad magic", [&] { write_file(tree_file, patched(0, 'X')); }},
      {"bad modulo", [&] { write_file(tree_file, good + "12345"); }},
      {"height too deep", [&] { write_file(tree_file, patched(8, 30)); }},
      {"changed length", [&] { write_file(tree_file, patched(20, static_cast<std::uint8_t>(good[20] + 1))); }},
      {"touched mtime",
       [&] {
         // UTIME_OMIT leaves the access time alone and only the modification time moves. The
         // shard's bytes are unchanged, so the rebuilt tree still has the record's root.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "7" / "2.shard").c_str(), times, 0), 0);
       }},
      {"wrong expected root", [&] { std::filesystem::copy_file(root() / "8" / "0.tree", tree_file,
                                                                std::filesystem::copy_options::overwrite_existing); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    capture_.clear();
    // A new service starts with an empty cache; the first one would answer from memory and not
    // look at the spoiled file.
    auto service = this->service();
    auto tree = run(service->tree(shard));
    ASSERT_OK(tree);
    EXPECT_EQ((*tree)->root(), shard.root);
    // One build event and no load event: the spoiled file was turned down and the tree came from
    // the shard's bytes.
    EXPECT_EQ(events(telemetry::Level::Info, "đã dựng cây của mảnh").size(), 1u);
    EXPECT_TRUE(events(telemetry::Level::Info, "nạp cây của mảnh từ đĩa").empty());
    // Rewritten: a later restart loads it.
    EXPECT_TRUE(tree_store::load(root() / "7" / "2.shard", shard.root, shard.leaf_count, kCacheHeight));
    capture_.clear();
    auto again = this->service();
    ASSERT_OK(run(again->tree(shard)));
    EXPECT_EQ(events(telemetry::Level::Info, "nạp cây của mảnh từ đĩa").size(), 1u);
  }
  (void)twin;
}

TEST_F(StorageServiceTest, AnUnwritableTreeFileStillAnswersAndCachesTheTree) {
  auto service = this->service();
  const std::string bytes = random_bytes(5000, 8);
  // A directory under the name of the tree's part file makes saving fail, and it does so even for
  // a user whom file permissions do not stop.
  std::filesystem::create_directories(root() / "7" / "2.tree.part");
  auto r = run(service->reserve(7, 2, bytes.size()));
  ASSERT_OK(r);
  StringReader reader(bytes);
  auto got = run(service->receive(*r, reader));
  ASSERT_OK(got);
  // The shard itself arrived whole, so a failed save costs just a rebuild after a restart; it is
  // logged as a warning and receive still succeeds.
  EXPECT_EQ(service->tree_cache().trees, 1u);
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.tree"));
  auto warns = events(telemetry::Level::Warn, "không lưu được cây của mảnh");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("path"), (root() / "7" / "2.shard").string());
  EXPECT_NE(warns[0].field("error").find("2.tree.part"), std::string::npos) << warns[0].field("error");
}

// ---- Service ----

TEST_F(StorageServiceTest, AfterARestartTheTreeLoadsFromItsFileAndItsProofsVerify) {
  const std::string bytes = random_bytes(1 << 20, 9);
  // The storing service is a temporary and gone after this statement, so what the next one knows
  // comes from the disk and the records.
  const StoredShard shard = store(*this->service(), 7, 2, bytes);
  auto service = this->service();
  EXPECT_EQ(service->tree_cache().trees, 0u);
  // 1 MiB is 32,768 leaves, so 32,767 is the last one. 127 and 128 lie on both sides of the first
  // 4096-byte block's edge, since 128 leaves of 32 bytes fill a block.
  const std::vector<std::uint64_t> indices = {0, 1, 127, 128, 5000, 32767};
  auto proof = run(service->multiproof(shard, indices));
  ASSERT_OK(proof);
  EXPECT_EQ(events(telemetry::Level::Info, "nạp cây của mảnh từ đĩa").size(), 1u);
  EXPECT_EQ(service->tree_cache().trees, 1u);
  ASSERT_EQ(proof->leaves.size(), indices.size());
  EXPECT_EQ(std::memcmp(proof->leaves[5].data(), bytes.data() + 32767 * 32, 32), 0);
  EXPECT_TRUE(core::verify_multiproof(shard.root, shard.leaf_count, indices, proof->leaves, proof->proof));
}

TEST_F(StorageServiceTest, AFlippedByteFailsEveryTreeWithTheFingerprintError) {
  const std::string bytes = random_bytes(20'000, 10);
  const StoredShard shard = store(*this->service(), 7, 2, bytes);
  std::string flipped = bytes;
  // The length stays the same, so the size check passes and the damage shows up only in the
  // rebuilt root. Byte 12,345 lies in leaf 385, which starts at byte 12,320.
  flipped[12'345] = static_cast<char>(flipped[12'345] ^ 0x01);
  write_file(root() / "7" / "2.shard", flipped);
  auto service = this->service();
  capture_.clear();
  // The second call shows that a failure is not remembered: the tree is rebuilt and refused again,
  // with one more error event and still nothing in the cache.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto tree = run(service->tree(shard));
    EXPECT_ERR(tree, AppError::Kind::Storage);
    EXPECT_EQ(tree.error().text(), "The data on disk does not match its fingerprint.");
    auto errors = events(telemetry::Level::Error, "dữ liệu trên đĩa không khớp dấu vân tay");
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(call + 1));
    EXPECT_EQ(errors.back().field("order_id"), "7");
    EXPECT_EQ(errors.back().field("slot"), "2");
    EXPECT_EQ(service->tree_cache().trees, 0u);
  }
  // Index 0 is valid, so the refusal is the tree's error passed on by multiproof, not one about
  // the indices.
  EXPECT_ERR(run(service->multiproof(shard, {0})), AppError::Kind::Storage);
}

TEST_F(StorageServiceTest, InvalidIndexSetsAreRefused) {
  auto service = this->service();
  const StoredShard shard = store(*service, 7, 2, random_bytes(320, 11));
  ASSERT_EQ(shard.leaf_count, 10u);
  // One set for each rule: a repeated index, a descending pair, an empty set, and 10, the first
  // index past the ten leaves.
  const std::vector<std::vector<std::uint64_t>> bad = {{3, 3}, {5, 2}, {}, {10}};
  for (const auto& indices : bad) {
    SCOPED_TRACE(::testing::PrintToString(indices));
    auto r = run(service->multiproof(shard, indices));
    EXPECT_ERR(r, AppError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), "Invalid leaf indices.");
  }
  const std::string two = random_bytes(64, 12);
  const StoredShard pair = store(*service, 8, 0, two);
  auto both = run(service->multiproof(pair, {0, 1}));
  ASSERT_OK(both);
  ASSERT_EQ(both->leaves.size(), 2u);
  EXPECT_EQ(std::memcmp(both->leaves[1].data(), two.data() + 32, 32), 0);
  // With both leaves of a two-leaf tree given, the root can be computed from them alone, so no
  // sibling hash is needed.
  EXPECT_TRUE(both->proof.empty());
}

TEST_F(StorageServiceTest, OpenChecksTheSizeOnDisk) {
  auto service = this->service();
  const std::string bytes = random_bytes(1000, 13);
  const StoredShard shard = store(*service, 7, 2, bytes);
  auto file = run(service->open(shard));
  ASSERT_OK(file);
  char head[4];
  // Reading without a seek shows that the descriptor stands at byte 0.
  ASSERT_EQ(::read(file->fd(), head, 4), 4);
  EXPECT_EQ(std::memcmp(head, bytes.data(), 4), 0);
  ::truncate((root() / "7" / "2.shard").c_str(), 999);
  auto truncated = run(service->open(shard));
  EXPECT_ERR(truncated, AppError::Kind::Storage);
  EXPECT_EQ(truncated.error().text(), "The shard size on disk is wrong.");
  // The tree must be rebuilt for the truncated file, which no longer fits its record.
  auto tree = run(this->service()->tree(shard));
  EXPECT_ERR(tree, AppError::Kind::Storage);
  EXPECT_EQ(tree.error().text(), "The shard size on disk is wrong.");
  std::filesystem::remove(root() / "7" / "2.shard");
  // A missing file is an Io error, while a file of the wrong length is a Storage error; callers
  // can tell the two apart by kind.
  EXPECT_ERR(run(service->open(shard)), AppError::Kind::Io);
}

TEST_F(StorageServiceTest, GetMatchedNamesTheShardThatIsNotMatched) {
  auto service = this->service();
  const StoredShard shard = store(*service, 7, 2, random_bytes(64, 14));
  // The record exists but is still matching, and it gets the same answer as slot 9/9, which has no
  // record.
  auto r = run(service->get_matched(7, 2));
  EXPECT_ERR(r, AppError::Kind::NotFound);
  EXPECT_EQ(r.error().text(), "Shard 7/2 is not stored here.");
  EXPECT_EQ(run(service->get_matched(9, 9)).error().text(), "Shard 9/9 is not stored here.");
  EXPECT_FALSE(*run(service->owner_has_matched(shard.owner)));
  ASSERT_OK(run(service->mark_matched(7, 2, "0xtx", 40)));
  auto matched = run(service->get_matched(7, 2));
  ASSERT_OK(matched);
  EXPECT_EQ(matched->first_period, std::optional<std::uint64_t>(40));
  EXPECT_TRUE(*run(service->owner_has_matched(shard.owner)));
  EXPECT_EQ(run(service->list_by_state(ShardState::Matched))->size(), 1u);
  EXPECT_EQ(run(service->list())->size(), 1u);
}

TEST_F(StorageServiceTest, RejectAndReleaseDropTheFilesEvenWhenTheyAreAlreadyGone) {
  auto service = this->service();
  store(*service, 7, 2, random_bytes(500, 15));
  store(*service, 8, 1, random_bytes(300, 16));
  EXPECT_EQ(run(service->capacity())->used, 800u);
  // Set after both stores, so an updated_at of 5000 can only come from the release.
  clock().set(5000);

  ASSERT_OK(run(service->release(7, 2, "hết hạn, đã rút thế chấp")));
  // The first star unwraps the Result and the second the optional record; the copy outlives the
  // temporary that run returns.
  StoredShard released = **run(service->get(7, 2));
  EXPECT_EQ(released.state, ShardState::Released);
  EXPECT_EQ(released.error, std::optional<std::string>("hết hạn, đã rút thế chấp"));
  EXPECT_EQ(released.updated_at, 5000u);
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.shard"));
  EXPECT_FALSE(std::filesystem::exists(root() / "7" / "2.tree"));
  EXPECT_TRUE(std::filesystem::exists(root() / "7"));
  EXPECT_EQ(run(service->capacity())->used, 300u);
  auto info = events(telemetry::Level::Info, "giải phóng mảnh");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("reason"), "hết hạn, đã rút thế chấp");

  // Deleting both files first checks that reject accepts missing files and still marks the record.
  std::filesystem::remove(root() / "8" / "1.shard");
  std::filesystem::remove(root() / "8" / "1.tree");
  ASSERT_OK(run(service->reject(8, 1, "root mismatch")));
  StoredShard rejected = **run(service->get(8, 1));
  EXPECT_EQ(rejected.state, ShardState::Rejected);
  EXPECT_EQ(rejected.error, std::optional<std::string>("root mismatch"));
  // Storing had cached both trees; release and reject each forget their own, also when the files
  // were already gone.
  EXPECT_EQ(service->tree_cache().trees, 0u);
  // A shard with files but no record: the files go, no record appears.
  write_file(root() / "9" / "0.shard", "abc");
  write_file(root() / "9" / "0.tree", "def");
  ASSERT_OK(run(service->reject(9, 0, "x")));
  EXPECT_FALSE(std::filesystem::exists(root() / "9" / "0.shard"));
  EXPECT_FALSE(std::filesystem::exists(root() / "9" / "0.tree"));
  EXPECT_FALSE(run(service->get(9, 0))->has_value());

  // A file that cannot be deleted leaves the record as it was.
  store(*service, 10, 0, random_bytes(64, 17));
  // A directory with something in it takes the shard file's place, so deleting that path fails.
  // The data is dropped before the record is changed, which is why the state is still matching
  // afterwards.
  std::filesystem::remove(root() / "10" / "0.shard");
  std::filesystem::create_directories(root() / "10" / "0.shard" / "inside");
  auto stuck = run(service->reject(10, 0, "y"));
  EXPECT_ERR(stuck, AppError::Kind::Io);
  EXPECT_EQ((**run(service->get(10, 0))).state, ShardState::Matching);
}

// ---- Faults ----

TEST_F(StorageServiceTest, TheTreeCacheStaysWithinItsBoundAndEvictedTreesReload) {
  StorageOptions options;
  // A 1 MiB shard has 256 base hashes and 511 hashes over all levels, or 16,352 bytes. Two such
  // trees take 32,704 bytes and fit; a third would make 49,056.
  options.tree_cache_bytes = 40'000;  // room for two trees of a 1 MiB shard
  auto service = this->service(std::uint64_t{1} << 40, options);
  std::vector<StoredShard> shards;
  for (std::uint64_t order = 1; order <= 5; ++order) {
    shards.push_back(store(*service, order, 0, random_bytes(1 << 20, order)));
    EXPECT_LE(service->tree_cache().bytes, options.tree_cache_bytes);
  }
  EXPECT_EQ(service->tree_cache().trees, 2u);

  capture_.clear();
  // Five trees were stored and two are kept, so the first one has been evicted and must come from
  // its tree file.
  auto held = run(service->tree(shards[0]));
  ASSERT_OK(held);
  EXPECT_EQ(events(telemetry::Level::Info, "nạp cây của mảnh từ đĩa").size(), 1u);
  // This shared_ptr keeps the tree alive by itself; eviction drops just the cache's own reference.
  const std::shared_ptr<const core::Tree> tree = *held;
  // Push it out again while it is held.
  for (std::size_t i = 1; i < shards.size(); ++i) {
    ASSERT_OK(run(service->tree(shards[i])));
    EXPECT_LE(service->tree_cache().bytes, options.tree_cache_bytes);
  }
  EXPECT_EQ(tree->root(), shards[0].root);
  EXPECT_EQ(tree->levels().front().size(), 256u);
  auto source = FileLeafSource::open(service->shard_path(1, 0));
  ASSERT_TRUE(source);
  const std::vector<std::uint64_t> indices = {3, 9000};
  // The leaves are read from the shard file and the upper hashes come from the held tree, so a
  // proof needs both, but not the cache.
  auto proof = tree->multiproof(*source, indices);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(core::verify_multiproof(shards[0].root, shards[0].leaf_count, indices, proof->leaves, proof->proof));

  // A tree larger than the whole bound is answered but not kept.
  StorageOptions tiny;
  tiny.tree_cache_bytes = 100;
  auto small = this->service(std::uint64_t{1} << 40, tiny);
  ASSERT_OK(run(small->tree(shards[1])));
  EXPECT_EQ(small->tree_cache().trees, 0u);
}

TEST_F(StorageServiceTest, AFailingBuildThreadIsAStorageError) {
  // A received shard is hashed as it comes in; its tree is built from the file
  // when its tree file is gone.
  const StoredShard shard = store(*this->service(), 7, 2, random_bytes(4096, 18));
  // Takes the shard's path, not the tree file's. Were the tree file still there, tree() would load
  // it and no build thread would run.
  ASSERT_OK(tree_store::remove(root() / "7" / "2.shard"));
  StorageOptions options;
  // The hook throws inside a build thread. The test expects that exception to come back as an
  // error with its text kept, instead of ending the process.
  options.build.thread_hook = [](unsigned) { throw std::runtime_error("no thread for you"); };
  auto service = this->service(std::uint64_t{1} << 40, options);
  auto got = run(service->tree(shard));
  EXPECT_ERR(got, AppError::Kind::Storage);
  EXPECT_EQ(got.error().text(), "A background task failed: a tree build thread failed: no thread for you.");
}

TEST_F(StorageServiceTest, AStorageFolderWhosePathIsNotUtf8IsRefused) {
  // A lone 0xE9 byte announces a longer UTF-8 sequence that never follows, so the path is invalid.
  // The accepted path below spells the same letter as the complete pair 0xC3 0xA9.
  auto refused = build(pool(), root() / "caf\xE9", 1000, std::make_shared<clock::SystemClock>());
  EXPECT_ERR(refused, AppError::Kind::Config);
  EXPECT_EQ(refused.error().text(), "The storage folder's path is not valid UTF-8; choose another folder.");
  EXPECT_OK(build(pool(), root() / "caf\xC3\xA9", 1000, std::make_shared<clock::SystemClock>()));
}

}  // namespace
}  // namespace velnar::node::storage
