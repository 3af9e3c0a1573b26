/*
 * Exercises the pipes from both sides: order through a small ring, back-pressure, the ways a
 * stream ends or breaks, and reads that do not wait. Most steps run one task to completion before
 * the next, which works only while the data fits in the ring; where it does not, reader and writer
 * run together in one task.
 */
#include "node/shared/integrations/transport/pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using testing::bytes_of;

// Stops at the end of the stream and on an error alike, returning what has arrived so far.
Task<std::string> read_all(ByteReader& reader, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    IoResult<std::size_t> n = co_await reader.read_some(buf);
    if (!n || *n == 0) {
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

Task<std::size_t> write_then_end(ByteWriter& writer, std::string data) {
  IoResult<void> r = co_await write_all(writer, bytes_of(data));
  // Ends the stream even if the write failed, since read_all would otherwise wait forever.
  co_await writer.shutdown();
  co_return r ? data.size() : 0;
}

TEST(PipeTest, CarriesBytesInOrderThroughASmallBuffer) {
  std::string data(100'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 31);
  }
  // The data is a hundred times the capacity, so the writer has to wait for the reader again and
  // again. Chunks of 777 against a ring of 1000 move the wrap point around.
  auto pipe = make_pipe(1000);
  auto [read, wrote] = run_task([](Pipe& p, std::string d) -> Task<std::tuple<std::string, std::size_t>> {
    auto both = co_await (read_all(*p.reader, 777) && write_then_end(*p.writer, std::move(d)));
    co_return both;
  }(pipe, data));
  EXPECT_EQ(wrote, data.size());
  EXPECT_EQ(read, data);
}

Task<std::string> write_blocks_while_full(Pipe& p) {
  // Only 8 of the 12 bytes fit, so the write returns 8 at once instead of waiting to place the
  // rest.
  IoResult<std::size_t> first = co_await p.writer->write_some(bytes_of("0123456789AB"));
  // The buffer is full: a further write waits for the reader.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  // The first to finish cancels the other. Index 1 is the timer, meaning the write was still
  // waiting after 10 ms.
  auto blocked = co_await (p.writer->write_some(bytes_of("x")) || t.async_wait(asio::use_awaitable));
  std::string out = std::to_string(*first) + (blocked.index() == 1 ? " blocked" : " not blocked");
  co_return out;
}

TEST(PipeTest, AFullBufferHoldsTheWriterBack) {
  auto pipe = make_pipe(8);
  EXPECT_EQ(run_task(write_blocks_while_full(pipe)), "8 blocked");
}

TEST(PipeTest, EndsAndBreaks) {
  {
    auto pipe = make_pipe(16);
    run_task(write_then_end(*pipe.writer, "abc"));
    EXPECT_EQ(run_task(read_all(*pipe.reader, 2)), "abc");
    auto again = run_task(pipe.writer->write_some(bytes_of("x")));
    EXPECT_FALSE(again.has_value());
  }
  {
    // A writer destroyed without shutdown ends the stream too.
    auto pipe = make_pipe(16);
    run_task(pipe.writer->write_some(bytes_of("ab")));
    // The two unread bytes survive, because the reader shares the ring with the writer.
    pipe.writer.reset();
    EXPECT_EQ(run_task(read_all(*pipe.reader, 8)), "ab");
  }
  {
    // Without a reader, writes fail with a broken pipe.
    auto pipe = make_pipe(16);
    pipe.reader.reset();
    auto r = run_task(pipe.writer->write_some(bytes_of("x")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::error_code(EPIPE, std::generic_category()));
  }
  {
    auto [a, b] = make_duplex(4);
    // Four bytes fill this direction exactly, so the write completes with no reader running, and
    // the full ring does not hold up the opposite direction.
    run_task(write_then_end(*a.writer, "to b"));
    run_task(write_then_end(*b.writer, "to a"));
    EXPECT_EQ(run_task(read_all(*b.reader, 3)), "to b");
    EXPECT_EQ(run_task(read_all(*a.reader, 3)), "to a");
  }
}

TEST(PipeTest, TryReadTakesWhatIsThereWithoutWaiting) {
  auto pipe = make_pipe(8);
  std::vector<std::uint8_t> buf(5);
  EXPECT_EQ(pipe.reader->try_read(buf), 0u);
  // Wrapped around the ring's end, and it frees space for the writer.
  run_task(pipe.writer->write_some(bytes_of("abcdef")));
  EXPECT_EQ(pipe.reader->try_read(buf), 5u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abcde");
  // One byte, "f", is still unread, so 7 of the 8 offered fit and "n" is left out. They wrap past
  // the end of the ring, and the next read has to join "fghij" from both pieces.
  EXPECT_EQ(*run_task(pipe.writer->write_some(bytes_of("ghijklmn"))), 7u);
  EXPECT_EQ(pipe.reader->try_read(buf), 5u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "fghij");
  run_task(pipe.writer->shutdown());
  EXPECT_EQ(pipe.reader->try_read(buf), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "klm");
  // The end is reported by read_some, not by try_read.
  EXPECT_EQ(pipe.reader->try_read(buf), 0u);
  EXPECT_EQ(*run_task(pipe.reader->read_some(buf)), 0u);
}

}  // namespace
}  // namespace velnar::node::transport
