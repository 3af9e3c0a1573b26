/*
 * Drives serve_stream and Handler over in-memory pipes and checks both what the requester reads
 * and the Result the host ends with. Most tests send literal request bytes through run_exchange,
 * which runs the host and a requester side by side under a 20 s guard and returns an Exchange. A
 * fake server from the fixture records the calls that reached it and supplies the results a test
 * sets beforehand. Tests of limits hand in their own PutSlots or shortened ServeOptions, and slow
 * bodies come from trickler. The last tests cover whole connections, a multi-threaded runtime and
 * PeerLog.
 */
#include "node/shared/integrations/transport/serve.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/pipe.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::FakeShardServer;
using testing::pattern;

// What the requester saw, and how the serving loop ended.
struct Exchange {
  // The Result of serve_stream. When the guard fired it is a Network error with the text "hung",
  // which says nothing about the host.
  Result<void> served;
  // Stays empty in the trickle runs, since trickler never reads.
  std::string answer;
  // Tests that could deadlock assert this first, because the other two fields are placeholders
  // once it is true.
  bool hung = false;
};

// Writes `bytes` (and ends its sending half unless told not to), then reads the
// answer until the host ends the stream. A failed write is the answer's text.
Task<std::string> requester(DuplexEnd end, std::string bytes, bool finish) {
  // The span points into `bytes`, which was taken by value so that it lives in the coroutine frame
  // across the awaits.
  const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  IoResult<void> wrote = co_await write_all(*end.writer, out);
  if (!wrote) {
    // What a real requester sees as a transport error: it never reads the answer.
    co_return "write failed: " + wrote.error().display();
  }
  // Without the shutdown the pipe stays open and silent while `end` lives, so the host can leave
  // its read through a time-out but not through an end of stream.
  if (finish) {
    co_await end.writer->shutdown();
  }
  std::string answer;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // A read error ends the loop just as an end of stream does, and what came before is still
    // returned. That lets a test compare an answer that was cut short.
    IoResult<std::size_t> n = co_await end.reader->read_some(buf);
    if (!n || *n == 0) {
      break;
    }
    answer.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return answer;
}

// Writes `line`, then one byte of body every `every` until the host stops
// taking them, `most` bytes at most.
Task<void> trickler(DuplexEnd end, std::string line, std::chrono::milliseconds every, int most) {
  const std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  IoResult<void> wrote = co_await write_all(*end.writer, head);
  const std::uint8_t byte = 'x';
  // A failed write is the sign that the host has let go of its end, and it stops the loop early.
  // Without one, 400 bytes at 20 ms each keep it going for about 8 s.
  for (int i = 0; wrote && i < most; ++i) {
    asio::steady_timer pause(co_await asio::this_coro::executor, every);
    co_await pause.async_wait(asio::use_awaitable);
    wrote = co_await write_all(*end.writer, std::span<const std::uint8_t>(&byte, 1));
  }
}

// A put whose body trickles in: what the serving loop ended with.
Task<Exchange> trickle_task(std::shared_ptr<ShardServer> server, ServeOptions options,
                            std::shared_ptr<PutSlots> slots = nullptr, std::array<std::uint8_t, 32> peer = {}) {
  // The first end belongs to the host and the second to the requester.
  auto ends = make_duplex(kDefaultPipeCapacity);
  const std::string line = "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":8388608}\n";
  // The && completes when both sides have finished, so the run lasts until trickler notices the
  // closed pipe too. An error Result is an ordinary value here and does not cancel the other side.
  auto both = serve_stream(server, std::move(ends.first.reader), std::move(ends.first.writer), options,
                           std::move(slots), peer) &&
              trickler(std::move(ends.second), line, std::chrono::milliseconds(20), 400);
  asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(20));
  // Whichever side of the || finishes first cancels the other. Index 1 is the timer, so it means
  // that the exchange was still running after 20 s.
  auto winner = co_await (std::move(both) || guard.async_wait(asio::use_awaitable));
  if (winner.index() == 1) {
    co_return Exchange{AppError::network("hung"), "", true};
  }
  // trickler returns void, so the && yields the host's Result alone rather than a tuple.
  co_return Exchange{std::get<0>(std::move(winner)), "", false};
}

// Takes everything by value because the coroutine outlives the expression that creates it.
// `capacity` sets how much either side can write ahead of its reader, and a small one forces the
// back-pressure that some tests need.
Task<Exchange> exchange_task(std::shared_ptr<ShardServer> server, std::string bytes, ServeOptions options,
                             std::size_t capacity, bool finish, std::shared_ptr<PutSlots> slots = nullptr,
                             std::array<std::uint8_t, 32> peer = {}) {
  auto ends = make_duplex(capacity);
  // Neither coroutine starts here. They begin when the combined task is awaited below, after the
  // guard has been set up.
  auto both =
      serve_stream(server, std::move(ends.first.reader), std::move(ends.first.writer), options, std::move(slots), peer) &&
      requester(std::move(ends.second), std::move(bytes), finish);
  // A guard against a deadlock turning into a hung test.
  asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(20));
  // The guard wins with index 1, and the cancelled exchange then has no result to unpack.
  auto winner = co_await (std::move(both) || guard.async_wait(asio::use_awaitable));
  if (winner.index() == 1) {
    co_return Exchange{AppError::network("hung"), "", true};
  }
  // Both sides return a value, so the && gives a tuple in the order written: the host's Result,
  // then the requester's text.
  auto [served, answer] = std::get<0>(std::move(winner));
  co_return Exchange{std::move(served), std::move(answer), false};
}

