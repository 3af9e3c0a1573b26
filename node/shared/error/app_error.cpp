/*
 * Turns node errors into words and codes: a log text, one sentence for the user, and the code a
 * peer is told. An AppError holds a kind and a payload, and its conversion methods switch on the
 * kind to pick the wording or code. Chain failures go through the ordered rules of chain_sentence,
 * where a table of contract errors is matched by name, then by hash selector. Network, storage,
 * prover and config texts go through sentence, which trims, shortens and punctuates them. The
 * tables are constant and the selector list does not change once built, so calls share no mutable
 * state.
 */
#include "node/shared/error/app_error.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "core/hash.hpp"

namespace velnar::node {
namespace {

// The views point at string literals, so the names handed out by code_json and code_name stay
// valid for the whole run.
struct CodeNames {
  ErrorCode code;
  std::string_view json;
  std::string_view name;
};

// Rows stand in enum order because names_of uses the enum value as the index. A surplus row fails
// to compile, but a lacking one leaves a zeroed row at the end with empty names. A new code
// therefore needs the enum, kErrorCodeCount and this table changed together.
constexpr std::array<CodeNames, kErrorCodeCount> kCodeNames = {{
    {ErrorCode::InvalidInput, "INVALID_INPUT", "InvalidInput"},
    {ErrorCode::NotFound, "NOT_FOUND", "NotFound"},
    {ErrorCode::Conflict, "CONFLICT", "Conflict"},
    {ErrorCode::Unauthorized, "UNAUTHORIZED", "Unauthorized"},
    {ErrorCode::Locked, "LOCKED", "Locked"},
    {ErrorCode::NotReady, "NOT_READY", "NotReady"},
    {ErrorCode::InsufficientFunds, "INSUFFICIENT_FUNDS", "InsufficientFunds"},
    {ErrorCode::RootMismatch, "ROOT_MISMATCH", "RootMismatch"},
    {ErrorCode::ProviderUnavailable, "PROVIDER_UNAVAILABLE", "ProviderUnavailable"},
    {ErrorCode::WslRequired, "WSL_REQUIRED", "WslRequired"},
    {ErrorCode::MetamaskCannotHost, "METAMASK_CANNOT_HOST", "MetamaskCannotHost"},
    {ErrorCode::Cancelled, "CANCELLED", "Cancelled"},
    {ErrorCode::Chain, "CHAIN", "Chain"},
    {ErrorCode::Network, "NETWORK", "Network"},
    {ErrorCode::Storage, "STORAGE", "Storage"},
    {ErrorCode::Crypto, "CRYPTO", "Crypto"},
    {ErrorCode::Prover, "PROVER", "Prover"},
    {ErrorCode::Config, "CONFIG", "Config"},
    {ErrorCode::Internal, "INTERNAL", "Internal"},
}};

// Locked has the value 4 and reads row 4. A value such as 200, cast in from a number, gets the
// last row, so Internal has to stay last.
const CodeNames& names_of(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // Every enumerator has its row at its own position; anything else is a bug.
  return index < kCodeNames.size() ? kCodeNames[index] : kCodeNames.back();
}

// The market contract's custom errors, in the order they are matched; an
// empty sentence means the default "refused the transaction" one.
struct MarketError {
  // Searched for as a case-sensitive substring and also hashed for the selector, so one wrong
  // letter breaks both ways of matching.
  std::string_view name;
  std::string_view sentence;
};

// The first row that matches wins, so a name that is part of a longer name has to stand after it.
// The count must equal the number of rows: a spare one would have an empty name, which is found in
// every text and would match any revert that no earlier row names.
constexpr std::array<MarketError, 36> kMarketErrors = {{
    {"AlreadyInitialized", ""},
    {"InvalidParams", "The market contract rejected the parameters."},
    {"Unauthorized", "This wallet is not allowed to do that."},
    {"Overflow", ""},
    {"TransferFailed", "The ZODI transfer failed. Check the balance and the allowance."},
    {"NoOffer", "This provider has no active offer."},
    {"OrderNotFound", "Order not found on chain."},
    {"SlotNotFound", ""},
    {"NothingToCancel", "There is nothing left to cancel in this order."},
    {"SlotNotOpen", "This slot is no longer open."},
    {"OfferNotAutoMatch", "This provider has auto-match turned off."},
    {"PriceOutOfRange", "The price is outside the range the provider accepts."},
    {"PeriodsTooLong", "The duration is longer than the provider accepts."},
    {"InsufficientCapacity", "The provider has no capacity left for this order."},
    {"InsufficientCollateral", "Not enough ZODI to lock the collateral."},
    {"AlreadyHoldsSlot", "This provider already holds a slot of this order."},
    {"BadRefBlock", ""},
    {"InvalidFirstProof", ""},
    {"NotInWindow", "The proof submission window is not open."},
    {"WindowNotClosed", ""},
    {"SeedNotSet", ""},
    {"AlreadyProven", ""},
    {"AlreadyReported", ""},
    {"EmptyDataset", ""},
    {"InvalidProof", ""},
    {"TooEarly", ""},
    {"AlreadySettled", ""},
    {"SlotNotMatched", ""},
    {"RetrievalCooldown", "A retrieval challenge was opened recently for this provider; wait for the cooldown."},
    {"ChallengeNotFound", ""},
    {"ChallengeNotOpen", ""},
    {"DeadlinePassed", "The deadline has passed."},
    {"DeadlineNotReached", ""},
    {"InvalidRetrievalAnswer", ""},
    {"NotSettled", ""},
    {"AlreadyPublic", "This file is already public."},
}};

// "0x" and the first four bytes of keccak256("Name()"), in the table's order.
// Built once, on first use; a function-local static is initialised thread-safely.
const std::vector<std::string>& market_error_selectors() {
  static const std::vector<std::string> selectors = [] {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(kMarketErrors.size());
    for (const MarketError& error : kMarketErrors) {
      // The brackets are part of what is hashed: NoOffer goes in as the nine bytes of "NoOffer()".
      const std::string signature = std::string(error.name) + "()";
      const core::Hash h =
          core::keccak256({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
      std::string text = "0x";
      // Two digits a byte, high half first, so a byte 0x4e adds "4e"; with the "0x" a selector has
      // ten characters. The digits are lower case because chain_sentence searches the lowered
      // text.
      for (int i = 0; i < 4; ++i) {
        text += kDigits[h[i] >> 4];
        text += kDigits[h[i] & 15];
      }
      out.push_back(std::move(text));
    }
    return out;
  }();
  return selectors;
}

// The UTF-8 sequence at `pos`; a byte that does not start a valid sequence
// counts as one scalar of its own (U+FFFD), so bad input is never split oddly.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};

// The caller must keep `pos` below s.size(), as the first byte is read unchecked. The length is at
// least 1, so loops that step by it come to an end.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The bounds test comes first, so a sequence cut off by the end of the text is not read past it.
  // Continuation bytes have the form 10xxxxxx, hence the mask 0xC0.
  auto continuation = [&](std::size_t i) {
    return pos + i < s.size() && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  auto cont = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // The lead byte gives five bits and the next one six: C2 A0 becomes (2 << 6) | 0x20 = 0xA0, the
  // no-break space.
  if ((b0 & 0xE0) == 0xC0 && continuation(1)) {
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
  }
  // Four bits, then six and six: E2 82 AC becomes 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
  if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  }
  if ((b0 & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3)) {
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  }
  // Reached by a stray continuation byte, an impossible lead byte or a cut-off sequence. Only one
  // byte is consumed, so decoding picks up again at the next one.
  return {0xFFFD, 1};
}

// Unicode White_Space.
bool is_space(char32_t c) {
  // Takes a decoded scalar, not a byte: the letter U+00E0 is stored as C3 A0, and testing its
  // second byte alone would mistake it for a no-break space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (!is_space(d.scalar)) {
      break;
    }
    pos += d.length;
  }
  return s.substr(pos);
}

// `end` marks the place just after the last scalar that is not a space: "ab  " gives 2, and a text
// of spaces alone leaves it at 0, so the result is empty. The view still points into the caller's
// text.
std::string_view trim_end(std::string_view s) {
  // Scan forward so that multi-byte sequences are decoded from their start.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    pos += d.length;
    if (!is_space(d.scalar)) {
      end = pos;
    }
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The first `limit` scalar values of a UTF-8 text, never splitting one.
std::string_view first_scalars(std::string_view s, std::size_t limit) {
  std::size_t pos = 0;
  // Stops at the limit or at the end of the text, whichever comes first, so a short text comes
  // back whole.
  for (std::size_t count = 0; count < limit && pos < s.size(); ++count) {
    pos += decode_at(s, pos).length;
  }
  return s.substr(0, pos);
}

// Changes only A to Z, so UTF-8 bytes above 0x7F and the length stay as they were, whatever the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A number standing on its own: "status 429" but not port 44297 or revert data 0x..429...
bool contains_number(std::string_view haystack, std::string_view number) {
  // Goes on one character after each rejected hit, so a later free-standing number is still found.
  // In "44297" the hit at 1 has a digit on both sides and is rejected; in "(429)" brackets
  // surround it and it counts.
  for (std::size_t at = haystack.find(number); at != std::string_view::npos; at = haystack.find(number, at + 1)) {
    bool left_free = at == 0 || !is_alnum(haystack[at - 1]);
    bool right_free = at + number.size() == haystack.size() || !is_alnum(haystack[at + number.size()]);
    if (left_free && right_free) {
      return true;
    }
  }
  return false;
}

// Counted in scalars of the raw line, without the prefix, the colon and the final stop. Text that
// sentence returns whole is not cut.
constexpr std::size_t kSentenceLimit = 200;

// Uses the kind alone, so details held in the error reach the log through display() but not the
// user. The switch has no default, which lets compilers with that warning point at a kind added
// later.
std::string codec_sentence(const codec::CodecError& error) {
  switch (error.kind()) {
    case codec::CodecError::Kind::Format:
      return "The file data has an invalid format.";
    case codec::CodecError::Kind::KeyMismatch:
      return "The key does not match the file's key commitment.";
    case codec::CodecError::Kind::Decrypt:
      return "Decryption failed (tampered data or wrong key).";
    case codec::CodecError::Kind::Param:
      return "Invalid input for the file encoder.";
    case codec::CodecError::Kind::NotEnoughShards:
      return "Not enough shards to rebuild the data.";
    case codec::CodecError::Kind::Erasure:
      return "Erasure coding failed.";
  }
  return "Erasure coding failed.";
}

}  // namespace

std::string_view code_json(ErrorCode code) { return names_of(code).json; }

std::string_view code_name(ErrorCode code) { return names_of(code).name; }

// An exact, case-sensitive scan: "invalid_input" gives nullopt, not a near match.
std::optional<ErrorCode> code_from_json(std::string_view name) {
  for (const CodeNames& row : kCodeNames) {
    if (row.json == name) {
      return row.code;
    }
  }
  return std::nullopt;
}

// A reference is returned, so the empty string has to be static to outlive the call when the
// payload is a codec, database or file error.
const std::string& AppError::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kEmpty;
}

