/*
 * Runs the offer service against a scripted chain, with a store that writes real files, a settable
 * clock and captured log events. A case scripts what the chain will answer, drives the service,
 * then checks the result against the traces it left: calls the chain received, the slot's record
 * and files, reserved bytes and log messages. The groups follow a shard's path, from the posted
 * offer through the intake and the match on chain to the upkeep that settles slots left matching.
 * Checking what did not happen, such as a chain call or a byte read, matters as much as the
 * returned error.
 */
#include "node/features/offers/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "node/features/offers/testing/offers_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/telemetry/capture.hpp"

// The error's user sentence.
#define EXPECT_ERR_TEXT(r, text)                                   \
  do {                                                             \
    const auto& velnar_r_ = (r);                                   \
    ASSERT_FALSE(velnar_r_.has_value());                           \
    EXPECT_EQ(velnar_r_.error().public_message(), std::string(text)); \
  } while (false)

namespace velnar::node::offers {
namespace {

namespace asio = boost::asio;
using storage::ShardState;
using transport::testing::StringReader;

// The inherited fixture serves cases that need one service. Table cases make their own
// OffersFixture for each row instead, so that records, reservations and counted chain calls of one
// row cannot change the result of the next.
class OffersTest : public ::testing::Test, protected testing::OffersFixture {
 protected:
  // Sends one body through the service's put and keeps how much of it was taken. The count is
  // saved for refused transfers too, which lets a case show that a refusal came before the first
  // byte.
  Result<void> put(OfferService& service, std::uint32_t slot, const std::string& bytes,
                   std::uint64_t order = kOrder, std::uint64_t len = kLen) {
    StringReader reader(bytes, 1000);
    Result<void> r = run(service.put(order, slot, len, reader));
    consumed_ = reader.consumed();
    return r;
  }
  bool any_file(std::uint32_t slot, std::uint64_t order = kOrder) {
    const auto path = store()->shard_path(order, slot);
    for (const std::string ext : {".shard", ".shard.part", ".tree", ".tree.part"}) {
      if (std::filesystem::exists(std::filesystem::path(path).replace_extension(ext))) {
        return true;
      }
    }
    return false;
  }
  // Puts a shard straight into the store, without the intake. Its record starts as Matching, the
  // state between a finished intake and a settled match, so it is the starting point for the match
  // and reconcile cases.
  storage::StoredShard recorded(std::uint32_t slot, std::uint64_t order = kOrder) {
    // The store can still be null here; offers() creates it along with a service. A case that
    // already made its service keeps that store.
    if (!store()) {
      offers();
    }
    return store_shard(slot, order);
  }
  // Bytes the last put took from its reader, refused or not.
  std::size_t consumed_ = 0;
};

// The messages of the offer service's events at `level`, in order.
std::vector<std::string> messages(const telemetry::LogCapture& capture, telemetry::Level level) {
  std::vector<std::string> out;
  for (const auto& e : capture.events(level, kOffersTarget)) {
    out.push_back(e.message);
  }
  return out;
}

// ---- Offer ----

TEST_F(OffersTest, PostKeyFollowsSecondsAndTerms) {
  // Four posts show what the key depends on. The first two share the second and the terms, so they
  // share a key; the third changes only the tolerance, from 50 to 51, and the fourth only the
  // clock. Either change alone must give a new key.
  telemetry::LogCapture capture;
  auto service = offers();
  ASSERT_OK(service->set_endpoint(R"("node-a")"));
  const OfferInput input{100, 1000, 30, 50, true};
  ASSERT_OK(run(service->post_offer(input)));
  ASSERT_OK(run(service->post_offer(input)));
  OfferInput other = input;
  other.tolerance_bps = 51;
  ASSERT_OK(run(service->post_offer(other)));
  // Back to the first post's terms, one tick later: a key built from the terms alone would repeat
  // here.
  clock().set(clock().now() + 1);
  ASSERT_OK(run(service->post_offer(input)));
  const auto keys = chain().keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_NE(keys[0], keys[3]);
  EXPECT_TRUE(keys[0].starts_with("post_offer:1000:")) << keys[0];
  // The part after the time is exactly eight characters, whatever the terms are.
  EXPECT_EQ(keys[0].size(), std::string("post_offer:1000:").size() + 8);
  EXPECT_EQ(chain().posts()[0].second, R"({"iroh":"node-a"})");
  const auto posted = capture.events(telemetry::Level::Info, kOffersTarget);
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].message, "đã đăng chào giá");
  EXPECT_EQ(posted[0].field("price"), "100");
  EXPECT_EQ(posted[0].field("capacity"), "1000");
  EXPECT_EQ(posted[0].field("auto_match"), "true");
}