// The blocking form for plain test bodies. The defaults describe a requester that sends
// everything, ends its half and is subject to no put limits, as a null `slots` skips them.
Exchange run_exchange(std::shared_ptr<ShardServer> server, std::string bytes, ServeOptions options = {},
                  std::size_t capacity = kDefaultPipeCapacity, bool finish = true,
                  std::shared_ptr<PutSlots> slots = nullptr, std::array<std::uint8_t, 32> peer = {}) {
  return run_task(exchange_task(std::move(server), std::move(bytes), options, capacity, finish, std::move(slots), peer));
}

// Repeats one byte through the whole hash, so that different arguments give hashes that are easy
// to tell apart in a failed comparison.
core::Hash hash_of(std::uint8_t b) {
  core::Hash h{};
  h.fill(b);
  return h;
}

// GoogleTest builds a new fixture for each test, so recorded calls and preset results do not leak
// from one test into the next. Loops inside one test do share the server.
class ServeTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeShardServer> server_ = std::make_shared<FakeShardServer>();
};

// The empty call list shows that a ping is answered by the serving loop itself, without asking the
// ShardServer.
TEST_F(ServeTest, PingIsAnsweredOkAndTheStreamEnded) {
  auto x = run_exchange(server_, "{\"op\":\"ping\"}\n");
  ASSERT_FALSE(x.hung);
  EXPECT_OK(x.served);
  EXPECT_EQ(x.answer, "{\"ok\":true}\n");
  EXPECT_TRUE(server_->calls.empty());
}