// The raw text is kept untrimmed. The last three cases dereference a pointer without a check; this
// holds because the private constructors set the kind and the matching payload together. A new
// constructor must do the same.
std::string AppError::display() const {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid input: " + text();
    case Kind::Rule:
      return text();
    case Kind::NotFound:
      return "not found: " + text();
    case Kind::Chain:
      return "chain: " + text();
    case Kind::Network:
      return "network: " + text();
    case Kind::Storage:
      return "storage: " + text();
    case Kind::Prover:
      return "prover: " + text();
    case Kind::Config:
      return "config: " + text();
    case Kind::Codec:
      return codec_error()->display();
    case Kind::Db:
      return db_error()->message;
    case Kind::Io:
      return io_error()->display();
  }
  return {};
}

std::string AppError::public_message() const {
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Rule:
    case Kind::NotFound:
      // No prefix and no added stop: these texts are shown as their creator wrote them, and a
      // blank one gives an empty message.
      return std::string(trim(text()));
    case Kind::Chain:
      return chain_sentence(text());
    case Kind::Network:
      return sentence("Could not reach the other node", text());
    case Kind::Storage:
      return sentence("Local storage error", text());
    case Kind::Prover:
      return sentence("Proof generation failed", text());
    case Kind::Config:
      return sentence("Invalid configuration", text());
    case Kind::Codec:
      return codec_sentence(*codec_error());
    case Kind::Db:
      // SQLite's message appears only in display(); the user gets a fixed sentence.
      return "Internal error.";
    case Kind::Io:
      // Takes the kind of failure, not the full display text, so a path in the error does not
      // reach the user.
      return "File access failed (" + io_error()->kind_description() + ").";
  }
  return "Internal error.";
}

