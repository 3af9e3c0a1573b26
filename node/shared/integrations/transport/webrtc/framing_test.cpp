/*
 * Tests the velnar/1 framing functions one by one: the frame and credit parsers first, then the
 * two stream loops built on them. Outgoing data goes through a Pipe into send_stream and ends in a
 * RecordingSender, so a test can look at each message made. Incoming messages are queued on a
 * FakeDataChannel, read through FakeStream by recv_stream and written to a Pipe. Each test fills
 * its queue or pipe before the loop runs, so pipes are made large enough for everything written to
 * them. Grants of credit are caught by the same RecordingSender and decoded again for comparison.
 */
#include "node/shared/integrations/transport/webrtc/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/transport/pipe.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"
#include "node/shared/integrations/transport/webrtc/testing/fake_data_channel.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::transport::webrtc {
namespace {

using testing::data_message;
using testing::end_message;

// The span only borrows the string's memory, so the string must outlive every use of it, across a
// co_await too.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FramingTest, ParsesEachKindOfMessage) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> message;
    std::optional<std::string> reason;  // none: valid
  };
  // 16,384 bytes is the largest message allowed, counting the type byte: 1 for the type and 16,383
  // of payload. The vectors of 16,385 bytes are one past it.
  std::vector<std::uint8_t> full(16'384, 7);
  full[0] = 1;
  std::vector<std::uint8_t> over(16'385, 7);
  over[0] = 1;
  // The length is judged before the rule that an end marker carries no data: this message breaks
  // both, and the size is the reason expected.
  std::vector<std::uint8_t> over_end(16'385, 0);
  over_end[0] = 2;
  const Case cases[] = {
      {"16384 bytes of data", full, std::nullopt},
      {"16385 bytes of data", over, "larger than 16 KiB"},
      {"16385 bytes, type end", over_end, "larger than 16 KiB"},
      {"data without payload", {1}, std::nullopt},
      {"end marker", {2}, std::nullopt},
      {"end marker with data", {2, 0}, "the end marker carries data"},
      {"unknown type", {3}, "unknown type"},
      {"type zero", {0, 1}, "unknown type"},
      {"empty", {}, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Frame> f = parse(c.message);
    // A case with a reason must fail with exactly that text between the fixed opening and the full
    // stop, so a change of wording in parse shows up here.
    if (c.reason) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error(), AppError::network("Invalid velnar/1 data channel message: " + *c.reason + "."));
      continue;
    }
    ASSERT_OK(f);
    EXPECT_EQ(f->end, c.message[0] == 2);
    EXPECT_EQ(f->payload.size(), c.message.size() - 1);
    // The payload must be a view into the message just after the type byte, not a copy. An empty
    // payload is left out because its pointer means nothing.
    if (!f->payload.empty()) {
      EXPECT_EQ(f->payload.data(), c.message.data() + 1);
    }
  }
}

TEST(FramingTest, ReadsEachCreditMessage) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> message;
    std::variant<std::uint64_t, std::string> grant_or_reason;
  };
  // The eight bytes after the type are one big-endian number. In the opening window 0x40 stands
  // third from the end, so it is 0x40 shifted left by 16, which is 4,194,304 or 4 MiB. A wrong
  // type is reported before a wrong length: the lone end marker is "not a credit message", while a
  // lone 3 is "not 9 bytes long".
  const Case cases[] = {
      {"one byte", {3, 0, 0, 0, 0, 0, 0, 0, 1}, std::uint64_t{1}},
      {"big-endian", {3, 1, 2, 3, 4, 5, 6, 7, 8}, std::uint64_t{0x0102030405060708}},
      {"the opening window", {3, 0, 0, 0, 0, 0, 0x40, 0, 0}, std::uint64_t{4} << 20},
      {"all ones", {3, 255, 255, 255, 255, 255, 255, 255, 255}, ~std::uint64_t{0}},
      {"a grant of nothing", {3, 0, 0, 0, 0, 0, 0, 0, 0}, "a grant of nothing"},
      {"eight bytes", {3, 0, 0, 0, 0, 0, 0, 1}, "not 9 bytes long"},
      {"ten bytes", {3, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "not 9 bytes long"},
      {"the type alone", {3}, "not 9 bytes long"},
      {"a data message of nine bytes", {1, 0, 0, 0, 0, 0, 0, 0, 1}, "not a credit message"},
      {"the end marker", {2}, "not a credit message"},
      {"empty", {}, "not a credit message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::uint64_t> grant = parse_credit(c.message);
    if (const auto* reason = std::get_if<std::string>(&c.grant_or_reason)) {
      ASSERT_FALSE(grant.has_value());
      EXPECT_EQ(grant.error(), AppError::network("Invalid velnar/1 credit message: " + *reason + "."));
      continue;
    }
    const std::uint64_t want = std::get<std::uint64_t>(c.grant_or_reason);
    ASSERT_OK(grant);
    EXPECT_EQ(*grant, want);
    // Valid cases are also run backwards: credit_message must give the very bytes that were
    // parsed. The four-iterator form of equal compares the lengths as well.
    const std::array<std::uint8_t, kCreditMessage> made = credit_message(want);
    EXPECT_TRUE(std::equal(made.begin(), made.end(), c.message.begin(), c.message.end()));
  }
  // The host reads a credit message as any other unknown type: it only sends them.
  Result<Frame> from_browser = parse(credit_message(1));
  ASSERT_FALSE(from_browser.has_value());
  EXPECT_EQ(from_browser.error().text(), "Invalid velnar/1 data channel message: unknown type.");
}

// Records what it is asked to send; fails every send once `fail` is set.
class RecordingSender final : public MessageSender {
 public:
  std::vector<std::vector<std::uint8_t>> sent;
  std::optional<std::string> fail;
  // The bytes are copied before the coroutine ends, since the span belongs to the caller and its
  // buffer may be used again for the next message.
  Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    if (fail) {
      co_return tl::unexpected(*fail);
    }
    sent.emplace_back(message.begin(), message.end());
    co_return tl::expected<void, std::string>();
  }
};

