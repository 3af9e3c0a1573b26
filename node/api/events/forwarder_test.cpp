/*
 * Runs forward_records on a thread of its own against a real broadcast channel and reads what it
 * emitted from a RecordingSink. The cases cover lag, equal records, both ways to end, and the JSON
 * text. A test must cancel or drop the sender before it joins, since the loop otherwise waits for
 * the next record and join does not return.
 */
#include "node/api/events/forwarder.hpp"

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/api/events/testing/recording_sink.hpp"

namespace velnar::node::api::events {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

// The id tells the records apart; percent stays within 0 to 100, as with i = 300, which gives 300
// - 202 = 98.
orders::UploadProgressOut record(int i) {
  orders::UploadProgressOut r;
  r.upload_id = std::to_string(i);
  r.status = "preparing";
  r.percent = static_cast<std::uint8_t>(i % 101);
  return r;
}

// Runs the forwarder on a thread of its own until it ends.
struct Forwarder {
  Forwarder(runtime::BroadcastReceiver<orders::UploadProgressOut> rx, runtime::CancelToken cancel)
      : sink(std::make_shared<RecordingSink>()) {
    // Only queues the task: nothing runs before start() calls io.run(), so a test can fill the
    // channel first. The handler keeps `this`, so the object must stay where it is.
    boost::asio::co_spawn(io, forward_records(std::move(rx), sink, std::move(cancel)),
                          [this](std::exception_ptr) { ended = true; });
  }
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  void join() {
    if (thread.joinable()) {
      thread.join();
    }
  }
  // Joins before the members go: destroying a joinable std::thread ends the program, and the
  // thread still uses io and sink. After an explicit join this does nothing.
  ~Forwarder() { join(); }
  boost::asio::io_context io;
  std::shared_ptr<RecordingSink> sink;
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST(ForwardRecords, SkipsWhatWasLostWhilePausedThenGoesOn) {
  auto [tx, rx] = runtime::make_broadcast<orders::UploadProgressOut>();
  runtime::CancelToken cancel;
  Forwarder f(std::move(rx), cancel);
  // The forwarder does not run yet: 300 records overflow the ring of 256.
  for (int i = 0; i < 300; ++i) {
    tx.send(record(i));
  }
  f.start();
  // The oldest 300 - 256 = 44 records, ids 0 to 43, are lost, so the first one delivered has id
  // 44.
  auto events = f.sink->wait_for(256, 5s);
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.front().payload["upload_id"], "44");
  EXPECT_EQ(events.back().payload["upload_id"], "299");
  // Sent after the forwarder has caught up, to show that lag did not end its loop.
  tx.send(record(300));
  events = f.sink->wait_for(257, 5s);
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events.back().name, "node://upload-progress");
  EXPECT_EQ(events.back().payload["upload_id"], "300");
  // `tx` is still alive here, so only cancellation can end the loop.
  cancel.cancel();
  f.join();
  EXPECT_TRUE(f.ended);
}

TEST(ForwardRecords, SendsEqualRecordsTwiceAndEndsWhenTheChannelCloses) {
  auto channel = runtime::make_broadcast<orders::UploadProgressOut>();
  runtime::CancelToken cancel;
  Forwarder f(std::move(channel.second), cancel);
  f.start();
  {
    // Moved into this block so that the sender is destroyed at its end, which closes the channel.
    auto tx = std::move(channel.first);
    orders::UploadProgressOut placed;
    placed.upload_id = "5";
    placed.percent = 100;
    placed.order_id = "17";
    tx.send(placed);
    tx.send(placed);
  }
  f.join();
  EXPECT_TRUE(f.ended);
  // The thread has been joined, so the list is complete and needs no wait.
  const auto events = f.sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, events[1].payload);
  // Table 4 as the interface reads it: keys in byte order, nulls kept.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"error":null,"order_id":"17","percent":100,"status":null,"upload_id":"5"})");
}

TEST(ForwardRecords, AFailedRecordCarriesItsStatusAndErrorText) {
  auto [tx, rx] = runtime::make_broadcast<orders::UploadProgressOut>();
  runtime::CancelToken cancel;
  Forwarder f(std::move(rx), cancel);
  f.start();
  orders::UploadProgressOut failed;
  failed.upload_id = "12";
  failed.status = "failed";
  failed.percent = 40;
  failed.error = "Could not reach \"host\".";
  tx.send(failed);
  // Waits before cancelling, because the loop checks for cancellation before it receives and could
  // otherwise end without this record.
  const auto events = f.sink->wait_for(1, 5s);
  cancel.cancel();
  f.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "node://upload-progress");
  EXPECT_EQ(events[0].payload.dump(),
            R"({"error":"Could not reach \"host\".","order_id":null,"percent":40,"status":"failed","upload_id":"12"})");
}

}  // namespace
}  // namespace velnar::node::api::events