// Only a rule carries its own code; `code_` keeps its default Internal for the other kinds and is
// not read for them. Storage and Io share one code, so a peer cannot tell them apart.
ErrorCode AppError::code_for_peer() const {
  switch (kind_) {
    case Kind::Rule:
      return code_;
    case Kind::Invalid:
      return ErrorCode::InvalidInput;
    case Kind::NotFound:
      return ErrorCode::NotFound;
    case Kind::Chain:
      return ErrorCode::Chain;
    case Kind::Network:
      return ErrorCode::Network;
    case Kind::Storage:
    case Kind::Io:
      return ErrorCode::Storage;
    case Kind::Codec:
      return ErrorCode::Crypto;
    case Kind::Prover:
      return ErrorCode::Prover;
    case Kind::Config:
      return ErrorCode::Config;
    case Kind::Db:
      return ErrorCode::Internal;
  }
  return ErrorCode::Internal;
}

std::string sentence(std::string_view prefix, std::string_view raw) {
  const std::string_view trimmed = trim(raw);
  // A text with an ASCII capital first and a closing mark last is taken as a finished sentence and
  // returned with its inner line breaks. The empty test must come first, since front() and back()
  // need a character.
  if (!trimmed.empty() && trimmed.front() >= 'A' && trimmed.front() <= 'Z' &&
      (trimmed.back() == '.' || trimmed.back() == '!' || trimmed.back() == '?')) {
    return std::string(trimmed);
  }
  // Without a line break find gives npos, and substr then keeps the whole text.
  std::string_view line = trimmed.substr(0, trimmed.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // Trims again before the stops are removed: in "first line.  " the spaces would hide the stop,
  // and the result would end in two.
  line = trim(line);
  while (!line.empty() && line.back() == '.') {
    line.remove_suffix(1);
  }
  // Stops are gone by now, so 200 letters followed by "..." fit the limit and lose nothing but the
  // stops.
  line = first_scalars(line, kSentenceLimit);
  // Blank texts end here, and so does "...", which has lost its stops: the prefix alone becomes
  // the sentence.
  if (line.empty()) {
    return std::string(prefix) + ".";
  }
  // Avoids saying the prefix twice. This is a plain character match, so with "Local storage error"
  // the text "Local storage errors" also counts.
  if (line.starts_with(prefix)) {
    return std::string(line) + ".";
  }
  std::string out(prefix);
  out += ": ";
  out += line;
  out += '.';
  return out;
}

std::string chain_sentence(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // The order of the rules decides. This one stands before the revert rule, so a revert that names
  // NoOffer and also says "Insufficient Funds" is reported as a missing fee.
  if (contains(lower, "insufficient funds")) {
    return "Not enough ETH to pay the network fee.";
  }
  if (contains(lower, "exceeds balance") || contains(lower, "insufficient balance")) {
    return "Not enough ZODI in the wallet.";
  }
  if (contains(lower, "revert")) {
    const MarketError* found = nullptr;
    for (const MarketError& error : kMarketErrors) {
      // Names are looked up in the original text, since lowering it would destroy their capitals.
      // The order of the table counts, not the position in the text.
      if (contains(text, error.name)) {
        found = &error;
        break;
      }
    }
    // Selectors are tried only when no name was found, so a readable name outranks the revert
    // data.
    if (found == nullptr) {
      const auto& selectors = market_error_selectors();
      for (std::size_t i = 0; i < kMarketErrors.size(); ++i) {
        // The "0x" is part of the needle, so the selector must open the hex data; whatever follows
        // it does not matter.
        if (contains(lower, selectors[i])) {
          found = &kMarketErrors[i];
          break;
        }
      }
    }
    // A revert with no known error falls through to the rules below, so "execution reverted: 429
    // from upstream" is still reported as rate limiting.
    if (found != nullptr) {
      if (!found->sentence.empty()) {
        return std::string(found->sentence);
      }
      return "The market contract refused the transaction (" + std::string(found->name) + ").";
    }
  }
  if (contains_number(lower, "429") || contains(lower, "rate limit") || contains(lower, "too many requests")) {
    return "The blockchain RPC is limiting requests. Try again in a moment.";
  }
  if (contains(lower, "error sending request") || contains(lower, "connection refused") ||
      contains(lower, "timed out") || contains(lower, "dns error")) {
    return "Cannot reach the blockchain RPC. Check the network connection.";
  }
  // Passes the original text, not the lowered one, so capitals survive and a finished sentence can
  // be recognised.
  return sentence("The blockchain request failed", text);
}

}  // namespace velnar::node
