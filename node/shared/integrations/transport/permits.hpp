// Read permits: the data owner's signed leave to read its shards (ReadAuth), the
// text that gets signed (message) and the host's check (verify), EIP-191 personal
// signatures over secp256k1. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::transport {

// The fixed text that opens every signed permit text.
inline constexpr std::string_view kReadPermitDomain = "velnar read permit v1:";

// Longest validity a host accepts: 7 days.
inline constexpr std::uint64_t kMaxPermitLifetime = 604'800;

struct ReadAuth {
  std::string owner;        // the data owner's address text, "0x" and 40 hex digits
  std::uint64_t expiry = 0;  // unix seconds at which the permit stops being valid
  std::string sig;          // 65-byte signature as hex, "0x" and 130 digits when issued

  friend bool operator==(const ReadAuth&, const ReadAuth&) = default;
};

// The permit text: the domain prefix, the owner in lower case, ":" and the
// expiry in decimal.
std::string message(std::string_view owner, std::uint64_t expiry);

// Checks `auth` for the expected owner at unix time `now`. Refusals are Rule errors
// with the code UNAUTHORIZED, checked in this order: owner text, time window,
// signature form, recovery, expected owner form, signer.
Result<void> verify(const ReadAuth& auth, std::string_view owner, std::uint64_t now);

// JSON: {"owner":...,"expiry":...,"sig":...}; every member required, unknown
// members skipped.
core::JsonResult<ReadAuth> json_read(const core::JsonValue& value, core::JsonTag<ReadAuth>);
// The compact JSON object, members in the order above.
std::string to_json_text(const ReadAuth& auth);

}  // namespace velnar::node::transport
