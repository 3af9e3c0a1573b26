#include "node/shared/outbox/send_once.hpp"

#include <memory>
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

// The hash of the transaction this attempt stands for; none clears it (a
// signed transaction the endpoint refused and does not know).
Task<Result<void>> record_hash(db::Pool pool, std::string key, std::optional<std::string> hash, std::int64_t now) {
  co_return co_await pool.run([&](Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute("UPDATE outbox SET tx_hash = ?, updated_at = ? WHERE business_key = ?", {hash, now, key}));
    return {};
  });
}

// Whether the signed transaction's hash is in the row, before it is broadcast.
struct Noted {
  std::optional<core::Hash> hash;
};

// The note before a broadcast: signer, nonce and raw bytes first, then the
// row's hash, so that a later attempt finds the transaction, even if the node
// stops right after the broadcast; any failure here broadcasts nothing.
Task<Result<void>> note_before(db::Pool pool, std::string key, std::int64_t now, std::shared_ptr<Noted> noted,
                               chain::SignedBroadcast signed_tx) {
  const core::Hash hash = signed_tx.hash;
  VELNAR_CO_TRY(co_await note_signed(pool, std::move(signed_tx)));
  VELNAR_CO_TRY(co_await record_hash(pool, key, chain::to_hex(hash), now));
  noted->hash = hash;
  co_return Result<void>();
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
  auto fate = co_await settle_resending(pool, chain, hash, wait, token);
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
  if (!fate->origin) {
    // Nothing tells its nonce and the endpoint has not known it for the
    // whole wait (a row noted before origins were kept, or a wallet that
    // broadcasts on its own): an outcome never recorded, so sent again.
    co_return Out();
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
  // A transaction of ours the endpoint has forgotten goes out again here, or
  // a caller that waits for it to land would wait for ever.
  auto fate = co_await settle_resending(pool, chain, *hash, once, token);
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

  auto noted = std::make_shared<Noted>();
  chain::BeforeBroadcast before = [pool, business_key, now, noted](chain::SignedBroadcast signed_tx) {
    return note_before(pool, business_key, now, noted, std::move(signed_tx));
  };
  auto hash = co_await chain.submit_market_noted(std::move(call), std::move(before));
  if (!hash) {
    if (noted->hash) {
      // Refused after the note: a transaction the endpoint does not know was
      // never broadcast; one it knows is waited for like any other.
      auto known = co_await chain.transaction_known(*noted->hash);
      if (known && *known) {
        hash = *noted->hash;
      } else if (known) {
        auto cleared = co_await record_hash(pool, business_key, std::nullopt, now);
        (void)cleared;  // kept, the next attempt broadcasts it again unchanged
      }
    }
  }
  if (!hash) {
    Result<chain::TxReceipt> refused = std::move(hash).error();
    auto failed = co_await settle(pool, business_key, std::move(refused), now);
    co_return failed;
  }
  // A wallet that broadcast on its own: its hash goes in before the wait, so
  // that a later attempt finds the transaction instead of sending it twice.
  bool recorded = noted->hash.has_value();
  if (!recorded) {
    auto written = co_await record_hash(pool, business_key, chain::to_hex(*hash), now);
    recorded = written.has_value();
    // The signer and nonce, as the endpoint tells them.
    auto origin = co_await note_broadcast(pool, chain, *hash);
    (void)origin;
  }
  auto receipt = co_await chain.wait_for_receipt(*hash);
  if (!receipt && !recorded) {
    // Not mined within the wait and the row lacks its hash: recorded failed
    // without it, the next attempt would send the call a second time.
    VELNAR_CO_TRY(co_await record_hash(pool, business_key, chain::to_hex(*hash), now));
  }
  auto settled = co_await settle(pool, business_key, std::move(receipt), now);
  co_return settled;
}

}  // namespace velnar::node::outbox