// Writes everything and shuts the writer down before send_stream starts, so nothing drains the
// pipe meanwhile and `data` has to fit its capacity. The shutdown is what lets send_stream see the
// end of its input and return.
Task<Result<std::uint64_t>> write_then_send(Pipe& pipe, std::string data, MessageSender& sender) {
  IoResult<void> w = co_await write_all(*pipe.writer, bytes_of(data));
  EXPECT_TRUE(w.has_value());
  co_await pipe.writer->shutdown();
  Result<std::uint64_t> n = co_await send_stream(*pipe.reader, sender);
  co_return n;
}

TEST(FramingTest, SendStreamGathersWhatIsReadyIntoFullMessages) {
  Pipe pipe = make_pipe(kExchangePipeCapacity);
  RecordingSender sender;
  const std::string data = transport::testing::pattern(40'000);
  Result<std::uint64_t> n = run_task(write_then_send(pipe, data, sender));
  ASSERT_OK(n);
  EXPECT_EQ(*n, 40'000u);
  ASSERT_EQ(sender.sent.size(), 3u);
  std::string joined;
  // Each full message carries 16,383 bytes after its type byte: 40,000 - 2 * 16,383 = 7,234 remain
  // for the third. No end marker is among the three, so send_stream leaves sending it to its
  // caller.
  const std::size_t sizes[] = {16'383, 16'383, 7'234};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(sender.sent[i].size(), sizes[i] + 1);
    EXPECT_EQ(sender.sent[i][0], 1);
    joined.append(sender.sent[i].begin() + 1, sender.sent[i].end());
  }
  EXPECT_EQ(joined, data);
}

TEST(FramingTest, SendStreamReportsTheLibrarysText) {
  Pipe pipe = make_pipe(64);
  RecordingSender sender;
  // The sender's text comes without prefix or full stop; send_stream is expected to add "WebRTC: "
  // before it and "." after it.
  sender.fail = "channel is closing";
  Result<std::uint64_t> n = run_task(write_then_send(pipe, "abc", sender));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), AppError::network("WebRTC: channel is closing."));
}

// A stream straight over the fake channel's events.
class FakeStream final : public MessageStream {
 public:
  // Keeps a reference only, so the channel must outlive the stream.
  explicit FakeStream(testing::FakeDataChannel& c) : c_(c) {}
  Task<std::optional<std::vector<std::uint8_t>>> next() override {
    std::optional<ChannelEvent> e = co_await c_.next_event();
    // A close event and the end of the events both become nullopt, which recv_stream reads as a
    // stream that stopped. Whether that is a failure depends on whether the end marker came first.
    if (!e || e->kind != ChannelEvent::Kind::Message) {
      co_return std::nullopt;
    }
    co_return std::move(e->data);
  }

 private:
  testing::FakeDataChannel& c_;
};

// recv_stream over the channel's messages; with `credit`, its window is sent first.
Task<Result<std::uint64_t>> recv_into(testing::FakeDataChannel& channel, ByteWriter& writer,
                                      CreditGrants* credit = nullptr) {
  FakeStream stream(channel);
  // The opening window is granted before the first message is read, so it is the first entry in
  // what the sender records.
  if (credit != nullptr) {
    Result<void> opened = co_await credit->open();
    EXPECT_TRUE(opened.has_value());
  }
  Result<std::uint64_t> n = co_await recv_stream(stream, writer, credit);
  co_return n;
}

