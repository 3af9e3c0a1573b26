/*
 * Decides whether a read permit was signed by the expected data owner and is still within its time
 * window. verify goes from cheap to costly: it compares the owner text, checks the window, decodes
 * the signature, rebuilds the signed text with message, and compares the address recovered from
 * the two with the expected owner. It returns at the first failed check, so a caller learns of one
 * reason only. The JSON pair moves the three permit fields in and out without judging them.
 */
#include "node/shared/integrations/transport/permits.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"

namespace velnar::node::transport {

namespace {

constexpr std::string_view kNotFromOwner = "The read permit is not from the data owner.";
constexpr std::string_view kExpired = "The read permit has expired or is valid for too long.";
constexpr std::string_view kBadSignature = "Invalid read permit signature.";
constexpr std::string_view kBadOwner = "Invalid owner address.";
constexpr std::string_view kNotSigned = "The read permit was not signed by the data owner.";

AppError refuse(std::string_view text) { return AppError::rule(ErrorCode::Unauthorized, std::string(text)); }

// Works on ASCII only, whatever the locale. The owner comparison and the signed text share it, so
// both agree on what counts as the same owner.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The 65 signature bytes: every leading "0x" removed, then an even number of hex digits.
std::optional<std::array<std::uint8_t, 65>> signature_bytes(std::string_view text) {
  while (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  // 65 bytes are 130 digits. Past this test, 2 * i + 1 reaches at most 129, which is still inside
  // the text.
  if (text.size() != 130) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 65> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The secp256k1 group order n and n / 2, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr std::array<std::uint8_t, 32> kHalfOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// A high s (n/2 < s < n) becomes its low twin n - s with the parity flipped; the
// recovered key is the same, so both forms of one signature are accepted.
void normalize_s(chain::Signature& sig) {
  // Arrays compare byte by byte from the front, which for big-endian numbers of equal length is
  // numeric order. An s of n or more is left as it is and stays out of range.
  if (!(sig.s > kHalfOrder) || !(sig.s < kOrder)) {
    return;
  }
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Subtracts from the last byte up. If s ends in 0x50, then 0x41 - 0x50 is -15, so 241 is
    // stored and 1 is borrowed from the next byte.
    int d = int{kOrder[i]} - int{sig.s[i]} - borrow;
    borrow = d < 0 ? 1 : 0;
    sig.s[i] = static_cast<std::uint8_t>(d + (borrow != 0 ? 256 : 0));
  }
  sig.y_parity ^= 1;
}

}  // namespace

std::string message(std::string_view owner, std::uint64_t expiry) {
  std::string out(kReadPermitDomain);
  // 21 is the colon plus the 20 digits of the largest 64-bit number.
  out.reserve(out.size() + owner.size() + 21);
  for (char c : owner) {
    out.push_back(ascii_lower(c));
  }
  out.push_back(':');
  out += std::to_string(expiry);
  return out;
}

Result<void> verify(const ReadAuth& auth, std::string_view owner, std::uint64_t now) {
  if (!equal_ignoring_ascii_case(auth.owner, owner)) {
    return refuse(kNotFromOwner);
  }
  // now < expiry <= now + lifetime, written so that nothing overflows.
  if (auth.expiry <= now || auth.expiry - now > kMaxPermitLifetime) {
    // With now = 1000, expiries from 1001 to 605800 pass. The first test also keeps the
    // subtraction from wrapping below zero.
    return refuse(kExpired);
  }
  const auto bytes = signature_bytes(auth.sig);
  if (!bytes) {
    return refuse(kBadSignature);
  }
  auto sig = chain::Signature::from_bytes65(*bytes);
  if (!sig) {
    return refuse(kBadSignature);
  }
  normalize_s(*sig);
  const std::string text = message(auth.owner, auth.expiry);
  const core::Hash digest =
      chain::personal_message_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  const auto signer = chain::recover_address(digest, *sig);
  if (!signer) {
    return refuse(kBadSignature);
  }
  const auto expected = chain::parse_address(owner);
  if (!expected) {
    return refuse(kBadOwner);
  }
  // Recovery can yield an address for a signature over quite different text, so this comparison is
  // what proves the owner signed.
  if (*signer != *expected) {
    return refuse(kNotSigned);
  }
  return {};
}

core::JsonResult<ReadAuth> json_read(const core::JsonValue& value, core::JsonTag<ReadAuth>) {
  core::ObjectReader r(value, "struct ReadAuth", 3);
  ReadAuth auth;
  auth.owner = r.required<std::string>("owner");
  auth.expiry = r.required<std::uint64_t>("expiry");
  auth.sig = r.required<std::string>("sig");
  auto done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return auth;
}

std::string to_json_text(const ReadAuth& auth) {
  nlohmann::ordered_json j;
  j["owner"] = auth.owner;
  j["expiry"] = auth.expiry;
  j["sig"] = auth.sig;
  // Invalid UTF-8 in the text fields is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velnar::node::transport
