/*
 * Credits a host with one more point for a served download and hands it a signed receipt of the
 * new total. A credit takes the local signer, turns the clock into a base period, picks the check
 * of the schedule that a receipt may name, and then raises the stored count, signs it and stores
 * it in one locked section. The send comes last, outside that lock. The database row is the source
 * of the next count, so receipts for one host and check carry rising totals, not single points.
 */
#include "node/features/receipts/service.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/receipt.hpp"
#include "node/features/wallet/local_signer.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"

namespace velnar::node::receipts {

namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// SQLite integers are signed 64-bit, so larger values are stored as the maximum instead of turning
// negative: 2^63 becomes 9223372036854775807.
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kI64Max)); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The check a receipt can name now: the latest check not after `period`, when
// it is not the slot's last one.
std::optional<std::uint64_t> receipt_check(const core::Schedule& schedule, std::uint64_t period) {
  const std::optional<std::uint64_t> latest = schedule.latest(period);
  if (!latest) {
    return std::nullopt;
  }
  // With start 100, interval 10 and count 3, end is 130. A latest check of 110 is returned, since
  // 120 is below 130, but 120 gives nullopt, since 130 reaches the end. Saturating sums stop at
  // the maximum, so huge schedules give nullopt instead of wrapping to a small end.
  const std::uint64_t end =
      core::add_saturating(schedule.start, core::mul_saturating(schedule.count, schedule.interval));
  if (core::add_saturating(*latest, schedule.interval) >= end) {
    return std::nullopt;
  }
  return latest;
}

constexpr std::string_view kReadPoints = "SELECT points FROM receipts_signed WHERE provider = ? AND period = ? AND step = ?";
// Relies on a unique key over provider, period and step. A later receipt replaces the points and
// signature together, so a row never pairs a count with the signature of another.
constexpr std::string_view kStoreReceipt =
    "INSERT INTO receipts_signed (provider, period, step, points, signature) VALUES (?, ?, ?, ?, ?)\n"
    "ON CONFLICT(provider, period, step) DO UPDATE SET points = excluded.points, signature = excluded.signature";

}  // namespace

Result<core::Address> addr20(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  }
  // Measured after the prefix is removed, so "0xabc" counts as three digits and is refused before
  // parsing.
  if (text.size() != 40) {
    return AppError::invalid(std::string(kInvalidAddress));
  }
  std::optional<core::Address> parsed = chain::parse_address(text);
  if (!parsed) {
    return AppError::invalid(std::string(kInvalidAddress));
  }
  return *parsed;
}

Result<std::string> sign_receipt(const wallet::LocalSigner& signer, const core::Hash& digest) {
  Result<chain::Signature> signature = chain::sign_digest(signer.key(), digest);
  if (!signature) {
    return AppError::chain(signature.error().text());
  }
  return signature->to_hex();
}

ReceiptsService::ReceiptsService(db::Pool pool, std::shared_ptr<wallet::WalletService> wallet,
                                 std::shared_ptr<const ReceiptChain> chain, std::shared_ptr<ReceiptTransport> net,
                                 std::shared_ptr<const clock::Clock> clock)
    : pool_(std::move(pool)),
      wallet_(std::move(wallet)),
      chain_(std::move(chain)),
      net_(std::move(net)),
      clock_(std::move(clock)) {}

Task<Result<std::uint64_t>> ReceiptsService::current_period() {
  // Held across the market read, so callers arriving together wait and then find the cache filled.
  // A failed read leaves the cache empty, and the next caller asks again.
  runtime::AsyncMutex::Guard guard = co_await period_lock_.lock();
  if (!period_cache_) {
    Result<std::pair<std::uint64_t, std::uint64_t>> params = co_await chain_->period_params();
    if (!params) {
      co_return tl::unexpected(std::move(params).error());
    }
    period_cache_ = *params;
  }
  const auto [genesis, length] = *period_cache_;
  // The zero is cached as read and refused on each call, ahead of the division below.
  if (length == 0) {
    co_return AppError::chain(std::string(kZeroPeriodLength));
  }
  const std::uint64_t now = clock_->now();
  // With genesis 1000, length 60 and now 1150, 150 / 60 gives period 2. A clock at or before
  // genesis gives 0, where a plain unsigned subtraction could wrap.
  co_return (now > genesis ? now - genesis : 0) / length;
}