TEST(FramingTest, RecvStreamEndsAtTheMarkerOrFails) {
  {
    SCOPED_TRACE("payloads then the end marker");
    Pipe pipe = make_pipe(64);
    testing::FakeDataChannel channel;
    channel.push(data_message("ab"));
    // An empty payload is a valid message that adds nothing and does not end the stream: 2 + 0 + 2
    // bytes make the 4 expected. The message after the end marker must stay unread.
    channel.push(data_message(""));
    channel.push(data_message("cd"));
    channel.push(end_message());
    channel.push(data_message("not read"));
    Result<std::uint64_t> n = run_task(recv_into(channel, *pipe.writer));
    ASSERT_OK(n);
    EXPECT_EQ(*n, 4u);
    std::vector<std::uint8_t> buf(64);
    EXPECT_EQ(pipe.reader->try_read(buf), 4u);
    // A read of 0 bytes is the end of the stream, so recv_stream has shut the writer down itself
    // on reaching the marker.
    EXPECT_EQ(*run_task(pipe.reader->read_some(buf)), 0u);  // shut down
  }
  {
    SCOPED_TRACE("closed before the end marker");
    Pipe pipe = make_pipe(64);
    testing::FakeDataChannel channel;
    channel.push(data_message("ab"));
    channel.end_events();
    Result<std::uint64_t> n = run_task(recv_into(channel, *pipe.writer));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), AppError::network(std::string(kClosedEarly)));
  }
  {
    SCOPED_TRACE("a bad message");
    Pipe pipe = make_pipe(64);
    testing::FakeDataChannel channel;
    channel.push({9});
    Result<std::uint64_t> n = run_task(recv_into(channel, *pipe.writer));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), "Invalid velnar/1 data channel message: unknown type.");
  }
  {
    SCOPED_TRACE("nobody reads any more: dropped up to the end marker");
    Pipe pipe = make_pipe(64);
    // With the reader gone, writes to the pipe fail. recv_stream must still read on to the end
    // marker and report success, counting only delivered bytes, here 0.
    pipe.reader.reset();
    testing::FakeDataChannel channel;
    channel.push(data_message("ab"));
    channel.push(data_message("cd"));
    channel.push(end_message());
    Result<std::uint64_t> n = run_task(recv_into(channel, *pipe.writer));
    ASSERT_OK(n);
    EXPECT_EQ(*n, 0u);
  }
}

std::uint64_t grant_of(const std::vector<std::uint8_t>& message) {
  Result<std::uint64_t> g = parse_credit(message);
  // 0 can stand for an unreadable message because parse_credit refuses a grant of nothing, so no
  // valid grant is mistaken for it.
  return g ? *g : 0;
}

TEST(FramingTest, RecvStreamGrantsBackWhatItTakesInSteps) {
  // Whether the server reads or has gone, every message taken before the end
  // marker counts: a browser still sending a refused put is not left short.
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "the server reads" : "nobody reads any more");
    // The pipe has to hold all 50,000 bytes, since nobody reads while recv_stream runs.
    Pipe pipe = make_pipe(1 << 20);
    if (!reading) {
      pipe.reader.reset();
    }
    testing::FakeDataChannel channel;
    const std::string part = transport::testing::pattern(10'000);
    for (int i = 0; i < 5; ++i) {
      channel.push(data_message(part));  // 10,001 bytes each, counted 10,065
    }
    channel.push(end_message());
    channel.push(data_message(part));  // after the end: not read, not granted
    RecordingSender sender;
    // A window of 40,000 and a step of 20,000. One message counts 10,065, under the step; two make
    // 20,130, which is granted in full and not rounded to the step. The fifth leaves 10,065
    // pending when the end marker comes, so it is never granted.
    CreditGrants grants(sender, CreditOptions{40'000, 20'000});
    Result<std::uint64_t> n = run_task(recv_into(channel, *pipe.writer, &grants));
    ASSERT_OK(n);
    EXPECT_EQ(*n, reading ? 50'000u : 0u);
    std::vector<std::uint64_t> granted;
    for (const auto& m : sender.sent) {
      granted.push_back(grant_of(m));
    }
    // The window, then each two messages once taken; the fifth waits for a step.
    EXPECT_EQ(granted, (std::vector<std::uint64_t>{40'000, 20'130, 20'130}));
  }
  {
    SCOPED_TRACE("a failed grant ends the stream");
    Pipe pipe = make_pipe(1 << 20);
    testing::FakeDataChannel channel;
    channel.push(data_message(transport::testing::pattern(10'000)));
    channel.push(end_message());
    RecordingSender sender;
    sender.fail = "channel is closing";
    // With a step of 10,000 the first message, counted 10,065, is already enough for a grant, and
    // that send fails. recv_stream is called directly here because recv_into would first open the
    // window and expect that send to succeed.
    CreditGrants grants(sender, CreditOptions{40'000, 10'000});
    FakeStream stream(channel);
    Result<std::uint64_t> n = run_task(recv_stream(stream, *pipe.writer, &grants));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), AppError::network("WebRTC: channel is closing."));
  }
}

}  // namespace
}  // namespace velnar::node::transport::webrtc
