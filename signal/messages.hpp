// The signalling protocol's messages: what a signalling server sends the host
// (ServerToProvider), what the host sends back (ProviderToServer), the
// protocol's ErrorCode, the strict reader, the compact writer and the debug
// rendering. Pure functions over plain values; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "core/json_reader.hpp"
#include "signal/ids.hpp"

namespace velnar::signal {

// The signalling protocol's own error code (not the node's rule code).
enum class ErrorCode : std::uint8_t { NotFound, BadRequest, Timeout, Internal };

// "not_found", "bad_request", "timeout", "internal".
std::string_view wire_name(ErrorCode code);
// "NotFound", "BadRequest", "Timeout", "Internal".
std::string_view debug_name(ErrorCode code);

struct ServerToProvider {
  struct Challenge {
    Nonce nonce;
  };
  struct Ready {};
  struct Offer {
    SessionId from;
    CallId call;
    std::string sdp;
  };
  struct Candidate {
    SessionId from;
    CallId call;
    std::optional<core::JsonValue> candidate;
  };
  struct Error {
    std::optional<CallId> call;
    ErrorCode code = ErrorCode::Internal;
    std::string message;
  };
  std::variant<Challenge, Ready, Offer, Candidate, Error> value;
};

struct ProviderToServer {
  struct Hello {
    NodeId node_id;
    Sig sig;
  };
  struct Answer {
    SessionId to;
    CallId call;
    std::string sdp;
    Sig sig;
  };
  struct Candidate {
    SessionId to;
    CallId call;
    std::optional<core::JsonValue> candidate;
  };
  struct Error {
    SessionId to;
    CallId call;
    ErrorCode code = ErrorCode::Internal;
    std::string message;
  };
  std::variant<Hello, Answer, Candidate, Error> value;
};

// Reads one server message: exactly one JSON object (white space around it
// allowed), tagged by "t". Every repeated key is refused, unknown keys are
// skipped. The error text names the first problem found, with its position.
tl::expected<ServerToProvider, std::string> read_message(std::string_view text);

// The compact JSON text of a host message: "t" first, then every field in wire
// order. Never fails.
std::string write_message(const ProviderToServer& message);

// `Ready`, `Offer { from: SessionId(…), call: CallId(…), sdp: "v=0\r\n…" }`.
std::string debug_text(const ServerToProvider& message);

// The compact JSON text of a value (strings escaped, numbers as they were written).
std::string compact_json(const core::JsonValue& value);

}  // namespace velnar::signal