Task<Result<void>> ReceiptsService::credit(std::string provider, std::string endpoint, core::Schedule schedule) {
  std::optional<wallet::LocalSigner> signer = co_await wallet_->local_signer();
  if (!signer) {
    co_return AppError::rule(ErrorCode::NotReady, std::string(kNeedsUnlockedWallet));
  }
  Result<std::uint64_t> now = co_await current_period();
  if (!now) {
    co_return tl::unexpected(std::move(now).error());
  }
  const std::optional<std::uint64_t> check = receipt_check(schedule, *now);
  if (!check) {
    co_return AppError::rule(ErrorCode::NotReady, std::string(kNoReceiptCheck));
  }
  // The receipt names the check, which may lie before the current period: with checks at 100, 110
  // and 120, period 117 signs for 110.
  const std::uint64_t period = *check;
  const std::uint64_t step = schedule.interval;
  // Lowered so that the same address in another letter case raises the same row instead of
  // starting a second count.
  const std::string key = lower(provider);
  // Checked before the lock: a bad text never waits behind other credits.
  Result<core::Address> provider_address = addr20(provider);
  if (!provider_address) {
    co_return tl::unexpected(std::move(provider_address).error());
  }

  std::uint64_t points = 0;
  std::string signature;
  {
    runtime::AsyncMutex::Guard guard = co_await points_lock_.lock();
    Task<Result<std::uint64_t>> reading = pool_.run([key, period, step](db::Connection& c) -> Result<std::uint64_t> {
      VELNAR_TRY_ASSIGN(std::optional<db::Row> row, c.query_optional(kReadPoints, {key, capped(period), capped(step)}));
      // No row yet means zero points, so the first receipt is signed for 1. A negative stored
      // value is also read as 0, since the cast would otherwise make it enormous.
      if (!row) {
        return std::uint64_t{0};
      }
      VELNAR_TRY_ASSIGN(std::int64_t value, row->integer(0));
      return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
    });
    Result<std::uint64_t> stored = co_await std::move(reading);
    if (!stored) {
      co_return tl::unexpected(std::move(stored).error());
    }
    points = core::add_saturating(*stored, 1);
    const core::SpeedReceipt receipt{signer->address(), *provider_address, period, step, points};
    // The chain id and market address enter the digest with the receipt, which ties the signature
    // to this one market.
    const core::Hash digest = core::check_receipt_digest(chain_->chain_id(), chain_->market(), receipt);
    Result<std::string> signed_text = sign_receipt(*signer, digest);
    if (!signed_text) {
      co_return tl::unexpected(std::move(signed_text).error());
    }
    signature = std::move(*signed_text);
    // Stored before the lock is released, so the next credit reads the raised count: after a
    // stored 4 this one signs 5 and the next signs 6. If the write fails, the receipt is not sent.
    Task<Result<std::int64_t>> writing = pool_.run([key, period, step, points, signature](db::Connection& c) {
      return c.execute(kStoreReceipt, {key, capped(period), capped(step), capped(points), signature});
    });
    Result<std::int64_t> written = co_await std::move(writing);
    if (!written) {
      co_return tl::unexpected(std::move(written).error());
    }
  }
  // The lock is already released, so a slow host does not hold up other credits. A failed send is
  // returned to the caller, and the next credit carries the missed point in its higher total.
  const std::string owner = chain::to_hex(signer->address());
  Task<Result<void>> sending = net_->send(std::move(endpoint), owner, period, step, points, std::move(signature));
  Result<void> sent = co_await std::move(sending);
  co_return sent;
}

std::shared_ptr<ReceiptsService> build(db::Pool pool, std::shared_ptr<wallet::WalletService> wallet,
                                       std::shared_ptr<const ReceiptChain> chain,
                                       std::shared_ptr<ReceiptTransport> net,
                                       std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<ReceiptsService>(std::move(pool), std::move(wallet), std::move(chain), std::move(net),
                                           std::move(clock));
}

}  // namespace velnar::node::receipts
