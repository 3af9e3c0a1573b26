// The records of a download: one host's timing and the download's result, with
// the result's JSON form. Plain values; safe to share read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velnar::node::download {

// Results of one host's fetch.
inline constexpr std::string_view kResultOk = "ok";              // a valid shard that was used
inline constexpr std::string_view kResultBadData = "bad_data";   // answered, but failed a check
inline constexpr std::string_view kResultError = "error";        // the request failed or timed out
inline constexpr std::string_view kResultCancelled = "cancelled";  // still running when enough were in

struct ProviderTiming {
  std::optional<std::uint64_t> ms;  // from the start of the fetch to its outcome; none when cancelled
  std::string provider;
  std::string result;
  std::uint32_t slot = 0;
  friend bool operator==(const ProviderTiming&, const ProviderTiming&) = default;
};

struct DownloadOut {
  std::uint64_t order_id = 0;
  std::string path;  // the file written
  std::uint64_t bytes = 0;
  std::uint64_t total_ms = 0;
  bool reconstructed = false;  // a recovery shard was used
  std::vector<ProviderTiming> timings;  // in arrival order, then the cancelled ones in source order
  std::vector<std::string> fastest;     // the providers of the used shards, in arrival order
  std::vector<std::pair<std::uint32_t, std::string>> failed;  // (slot, provider) of bad_data and error
  friend bool operator==(const DownloadOut&, const DownloadOut&) = default;
};

// {"bytes", "failed": [[slot, provider]...], "fastest", "order_id", "path",
//  "reconstructed", "timings": [{"ms", "provider", "result", "slot"}...], "total_ms"}.
nlohmann::json to_json(const DownloadOut& out);

}  // namespace velnar::node::download
