// DownloadService over a real node.db, a file prepared for upload, and hosts
// on 127.0.0.1 whose stores build each shard's tree: the window, the checks of
// every shard, the rebuild with and without recovery shards, the file names
// and temporaries, the bounded gets and the receipts.
#include "node/features/download/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <set>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/features/download/names.hpp"
#include "node/features/download/testing/download_fixture.hpp"
#include "node/features/download/testing/held_fetcher.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/mpsc.hpp"

namespace velnar::node::download {
namespace {

using testing::DownloadFixture;
using testing::read_file;
using Fault = transport::testing::MemoryShardServer::Fault;
using namespace std::chrono_literals;

class DownloadTest : public DownloadFixture {
 protected:
  Result<DownloadOut> own(std::uint64_t order, const std::filesystem::path& dest, DownloadOptions options = {}) {
    return run(service(options)->download_own(order, dest));
  }
  std::filesystem::path dest() const { return dir_.path() / "downloads"; }

  static std::vector<std::uint32_t> slots_with(const DownloadOut& out, std::string_view result) {
    std::vector<std::uint32_t> v;
    for (const ProviderTiming& t : out.timings) {
      if (t.result == result) {
        v.push_back(t.slot);
      }
    }
    return v;
  }
};

Task<void> download_into(std::shared_ptr<DownloadService> service, std::uint64_t order, std::filesystem::path dest,
                         runtime::MpscSender<bool> done) {
  Result<DownloadOut> out = co_await service->download_own(order, dest);
  done.send(out.has_value());
}

Task<std::size_t> downloads_at_once(std::shared_ptr<DownloadService> service, std::uint64_t order,
                                    std::filesystem::path dest, std::size_t n) {
  auto [tx, rx] = runtime::make_mpsc<bool>();
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    boost::asio::co_spawn(executor, download_into(service, order, dest / std::to_string(i), tx),
                          boost::asio::detached);
  }
  std::size_t ok = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<bool> done = co_await rx.recv();
    ok += done && *done ? 1 : 0;
  }
  co_return ok;
}

TEST(DownloadWindow, KPlusAThirdRoundedUp) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 6}, {8, 11}, {9, 12}};
  for (const auto& [k, w] : cases) {
    SCOPED_TRACE(k);
    EXPECT_EQ(window_size(k), w);
  }
}

