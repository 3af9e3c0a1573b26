/*
 * Checks the copy loop, the limited views and the vectored writes against in-memory streams whose
 * read and write sizes are set per case. The main concern is the boundary between a line, the body
 * behind it and whatever follows: every byte must arrive once, in order, and the copy must stop at
 * its limit. Patterned data makes lost or shifted bytes visible in the comparisons.
 */
#include "node/shared/integrations/transport/byte_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport {
namespace {

using testing::StringReader;
using testing::StringWriter;

// Byte i is 'a' plus i * 7 mod 26, giving a, h, o, v, c and so on. As 7 and 26 share no factor,
// all 26 letters appear before the pattern repeats, so dropping or doubling a single byte changes
// the text.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i * 7 % 26);
  }
  return s;
}

using testing::bytes_of;

TEST(CopyBytes, CopiesUpToTheLimitWhateverTheReadAndWriteSizes) {
  struct Case {
    std::size_t size;
    std::size_t read_chunk;  // bytes the source yields per read
    std::size_t per_write;   // bytes the sink takes per write
    std::size_t batch;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {100000, 1 << 20, 1 << 30, kCopyBatch, 100000},  // one batch
      {100000, 1 << 20, 1 << 30, kCopyBatch, 40000},   // the limit cuts the source
      {100000, 1 << 20, 1 << 30, kCopyBatch, 500000},  // the source ends early
      {100000, 3, 1 << 30, 5000, 100000},              // tiny reads
      {100000, 1 << 20, 7, 5000, 99999},               // partial writes
      {70000, 8192, 1000, 1, 70000},                   // one byte a batch
      {0, 1 << 20, 1 << 30, kCopyBatch, 10},           // an empty source
      {1000, 1 << 20, 1 << 30, kCopyBatch, 0},         // nothing asked for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " read " << c.read_chunk << " write " << c.per_write
                                    << " batch " << c.batch << " limit " << c.limit);
    const std::string data = sample(c.size);
    StringReader from(data, c.read_chunk);
    StringWriter to(c.per_write);
    std::vector<std::uint8_t> scratch;
    auto copied = run_task(copy_bytes(from, to, c.limit, c.batch, scratch));
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    // The expected count is the smaller of limit and source size: 40000 when the limit cuts the
    // source, 100000 when the limit is 500000.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c.limit, c.size));
    EXPECT_EQ(*copied, want);
    EXPECT_EQ(to.text(), data.substr(0, want));
    EXPECT_EQ(from.consumed(), want);  // nothing past the limit is taken
    // Each view asks for at most one batch, so scratch has no reason to grow beyond that.
    EXPECT_LE(scratch.size(), c.batch);
  }
}

TEST(CopyBytes, BytesBufferedBehindALineComeFirstAndLargeReadsBypassTheBuffer) {
  const std::string body = sample(300000);
  // The first fill takes in 100, 4096 or 8192 bytes, the last being the buffer's capacity. After
  // the 5-byte line is consumed, 95, 4091 or 8187 body bytes are still held and must be copied
  // first.
  for (const std::size_t chunk : {std::size_t{100}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    StringReader inner("head\n" + body + "trailing", chunk);
    BufferedReader reader(inner);
    auto first = run_task(reader.fill_buf());
    ASSERT_TRUE(first.has_value());
    // The whole line has to be buffered, because consume stops at the end of the held bytes.
    ASSERT_GE(first->size(), 5u);
    reader.consume(5);
    StringWriter to;
    std::vector<std::uint8_t> scratch;
    auto copied = run_task(copy_bytes(reader, to, body.size(), kCopyBatch, scratch));
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, body.size());
    EXPECT_EQ(to.text(), body);
    // What follows the body is still there for the next reader.
    std::vector<std::uint8_t> rest(100);
    // The tail may sit in either place. With 4096-byte reads the last small request goes through
    // the buffer and pulls "trailing" in with the body's end; with the largest chunk the last
    // request is 29669 bytes, bypasses the buffer and leaves the tail in the inner reader.
    auto n = run_task(reader.read_some(rest));
    ASSERT_TRUE(n.has_value());
    // One read may return only part of the tail, so just the bytes that came are compared.
    EXPECT_EQ(std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n)),
              std::string("trailing").substr(0, *n));
  }
}

