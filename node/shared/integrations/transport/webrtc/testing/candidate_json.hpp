// RTCIceCandidateInit in the JSON a browser's page sends, for tests that play the
// browser: read from JSON and written to it. Header only.
#pragma once

#include <nlohmann/json.hpp>

#include "node/shared/integrations/transport/webrtc/rtc.hpp"

namespace velnar::node::transport::webrtc::testing {

inline rtc::CandidateInit candidate_init(const nlohmann::json& j) {
  rtc::CandidateInit c;
  c.candidate = j.value("candidate", "");
  if (j.contains("sdpMid") && j["sdpMid"].is_string()) {
    c.sdp_mid = j["sdpMid"].get<std::string>();
  }
  if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_unsigned()) {
    c.sdp_mline_index = j["sdpMLineIndex"].get<std::uint16_t>();
  }
  return c;
}

inline nlohmann::json candidate_json(const rtc::CandidateInit& c) {
  nlohmann::json j{{"candidate", c.candidate}};
  j["sdpMid"] = c.sdp_mid ? nlohmann::json(*c.sdp_mid) : nlohmann::json(nullptr);
  j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::json(*c.sdp_mline_index) : nlohmann::json(nullptr);
  return j;
}

}  // namespace velnar::node::transport::webrtc::testing