TEST_F(DownloadTest, FourOfTwelveSlotsStartSixUseTheFirstFourAndCancelTheRest) {
  start_hosts(12);
  prepare(150'000, 4);
  place(42, round_robin());
  // The two recovery shards in the window answer late: the data shards win.
  hosts_[4].server->set_fault(42, 4, Fault::Slow, 1500ms);
  hosts_[5].server->set_fault(42, 5, Fault::Slow, 1500ms);

  Result<DownloadOut> out = own(42, dest());
  ASSERT_OK(out);
  EXPECT_EQ(read_file(dest() / "report.pdf"), plain_);
  EXPECT_EQ(out->bytes, plain_.size());
  EXPECT_EQ(out->path, (dest() / "report.pdf").string());
  EXPECT_FALSE(out->reconstructed);
  EXPECT_TRUE(out->failed.empty());
  ASSERT_EQ(out->timings.size(), 6u);
  std::vector<std::uint32_t> ok = slots_with(*out, kResultOk);
  std::sort(ok.begin(), ok.end());
  EXPECT_EQ(ok, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Cancelled entries come last, in source order, without a time.
  EXPECT_EQ(out->timings[4].slot, 4u);
  EXPECT_EQ(out->timings[5].slot, 5u);
  for (std::size_t i = 0; i < out->timings.size(); ++i) {
    const ProviderTiming& t = out->timings[i];
    EXPECT_EQ(t.result, i < 4 ? kResultOk : kResultCancelled);
    EXPECT_EQ(t.ms.has_value(), i < 4);
    EXPECT_EQ(t.provider, hosts_[t.slot].provider);
  }
  ASSERT_EQ(out->fastest.size(), 4u);
  for (std::size_t s = 6; s < 12; ++s) {
    EXPECT_EQ(hosts_[s].server->gets(), 0u) << s;
  }
  // One receipt per used shard, nothing else in the folder.
  EXPECT_EQ(receipts_seen(), 4u);
  EXPECT_EQ(listing(dest()), std::vector<std::string>{"report.pdf"});
}

TEST_F(DownloadTest, DataShardsAnsweringLastAreOvertakenByRecoveryShards) {
  // Over 2 MiB per shard: the restore runs stripe by stripe with a short last one.
  start_hosts(6);
  prepare(5'000'000, 2);
  place(7, round_robin());
  hosts_[0].server->set_fault(7, 0, Fault::Slow, 2s);
  hosts_[1].server->set_fault(7, 1, Fault::Slow, 2s);

  Result<DownloadOut> out = own(7, dest());
  ASSERT_OK(out);
  EXPECT_TRUE(out->reconstructed);
  EXPECT_TRUE(read_file(dest() / "report.pdf") == plain_);
  std::vector<std::uint32_t> ok = slots_with(*out, kResultOk);
  std::sort(ok.begin(), ok.end());
  // w = 3: slots 0, 1 and 2 start; 2 answers first, then 0 or 1 is still slow,
  // so a failure-free run uses slot 2 and one of the slow data shards.
  EXPECT_EQ(ok.size(), 2u);
  EXPECT_TRUE(std::find(ok.begin(), ok.end(), 2u) != ok.end());
  EXPECT_EQ(listing(dest()), std::vector<std::string>{"report.pdf"});
}

TEST_F(DownloadTest, EveryBadShardIsAFailedEntryAndStartsOneMoreFetch) {
  start_hosts(9);
  prepare(120'000, 3);
  place(9, round_robin());
  // Slot 0 holds another slot's bytes, slot 1 answers a wrong proof, slot 2 refuses.
  hosts_[0].server->store(9, 0, shard_bytes(4));
  hosts_[1].server->set_fault(9, 1, Fault::WrongProof);
  hosts_[2].server->set_fault(9, 2, Fault::Refuse);

  Result<DownloadOut> out = own(9, dest());
  ASSERT_OK(out);
  EXPECT_TRUE(read_file(dest() / "report.pdf") == plain_);
  EXPECT_TRUE(out->reconstructed);
  std::set<std::pair<std::uint32_t, std::string>> failed(out->failed.begin(), out->failed.end());
  EXPECT_EQ(failed, (std::set<std::pair<std::uint32_t, std::string>>{
                        {0, hosts_[0].provider}, {1, hosts_[1].provider}, {2, hosts_[2].provider}}));
  for (const ProviderTiming& t : out->timings) {
    SCOPED_TRACE(t.slot);
    if (t.slot < 2) {
      EXPECT_EQ(t.result, kResultBadData);
    } else if (t.slot == 2) {
      EXPECT_EQ(t.result, kResultError);
    }
  }
  // Three failures start slots 4, 5 and 6 after the first four; 7 and 8 are never asked.
  EXPECT_EQ(hosts_[7].server->gets() + hosts_[8].server->gets(), 0u);
  EXPECT_EQ(out->timings.size(), 7u);
}

TEST_F(DownloadTest, ABodyChangedOutsideItsCheckLeafIsBadData) {
  // A small shard is checked from its file, one above 1 MiB from the units
  // hashed while it came in; both catch one changed byte.
  start_hosts(4);
  const struct {
    std::size_t size;
    std::uint64_t order;
    unsigned seed;
  } cases[] = {{60'000, 21, 1}, {4'000'000, 22, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    prepare(c.size, 3, "report.pdf", c.seed);
    place(c.order, {0, 1, 2, 3});
    hosts_[1].server->set_fault(c.order, 1, Fault::WrongBody);
    // The others answer later, so slot 1 ends before the third valid shard.
    for (const std::uint32_t slot : {0u, 2u, 3u}) {
      hosts_[slot].server->set_fault(c.order, slot, Fault::Slow, 500ms);
    }
    const std::filesystem::path folder = dir_.path() / ("changed-" + std::to_string(c.order));
    Result<DownloadOut> out = own(c.order, folder);
    ASSERT_OK(out);
    EXPECT_TRUE(read_file(folder / "report.pdf") == plain_);
    EXPECT_EQ(out->failed, (std::vector<std::pair<std::uint32_t, std::string>>{{1, hosts_[1].provider}}));
    EXPECT_TRUE(out->reconstructed);
    for (const ProviderTiming& t : out->timings) {
      SCOPED_TRACE(t.slot);
      EXPECT_EQ(t.result, t.slot == 1 ? kResultBadData : kResultOk);
    }
  }
}

TEST_F(DownloadTest, ADataShardDecryptedBeforeItFailsItsCheckIsRebuiltFromTheOthers) {
  // Slot 0 comes at once with the header, slot 1's changed body is written at
  // once but its answer held back, so its bytes are decrypted before its
  // check fails; the file then comes from slots 0, 4 and a slow one.
  start_hosts(6);
  const struct {
    const char* name;
    std::uint64_t order;
    bool last_byte;  // its last byte changed, else a byte of its first leaves
  } cases[] = {{"a changed first leaf", 41, false}, {"a changed last byte", 42, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(5'000'000, 3, "report.pdf", static_cast<unsigned>(c.order));
    place(c.order, {0, 1, 2, 3, 4, 5});
    if (c.last_byte) {
      std::string changed = shard_bytes(1);
      changed.back() = static_cast<char>(changed.back() ^ 0x01);
      hosts_[1].server->store(c.order, 1, changed);
    } else {
      hosts_[1].server->set_fault(c.order, 1, Fault::WrongBody);
    }
    // Slot 4 starts once slot 1 fails and must end before these, even on a loaded machine.
    hosts_[2].server->set_fault(c.order, 2, Fault::Slow, 2s);
    hosts_[3].server->set_fault(c.order, 3, Fault::Slow, 2s);
    auto held = std::make_shared<testing::HeldFetcher>(client_);
    held->hold(1, 300ms);
    const std::filesystem::path folder = dir_.path() / ("early-" + std::to_string(c.order));
    Result<DownloadOut> out = run(service({}, held)->download_own(c.order, folder));
    ASSERT_OK(out);
    EXPECT_TRUE(read_file(folder / "report.pdf") == plain_);
    EXPECT_EQ(out->failed, (std::vector<std::pair<std::uint32_t, std::string>>{{1, hosts_[1].provider}}));
    EXPECT_TRUE(out->reconstructed);
    std::vector<std::uint32_t> ok = slots_with(*out, kResultOk);
    EXPECT_TRUE(std::find(ok.begin(), ok.end(), 0u) != ok.end());
    EXPECT_TRUE(std::find(ok.begin(), ok.end(), 4u) != ok.end());
    EXPECT_EQ(listing(folder), std::vector<std::string>{"report.pdf"});
  }
}

TEST_F(DownloadTest, AShardLongerThanTheOrderSaysIsAnError) {
  start_hosts(6);
  prepare(60'000, 2);
  place(3, round_robin());
  hosts_[0].server->store(3, 0, shard_bytes(0) + std::string(64, 'x'));
  Result<DownloadOut> out = own(3, dest());
  ASSERT_OK(out);
  ASSERT_FALSE(out->failed.empty());
  EXPECT_EQ(out->failed[0].first, 0u);
  // Timings come in the order the fetches ended, not by slot.
  const auto slot0 = std::find_if(out->timings.begin(), out->timings.end(),
                                  [](const ProviderTiming& t) { return t.slot == 0; });
  ASSERT_NE(slot0, out->timings.end());
  EXPECT_EQ(slot0->result, kResultError);
  EXPECT_TRUE(read_file(dest() / "report.pdf") == plain_);
}

TEST_F(DownloadTest, ASilentHostTimesOutAndTheFileIsStillRebuilt) {
  // Four sources for k = 2, two of the first three silent: only their bounds
  // running out start the fourth.
  start_hosts(4);
  prepare(60'000, 2);
  place(5, {0, 1, 2, 3});
  hosts_[0].server->set_fault(5, 0, Fault::Silent);
  hosts_[2].server->set_fault(5, 2, Fault::Silent);
  const DownloadOptions shortened{.get_base = 400ms, .get_per_mib = 0ms};
  const auto started = std::chrono::steady_clock::now();
  Result<DownloadOut> out = own(5, dest(), shortened);
  ASSERT_OK(out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(read_file(dest() / "report.pdf") == plain_);
  std::set<std::uint32_t> failed;
  for (const auto& f : out->failed) {
    failed.insert(f.first);
  }
  EXPECT_EQ(failed, (std::set<std::uint32_t>{0, 2}));
  EXPECT_TRUE(out->reconstructed);
  for (const ProviderTiming& t : out->timings) {
    if (t.slot == 0 || t.slot == 2) {
      EXPECT_EQ(t.result, kResultError);
      ASSERT_TRUE(t.ms.has_value());
      EXPECT_GE(*t.ms, 400u);
    }
  }
}

TEST_F(DownloadTest, SourcesNeedAMatchedSlotAProviderAndAnOffer) {
  start_hosts(6);
  prepare(60'000, 3);
  // Slots 0 and 1 matched, 2 open, 3 matched to a host without an offer row.
  place(11, {0, 1, std::nullopt, 3});
  exec("DELETE FROM chain_offers WHERE provider = '" + hosts_[3].provider + "'");
  Result<DownloadOut> out = own(11, dest());
  EXPECT_ERR(out, ErrorCode::ProviderUnavailable);
  EXPECT_EQ(out.error().text(), kTooFewProviders);
  for (const auto& h : hosts_) {
    EXPECT_EQ(h.server->gets(), 0u);
  }
  EXPECT_TRUE(listing(dest()).empty());
}

TEST_F(DownloadTest, AllHostsFailingLeavesNoFile) {
  start_hosts(3);
  prepare(60'000, 1);
  place(12, round_robin());
  for (std::uint32_t s = 0; s < 3; ++s) {
    hosts_[s].server->set_fault(12, s, Fault::Refuse);
  }
  Result<DownloadOut> out = own(12, dest());
  EXPECT_ERR(out, ErrorCode::ProviderUnavailable);
  EXPECT_EQ(out.error().text(), kTooFewShards);
  EXPECT_TRUE(listing(dest()).empty());  // no file, no temporary, no work folder
  EXPECT_EQ(receipts_seen(), 0u);
}

TEST_F(DownloadTest, VerifiedDataShardsThenTooFewLeaveNoPartialFile) {
  // Several segments per shard: the rebuild decrypts what shards 0 and 1 hold
  // while slot 2 stays silent and the recovery shards are refused.
  start_hosts(9);
  prepare(3'500'000, 3);
  place(13, round_robin());
  hosts_[2].server->set_fault(13, 2, Fault::Silent);
  for (std::uint32_t s = 3; s < 9; ++s) {
    hosts_[s].server->set_fault(13, s, Fault::Refuse);
  }
  const DownloadOptions shortened{.get_base = 800ms, .get_per_mib = 0ms};
  Result<DownloadOut> out = own(13, dest(), shortened);
  EXPECT_ERR(out, ErrorCode::ProviderUnavailable);
  EXPECT_EQ(out.error().text(), kTooFewShards);
  EXPECT_TRUE(listing(dest()).empty());  // no file, no temporary, no work folder
  EXPECT_EQ(receipts_seen(), 0u);
  // The decryption that ran while slot 2 was silent has ended with the call.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listing(dest()).empty());
}

TEST_F(DownloadTest, MoreDownloadsWaitingForShardsThanBlockingThreadsAllFinish) {
  // Each rebuild waits for its shards from the start, while their fetches need
  // the blocking pool to write them.
  start_hosts(3);
  prepare(20'000, 1);
  place(30, round_robin());
  for (std::uint32_t s = 0; s < 3; ++s) {
    hosts_[s].server->set_fault(30, s, Fault::Slow, 300ms);
  }
  const std::size_t n = runtime::blocking_pool_size() + 2;
  EXPECT_EQ(run(downloads_at_once(service(), 30, dest(), n)), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(read_file(dest() / std::to_string(i) / "report.pdf") == plain_);
  }
}

TEST_F(DownloadTest, ManifestNamesAreReducedToASafeLastComponent) {
  start_hosts(3);
  prepare(10'000, 1);
  const struct {
    std::string name;
    std::string file;
  } cases[] = {
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a/b.txt", "b.txt"},
      {"a\\..\\c.txt", "c.txt"},
      {"..", "velnar-104.bin"},
      {"", "velnar-105.bin"},
      {"bad\x01name\x7f.txt", "badname.txt"},
      {"notes", "notes"},
      {"dir/", "velnar-108.bin"},
  };
  std::uint64_t order = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / ("names-" + std::to_string(order));
    place(order, round_robin(), c.name);
    Result<DownloadOut> out = own(order, folder);
    ASSERT_OK(out);
    EXPECT_EQ(listing(folder), std::vector<std::string>{c.file});
    EXPECT_EQ(out->path, (folder / c.file).string());
    EXPECT_TRUE(read_file(folder / c.file) == plain_);
    ++order;
  }
  EXPECT_EQ(safe_file_name("..", 7), "velnar-7.bin");
  EXPECT_EQ(part_path("/d/report.pdf", "ab12").string(), "/d/report.velnar-part-ab12");
  EXPECT_EQ(part_path("/d/notes", "ab12").string(), "/d/notes.velnar-part-ab12");
}

TEST_F(DownloadTest, ConcurrentDownloadsIntoOneFolderEachLandWhole) {
  start_hosts(3);
  prepare(300'000, 1, "report.pdf", 1);
  place(20, round_robin());
  const std::string pdf = plain_;
  place(21, round_robin());  // the same order twice at once, below
  prepare(200'000, 1, "report.txt", 2);
  place(22, round_robin());
  const std::string txt = plain_;
  auto svc = service();
  using namespace boost::asio::experimental::awaitable_operators;
  auto all = [](std::shared_ptr<DownloadService> s, std::filesystem::path d)
      -> Task<std::tuple<Result<DownloadOut>, Result<DownloadOut>, Result<DownloadOut>>> {
    Task<Result<DownloadOut>> a = s->download_own(20, d);
    Task<Result<DownloadOut>> b = s->download_own(20, d);
    Task<Result<DownloadOut>> c = s->download_own(22, d);
    co_return co_await (std::move(a) && std::move(b) && std::move(c));
  };
  auto [a, b, c] = run(all(svc, dest()));
  EXPECT_OK(a);
  EXPECT_OK(b);
  EXPECT_OK(c);
  // The same name twice: the second lands beside the first, whichever won.
  EXPECT_EQ(listing(dest()), (std::vector<std::string>{"report (2).pdf", "report.pdf", "report.txt"}));
  EXPECT_TRUE(read_file(dest() / "report.pdf") == pdf);
  EXPECT_TRUE(read_file(dest() / "report (2).pdf") == pdf);
  EXPECT_TRUE(read_file(dest() / "report.txt") == txt);
  EXPECT_NE(a->path, b->path);
}

TEST_F(DownloadTest, AnExistingFileIsNeverReplaced) {
  start_hosts(3);
  prepare(40'000, 1, "report.pdf");
  place(23, round_robin());
  std::filesystem::create_directories(dest());
  {
    std::ofstream(dest() / "report.pdf") << "mine";
    std::ofstream(dest() / "report (3).pdf") << "also mine";
  }
  struct stat before {};
  ASSERT_EQ(::stat((dest() / "report.pdf").c_str(), &before), 0);

  const char* const expected[] = {"report (2).pdf", "report (4).pdf"};
  for (const char* name : expected) {
    SCOPED_TRACE(name);
    Result<DownloadOut> out = own(23, dest());
    ASSERT_OK(out);
    EXPECT_EQ(out->path, (dest() / name).string());
    EXPECT_TRUE(read_file(dest() / name) == plain_);
  }
  struct stat after {};
  ASSERT_EQ(::stat((dest() / "report.pdf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(dest() / "report.pdf"), "mine");
  EXPECT_EQ(read_file(dest() / "report (3).pdf"), "also mine");
  EXPECT_EQ(listing(dest()),
            (std::vector<std::string>{"report (2).pdf", "report (3).pdf", "report (4).pdf", "report.pdf"}));
}

TEST(DownloadNames, NumberedNamesKeepTheExtension) {
  const struct {
    const char* target;
    unsigned n;
    const char* name;
  } cases[] = {{"/d/report.pdf", 0, "/d/report.pdf"},     {"/d/report.pdf", 1, "/d/report.pdf"},
               {"/d/report.pdf", 2, "/d/report (2).pdf"}, {"/d/notes", 3, "/d/notes (3)"},
               {"/d/a.tar.gz", 2, "/d/a.tar (2).gz"},     {"/d/.profile", 2, "/d/.profile (2)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(numbered_name(c.target, c.n).string(), c.name);
  }
}

TEST_F(DownloadTest, APublicDownloadUsesThePublishedKeyAndSignsNothing) {
  start_hosts(3);
  prepare(50'000, 1, "secret-name.doc");
  place(30, round_robin());
  Result<DownloadOut> refused = run(service()->download_public(30, dest()));
  EXPECT_ERR(refused, ErrorCode::Unauthorized);
  EXPECT_EQ(refused.error().text(), kNotPublic);

  ASSERT_OK(run(sync_->record_public(30, chain::to_hex(prepared_.file_key))));
  Result<DownloadOut> out = run(service()->download_public(30, dest()));
  ASSERT_OK(out);
  EXPECT_EQ(listing(dest()), std::vector<std::string>{"velnar-30.bin"});
  EXPECT_TRUE(read_file(dest() / "velnar-30.bin") == plain_);
  EXPECT_EQ(receipts_seen(), 0u);
  for (const auto& h : hosts_) {
    EXPECT_EQ(h.server->last_auth(), std::nullopt);
  }
}

TEST_F(DownloadTest, OwnDownloadRefusals) {
  start_hosts(3);
  prepare(20'000, 1);
  Result<DownloadOut> missing = own(1, dest());
  EXPECT_ERR(missing, AppError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), kOrderNotFound);

  place(2, round_robin());
  exec("UPDATE chain_orders SET manifest = NULL WHERE order_id = 2");
  Result<DownloadOut> no_manifest = own(2, dest());
  EXPECT_ERR(no_manifest, AppError::Kind::NotFound);
  EXPECT_EQ(no_manifest.error().text(), kNoManifest);

  // A manifest sealed under another root key does not open.
  place(3, round_robin());
  codec::Manifest m = codec::manifest::open(root_key_, prepared_.manifest).value();
  core::Bytes32 other{};
  other.fill(7);
  const auto sealed = codec::manifest::seal(other, codec::ManifestNonce{}, m).value();
  run(pool_->run([sealed](db::Connection& c) {
    return c.execute("UPDATE chain_orders SET manifest = ? WHERE order_id = 3", {db::Param(std::span(sealed))});
  })).value();
  Result<DownloadOut> locked = own(3, dest());
  EXPECT_ERR(locked, ErrorCode::Unauthorized);
  EXPECT_EQ(locked.error().text(), kManifestLocked);
  EXPECT_FALSE(std::filesystem::exists(dest()));
}

TEST_F(DownloadTest, ResultJsonHasSortedKeysAndPairsForFailures) {
  DownloadOut out;
  out.order_id = 9;
  out.path = "/d/f";
  out.bytes = 3;
  out.total_ms = 4;
  out.timings = {{5, "0xa", "ok", 1}, {std::nullopt, "0xb", "cancelled", 2}};
  out.fastest = {"0xa"};
  out.failed = {{3, "0xc"}};
  EXPECT_EQ(to_json(out).dump(),
            R"({"bytes":3,"failed":[[3,"0xc"]],"fastest":["0xa"],"order_id":9,"path":"/d/f","reconstructed":false,)"
            R"("timings":[{"ms":5,"provider":"0xa","result":"ok","slot":1},)"
            R"({"ms":null,"provider":"0xb","result":"cancelled","slot":2}],"total_ms":4})");
}

}  // namespace
}  // namespace velnar::node::download
