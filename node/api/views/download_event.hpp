// The payload of "node://download-progress": one object per finished download
// job, built from the job's id, the order and the download's outcome. Pure
// function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/features/download/model.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::views {

inline constexpr std::string_view kDownloadProgressEvent = "node://download-progress";

// After a success: {"done": true, "job_id", "order_id" (decimal text),
// "providers": [{"ms", "provider", "slot", "state"}...], "saved_to",
// "shards_needed", "shards_received"} with both counts the used shards and
// state "delivered", "cancelled", "mismatch" or "timeout" from the timing's
// result. After a failure: the same keys with no providers, null saved_to, both
// counts 0, and "error", the error's public message.
nlohmann::json download_event(std::string_view job_id, std::uint64_t order_id,
                              const Result<download::DownloadOut>& outcome);

}  // namespace velnar::node::api::views
