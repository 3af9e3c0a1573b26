/*
 * Flattens a download outcome into the progress payload. The keys known in both cases are set
 * first; a failure then adds empty values and the error text and returns early, while a success
 * converts each timing and adds the path and counts.
 */
#include "node/api/views/download_event.hpp"

#include <nlohmann/json.hpp>

namespace velnar::node::api::views {

namespace {

// Results other than the three named ones, an unknown word included, are reported as "timeout".
std::string_view provider_state(std::string_view result) {
  if (result == download::kResultOk) {
    return "delivered";
  }
  if (result == download::kResultCancelled) {
    return "cancelled";
  }
  if (result == download::kResultBadData) {
    return "mismatch";
  }
  return "timeout";
}

}  // namespace

nlohmann::json download_event(std::string_view job_id, std::uint64_t order_id,
                              const Result<download::DownloadOut>& outcome) {
  // The order id goes out as text because readers that hold JSON numbers as doubles lose exactness
  // above 2^53.
  nlohmann::json out = {{"done", true}, {"job_id", job_id}, {"order_id", std::to_string(order_id)}};
  if (!outcome) {
    out["providers"] = nlohmann::json::array();
    out["saved_to"] = nullptr;
    out["shards_needed"] = 0;
    out["shards_received"] = 0;
    out["error"] = outcome.error().public_message();
    return out;
  }
  nlohmann::json providers = nlohmann::json::array();
  for (const download::ProviderTiming& t : outcome->timings) {
    // A timing without a measured duration keeps its entry, with null for ms.
    providers.push_back({{"ms", t.ms ? nlohmann::json(*t.ms) : nlohmann::json(nullptr)},
                         {"provider", t.provider},
                         {"slot", t.slot},
                         {"state", provider_state(t.result)}});
  }
  out["providers"] = std::move(providers);
  out["saved_to"] = outcome->path;
  out["shards_needed"] = outcome->fastest.size();
  out["shards_received"] = outcome->fastest.size();
  return out;
}

}  // namespace velnar::node::api::views