// The limit is the whole allocation, not what is left of it. With 4096 of 10,000 bytes in use only
// 5904 are free, yet an offer of 10,000 passes, because shards already held count inside the
// offered capacity. One byte more is refused before the chain is called.
TEST_F(OffersTest, CapacityUpToTheAllocationWithShardsHeld) {
  auto service = offers({}, 10'000);
  store_shard(0, kOrder);  // 4096 bytes used, held inside the offer's capacity
  ASSERT_OK(service->set_endpoint("1"));
  EXPECT_OK(run(service->post_offer(OfferInput{1, 10'000, 1, 0, true})));
  auto refused = run(service->post_offer(OfferInput{1, 10'001, 1, 0, true}));
  EXPECT_ERR_TEXT(refused, "The offered capacity (10001 bytes) is larger than the storage allocation (10000 bytes).");
  EXPECT_EQ(chain().count("post_offer"), 1u);
}

// Without an endpoint renters could not reach the node, so the post ends with NotReady and the
// chain sees no call.
TEST_F(OffersTest, PostNeedsAnEndpoint) {
  auto service = offers();
  auto r = run(service->post_offer(OfferInput{1, 1, 1, 0, true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotReady);
  EXPECT_EQ(chain().count("post_offer"), 0u);
}

// Keys are sorted at each depth and spaces dropped, while arrays keep their order. Two spellings
// of one address therefore give the same text, and a text comparison is enough to see whether the
// address changed.
TEST_F(OffersTest, EndpointIsCompactWithSortedKeys) {
  auto service = offers();
  ASSERT_OK(service->set_endpoint(R"({ "b" : 1, "a" : {"z": 2, "y": [1, {"d": 0, "c": null}]} })"));
  EXPECT_EQ(service->endpoint(), R"({"iroh":{"a":{"y":[1,{"c":null,"d":0}],"z":2},"b":1}})");
  auto bad = service->set_endpoint("{nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidInput);
  EXPECT_TRUE(bad.error().display().find("Invalid iroh address: ") != std::string::npos) << bad.error().display();
  // The failed call must leave the earlier endpoint in place, not clear it.
  EXPECT_EQ(service->endpoint(), R"({"iroh":{"a":{"y":[1,{"c":null,"d":0}],"z":2},"b":1}})");
}

// Changing auto-match means posting the offer again with one flag changed, so it needs an active
// offer to copy the terms from. Reading an inactive offer is not an error: the result is a success
// that holds nothing.
TEST_F(OffersTest, AutoMatchAndReadNeedAnActiveOffer) {
  auto service = offers();
  chain().offer.active = false;
  auto r = run(service->set_auto_match(false));
  EXPECT_ERR_TEXT(r, "No offer has been posted yet.");
  EXPECT_EQ(chain().count("post_offer"), 0u);
  auto view = run(service->get_offer());
  ASSERT_OK(view);
  EXPECT_FALSE(view->has_value());

  chain().offer.active = true;
  ASSERT_OK(run(service->set_auto_match(false)));
  ASSERT_EQ(chain().posts().size(), 1u);
  EXPECT_FALSE(chain().posts()[0].first.auto_match);
  // The endpoint already on chain is carried over. Posting an empty one instead would cut the
  // offer off from its address.
  EXPECT_EQ(chain().posts()[0].second, R"({"iroh":"old"})");  // no endpoint of our own yet
  telemetry::LogCapture capture;
  ASSERT_OK(run(service->withdraw_offer()));
  EXPECT_EQ(chain().keys().back(), "withdraw_offer:1000");
  EXPECT_EQ(messages(capture, telemetry::Level::Info), std::vector<std::string>{"đã rút chào giá"});
}

TEST(OfferPreview, Table) {
  struct Row {
    const char* name;
    core::U128 price;
    std::uint64_t bytes, duration;
    std::uint32_t k;
    std::uint64_t period;
    OfferPreview want;
  };
  // per_check = ceil(price * bytes * step * period / 2.592e18), at least 1.
  constexpr core::U128 kUnit = 2'592'000'000'000'000'000ULL;
  // The four results are the pay for one check, the pay for all checks, that pay less the pool's
  // share, and the collateral. A price of kUnit cancels the divisor, so per_check is bytes * step
  // * period. Rounding is done per check, before multiplying: 259,201 less floor(25,920.1) is
  // 233,281, times 1000 checks gives 233,281,000. The collateral in these rows is floor(1.2 *
  // 259,201) = 311,041 per check, giving 311,041,000; multiplying first would give 311,041,200.
  const std::vector<Row> rows = {
      {"duration 0", 1, 1, 0, 1, 86'400, {"1", "0", "0", "0"}},
      // No check: nothing is earned or locked, though one check would pay 4.
      {"duration 0, per_check 4", 4 * kUnit, 1, 0, 1, 1, {"4", "0", "0", "0"}},
      // One check: the market keeps floor(10 %) for the reward pool, nothing of 4 or 1.
      {"per_check 4", 4 * kUnit, 1, 1, 1, 1, {"4", "4", "4", "4"}},
      {"per_check 1", 1, 1, 1, 1, 1, {"1", "1", "1", "1"}},
      {"per_check 4, k 2", 4 * kUnit, 1, 1, 2, 1, {"4", "4", "4", "4"}},
      // One step whatever the duration: 1000 checks of one 259,201 s period.
      {"period 259201", kUnit, 1, 1000, 1, 259'201, {"259201", "259201000", "233281000", "311041000"}},
      // Against "thirty days" below: step 1, so 30 checks where a day's period gives 10.
      {"period 259201, duration 30", kUnit, 1, 30, 1, 259'201, {"259201", "7776030", "6998430", "9331230"}},
      // 30 periods of a day: step 3, 10 checks, per_check 3 * 86400.
      {"thirty days", kUnit, 1, 30, 1, 86'400, {"259200", "2592000", "2332800", "3110400"}},
  };
  // A step of 3 with a period of a day spans 259,200 s, so 30 periods hold 10 checks. A period of
  // 259,201 s is already longer than that span, which is why its step stays 1 and 30 periods hold
  // 30 checks.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = preview(row.price, row.bytes, row.duration, row.k, row.period);
    ASSERT_OK(got);
    EXPECT_EQ(*got, row.want);
  }
  // The product of the largest 128-bit price and 2^63 bytes cannot fit in 128 bits; it must end as
  // an error and not wrap to a small price.
  EXPECT_ERR_TEXT(preview(core::kU128Max, std::uint64_t{1} << 63, 10, 1, 86'400), "The number is too large.");
  // Here the other inputs are all 1, so k alone drives the result out of range.
  EXPECT_ERR_TEXT(preview(1, 1, 1, 0x7000'0000u, 1), "The number is too large.");
}

// ---- Intake ----

// A body of `bytes` and then endless filler (or the end of the stream): counts
// what the intake takes and notes, at its first read, what the intake had done.
class CountingReader final : public transport::ByteReader {
 public:
  CountingReader(std::string bytes, bool filler, testing::OffersFixture& fixture)
      : bytes_(std::move(bytes)), filler_(filler), fixture_(fixture) {}

  // Plays the sender and takes a snapshot at the same time. The first call records which chain
  // calls had been made and how many bytes were reserved, which proves the order of the intake's
  // steps. With filler the stream has no end, so an intake that reads past the declared length
  // shows up in consumed().
  Task<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (reads_++ == 0) {
      calls_at_first_read = fixture_.chain().calls();
      auto space = co_await fixture_.store()->capacity();
      // All bits set stands for a capacity that could not be read, so the later comparison with
      // kLen fails instead of passing by chance.
      reserved_at_first_read = space ? space->reserved : ~std::uint64_t{0};
    }
    // Filler also advances pos_, so it can pass the end of the real bytes. Without the inner min
    // the unsigned subtraction would wrap, for example 4096 - 5000, and the copy would run off the
    // string.
    std::size_t n = std::min<std::size_t>(buffer.size(), bytes_.size() - std::min(pos_, bytes_.size()));
    if (n > 0) {
      std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    } else if (filler_) {
      // The whole buffer is filled with bytes that are not the shard's. Without filler n stays 0,
      // which the intake sees as the end of the stream.
      n = buffer.size();
      std::memset(buffer.data(), 0xEE, n);
    }
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }
  int reads() const { return reads_; }

  std::vector<std::string> calls_at_first_read;
  std::uint64_t reserved_at_first_read = 0;

 private:
  std::string bytes_;
  bool filler_;
  testing::OffersFixture& fixture_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

// Every file below `dir`.
std::set<std::string> files_under(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The walk uses error codes and does not throw: a directory that does not exist gives an empty
  // set, and an error on the way ends the walk with what was found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().string());
  }
  return out;
}

// What an intake leaves of the slot's files: nothing written at all, files
// written and deleted again, or the shard and its tree in place.
enum class Files { Untouched, Deleted, Kept };

// One intake and everything it should leave behind. The defaults describe the commonest outcome, a
// refusal before the stream is touched: no files, no record, no bytes taken and nothing reserved.
// Such rows need only a script, a code and a sentence.
struct IntakeRow {
  const char* name;
  // Runs once the service and its store exist and before the put, so it may change the chain's
  // answers and also store or reserve shards.
  std::function<void(testing::OffersFixture&)> script;
  std::uint32_t slot = 0;
  std::uint64_t len = testing::OffersFixture::kLen;
  std::optional<ErrorCode> code;  // none: success
  std::string text;
  Files files = Files::Untouched;
  std::optional<ShardState> record;  // the slot's record afterwards; none: no record
  // Bytes the intake should take from the stream: zero when admission refuses, and kLen when only
  // the fingerprint check does.
  std::size_t consumed = 0;
  // The storage allocation the service is built with, not the offer's capacity. The large default
  // keeps space from being the reason for a refusal in other rows.
  std::uint64_t capacity = std::uint64_t{1} << 40;
  std::size_t body = testing::OffersFixture::kLen;  // bytes of the shard sent before the filler
  bool filler = true;                               // false: the stream ends after `body`
  // Nonzero only where the script itself holds a reservation, which the refused intake must leave
  // alone.
  std::uint64_t reserved_after = 0;
};

// The number in a row's name is the intake step that should decide it. Steps up to 11 are
// admission and must finish without touching the stream; step 12 receives the bytes, 13 compares
// them with the chain, and the last row passes them all.
TEST_F(OffersTest, IntakeTableByStep) {
  using F = testing::OffersFixture;
  // A reservation held by the script for the row's length (another transfer of the order).
  std::optional<storage::Reservation> held;
  // The table captures held by reference, so a reservation made inside a script outlives the
  // script's call and is still there while the put runs.
  const std::vector<IntakeRow> rows = {
      {"1 no wallet", [](F& f) { f.chain().me_error = AppError::rule(ErrorCode::Locked, "No wallet."); }, 0, kLen,
       ErrorCode::Locked, "No wallet."},
      {"2 inactive", [](F& f) { f.chain().offer.active = false; }, 0, kLen, ErrorCode::ProviderUnavailable,
       "This provider has no active offer."},
      {"3 auto-match off", [](F& f) { f.chain().offer.auto_match = false; }, 0, kLen,
       ErrorCode::ProviderUnavailable, "This provider has auto-match turned off."},
      {"4 no order", [](F& f) { f.chain().orders.erase(kOrder); }, 0, kLen, ErrorCode::NotFound,
       "Order 9 not found."},
      {"5 slot out of range", [](F&) {}, kSlots, kLen, ErrorCode::InvalidInput,
       "The slot index is out of range for this order."},
      {"6 no slot", [](F& f) { f.chain().slots.erase({kOrder, 0}); }, 0, kLen, ErrorCode::NotFound,
       "Slot 9/0 not found."},
      {"7 raw status 7", [](F& f) { f.chain().slots[{kOrder, 0}].status = slot_status(7); }, 0, kLen,
       ErrorCode::Conflict, "This slot is no longer open."},
      {"7 matched", [](F& f) { f.chain().slots[{kOrder, 0}].status = SlotStatus::Matched; }, 0, kLen,
       ErrorCode::Conflict, "This slot is no longer open."},
      {"8 length", [](F&) {}, 0, kLen - 1, ErrorCode::InvalidInput,
       "The shard length differs from the order's shard size."},
      {"9 price below, tolerance 0", [](F& f) { f.chain().offer.price = 101; }, 0, kLen, ErrorCode::Conflict,
       "The order does not fit this provider's offer."},
      {"9 duration", [](F& f) { f.chain().offer.max_duration = 29; }, 0, kLen, ErrorCode::Conflict,
       "The order does not fit this provider's offer."},
      {"9 capacity", [](F& f) { f.chain().offer.capacity_bytes = kLen - 1; }, 0, kLen, ErrorCode::Conflict,
       "The order does not fit this provider's offer."},
      {"10 slot price overflow",
       [](F& f) {
         // Twice this value is still within 128 bits and three times is not, so 3 is the smallest
         // number of checks that makes the slot price overflow.
         f.chain().orders[kOrder].per_check = core::kU128Max / 2;
         f.chain().orders[kOrder].checks = 3;
       },
       0, kLen, ErrorCode::InvalidInput, "The slot price overflows."},
      {"11 another shard of the order in transfer",
       [&held](F& f) { held.emplace(f.run(f.store()->reserve(kOrder, 1, kLen)).value()); }, 0, kLen,
       ErrorCode::Conflict, "Another shard of this order is being received.", Files::Untouched, std::nullopt, 0,
       std::uint64_t{1} << 40, kLen, true, kLen},
      {"11 a slot of the order held", [](F& f) { f.store_shard(1, kOrder); }, 0, kLen, ErrorCode::Conflict,
       "This provider already holds a slot of this order."},
      {"11 no space", [](F&) {}, 0, kLen, ErrorCode::Conflict, "Not enough storage space.", Files::Untouched,
       std::nullopt, 0, kLen - 1},
      {"12 short stream", [](F&) {}, 0, kLen, ErrorCode::Network, "The shard is shorter than declared.",
       Files::Deleted, std::nullopt, kLen - 1, std::uint64_t{1} << 40, kLen - 1, false},
      {"13 root mismatch", [](F& f) { f.chain().slots[{kOrder, 0}].root[0] ^= 1; }, 0, kLen,
       ErrorCode::RootMismatch, "The shard does not match its on-chain fingerprint.", Files::Deleted, std::nullopt,
       kLen},
      {"13 leaf count mismatch", [](F& f) { f.chain().slots[{kOrder, 0}].leaf_count = kLen / 32 + 1; }, 0, kLen,
       ErrorCode::RootMismatch, "The shard does not match its on-chain fingerprint.", Files::Deleted, std::nullopt,
       kLen},
      {"14-17 admitted and matched", [](F&) {}, 0, kLen, std::nullopt, "", Files::Kept, ShardState::Matched, kLen},
  };
  for (const IntakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OffersFixture fresh;
    auto service = fresh.offers({}, row.capacity);
    // Comes after the service is built because some scripts use the store.
    row.script(fresh);
    // Taken after the script, since the row with a slot already held writes files of its own. Only
    // what the intake adds should count as a change.
    const auto before = files_under(fresh.root());
    CountingReader reader(shard_bytes(kOrder, row.slot).substr(0, row.body), row.filler, fresh);
    telemetry::LogCapture capture;
    Result<void> r = fresh.run(service->put(kOrder, row.slot, row.len, reader));
    if (row.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), *row.code);
      EXPECT_EQ(r.error().public_message(), row.text);
      // A refusal logs exactly one info event, whatever step it comes from. Its code field is what
      // tells the causes apart.
      const auto infos = capture.events(telemetry::Level::Info, kOffersTarget);
      ASSERT_EQ(infos.size(), 1u);
      EXPECT_EQ(infos[0].message, "từ chối mảnh");
      EXPECT_EQ(infos[0].field("order"), "9");
      EXPECT_EQ(infos[0].field("slot"), std::to_string(row.slot));
      EXPECT_EQ(infos[0].field("code"), code_name(*row.code));
      const auto warns = capture.events(telemetry::Level::Warn, kOffersTarget);
      // A fingerprint mismatch adds a warning, as the sender delivered the full length but the
      // wrong content. Other refusals stay at info level.
      if (row.code == ErrorCode::RootMismatch) {
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(warns[0].message, "mảnh nhận được không khớp dấu vân tay trên chuỗi");
        EXPECT_EQ(warns[0].field("order_id"), "9");
        EXPECT_EQ(warns[0].field("slot"), "0");
      } else {
        EXPECT_TRUE(warns.empty());
      }
    } else {
      EXPECT_OK(r);
      EXPECT_EQ(messages(capture, telemetry::Level::Info),
                (std::vector<std::string>{"mảnh khớp dấu vân tay, khoá thế chấp và khớp chỗ", "đã khớp chỗ"}));
      const auto infos = capture.events(telemetry::Level::Info, kOffersTarget);
      ASSERT_EQ(infos.size(), 2u);
      EXPECT_EQ(infos[1].field("tx"), "0x" + std::string(64, 'c'));
    }

    // Bytes: none before step 12, and never one past len.
    EXPECT_EQ(reader.consumed(), row.consumed);
    // Rows refused in admission never read, so their snapshot is empty and is skipped. For the
    // others, the slot had been looked up and the full length reserved before the first byte,
    // while no collateral had been locked for bytes not yet checked.
    if (reader.reads() > 0) {
      const auto& calls = reader.calls_at_first_read;
      EXPECT_NE(std::find(calls.begin(), calls.end(), "get_slot"), calls.end());
      EXPECT_EQ(std::find(calls.begin(), calls.end(), "ensure_collateral"), calls.end());
      EXPECT_EQ(reader.reserved_at_first_read, kLen);
    }

    const auto path = fresh.store()->shard_path(kOrder, row.slot);
    const bool shard_file = std::filesystem::exists(path);
    const bool tree_file = std::filesystem::exists(std::filesystem::path(path).replace_extension(".tree"));
    const bool part_file = std::filesystem::exists(path.string() + ".part");
    switch (row.files) {
      case Files::Untouched:
        // Compares the paths of the whole tree, so even an empty or temporary file left anywhere
        // by a refused admission would show.
        EXPECT_EQ(files_under(fresh.root()), before);
        break;
      case Files::Deleted:
        EXPECT_FALSE(shard_file || tree_file || part_file);
        break;
      case Files::Kept:
        EXPECT_TRUE(shard_file && tree_file);
        EXPECT_FALSE(part_file);
        break;
    }
    auto got = fresh.run(fresh.store()->get(kOrder, row.slot));
    ASSERT_OK(got);
    // A refusal in the intake leaves no record at all. A match that fails later differs: there a
    // Rejected record stays.
    EXPECT_EQ(got->has_value() ? std::optional<ShardState>((*got)->state) : std::nullopt, row.record);
    auto space = fresh.run(fresh.store()->capacity());
    ASSERT_OK(space);
    // On success the reservation has turned into used bytes, and on failure it has been given
    // back. Either way none of the intake's own may remain, or the space would stay blocked.
    EXPECT_EQ(space->reserved, row.reserved_after);
    // Collateral is secured only after the bytes have matched the fingerprint, so just the
    // admitted row reaches that call.
    EXPECT_EQ(fresh.chain().count("ensure_collateral"), row.code ? 0u : 1u);
    // Drops the script's reservation while the store it came from still exists; fresh ends with
    // this pass of the loop, held does not.
    held.reset();
  }
}

// The order pays 100. With tolerance 0 an ask of 100 fits and 101 does not. A tolerance of 10,000
// basis points is the whole ask, so even 1,000,000 fits a price of 100. A tolerance of 10,001 must
// behave the same: 10,000 - 10,001 in unsigned arithmetic would wrap and refuse the order.
TEST_F(OffersTest, IntakeToleranceBounds) {
  struct Row {
    const char* name;
    core::U128 ask;
    std::uint32_t tolerance;
    bool fits;
  };
  const std::vector<Row> rows = {{"tolerance 0, equal price", 100, 0, true},
                                 {"tolerance 0, ask above", 101, 0, false},
                                 {"tolerance above 10000", 1'000'000, 10'001, true},
                                 {"tolerance 10000", 1'000'000, 10'000, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OffersFixture fresh;
    fresh.chain().offer.price = row.ask;
    fresh.chain().offer.tolerance_bps = row.tolerance;
    auto service = fresh.offers();
    StringReader reader(shard_bytes(kOrder, 0));
    Result<void> r = fresh.run(service->put(kOrder, 0, kLen, reader));
    EXPECT_EQ(r.has_value(), row.fits) << (r ? "" : r.error().display());
  }
}

TEST_F(OffersTest, IntakeStoresRecordsAndMatchesReadingOnlyLen) {
  auto service = offers();
  const std::string bytes = shard_bytes(kOrder, 1);
  // The extra text stands for bytes that belong to whatever follows on the same stream. Taking
  // even one of them would spoil the next request, so the count must be exactly kLen.
  ASSERT_OK(put(*service, 1, bytes + "trailing bytes of another request"));
  EXPECT_EQ(consumed_, kLen);
  auto shard = record(1);
  ASSERT_TRUE(shard);
  EXPECT_EQ(shard->state, ShardState::Matched);
  EXPECT_EQ(shard->match_tx, "0x" + std::string(64, 'c'));
  EXPECT_EQ(shard->first_period, 5u);
  EXPECT_EQ(shard->collateral, 70u);
  EXPECT_EQ(shard->owner, "0xabababababababababababababababababababab");
  EXPECT_EQ(storage::testing::read_bytes(shard->path), bytes);
  EXPECT_EQ(chain().keys().back(), "match_slot:9:1");
  ASSERT_EQ(chain().matches().size(), 1u);
  EXPECT_EQ(chain().matches()[0].block, 7u);
  // The amount given to the match is the same 70 that the record keeps.
  EXPECT_EQ(chain().matches()[0].collateral, 70u);
  auto space = run(store()->capacity());
  ASSERT_OK(space);
  EXPECT_EQ(space->reserved, 0u);
  // The bytes moved from reserved to used, and are counted only once.
  EXPECT_EQ(space->used, kLen);

  // 11: a second slot of an order held here.
  auto again = put(*service, 2, shard_bytes(kOrder, 2));
  EXPECT_ERR_TEXT(again, "This provider already holds a slot of this order.");
  EXPECT_EQ(consumed_, 0u);
}

TEST_F(OffersTest, IntakeSpaceAndStreamFailures) {
  {
    SCOPED_TRACE("11 no space");
    auto service = offers({}, kLen - 1);
    auto r = put(*service, 0, shard_bytes(kOrder, 0));
    EXPECT_ERR_TEXT(r, "Not enough storage space.");
    EXPECT_EQ(consumed_, 0u);
  }
  {
    SCOPED_TRACE("12 short stream");
    testing::OffersFixture fresh;
    auto service = fresh.offers();
    StringReader reader(shard_bytes(kOrder, 0).substr(0, kLen - 1));
    auto r = fresh.run(service->put(kOrder, 0, kLen, reader));
    // The stream ended one byte early. That is a Network error, not a wrong fingerprint: nothing
    // was compared, and the same shard can be sent again because no record or reservation stays.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Network);
    EXPECT_EQ(r.error().public_message(), "The shard is shorter than declared.");
    EXPECT_FALSE(std::filesystem::exists(fresh.store()->shard_path(kOrder, 0).string() + ".part"));
    auto space = fresh.run(fresh.store()->capacity());
    ASSERT_OK(space);
    EXPECT_EQ(space->reserved, 0u);
    auto got = fresh.run(fresh.store()->get(kOrder, 0));
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
  }
  {
    SCOPED_TRACE("13 root mismatch");
    testing::OffersFixture fresh;
    // Flips one bit of the root on chain, leaving the bytes sent as they were.
    fresh.chain().slots[{kOrder, 0}].root[0] ^= 1;
    auto service = fresh.offers();
    StringReader reader(shard_bytes(kOrder, 0));
    auto r = fresh.run(service->put(kOrder, 0, kLen, reader));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::RootMismatch);
    const auto path = fresh.store()->shard_path(kOrder, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).replace_extension(".tree")));
    auto got = fresh.run(fresh.store()->get(kOrder, 0));
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(fresh.chain().count("ensure_collateral"), 0u);
    // The tree computed for the comparison must not stay in the cache either, as the shard it
    // describes has been deleted.
    EXPECT_EQ(fresh.store()->tree_cache().trees, 0u);
  }
  {
    SCOPED_TRACE("13 leaf count mismatch");
    testing::OffersFixture fresh;
    // 4096 bytes make 128 leaves of 32 bytes, and the chain now says 129. The root is still right,
    // so this shows the leaf count is compared on its own.
    fresh.chain().slots[{kOrder, 0}].leaf_count = kLen / 32 + 1;
    auto service = fresh.offers();
    StringReader reader(shard_bytes(kOrder, 0));
    auto r = fresh.run(service->put(kOrder, 0, kLen, reader));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::RootMismatch);
  }
}

// A reader that yields one byte per `gap`.
class TrickleReader final : public transport::ByteReader {
 public:
  explicit TrickleReader(std::chrono::milliseconds gap) : gap_(gap) {}
  // Gives one byte after each gap and never ends, so only the service's own time limits can stop
  // the transfer.
  Task<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, gap_);
    co_await timer.async_wait(asio::use_awaitable);
    buffer[0] = 0;
    ++read_;
    co_return 1;
  }
  std::size_t read_ = 0;

 private:
  std::chrono::milliseconds gap_;
};

// Each row lets one limit fire and keeps the other far away. At one byte per 10 ms each read is
// quick enough for the 5 s idle limit, but 4096 bytes would need about 41 s and the total of 1 s
// ends it after roughly 100. In the second row the first byte would take 5 s, so the idle limit of
// 500 ms ends the very first read.
TEST_F(OffersTest, TricklingTransferEndsAndFreesTheOrder) {
  struct Row {
    const char* name;
    std::chrono::milliseconds idle, total, gap;
  };
  // The limits leave room for the whole second put on a loaded machine.
  const std::vector<Row> rows = {{"total limit", std::chrono::seconds(5), std::chrono::milliseconds(1000),
                                  std::chrono::milliseconds(10)},
                                 {"idle limit", std::chrono::milliseconds(500), std::chrono::seconds(60),
                                  std::chrono::seconds(5)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OffersFixture fresh;
    OfferOptions options;
    options.read_idle = row.idle;
    options.transfer_limit = row.total;
    auto service = fresh.offers(options);
    TrickleReader slow(row.gap);
    auto r = fresh.run(service->put(kOrder, 0, kLen, slow));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Network);
    EXPECT_EQ(r.error().public_message(), "The shard did not arrive in time.");
    EXPECT_FALSE(std::filesystem::exists(fresh.store()->shard_path(kOrder, 0).string() + ".part"));
    // The order's reservation is gone: another slot of it is admitted.
    StringReader reader(shard_bytes(kOrder, 1));
    // The same service must accept this at once. If the stopped transfer still held its
    // reservation, the put would be refused because another shard of the order is being received.
    EXPECT_OK(fresh.run(service->put(kOrder, 1, kLen, reader)));
  }
}

TEST_F(OffersTest, TransferLimitDefaultsToTheMatchWindow) {
  testing::OffersFixture fresh;
  OfferOptions options;
  // Built directly so that the options arrive with no transfer limit set. The fixture's service()
  // is the storage service here, not the offer service.
  auto service = OfferService::build(fresh.pool(), fresh.service(), fresh.chain_ptr(), fresh.shared_clock(), options);
  StringReader reader(shard_bytes(kOrder, 0));
  EXPECT_OK(fresh.run(service->put(kOrder, 0, kLen, reader)));
  // With no limit given, the service works the match window out from the chain's period length,
  // and one read of it is enough for one transfer.
  EXPECT_EQ(fresh.chain().count("period_len"), 1u);
}

// ---- Matching ----

TEST_F(OffersTest, ConcurrentMatchesOfOneSlotMatchOnce) {
  // First a match runs against a reconcile pass of the same slot, then against a second match. The
  // reconcile may skip the slot and still succeeds, whereas a second direct match gets an error;
  // in both cases the chain sees one transaction.
  auto service = offers();
  auto shard = recorded(0);
  auto both = [](std::shared_ptr<OfferService> s, storage::StoredShard a) -> Task<std::pair<Result<void>, Result<void>>> {
    using namespace asio::experimental::awaitable_operators;
    // Both tasks take turns on one executor, and the operator waits for the two of them. Failures
    // travel as values and not as exceptions, so the loser's early error does not cancel the
    // winner.
    auto [x, y] = co_await (s->match_guarded(a) && s->reconcile());
    co_return std::pair<Result<void>, Result<void>>(std::move(x), std::move(y));
  };
  auto [first, second] = run(both(service, shard));
  EXPECT_OK(first);
  EXPECT_OK(second);
  EXPECT_EQ(chain().count("match_slot"), 1u);
  EXPECT_EQ(record(0)->state, ShardState::Matched);

  // Slot 0 of the first order is matched by now, so the second half needs an order of its own.
  add_order(10);
  auto other = recorded(0, 10);
  auto two = [](std::shared_ptr<OfferService> s, storage::StoredShard a) -> Task<std::pair<Result<void>, Result<void>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (s->match_guarded(a) && s->match_guarded(a));
    co_return std::pair<Result<void>, Result<void>>(std::move(x), std::move(y));
  };
  auto [a, b] = run(two(service, other));
  // Exactly one succeeds. Which one it is depends on the scheduling and is left open.
  EXPECT_NE(a.has_value(), b.has_value());
  const Result<void>& loser = a ? b : a;
  EXPECT_ERR_TEXT(loser, "This slot is already being matched.");
  // One match from each half, so the losing call sent nothing.
  EXPECT_EQ(chain().count("match_slot"), 2u);
  EXPECT_FALSE(service->is_matching(10, 0));
}

// A failed match call is not the last word. When the chain shows the slot already belongs to this
// node, the earlier match counts: the shard is kept and its first period, 12, is read from the
// slot.
TEST_F(OffersTest, SlotAlreadyMineEndsMatchedWithEmptyTx) {
  auto service = offers();
  auto shard = recorded(0);
  chain().match_error = AppError::chain("execution reverted");
  auto& slot = chain().slots[{kOrder, 0}];
  slot.status = SlotStatus::Matched;
  slot.provider = chain().me_addr;
  slot.first_period = 12;
  ASSERT_OK(run(service->match_guarded(shard)));
  auto got = record(0);
  EXPECT_EQ(got->state, ShardState::Matched);
  // The transaction hash is empty because this call failed and the slot does not say which
  // transaction took it.
  EXPECT_EQ(got->match_tx, "");
  EXPECT_EQ(got->first_period, 12u);
  EXPECT_TRUE(std::filesystem::exists(got->path));
}

// Once the bytes are stored, a definite failure keeps the record as Rejected with the error text
// and deletes the file. Short collateral stops before any match is sent, so that row expects 0
// matches. In the other row the call goes through but the slot does not become this node's, so it
// expects 1.
TEST_F(OffersTest, FailedMatchesReject) {
  struct Row {
    const char* name;
    std::function<void(testing::ScriptedOfferChain&)> script;
    bool confirmed_row;
    ErrorCode code;
    std::size_t matches;
  };
  const std::vector<Row> rows = {
      {"short collateral",
       [](testing::ScriptedOfferChain& c) {
         c.collateral_error = AppError::rule(ErrorCode::InsufficientFunds, "Not enough ZODI to lock the collateral.");
       },
       false, ErrorCode::InsufficientFunds, 0},
      {"another provider", [](testing::ScriptedOfferChain& c) { c.match_takes_slot = false; }, true, ErrorCode::Chain,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OffersFixture fresh;
    auto service = fresh.offers();
    row.script(fresh.chain());
    if (row.confirmed_row) {
      // Places a confirmed transaction under the slot's match key, as a match that has already
      // been mined would leave it.
      ASSERT_OK(fresh.run(outbox::record_confirmed(fresh.pool(), "match_slot:9:0", "match_slot", "0x01", 1)));
    }
    StringReader reader(shard_bytes(kOrder, 0));
    telemetry::LogCapture capture;
    auto r = fresh.run(service->put(kOrder, 0, kLen, reader));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), row.code);
    EXPECT_EQ(fresh.chain().count("match_slot"), row.matches);
    const auto warns = capture.events(telemetry::Level::Warn, kOffersTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "khớp chỗ thất bại");
    EXPECT_EQ(warns[0].field("error"), r.error().display());
    auto got = fresh.run(fresh.store()->get(kOrder, 0));
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->state, ShardState::Rejected);
    EXPECT_EQ((*got)->error, r.error().display());
    EXPECT_FALSE(std::filesystem::exists((*got)->path));
  }
}

// The match went out but its effect cannot be read. Deleting the shard now could lose data this
// node is bound to keep, so it stays Matching. The next pass reads the slot and settles the record
// without sending a second match, which is why the count stays at 1.
TEST_F(OffersTest, UnreadableSlotAfterMatchKeepsTheShardForTheUpkeep) {
  auto service = offers();
  auto shard = recorded(0);
  chain().slot_error = AppError::chain("connection reset");
  ASSERT_FALSE(run(service->match_guarded(shard)));
  EXPECT_EQ(chain().count("match_slot"), 1u);
  auto got = record(0);
  EXPECT_EQ(got->state, ShardState::Matching);
  EXPECT_TRUE(std::filesystem::exists(got->path));

  chain().slot_error.reset();
  ASSERT_OK(run(service->reconcile()));
  got = record(0);
  EXPECT_EQ(got->state, ShardState::Matched);
  EXPECT_EQ(got->first_period, 5u);
  EXPECT_EQ(chain().count("match_slot"), 1u);
}

// After a failed match the chain is asked whether the transaction can still be mined. Only a clear
// no permits rejecting the shard; an error in answering is treated like a yes, because a file
// deleted too early cannot be brought back.
TEST_F(OffersTest, AMatchTransactionThatMayStillLandKeepsTheShard) {
  struct Row {
    const char* name;
    Result<bool> may_land;
    ShardState want;
  };
  const std::vector<Row> rows = {
      {"may still land", true, ShardState::Matching},
      {"cannot tell: the chain is unreachable", AppError::chain("connection reset"), ShardState::Matching},
      {"reverted or dropped", false, ShardState::Rejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OffersFixture fresh;
    auto service = fresh.offers();
    fresh.store_shard(0, kOrder);
    fresh.chain().match_error = AppError::chain("receipt wait timed out");
    fresh.chain().may_land = row.may_land;
    auto got = fresh.run(fresh.store()->get(kOrder, 0));
    ASSERT_OK(got);
    ASSERT_FALSE(fresh.run(service->match_guarded(**got)));
    EXPECT_EQ(fresh.chain().count("may_still_land"), 1u);
    auto after = fresh.run(fresh.store()->get(kOrder, 0));
    ASSERT_OK(after);
    EXPECT_EQ((*after)->state, row.want);
    // The file exists exactly as long as the slot may still become this node's.
    EXPECT_EQ(std::filesystem::exists((*after)->path), row.want == ShardState::Matching);
  }
}

// ---- Upkeep ----

TEST_F(OffersTest, ReconcileBySlotStatus) {
  // One pass over a single Matching shard, with the outcome decided by the slot's status. Open
  // means match now, and matched to this node means record it. Matched to another, or closed in
  // some way, including a status number the code has no name for, means reject. If the chain or
  // the wallet cannot answer, nothing is decided.
  struct Row {
    const char* name;
    std::function<void(testing::ScriptedOfferChain&, ChainSlot&)> script;
    ShardState want;
    // Compared only for rows that end Matched: a real hash when this pass sent the match, an empty
    // one when the slot was already taken by this node.
    std::optional<std::string> tx;
    bool files;
  };
  const std::vector<Row> rows = {
      {"open: matched now", [](auto&, ChainSlot&) {}, ShardState::Matched, "0x" + std::string(64, 'c'), true},
      {"matched to me",
       [](auto& c, ChainSlot& s) {
         s.status = SlotStatus::Matched;
         s.provider = c.me_addr;
         s.first_period = 3;
       },
       ShardState::Matched, "", true},
      {"matched to another", [](auto&, ChainSlot& s) { s.status = SlotStatus::Matched; }, ShardState::Rejected,
       std::nullopt, false},
      {"terminated", [](auto&, ChainSlot& s) { s.status = SlotStatus::Terminated; }, ShardState::Rejected,
       std::nullopt, false},
      {"cancelled", [](auto&, ChainSlot& s) { s.status = SlotStatus::Cancelled; }, ShardState::Rejected,
       std::nullopt, false},
      {"withdrawn", [](auto&, ChainSlot& s) { s.status = SlotStatus::Withdrawn; }, ShardState::Rejected,
       std::nullopt, false},
      {"raw 7", [](auto&, ChainSlot& s) { s.status = slot_status(7); }, ShardState::Rejected, std::nullopt, false},
      {"matched, me fails",
       [](auto& c, ChainSlot& s) {
         s.status = SlotStatus::Matched;
         s.provider = c.me_addr;
         c.me_error = AppError::rule(ErrorCode::Locked, "No wallet.");
       },
       ShardState::Matching, std::nullopt, true},
      {"get_slot fails", [](auto& c, ChainSlot&) { c.slot_error = AppError::chain("down"); }, ShardState::Matching,
       std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::OffersFixture fresh;
    auto service = fresh.offers();
    fresh.store_shard(0, kOrder);
    row.script(fresh.chain(), fresh.chain().slots[{kOrder, 0}]);
    telemetry::LogCapture capture;
    // The pass succeeds even when its shard could not be settled, so that one bad slot does not
    // stop the rest.
    ASSERT_OK(fresh.run(service->reconcile()));
    auto got = fresh.run(fresh.store()->get(kOrder, 0));
    ASSERT_OK(got);
    EXPECT_EQ((*got)->state, row.want);
    // A failed step is logged and left for the next pass.
    const auto warns = capture.events(telemetry::Level::Warn, kOffersTarget);
    if (row.want == ShardState::Matching) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].message, "đối soát mảnh lỗi");
      EXPECT_EQ(warns[0].field("order_id"), "9");
      EXPECT_EQ(warns[0].field("slot"), "0");
      EXPECT_FALSE(warns[0].field("error").empty());
    } else {
      EXPECT_TRUE(warns.empty());
    }
    if (row.want == ShardState::Matched) {
      EXPECT_EQ((*got)->match_tx, row.tx);
    }
    if (row.want == ShardState::Rejected) {
      EXPECT_EQ((*got)->error, "Slot no longer open.");
    }
    EXPECT_EQ(std::filesystem::exists((*got)->path), row.files);
  }
}

// A held slot belongs to the task that is matching it. The pass must step over it silently,
// without reading the slot or logging, since a verdict reached in the middle of a match could
// reject a shard about to be matched.
TEST_F(OffersTest, ReconcileSkipsSlotsBeingMatched) {
  auto service = offers();
  recorded(0);
  auto guard = service->hold_matching(kOrder, 0);
  ASSERT_TRUE(guard);
  EXPECT_FALSE(service->hold_matching(kOrder, 0));
  telemetry::LogCapture capture;
  ASSERT_OK(run(service->reconcile()));
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(chain().count("get_slot"), 0u);
  EXPECT_EQ(record(0)->state, ShardState::Matching);
  // Dropping the guard is the only release there is. After it the pair can be taken again.
  guard.reset();
  EXPECT_TRUE(service->hold_matching(kOrder, 0));
}

// Runs the upkeep until `passes` pauses of `pause` went by, then cancels it.
void run_upkeep(OfferService& service, std::shared_ptr<OfferService> held, AddressFn address,
                std::chrono::milliseconds for_time) {
  // Runs the upkeep on a private loop in the calling thread for for_time, so a case can read the
  // results as soon as this returns, with no other thread involved.
  asio::io_context io;
  runtime::CancelToken token;
  asio::co_spawn(io, run_offers(std::move(held), std::move(address), token), asio::detached);
  asio::steady_timer stop(io, for_time);
  // The callback holds a copy of the token, and the copies share one state; otherwise cancelling
  // here would not reach the upkeep.
  stop.async_wait([token](auto) { token.cancel(); });
  // Returns when no work is left, which means the upkeep has really ended. One that ignored the
  // token would hang the test here.
  io.run();
  (void)service;
}

TEST_F(OffersTest, UpkeepFollowsTheAddress) {
  OfferOptions options;
  options.upkeep_pause = std::chrono::milliseconds(5);
  // Longer than any run in this case, so a failed refresh is not tried a second time within it.
  options.refresh_retry = std::chrono::seconds(30);
  {
    SCOPED_TRACE("a new address re-posts once");
    telemetry::LogCapture capture;
    auto service = offers(options);
    run_upkeep(*service, service, [] { return Result<std::optional<std::string>>(std::string(R"({"b":1,"a":2})")); },
               std::chrono::milliseconds(200));
    // With pauses of 5 ms the run has time for many passes, but only the first sees a new address.
    // A post in each pass would cost a transaction every time.
    ASSERT_EQ(chain().posts().size(), 1u);
    EXPECT_EQ(chain().posts()[0].second, R"({"iroh":{"a":2,"b":1}})");
    // The service was never given these terms. It reads them from the offer on chain, and only the
    // endpoint is replaced.
    EXPECT_EQ(chain().posts()[0].first, (OfferInput{100, std::uint64_t{1} << 30, 1000, 0, true}));
    EXPECT_EQ(messages(capture, telemetry::Level::Info),
              (std::vector<std::string>{"địa chỉ mạng đã đổi, đăng lại chào giá", "đã đăng chào giá"}));
    EXPECT_TRUE(capture.events(telemetry::Level::Warn, kOffersTarget).empty());
  }
  {
    SCOPED_TRACE("a withdrawn offer is never re-posted");
    testing::OffersFixture fresh;
    fresh.chain().offer.active = false;
    auto service = fresh.offers(options);
    run_upkeep(*service, service, [] { return Result<std::optional<std::string>>(std::string("1")); },
               std::chrono::milliseconds(100));
    EXPECT_EQ(fresh.chain().count("post_offer"), 0u);
    // The inactive offer is read once and the address then counts as dealt with; it is not asked
    // about again in each pass.
    EXPECT_EQ(fresh.chain().count("get_offer"), 1u);
  }
  {
    SCOPED_TRACE("a failed refresh waits");
    testing::OffersFixture fresh;
    fresh.chain().offer_error = AppError::chain("unreachable");
    auto service = fresh.offers(options);
    telemetry::LogCapture capture;
    run_upkeep(*service, service, [] { return Result<std::optional<std::string>>(std::string("1")); },
               std::chrono::milliseconds(150));
    // Many pauses go by, yet there is one read: after the failure the retry wait applies, not the
    // pass interval.
    EXPECT_EQ(fresh.chain().count("get_offer"), 1u);
    EXPECT_EQ(fresh.chain().count("post_offer"), 0u);
    const auto warns = capture.events(telemetry::Level::Warn, kOffersTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "chưa cập nhật được địa chỉ trong chào giá");
    EXPECT_EQ(warns[0].field("error"), "chain: unreachable");
  }
  {
    SCOPED_TRACE("an address that is not JSON");
    testing::OffersFixture fresh;
    auto service = fresh.offers(options);
    telemetry::LogCapture capture;
    run_upkeep(*service, service, [] { return Result<std::optional<std::string>>(std::string("{nope")); },
               std::chrono::milliseconds(50));
    // The unusable address is turned away before it becomes the endpoint, so no chain call
    // follows.
    EXPECT_FALSE(service->endpoint());
    EXPECT_EQ(fresh.chain().count("get_offer"), 0u);
    const auto warns = messages(capture, telemetry::Level::Warn);
    ASSERT_FALSE(warns.empty());
    // The warning repeats with the passes, and how many there are depends on timing. The case asks
    // only that there is at least one and that all carry this text.
    EXPECT_EQ(warns, std::vector<std::string>(warns.size(), "địa chỉ mạng không hợp lệ"));
  }
}

// Two shards whose earlier match may still land must not hold the pass in
// their receipt waits: a new address is re-posted on the next pass.
TEST_F(OffersTest, UpkeepLeavesMatchesThatMayStillLandForLater) {
  OfferOptions options;
  options.upkeep_pause = std::chrono::milliseconds(5);
  // Makes reconciling due in every pass, so it keeps competing with the address check.
  options.reconcile_every = std::chrono::milliseconds(0);
  auto service = offers(options);
  add_order(kOrder + 1);
  recorded(0);
  recorded(0, kOrder + 1);
  chain().broadcast_lands = true;
  // A match sent now would wait two minutes, far beyond the 500 ms run, and the new address would
  // not be posted in time.
  chain().match_wait = std::chrono::minutes(2);
  auto calls = std::make_shared<int>(0);
  AddressFn address = [calls] {
    // The first two calls give the old address and later ones the new. The change thus comes after
    // the upkeep has already had shards to reconcile.
    const bool moved = ++*calls > 2;
    return Result<std::optional<std::string>>(std::string(moved ? R"({"b":2})" : R"({"a":1})"));
  };
  run_upkeep(*service, service, std::move(address), std::chrono::milliseconds(500));
  ASSERT_EQ(chain().posts().size(), 2u);
  EXPECT_EQ(chain().posts()[1].second, R"({"iroh":{"b":2}})");
  // Both shards were left alone: the pass asked whether their match may still land and did not
  // enter the wait.
  EXPECT_EQ(chain().count("match_slot"), 0u);
  EXPECT_EQ(record(0)->state, ShardState::Matching);
  EXPECT_EQ(record(0, kOrder + 1)->state, ShardState::Matching);

  SCOPED_TRACE("once the chain says it cannot land, the match is tried again");
  chain().broadcast_lands = false;
  chain().match_wait = std::chrono::milliseconds(0);
  ASSERT_OK(run(service->reconcile()));
  // One match for each of the two shards, and the first ones sent in this case.
  EXPECT_EQ(chain().count("match_slot"), 2u);
  EXPECT_EQ(record(0)->state, ShardState::Matched);
  EXPECT_EQ(record(0, kOrder + 1)->state, ShardState::Matched);
}

}  // namespace
}  // namespace velnar::node::offers
