#include "node/shared/outbox/send_once.hpp"

#include <optional>
#include <utility>

#include "node/shared/db/row_reader.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/outbox/broadcast_origins.hpp"

namespace velnar::node::outbox {
namespace {

using db::Connection;

struct Found {
  std::string state;
  std::optional<std::string> tx_hash;
};
constexpr db::RowReader kFound{&Found::state, &Found::tx_hash};

Task<Result<std::optional<Found>>> read_row(db::Pool pool, std::string key) {
  co_return co_await pool.run([&key](Connection& c) -> Result<std::optional<Found>> {
    return kFound.optional(c.query_optional("SELECT state, tx_hash FROM outbox WHERE business_key = ?", {key}));
  });
}

Task<Result<void>> record_confirmed_hash(db::Pool pool, std::string key, std::string hash, std::int64_t now) {
  co_return co_await pool.run([&](Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(
        "UPDATE outbox SET state = 'confirmed', tx_hash = ?, error = NULL, updated_at = ? WHERE business_key = ?",
        {hash, now, key}));
    return {};
  });
}

Task<Result<void>> record_failed(db::Pool pool, std::string key, std::string error, std::int64_t now) {
  co_return co_await pool.run([&](Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute("UPDATE outbox SET state = 'failed', error = ?, updated_at = ? WHERE business_key = ?",
                         {error, now, key}));
    return {};
  });
}

// Confirms the row on success, marks it failed otherwise; returns the hash or
// the outcome's error (or the recording statement's error in its place).
Task<Result<std::string>> settle(db::Pool pool, std::string key, Result<chain::TxReceipt> outcome, std::int64_t now) {
  if (outcome) {
    std::string hash = chain::to_hex(outcome->transaction_hash);
    auto recorded = co_await record_confirmed_hash(pool, key, hash, now);
    if (!recorded) {
      co_return recorded.error();
    }
    co_return hash;
  }
  AppError error = std::move(outcome).error();
  auto recorded = co_await record_failed(pool, key, error.display(), now);
  if (!recorded) {
    co_return recorded.error();
  }
  co_return error;
}

// What became of the transaction an earlier attempt broadcast: settled here
// (confirmed, or waited for and recorded), or to be sent anew.
Task<Result<std::optional<Result<std::string>>>> settle_earlier(db::Pool pool, chain::Chain chain, std::string key,
                                                                core::Hash hash, std::int64_t now) {
  using Out = std::optional<Result<std::string>>;
  const chain::ReceiptWait wait = chain.receipt_wait();
  const runtime::CancelToken token = chain.cancel_token();
  auto fate = co_await settle_noted(pool, chain, hash, wait, token);
  if (!fate) {
    co_return fate.error();
  }
  switch (fate->kind) {
    case chain::BroadcastFate::Kind::Mined: {
      auto settled = co_await settle(pool, key, std::move(*fate->receipt), now);
      co_return Out(std::move(settled));
    }
    case chain::BroadcastFate::Kind::Reverted:
    case chain::BroadcastFate::Kind::Dropped:
      co_return Out();  // the call was not done and can no longer be: send it again
    case chain::BroadcastFate::Kind::Unconfirmed:
      break;
  }
  // Neither mined nor provably gone after the wait: sending again now could
  // get both mined.
  Result<chain::TxReceipt> unmined =
      AppError::chain("transaction " + chain::to_hex(hash) + " is not mined: no receipt after the wait");
  auto settled = co_await settle(pool, key, std::move(unmined), now);
  co_return Out(std::move(settled));
}

}  // namespace

Task<Result<bool>> may_still_land(db::Pool pool, chain::Chain chain, std::string business_key) {
  auto found = co_await read_row(pool, business_key);
  if (!found) {
    co_return found.error();
  }
  if (!found->has_value() || (*found)->state == "confirmed") {
    co_return false;
  }
  const std::optional<core::Hash> hash =
      (*found)->tx_hash ? chain::parse_bytes32(*(*found)->tx_hash) : std::nullopt;
  if (!hash) {
    co_return (*found)->state != "failed";
  }
  const chain::ReceiptWait once{1, std::chrono::milliseconds(0)};
  const runtime::CancelToken token = chain.cancel_token();
  auto fate = co_await settle_noted(pool, chain, *hash, once, token);
  if (!fate) {
    co_return fate.error();
  }
  co_return fate->kind != chain::BroadcastFate::Kind::Reverted && fate->kind != chain::BroadcastFate::Kind::Dropped;
}

Task<Result<std::string>> send_once(db::Pool pool, chain::Chain chain, std::string business_key, std::string kind,
                                    chain::market::MarketCall call, std::int64_t now) {
  auto found = co_await read_row(pool, business_key);
  if (!found) {
    co_return found.error();
  }
  if (found->has_value() && (*found)->state == "confirmed") {
    co_return (*found)->tx_hash.value_or(std::string());
  }
  if (found->has_value() && (*found)->tx_hash) {
    if (auto earlier = chain::parse_bytes32(*(*found)->tx_hash)) {
      auto settled = co_await settle_earlier(pool, chain, business_key, *earlier, now);
      if (!settled) {
        co_return settled.error();
      }
      if (settled->has_value()) {
        co_return std::move(**settled);
      }
    }
  }

  const std::string payload = chain::to_hex(chain::market::encode(call));
  auto written = co_await pool.run([&](Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(
        "INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) "
        "VALUES (?, ?, ?, 'pending', ?, ?) "
        "ON CONFLICT(business_key) DO UPDATE SET attempts = attempts + 1, updated_at = excluded.updated_at",
        {business_key, kind, payload, now, now}));
    VELNAR_TRY(c.execute("UPDATE outbox SET state = 'sent', updated_at = ? WHERE business_key = ?", {now, business_key}));
    return {};
  });
  if (!written) {
    co_return written.error();
  }

  auto hash = co_await chain.submit_market(std::move(call));
  if (!hash) {
    Result<chain::TxReceipt> refused = std::move(hash).error();
    auto failed = co_await settle(pool, business_key, std::move(refused), now);
    co_return failed;
  }
  // The hash goes in before the wait: if the node stops now, the next attempt
  // finds the transaction instead of sending it twice. A failed write here is
  // not fatal: the confirmation below writes the hash again.
  const std::string hash_text = chain::to_hex(*hash);
  auto noted = co_await pool.run([&](Connection& c) -> Result<std::int64_t> {
    return c.execute("UPDATE outbox SET tx_hash = ?, updated_at = ? WHERE business_key = ?",
                     {hash_text, now, business_key});
  });
  (void)noted;
  // The signer and nonce, for telling a dropped transaction from a late one
  // after the endpoint forgot it; without them it is only never sent again.
  auto origin = co_await note_broadcast(pool, chain, *hash);
  (void)origin;
  auto receipt = co_await chain.wait_for_receipt(*hash);
  auto settled = co_await settle(pool, business_key, std::move(receipt), now);
  co_return settled;
}

}  // namespace velnar::node::outbox
