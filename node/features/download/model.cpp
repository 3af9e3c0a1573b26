/*
 * Flattens a finished download's record into one JSON object, building its two lists first and
 * moving them in.
 */
#include "node/features/download/model.hpp"

#include <nlohmann/json.hpp>

namespace velnar::node::download {

nlohmann::json to_json(const DownloadOut& out) {
  nlohmann::json timings = nlohmann::json::array();
  for (const ProviderTiming& t : out.timings) {
    // A missing time is written as null, so a cancelled host keeps its "ms" key and can't pass for
    // one that took 0 ms.
    timings.push_back({{"slot", t.slot},
                       {"provider", t.provider},
                       {"ms", t.ms ? nlohmann::json(*t.ms) : nlohmann::json(nullptr)},
                       {"result", t.result}});
  }
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& [slot, provider] : out.failed) {
    // Each pair becomes a two-element array: slot 4 of "p" gives [4, "p"].
    failed.push_back(nlohmann::json::array({slot, provider}));
  }
  // nlohmann::json objects keep their keys sorted.
  return {{"order_id", out.order_id},   {"path", out.path},       {"bytes", out.bytes},
          {"total_ms", out.total_ms},   {"reconstructed", out.reconstructed},
          {"timings", std::move(timings)}, {"fastest", out.fastest}, {"failed", std::move(failed)}};
}

}  // namespace velnar::node::download