TEST_F(ServeTest, PutGetsTheBodyThatArrivedWithTheLineAndNeverMoreThanLen) {
  const std::string body = pattern(20'000);
  // Line, body and surplus go out in one write, so body bytes can be read together with the line
  // and must still reach the put. The 11 bytes after the announced 20,000 must not.
  auto x = run_exchange(server_, "{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":20000}\n" + body + "EXTRA BYTES");
  ASSERT_FALSE(x.hung);
  EXPECT_OK(x.served);
  EXPECT_EQ(x.answer, "{\"ok\":true}\n");
  ASSERT_EQ(server_->calls.size(), 1u);
  EXPECT_EQ(server_->calls[0].order, 7u);
  EXPECT_EQ(server_->calls[0].slot, 2u);
  EXPECT_EQ(server_->calls[0].a, 20'000u);
  EXPECT_EQ(server_->calls[0].body, body);
}

// The requester ends its half after 40 of the 100 announced bytes. That is no framing error: the
// server gets a short body and decides for itself, here with a refusal.
TEST_F(ServeTest, PutWithAShortBodyHandsOverWhatCame) {
  server_->put_result = AppError::invalid("short");
  auto x = run_exchange(server_, "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":100}\n" + pattern(40));
  EXPECT_OK(x.served);
  // The error's own text, "short", stays on the host, and the requester sees the code name.
  EXPECT_EQ(x.answer, "{\"ok\":false,\"err\":\"INVALID_INPUT\"}\n");
  ASSERT_EQ(server_->calls.size(), 1u);
  EXPECT_EQ(server_->calls[0].body, pattern(40));
}

TEST_F(ServeTest, RefusedPutReachesARequesterThatWritesItsWholeBodyFirst) {
  // The body is far larger than the pipe: without discarding the rest, the
  // requester would block in its write and never read the refusal.
  const std::uint64_t len = 300'000;
  // Covers a refusal made before any of the body is read and one made halfway through, which leave
  // 300,000 and 150,000 bytes to discard.
  for (std::size_t read_before : {std::size_t{0}, std::size_t{150'000}}) {
    SCOPED_TRACE(read_before);
    // Both rounds use the fixture's one server, so the check for a single call needs a cleared
    // list.
    server_->calls.clear();
    server_->put_read_limit = read_before;
    server_->put_result = AppError::storage("disk full");
    // The pipe holds 4,096 bytes against a body of 300,000, so the requester's write can finish
    // only if the host keeps reading after it has refused.
    auto x = run_exchange(server_, "{\"op\":\"put\",\"order\":1,\"slot\":3,\"len\":300000}\n" + pattern(len), {}, 4096);
    ASSERT_FALSE(x.hung);
    EXPECT_OK(x.served);
    // Had the host closed its end too early, this would read "write failed: ..." instead of the
    // refusal.
    EXPECT_EQ(x.answer, "{\"ok\":false,\"err\":\"STORAGE\"}\n");
    ASSERT_EQ(server_->calls.size(), 1u);
    EXPECT_EQ(server_->calls[0].body.size(), read_before);
  }
}

TEST_F(ServeTest, GetSendsExactlyLenBytesAfterTheLine) {
  server_->get_len = 1000;
  // The reader can give 200 bytes more than the announced length, so the host has to stop at the
  // length and not at the reader's end.
  server_->get_reader_bytes = 1200;
  server_->get_leaf = hash_of(0xab);
  server_->get_proof = {hash_of(1), hash_of(2)};
  const ReadAuth auth{"0xab", 9, "0xcd"};
  auto x = run_exchange(server_, "{\"op\":\"get\",\"order\":7,\"slot\":2,\"check_leaf\":5,\"auth\":" + to_json_text(auth) +
                                 "}\n");
  EXPECT_OK(x.served);
  const std::string line = "{\"ok\":true,\"len\":1000,\"leaf\":\"" + hex32(hash_of(0xab)) + "\",\"proof\":[\"" +
                           hex32(hash_of(1)) + "\",\"" + hex32(hash_of(2)) + "\"]}\n";
  // Comparing the whole text catches surplus bytes after the body as well as missing ones.
  EXPECT_EQ(x.answer, line + pattern(1000));
  ASSERT_EQ(server_->calls.size(), 1u);
  EXPECT_EQ(server_->calls[0].a, 5u);
  EXPECT_EQ(server_->calls[0].auth, auth);
}

TEST_F(ServeTest, GetWhoseShardEndsEarlyFailsAfterSendingWhatItHad) {
  server_->get_len = 1000;
  // One byte short of the announced 1,000, the smallest shortfall there is.
  server_->get_reader_bytes = 999;
  auto x = run_exchange(server_, "{\"op\":\"get\",\"order\":7,\"slot\":2,\"check_leaf\":0}\n");
  EXPECT_ERR(x.served, AppError::Kind::Storage);
  EXPECT_EQ(x.served.error().text(), "The shard on disk is shorter than expected.");
  const std::string line = "{\"ok\":true,\"len\":1000,\"leaf\":\"" + hex32(core::Hash{}) + "\",\"proof\":[]}\n";
  // The line promising 1,000 bytes has gone out before the shortage shows, so no refusal can
  // follow it. The requester has to notice by counting: it gets 999 bytes and then the end.
  EXPECT_EQ(x.answer, line + pattern(999));
  ASSERT_EQ(server_->calls.size(), 1u);
  // A request without an "auth" field must arrive as no permit at all, not as an empty one.
  EXPECT_FALSE(server_->calls[0].auth.has_value());
}

TEST_F(ServeTest, SegmentAnswersProofAndDataOnly) {
  server_->segment_result = SegmentRead{{0x01, 0x02, 0xff}, {hash_of(3)}};
  auto x = run_exchange(server_, "{\"op\":\"segment\",\"order\":7,\"slot\":2,\"start\":4,\"count\":3}\n");
  EXPECT_OK(x.served);
  // The bytes travel inside the JSON line as lower-case hex after "0x", two digits a byte, and
  // nothing follows the line feed.
  EXPECT_EQ(x.answer, "{\"ok\":true,\"proof\":[\"" + hex32(hash_of(3)) + "\"],\"data\":\"0x0102ff\"}\n");
  ASSERT_EQ(server_->calls.size(), 1u);
  EXPECT_EQ(server_->calls[0].a, 4u);
  EXPECT_EQ(server_->calls[0].b, 3u);

  // An empty read is still a success: both fields are present, the proof as an empty list and the
  // data as a bare "0x".
  server_->segment_result = SegmentRead{};
  x = run_exchange(server_, "{\"op\":\"segment\",\"order\":7,\"slot\":2,\"start\":4,\"count\":0}\n");
  EXPECT_EQ(x.answer, "{\"ok\":true,\"proof\":[],\"data\":\"0x\"}\n");
}

// The owner is written in mixed case to show that the text is passed on as sent, with no change of
// case.
TEST_F(ServeTest, ReceiptIsHandedOverUnchanged) {
  auto x = run_exchange(server_,
                    "{\"op\":\"receipt\",\"owner\":\"0xAb\",\"period\":1,\"step\":2,\"points\":3,\"signature\":\"s\"}\n");
  EXPECT_OK(x.served);
  EXPECT_EQ(x.answer, "{\"ok\":true}\n");
  ASSERT_EQ(server_->calls.size(), 1u);
  EXPECT_EQ(server_->calls[0].a, 1u);
  EXPECT_EQ(server_->calls[0].b, 2u);
  EXPECT_EQ(server_->calls[0].body, "0xAb 3 s");
}

TEST_F(ServeTest, RefusalsCarryOnlyTheCodeName) {
  // One well-formed request for each operation that can be refused. The put brings its full 3-byte
  // body, so a short body cannot be the cause of the refusal.
  const std::vector<std::string> requests = {
      "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":3}\nabc",
      "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n",
      "{\"op\":\"segment\",\"order\":1,\"slot\":0,\"start\":0,\"count\":1}\n",
      "{\"op\":\"receipt\",\"owner\":\"o\",\"period\":1,\"step\":2,\"points\":3,\"signature\":\"s\"}\n",
  };
  struct Refusal {
    AppError error;
    std::string code;
  };
  // Each error carries a text or detail of its own, such as "database is locked", which must not
  // show up in the answer. A database error becomes INTERNAL and an I/O error STORAGE.
  const std::vector<Refusal> refusals = {
      {AppError::rule(ErrorCode::NotReady, "Hosting is not ready yet."), "NOT_READY"},
      {AppError::rule(ErrorCode::Unauthorized, "The read permit has expired or is valid for too long."),
       "UNAUTHORIZED"},
      {AppError::not_found("slot 0"), "NOT_FOUND"},
      {AppError::db(DbError{5, "database is locked"}), "INTERNAL"},
      {AppError::io(core::IoError::from_errno(EIO)), "STORAGE"},
  };
  for (const auto& refusal : refusals) {
    // Each operation takes its outcome from its own field, so all four are set before the requests
    // run.
    server_->put_result = refusal.error;
    server_->get_error = refusal.error;
    server_->segment_result = refusal.error;
    server_->receipt_result = refusal.error;
    for (const auto& request : requests) {
      SCOPED_TRACE(request + " / " + refusal.code);
      auto x = run_exchange(server_, request);
      EXPECT_OK(x.served);
      EXPECT_EQ(x.answer, "{\"ok\":false,\"err\":\"" + refusal.code + "\"}\n");
    }
    // Ping still succeeds while all four operations refuse, as it does not depend on the server's
    // state.
    auto ping = run_exchange(server_, "{\"op\":\"ping\"}\n");
    EXPECT_EQ(ping.answer, "{\"ok\":true}\n");
  }
}

TEST_F(ServeTest, BadRequestLinesEndTheExchangeWithoutAnAnswer) {
  const std::string kMissing = "The request header is missing or too long.";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // The late line feed case holds a valid ping after 65,537 spaces, so it is the length that fails
  // it. In the unknown op case, column 12 is the closing quote of "Ping", where the value ends.
  const std::vector<Case> cases = {
      {"empty stream", "", kMissing},
      {"cut off", "{\"op\":\"ping\"}", kMissing},
      {"over-long", std::string(70'000, ' '), kMissing},
      {"over-long with a late line feed", std::string(65'537, ' ') + "{\"op\":\"ping\"}\n", kMissing},
      {"not json", "hello\n", "Invalid request header: expected value at line 1 column 1."},
      {"unknown op", "{\"op\":\"Ping\"}\n",
       "Invalid request header: unknown variant `Ping`, expected one of `put`, `get`, `segment`, `receipt`, "
       "`ping` at line 1 column 12."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = run_exchange(server_, c.bytes);
    ASSERT_FALSE(x.hung);
    EXPECT_ERR(x.served, AppError::Kind::Network);
    EXPECT_EQ(x.served.error().text(), c.text);
    // A failed write would appear here as text, so the empty answer also shows that the requester
    // got all its bytes out, even the 70,000.
    EXPECT_EQ(x.answer, "");
  }
  EXPECT_TRUE(server_->calls.empty());
}

TEST_F(ServeTest, ARequestLineMustArriveInTime) {
  ServeOptions options;
  // Short enough to fire long before the 20 s guard, so a missing time-out would show up as
  // `hung`.
  options.request_line_timeout = std::chrono::milliseconds(20);
  // The requester sends part of a line and then neither finishes nor ends it.
  auto x = run_exchange(server_, "{\"op\":", options, kDefaultPipeCapacity, /*finish=*/false);
  ASSERT_FALSE(x.hung);
  EXPECT_ERR(x.served, AppError::Kind::Network);
  EXPECT_EQ(x.served.error().text(), kRequestLineTimeout);
  EXPECT_EQ(x.answer, "");
}

TEST_F(ServeTest, APutBodyThatStallsEndsTheExchangeWithNothingStored) {
  ServeOptions options;
  // This limit also applies to each read of the body. The others cannot fire first: the rate check
  // waits 30 s, and the default deadline is 60 s plus 8 MiB at 256 KiB a second, 32 s, so 92 s in
  // all.
  options.request_line_timeout = std::chrono::milliseconds(50);
  // 8 MiB announced, 1,000 bytes sent, then the requester neither sends more
  // nor ends the stream.
  auto x = run_exchange(server_, "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":8388608}\n" + pattern(1000),
                        options, kDefaultPipeCapacity, /*finish=*/false);
  ASSERT_FALSE(x.hung);
  EXPECT_ERR(x.served, AppError::Kind::Network);
  // The request line came through whole, so the error has to be the body's text and not
  // kRequestLineTimeout.
  EXPECT_EQ(x.served.error().text(), kRequestBodyTimeout);
  EXPECT_EQ(x.answer, "");
  EXPECT_TRUE(server_->calls.empty());  // the put failed on its body and kept nothing
}

TEST_F(ServeTest, APutBodyThatKeepsComingIsNotCutOff) {
  ServeOptions options;
  // The limit starts anew with each read. It does not cover the body as a whole, which needs at
  // least 74 fills of the 4,096-byte pipe.
  options.request_line_timeout = std::chrono::seconds(2);
  const std::string body = pattern(300'000);
  // Through a small pipe the body arrives in many reads, each well within the limit.
  auto x = run_exchange(server_, "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":300000}\n" + body, options,
                        4096);
  ASSERT_FALSE(x.hung);
  EXPECT_OK(x.served);
  EXPECT_EQ(x.answer, "{\"ok\":true}\n");
  ASSERT_EQ(server_->calls.size(), 1u);
  EXPECT_EQ(server_->calls[0].body, body);
}

// A body that keeps arriving, a byte at a time within the idle limit, but far
// below the minimum rate: once the grace has passed the exchange ends as
// stalled, and the put keeps nothing (its reservation goes with it).
TEST_F(ServeTest, APutBodyBelowTheMinimumRateEndsAfterTheGrace) {
  ServeOptions options;
  // Far above the 20 ms between bytes, so the idle limit stays out of the way and the rate check
  // has to end the exchange.
  options.request_line_timeout = std::chrono::seconds(2);
  options.min_body_rate = 1000;
  // One byte every 20 ms is at most 50 bytes a second against the 1,000 asked for. When the grace
  // ends, about 15 bytes have come where 300 are due.
  options.min_rate_grace = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  Exchange x = run_task(trickle_task(server_, options));
  ASSERT_FALSE(x.hung);
  EXPECT_ERR(x.served, AppError::Kind::Network);
  EXPECT_EQ(x.served.error().text(), kRequestBodyTimeout);
  EXPECT_TRUE(server_->calls.empty());
  // Well before the trickle of 400 bytes, 20 ms apart, would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

// A peer holds at most its share of puts at once; the next is refused before
// its body is read, while other peers, and the same peer once a put ends, are served.
TEST_F(ServeTest, APeerBeyondItsConcurrentPutsIsRefused) {
  // Sets the count per peer and leaves the total and both byte limits at their largest value, so
  // that nothing else can refuse.
  auto slots = std::make_shared<PutSlots>(2);
  std::array<std::uint8_t, 32> busy{};
  busy.fill(1);
  std::array<std::uint8_t, 32> other{};
  other.fill(2);
  // Slots taken directly stand in for puts still under way, which avoids keeping real exchanges
  // open.
  std::shared_ptr<void> first = slots->take(busy);
  std::shared_ptr<void> second = slots->take(busy);
  ASSERT_TRUE(first && second);
  const std::string put = "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":3}\nabc";
  // The rows run in order on the same slots, and the last one relies on the two handles still
  // being held when it starts.
  const struct {
    const char* name;
    std::array<std::uint8_t, 32> peer;
    bool release_one;
    std::string answer;
  } cases[] = {
      {"a third put of the busy peer", busy, false, "{\"ok\":false,\"err\":\"PROVIDER_UNAVAILABLE\"}\n"},
      {"another peer", other, false, "{\"ok\":true}\n"},
      {"the busy peer once a put has ended", busy, true, "{\"ok\":true}\n"},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.release_one) {
      // Dropping the last reference to the handle gives the slot back; there is no separate
      // release call.
      first.reset();
    }
    Exchange x = run_exchange(server_, put, {}, kDefaultPipeCapacity, true, slots, c.peer);
    ASSERT_FALSE(x.hung);
    EXPECT_OK(x.served);
    EXPECT_EQ(x.answer, c.answer);
    // Counts the puts that should have reached the server, so the check below fails if a refused
    // one was handed over.
    accepted += c.answer == "{\"ok\":true}\n" ? 1 : 0;
    EXPECT_EQ(server_->calls.size(), accepted);
  }
  EXPECT_EQ(slots->held(), 1u);  // `second`; the served puts gave theirs back
}

// Puts under way are capped over every peer too: a further one is refused
// before its body, whichever peer it comes from, until one ends.
TEST_F(ServeTest, PutsBeyondTheHostsTotalAreRefused) {
  // Eight for one peer and two in all: no peer here comes near its own limit, so each refusal is
  // due to the total.
  auto slots = std::make_shared<PutSlots>(8, 2);
  std::array<std::uint8_t, 32> one{};
  one.fill(1);
  std::array<std::uint8_t, 32> two{};
  two.fill(2);
  std::array<std::uint8_t, 32> three{};
  three.fill(3);
  std::shared_ptr<void> first = slots->take(one);
  std::shared_ptr<void> second = slots->take(two);
  ASSERT_TRUE(first && second);
  const std::string put = "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":3}\nabc";
  const struct {
    const char* name;
    std::array<std::uint8_t, 32> peer;
    bool release_one;
    std::string answer;
  } cases[] = {
      {"a peer holding none", three, false, "{\"ok\":false,\"err\":\"PROVIDER_UNAVAILABLE\"}\n"},
      {"a peer holding one", one, false, "{\"ok\":false,\"err\":\"PROVIDER_UNAVAILABLE\"}\n"},
      {"once a put has ended", three, true, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.release_one) {
      first.reset();
    }
    Exchange x = run_exchange(server_, put, {}, kDefaultPipeCapacity, true, slots, c.peer);
    ASSERT_FALSE(x.hung);
    EXPECT_OK(x.served);
    EXPECT_EQ(x.answer, c.answer);
  }
  // What remains is `second`. The put served in the last row must have returned its slot when its
  // exchange ended.
  EXPECT_EQ(slots->held(), 1u);
}

// The bytes puts under way announce are capped per peer, and over every peer
// none of whose puts was accepted yet; a peer whose put was accepted is held
// only to its own cap. Refused before the body is read, like a put too many.
TEST_F(ServeTest, PutsBeyondTheReservedBytesAreRefused) {
  // The counts keep their unlimited defaults, so only bytes matter: 6 for one peer and 9 for all
  // unmatched peers together.
  auto slots = std::make_shared<PutSlots>(PutSlots::Limits{.bytes_per_peer = 6, .bytes_unmatched = 9});
  const auto id = [](std::uint8_t b) {
    std::array<std::uint8_t, 32> p{};
    p.fill(b);
    return p;
  };
  // Two unmatched peers with 4 bytes each make 8 of the 9. Each put in the table announces 3 more.
  std::shared_ptr<void> first = slots->take(id(1), 4);
  std::shared_ptr<void> second = slots->take(id(2), 4);
  std::shared_ptr<void> third;
  ASSERT_TRUE(first && second);
  const std::string put = "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":3}\nabc";
  const std::string refused = "{\"ok\":false,\"err\":\"PROVIDER_UNAVAILABLE\"}\n";
  const std::string accepted = "{\"ok\":true}\n";
  // Peer 1 would reach 4 + 3 = 7, over its 6. Peer 3 is within its own 6, but 8 + 3 = 11 is over
  // the shared 9. Peer 4 counts as matched, so only its own 3 of 6 matter. After `first` goes, 4 +
  // 3 = 7 lets peer 3 in.
  const struct {
    const char* name;
    std::function<void()> before;
    std::uint8_t peer;
    std::string answer;
  } cases[] = {
      {"beyond the peer's own bytes", [] {}, 1, refused},
      {"beyond the unmatched peers' bytes", [] {}, 3, refused},
      {"a matched peer", [&] { slots->matched(id(4)); }, 4, accepted},
      {"once a reservation has gone", [&] { first.reset(); }, 3, accepted},
      {"matched by its accepted put", [&] { third = slots->take(id(5), 5); }, 3, accepted},
      {"still unmatched", [] {}, 6, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows build on each other. Peer 3's accepted put makes it matched, so it gets in again
    // once peer 5 has raised the unmatched total to 4 + 5 = 9, while unmatched peer 6 would need
    // 12 and is refused.
    c.before();
    Exchange x = run_exchange(server_, put, {}, kDefaultPipeCapacity, true, slots, id(c.peer));
    ASSERT_FALSE(x.hung);
    EXPECT_OK(x.served);
    EXPECT_EQ(x.answer, c.answer);
  }
  // `second` with 4 bytes and `third` with 5 are left. Neither peer has had a put accepted, so
  // both totals below are 9.
  EXPECT_EQ(slots->held(), 2u);
  EXPECT_EQ(slots->reserved(), 9u);
  EXPECT_EQ(slots->reserved_unmatched(), 9u);
}

// A body that keeps coming at a rate the minimum allows still ends by the
// put's deadline, taken from its announced length; the drain of a refused put
// keeps to the minimum rate too. Either way the exchange ends long before the
// trickle would.
TEST_F(ServeTest, ATricklingPutEndsByItsDeadlineAndItsDrainByTheMinimumRate) {
  // With room for no puts at all, any put is refused before its body and goes straight to the
  // drain.
  auto full = std::make_shared<PutSlots>(0);
  // A minimum rate of 0 asks for nothing, which leaves the deadline to end the first put. The
  // second is answered with a refusal, so it counts as served even though its drain is cut off.
  const struct {
    const char* name;
    std::shared_ptr<PutSlots> slots;
    std::uint64_t min_rate;
    bool stalled;
  } cases[] = {
      {"a put taken", nullptr, 0, true},
      {"a put refused, then drained", full, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions options;
    options.request_line_timeout = std::chrono::seconds(2);
    options.drain_idle_timeout = std::chrono::seconds(2);
    options.min_body_rate = c.min_rate;
    options.min_rate_grace = std::chrono::milliseconds(300);
    // With the 125 ms for the announced length, the whole body is due within 425 ms, while the
    // trickle would have delivered about 21 bytes by then.
    options.put_deadline_base = std::chrono::milliseconds(300);
    options.put_deadline_rate = 64 * 1024 * 1024;  // the 8 MiB body: 125 ms more
    const auto started = std::chrono::steady_clock::now();
    Exchange x = run_task(trickle_task(server_, options, c.slots));
    ASSERT_FALSE(x.hung);
    if (c.stalled) {
      EXPECT_ERR(x.served, AppError::Kind::Network);
      EXPECT_EQ(x.served.error().text(), kRequestBodyTimeout);
    } else {
      EXPECT_OK(x.served);
    }
    // Neither put is recorded: the first fails on its body and the second never reaches the
    // server.
    EXPECT_TRUE(server_->calls.empty());
    // The trickle of 400 bytes, 20 ms apart, lasts 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  }
}

TEST_F(ServeTest, WriteFailuresEndTheExchange) {
  auto reader = std::make_unique<testing::StringReader>("{\"op\":\"ping\"}\n");
  auto writer = std::make_unique<testing::StringWriter>();
  // Set before the writer is moved into serve_stream, after which the test can no longer reach it.
  writer->fail_with(core::IoError::from_errno(ECONNRESET));
  auto r = run_task(serve_stream(server_, std::move(reader), std::move(writer)));
  EXPECT_ERR(r, AppError::Kind::Network);
  EXPECT_EQ(r.error().text(), core::IoError::from_errno(ECONNRESET).display());
}

// Runs three exchanges in one task, each on a pipe of its own, with the server as the one thing
// they share.
Task<std::tuple<Exchange, Exchange, Exchange>> three_at_once(std::shared_ptr<ShardServer> server) {
  auto a = exchange_task(server, "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":2}\nab", {}, 1024, true);
  auto b = exchange_task(server,
                         "{\"op\":\"receipt\",\"owner\":\"o\",\"period\":1,\"step\":2,\"points\":3,\"signature\":\"s\"}\n",
                         {}, 1024, true);
  auto c = exchange_task(server, "{\"op\":\"nope\"}\n", {}, 1024, true);
  // Chained && operators give one flat tuple in the order written, which matches the declared
  // return type.
  auto all = co_await (std::move(a) && std::move(b) && std::move(c));
  co_return all;
}

TEST_F(ServeTest, StreamsAreServedConcurrentlyAndFailAlone) {
  // The put holds until the receipt of the other stream has been called: served
  // one after the other, the two would wait for each other for ever.
  runtime::Notify receipt_seen;
  // Both hooks refer to a local of this test. That holds because run_task returns after all three
  // exchanges have ended.
  server_->receipt_hook = [&] { receipt_seen.notify_one(); };
  server_->put_hook = [&]() -> Task<void> { co_await receipt_seen.notified(); };
  auto [a, b, c] = run_task(three_at_once(server_));
  ASSERT_FALSE(a.hung);
  EXPECT_OK(a.served);
  EXPECT_EQ(a.answer, "{\"ok\":true}\n");
  EXPECT_OK(b.served);
  EXPECT_EQ(b.answer, "{\"ok\":true}\n");
  // The unknown operation fails its own stream and leaves the other two answers untouched.
  EXPECT_ERR(c.served, AppError::Kind::Network);
  EXPECT_EQ(c.answer, "");
}

// A connection whose streams are given up front.
class FakeConnection final : public PeerConnection {
 public:
  FakeConnection(NodeId id, std::vector<BiStream> streams) : id_(id) {
    // A BiStream owns its halves through unique_ptr, so the streams are moved over one at a time.
    for (auto& s : streams) {
      streams_.push_back(std::move(s));
    }
  }
  NodeId remote_node_id() const override { return id_; }
  Task<std::optional<BiStream>> accept_bi() override {
    // Running out of streams is reported as the end of the connection, which is what lets
    // Handler::accept return.
    if (streams_.empty()) {
      co_return std::nullopt;
    }
    BiStream s = std::move(streams_.front());
    streams_.pop_front();
    co_return std::optional<BiStream>(std::move(s));
  }

 private:
  NodeId id_;
  std::deque<BiStream> streams_;
};

// The handler is a copy, which shares the server, the log and the put slots with the original.
// Being in the coroutine frame, it outlives the accept call as required.
Task<std::vector<std::string>> run_connection(Handler handler, std::vector<std::string> requests) {
  std::vector<BiStream> host_ends;
  std::vector<DuplexEnd> peer_ends;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto [host, peer] = make_duplex();
    host_ends.push_back(BiStream{std::move(host.reader), std::move(host.writer)});
    // Kept here until the handler has returned, so the host's streams stay open although nothing
    // has been sent on them yet.
    peer_ends.push_back(std::move(peer));
  }
  NodeId id{};
  id.fill(7);
  co_await handler.accept(std::make_shared<FakeConnection>(id, std::move(host_ends)));
  // The handler has returned; its stream tasks run on by themselves.
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Requests go out one stream after another, which keeps the answers in the order of the
    // requests.
    std::string answer = co_await requester(std::move(peer_ends[i]), requests[i], true);
    answers.push_back(std::move(answer));
  }
  co_return answers;
}

TEST_F(ServeTest, HandlerServesEveryStreamOfAConnectionAndRecordsThePeer) {
  auto log = std::make_shared<PeerLog>();
  Handler handler(server_, log);
  EXPECT_EQ(handler.debug_text(), "VelnarHandler");
  auto answers = run_task(run_connection(handler, {"{\"op\":\"ping\"}\n", "garbage\n", "{\"op\":\"ping\"}\n"}));
  // The middle stream gets no answer for its bad line, and the stream after it is still served.
  EXPECT_EQ(answers, (std::vector<std::string>{"{\"ok\":true}\n", "", "{\"ok\":true}\n"}));
  // Three streams from one connection leave a single entry, since the log is keyed by node id.
  EXPECT_EQ(log->size(), 1u);
}

// Serves gets of 100,000 pattern bytes; safe from any thread.
class PatternServer final : public ShardServer {
 public:
  Task<Result<void>> put(std::uint64_t, std::uint32_t, std::uint64_t, ByteReader&) override {
    co_return AppError::invalid("no");
  }
  // Leaf and proof keep their defaults, so the expected line has a zero hash and an empty proof
  // list. Each call makes its own reader, so concurrent gets share no position.
  Task<Result<ShardHandle>> get(std::uint64_t, std::uint32_t, std::uint64_t, const ReadAuth*) override {
    ShardHandle h;
    h.len = 100'000;
    h.reader = std::make_unique<testing::PatternReader>(100'000);
    co_return h;
  }
  Task<Result<SegmentRead>> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                    const ReadAuth*) override {
    co_return AppError::invalid("no");
  }
  Task<Result<void>> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                             const std::string&) override {
    co_return AppError::invalid("no");
  }
};

TEST(ServeThreads, ManyExchangesOnAMultiThreadedRuntime) {
  runtime::Runtime rt(4);
  auto server = std::make_shared<PatternServer>();
  constexpr int kStreams = 24;
  // Sized once and never resized, because each completion handler keeps a reference to its own
  // element.
  std::vector<std::promise<Exchange>> done(kStreams);
  std::vector<std::future<Exchange>> results;
  for (auto& p : done) {
    results.push_back(p.get_future());
  }
  for (int i = 0; i < kStreams; ++i) {
    // Every other stream is too slow with its request line and times out.
    ServeOptions options;
    // Odd streams are the slow ones: 12 of the 24 time out while the other 12 transfer their
    // bodies.
    const bool slow = i % 2 == 1;
    if (slow) {
      options.request_line_timeout = std::chrono::milliseconds(5);
    }
    std::string request = slow ? "{\"op\":" : "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n";
    // A slow requester leaves its half open, so its exchange ends by the 5 ms limit and not by an
    // end of stream. For the others, the 4,096-byte pipe makes the 100,000-byte body cross in many
    // steps.
    asio::co_spawn(rt.executor(), exchange_task(server, std::move(request), options, 4096, !slow),
                   [&p = done[i]](std::exception_ptr e, Exchange x) {
                     if (e) {
                       // Passing the exception on makes get() rethrow it in the test's thread.
                       // Otherwise the promise would stay unset and get() would block.
                       p.set_exception(e);
                     } else {
                       p.set_value(std::move(x));
                     }
                   });
  }
  const std::string line = "{\"ok\":true,\"len\":100000,\"leaf\":\"" + hex32(core::Hash{}) + "\",\"proof\":[]}\n";
  const std::string body = pattern(100'000);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    Exchange x = results[i].get();
    ASSERT_FALSE(x.hung);
    if (i % 2 == 1) {
      EXPECT_ERR(x.served, AppError::Kind::Network);
      EXPECT_EQ(x.answer, "");
    } else {
      EXPECT_OK(x.served);
      EXPECT_EQ(x.answer, line + body);
    }
  }
}

TEST(PeerLogTest, KeepsTheLatestSightingAndPrunesOldOnes) {
  PeerLog log;
  // Fixed time points replace the real clock, so the test can sit exactly on the age limit without
  // waiting.
  const auto t0 = PeerLog::Clock::time_point{} + std::chrono::hours(1);
  NodeId a{};
  NodeId b{};
  b.fill(1);
  log.saw_at(a, t0);
  log.saw_at(b, t0);
  // The second sighting replaces the first, so the age of `a` counts from 200 s on.
  log.saw_at(a, t0 + std::chrono::seconds(200));
  // The ages are now 99 s and 299 s, both under the default limit of 300 s.
  EXPECT_EQ(log.prune_and_count(t0 + std::chrono::seconds(299)), 2u);
  // b is exactly 300 s old: dropped; a was seen again later.
  EXPECT_EQ(log.prune_and_count(t0 + std::chrono::seconds(300)), 1u);
  // `a` was last seen at 200 s, so at 500 s it is exactly 300 s old and goes as well.
  EXPECT_EQ(log.prune_and_count(t0 + std::chrono::seconds(500)), 0u);
}

}  // namespace
}  // namespace velnar::node::transport
