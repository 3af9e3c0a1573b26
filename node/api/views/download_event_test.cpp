// The download-progress payload of a finished and of a failed job.
#include "node/api/views/download_event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velnar::node::api::views {
namespace {

// Fixes the exact payload of a success, including the order of the providers, which follows the
// timings.
TEST(DownloadEvent, ASuccessListsEveryTimingWithItsState) {
  download::DownloadOut out;
  out.path = "/home/u/downloads/report.pdf";
  out.fastest = {"0xa", "0xb", "0xc", "0xd"};
  // Each known result appears once, and "something" stands for a word the mapping does not know;
  // both it and "error" must become "timeout". One timing has no duration, to cover the null.
  out.timings = {{12, "0xa", "ok", 0},         {40, "0xe", "bad_data", 4}, {55, "0xf", "error", 5},
                 {std::nullopt, "0xg", "cancelled", 6}, {7, "0xh", "something", 7}};
  const nlohmann::json event = download_event("a1b2c3d4e5f6", 42, out);
  // Comparing dumped text works because nlohmann::json keeps object keys sorted, so the insertion
  // order does not matter.
  EXPECT_EQ(event.dump(),
            R"({"done":true,"job_id":"a1b2c3d4e5f6","order_id":"42","providers":[)"
            R"({"ms":12,"provider":"0xa","slot":0,"state":"delivered"},)"
            R"({"ms":40,"provider":"0xe","slot":4,"state":"mismatch"},)"
            R"({"ms":55,"provider":"0xf","slot":5,"state":"timeout"},)"
            R"({"ms":null,"provider":"0xg","slot":6,"state":"cancelled"},)"
            R"({"ms":7,"provider":"0xh","slot":7,"state":"timeout"}],)"
            R"("saved_to":"/home/u/downloads/report.pdf","shards_needed":4,"shards_received":4})");
  EXPECT_FALSE(event.contains("error"));
}

// Checks that both kinds of error give the same shape and differ only in the message.
TEST(DownloadEvent, AFailureCarriesThePublicMessageAndNothingElse) {
  const struct {
    AppError error;
    std::string message;
  } cases[] = {
      {AppError::not_found("Order not found."), "Order not found."},
      {AppError::rule(ErrorCode::ProviderUnavailable, "Could not get enough valid shards to rebuild the file."),
       "Could not get enough valid shards to rebuild the file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result<download::DownloadOut> failed = tl::unexpected(c.error);
    // The order id is 2^64 - 1, the largest value of its type, and must come out digit for digit.
    const nlohmann::json event = download_event("000000000001", 18446744073709551615ull, failed);
    EXPECT_EQ(event.dump(), R"({"done":true,"error":")" + c.message +
                                R"(","job_id":"000000000001","order_id":"18446744073709551615","providers":[],)"
                                R"("saved_to":null,"shards_needed":0,"shards_received":0})");
  }
}

}  // namespace
}  // namespace velnar::node::api::views