// A request line then its body, as a host reads them: the line through the
// 8 KiB buffered reader, the body in batches taken from the same reader. The
// line may straddle the buffer's end and the reads' ends, and the body may end
// inside a batch or exactly at its end; not one byte may be lost or repeated.
TEST(CopyBytes, ABodyBehindALineSplitAcrossBatchesArrivesWhole) {
  const std::size_t signatures[] = {10, 8100, 8192, 9000, 20000};  // line lengths around the buffer's size
  const std::size_t chunks[] = {1000, 8192, 65536, 1 << 20};       // bytes the stream yields per read
  // Bodies of one byte less than a batch, exactly a batch and one byte more exercise both sides of
  // the batch boundary; three batches repeat the exact fit.
  const std::size_t bodies[] = {1, kCopyBatch - 1, kCopyBatch, kCopyBatch + 1, 3 * kCopyBatch};
  for (const std::size_t sig : signatures) {
    Request request{Request::Receipt{.owner = "0x" + std::string(40, 'b'), .period = 1, .step = 2, .points = 3,
                                     .signature = std::string(sig, 's')}};
    Result<std::string> line = encode(request);
    ASSERT_TRUE(line.has_value());
    for (const std::size_t chunk : chunks) {
      for (const std::size_t len : bodies) {
        SCOPED_TRACE(::testing::Message() << "line " << line->size() << " chunk " << chunk << " body " << len);
        const std::string body = sample(len);
        StringReader inner(*line + "\n" + body + "next", chunk);
        BufferedReader reader(inner);
        // The request is parsed from the same BufferedReader that later supplies the body, since
        // it may already hold the body's first bytes.
        Result<Request> got = run_task(read_request(reader));
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const auto* receipt = std::get_if<Request::Receipt>(&got->op);
        // A request decoded as another kind gives a null pointer, so the test must stop before
        // using it.
        ASSERT_NE(receipt, nullptr);
        EXPECT_EQ(receipt->signature.size(), sig);
        StringWriter to;
        std::vector<std::uint8_t> scratch;
        auto copied = run_task(copy_bytes(reader, to, len, kCopyBatch, scratch));
        ASSERT_TRUE(copied.has_value());
        EXPECT_EQ(*copied, len);
        // A plain boolean check keeps a failure from printing two bodies of up to 786432 bytes.
        EXPECT_TRUE(to.text() == body) << "the body differs";
        std::vector<std::uint8_t> rest(16);
        auto n = run_task(reader.read_some(rest));
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n)),
                  std::string("next").substr(0, *n));
      }
    }
  }
}

TEST(CopyBytes, ReadAndWriteFailuresEndTheCopy) {
  const std::string data = sample(5000);
  {
    StringReader from(data, 1000, core::IoError::from_errno(ECONNRESET, "reset"));
    StringWriter to;
    std::vector<std::uint8_t> scratch;
    // The limit of 10000 lies beyond the 5000 bytes of data, so the copy has to read on into the
    // failure instead of stopping at its limit.
    auto copied = run_task(copy_bytes(from, to, 10000, kCopyBatch, scratch));
    ASSERT_FALSE(copied.has_value());
    EXPECT_NE(copied.error().display().find("reset"), std::string::npos);
    EXPECT_EQ(to.text(), data);  // every byte read before the failure went out
  }
  {
    StringReader from(data);
    StringWriter to;
    // Here the source is sound and the sink fails, so the writer's error must be the one that
    // comes back.
    to.fail_with(core::IoError::from_errno(EPIPE, "closed"));
    std::vector<std::uint8_t> scratch;
    auto copied = run_task(copy_bytes(from, to, data.size(), kCopyBatch, scratch));
    ASSERT_FALSE(copied.has_value());
    EXPECT_NE(copied.error().display().find("closed"), std::string::npos);
  }
}

TEST(ReadView, LimitedViewsStayWithinMaxAndTheLimit) {
  const std::string data = sample(10000);
  StringReader inner(data, 3000);
  LimitedReader limited(inner, 7000);
  std::vector<std::uint8_t> scratch;
  std::string got;
  for (;;) {
    // Requests of 2500 against a limit of 7000 give 2500, 2500 and 2000 bytes, then an empty view
    // that ends the loop, although the inner stream still has 3000 bytes.
    auto view = run_task(limited.read_view(2500, scratch));
    ASSERT_TRUE(view.has_value());
    if (view->empty()) {
      break;
    }
    EXPECT_LE(view->size(), 2500u);
    got.append(reinterpret_cast<const char*>(view->data()), view->size());
  }
  EXPECT_EQ(got, data.substr(0, 7000));
  EXPECT_EQ(limited.remaining(), 0u);
  auto none = run_task(limited.read_view(0, scratch));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(WriteVectored, WritesEveryPartInOrderAndRefusesAWriteOfNothing) {
  const std::string a = "ab";
  const std::string b;
  const std::string c = sample(1000);
  // The empty middle part must add nothing and must not be reported as a write of zero bytes.
  const std::span<const std::uint8_t> parts[] = {bytes_of(a), bytes_of(b), bytes_of(c)};
  for (const std::size_t per_write : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    SCOPED_TRACE(per_write);
    StringWriter to(per_write);
    auto w = run_task(to.write_vectored(parts));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(to.text(), a + b + c);
  }
  // This writer takes zero bytes per write; without the WriteZero error the retry loop would never
  // end.
  StringWriter stuck(0);
  auto w = run_task(write_all(stuck, bytes_of(c)));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), core::IoError::of_kind(core::IoKind::WriteZero));
}

}  // namespace
}  // namespace velnar::node::transport
