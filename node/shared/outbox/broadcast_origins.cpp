/*
 * Keeps what is needed to settle a broadcast transaction later: its signer and nonce under one
 * key, and for transactions signed here also the raw bytes under another. The note functions write
 * these entries, and settle_noted reads the origin, passes it to settle_broadcast and stores what
 * that call learned. settle_resending wraps settle_noted: a short first look, perhaps a second
 * broadcast of the same bytes, then the full wait.
 */
#include "node/shared/outbox/broadcast_origins.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "node/shared/db/kv.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::outbox {
namespace {

// Both keys end in the same hash text, so one hash finds both entries; changing a prefix would
// orphan the rows already stored.
std::string origin_key(const core::Hash& tx_hash) { return "tx_origin." + chain::to_hex(tx_hash); }
std::string raw_key(const core::Hash& tx_hash) { return "tx_raw." + chain::to_hex(tx_hash); }

// "0x" and the signer's 40 hex digits, ":" and the nonce in decimal.
std::string origin_text(const chain::TxOrigin& origin) {
  return chain::to_hex(origin.from) + ":" + std::to_string(origin.nonce);
}

// A value that does not read counts as nothing kept.
std::optional<chain::TxOrigin> parse_origin(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  const auto from = chain::parse_address(std::string_view(text).substr(0, colon));
  if (!from) {
    return std::nullopt;
  }
  std::uint64_t nonce = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, nonce);
  // The nonce must fill the rest of the text: "42x" stops at the x, an empty nonce has no digits,
  // and 18446744073709551616 is out of range. All of these are refused, as is a minus sign.
  if (ec != std::errc() || end != last || first == last) {
    return std::nullopt;
  }
  return chain::TxOrigin{*from, nonce};
}

}  // namespace

Task<Result<void>> note_broadcast(db::Pool pool, chain::Chain chain, core::Hash tx_hash) {
  auto origin = co_await chain.transaction_origin(tx_hash);
  if (!origin) {
    co_return origin.error();
  }
  if (!origin->has_value()) {
    co_return Result<void>();
  }
  auto kept = co_await db::kv_set(pool, origin_key(tx_hash), origin_text(**origin));
  co_return kept;
}

Task<Result<void>> note_signed(db::Pool pool, chain::SignedBroadcast signed_tx) {
  // A failure here returns at once, before the raw bytes are written. Success is reported only
  // when both entries are stored.
  VELNAR_CO_TRY(co_await db::kv_set(pool, origin_key(signed_tx.hash), origin_text(signed_tx.origin)));
  auto kept = co_await db::kv_set(pool, raw_key(signed_tx.hash), chain::to_hex(signed_tx.raw));
  co_return kept;
}

Task<Result<chain::BroadcastFate>> settle_noted(db::Pool pool, chain::Chain chain, core::Hash tx_hash,
                                                chain::ReceiptWait wait, runtime::CancelToken token) {
  auto stored = co_await db::kv_get(pool, origin_key(tx_hash));
  if (!stored) {
    co_return stored.error();
  }
  // An absent entry and an unreadable one both become an empty origin, and settling goes on
  // without it.
  const std::optional<chain::TxOrigin> kept = stored->has_value() ? parse_origin(**stored) : std::nullopt;
  auto fate = co_await chain::settle_broadcast(chain, tx_hash, kept, wait, std::move(token));
  // Writes only when settling found an origin that differs from the kept one, so repeated calls do
  // not rewrite the same row. This also replaces an unreadable entry.
  if (fate && fate->origin && fate->origin != kept) {
    auto noted = co_await db::kv_set(pool, origin_key(tx_hash), origin_text(*fate->origin));
    (void)noted;
  }
  co_return fate;
}

Task<Result<chain::BroadcastFate>> settle_resending(db::Pool pool, chain::Chain chain, core::Hash tx_hash,
                                                    chain::ReceiptWait wait, runtime::CancelToken token) {
  const chain::ReceiptWait once{1, std::chrono::milliseconds(0)};
  // The token is copied, not moved, because a later settle_noted call still needs it.
  auto first = co_await settle_noted(pool, chain, tx_hash, once, token);
  if (!first || first->kind != chain::BroadcastFate::Kind::Unconfirmed) {
    co_return first;
  }
  if (!first->origin) {
    // Nothing tells its nonce: only the whole wait tells it is not coming.
    auto waited = co_await settle_noted(pool, chain, tx_hash, wait, std::move(token));
    co_return waited;
  }
  auto raw = co_await db::kv_get(pool, raw_key(tx_hash));
  if (!raw) {
    co_return raw.error();
  }
  // Transactions recorded by note_broadcast have no raw entry. They, and entries that are not
  // valid hex, skip the broadcast and go straight to the full wait.
  std::optional<chain::Bytes> bytes = raw->has_value() ? chain::from_hex(**raw) : std::nullopt;
  if (bytes) {
    auto known = co_await chain.transaction_known(tx_hash);
    if (!known) {
      co_return known.error();
    }
    // Only a transaction the endpoint no longer knows is sent again. A failed lookup ends the call
    // above, whereas a failed broadcast does not.
    if (!*known) {
      auto again = co_await chain.rebroadcast(std::move(*bytes));
      (void)again;
    }
  }
  auto fate = co_await settle_noted(pool, chain, tx_hash, wait, std::move(token));
  co_return fate;
}

}  // namespace velnar::node::outbox
