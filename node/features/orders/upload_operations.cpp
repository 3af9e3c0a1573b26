// The operations a user's request runs on pending uploads and placed orders:
// start, cancel, retry, remove, inspect, the direct placement of one file and
// the cancel of an order's unmatched part.
#include <algorithm>
#include <limits>
#include <utility>

#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/dto.hpp"
#include "node/features/orders/internal/upload_steps.hpp"
#include "node/features/orders/service.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::orders {
namespace {

constexpr std::string_view kTarget = "velnar_node::features::orders::upload_operations";
constexpr std::string_view kQueuedLog = "file vào hàng chờ chuẩn bị";
constexpr std::string_view kCancelledQueuedLog = "đã huỷ file chờ lượt";
constexpr std::string_view kCancelIndexLog = "không ghi được việc huỷ vào chỉ mục";
constexpr std::string_view kRemovedUnseenLog = "đã xoá file có giao dịch đặt lệnh chưa từng thấy trên chuỗi";
constexpr std::string_view kCancelCleanupLog = "không dọn được file tạm của lệnh đã huỷ";

// One optional "+", then digits within 128 bits.
std::optional<U128> amount(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text);
}

// The database takes signed 64-bit numbers. A value of 2^63 or more becomes 9223372036854775807
// instead of turning negative.
std::int64_t size_of(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bytes, kMax));
}

// Replaces the first "{}" twice, which works because the first round has removed its own marker.
// The pattern needs two of them, as replace throws when find comes back empty, and the first value
// must not contain "{}" itself.
std::string fill(std::string_view pattern, std::string first, std::string second) {
  std::string text(pattern);
  text.replace(text.find("{}"), 2, first);
  text.replace(text.find("{}"), 2, second);
  return text;
}

// Changes A to Z only, whatever the locale. Hex addresses may be written in mixed case, so both
// sides go through this before they are compared.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// Clamped before the cast, as a bare cast would wrap: 140 becomes 100 here, while 256 would
// otherwise turn into 0.
std::uint8_t clamped(std::int64_t percent) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(percent, 0, 100)); }

}  // namespace

// Checks come first and the row last: the request, the root key, the plan, the quote, the fee and
// the balances must all pass before anything is inserted, so a refused upload leaves no row to
// clean up.
Task<Result<PendingUploadOut>> OrdersService::start_upload(StartUploadDto dto) {
  VELNAR_CO_TRY_ASSIGN(StartUpload request, std::move(dto).validate());
  VELNAR_CO_TRY(co_await deps_.keys->root_key_for_upload());
  VELNAR_CO_TRY_ASSIGN(UploadPlanOut plan_out, co_await plan(request.path.string(), request.k));
  // The quote depends on the shard size from the plan, so the two cannot change places.
  VELNAR_CO_TRY_ASSIGN(QuoteOut quoted,
                       co_await quote(Pricing::manual(request.price), plan_out.shard_bytes, request.duration, request.k));
  VELNAR_CO_TRY_ASSIGN(std::string fee_text, co_await estimate_place_fee(quoted));
  // The fallbacks point in opposite directions. A fee that cannot be read counts as 0 and does not
  // block the upload, while a total that cannot be read counts as the largest number and is
  // refused as short of funds.
  const U128 fee = amount(fee_text).value_or(0);
  const U128 total = amount(quoted.total_cost).value_or(core::kU128Max);
  VELNAR_CO_TRY_ASSIGN(auto balances, co_await deps_.chain->balances());
  const auto [tokens, native] = balances;
  // The tokens first: with both short only they are named.
  if (tokens < total) {
    co_return AppError::rule(ErrorCode::InsufficientFunds, fill(kZodiShortMessage, zodi_text(total), zodi_text(tokens)));
  }
  if (native < fee) {
    co_return AppError::rule(ErrorCode::InsufficientFunds, fill(kEthShortMessage, eth_text(fee), eth_text(native)));
  }

  const bool folder = plan_out.kind == "folder";
  // A folder is named as the single archive it is uploaded as, so "photos" is stored as
  // "photos.tar".
  std::string name = folder ? plan_out.name + ".tar" : plan_out.name;
  PendingRow row;
  {
    // Held until the row is read back, so the runner never takes it half-made.
    auto guard = co_await jobs_mutex_.lock();
    VELNAR_CO_TRY_ASSIGN(const std::int64_t id,
                         co_await repo::insert_pending(deps_.pool, plan_out.path, name, folder,
                                                       size_of(plan_out.size_bytes), request.k,
                                                       core::u128_to_decimal(request.price),
                                                       static_cast<std::int64_t>(request.duration), "waiting", now()));
    VELNAR_CO_TRY_ASSIGN(auto read, co_await repo::pending(deps_.pool, id));
    if (!read) {
      co_return not_found();
    }
    row = std::move(*read);
  }
  // Announced and woken after the lock is released and the row is in the table, so the runner can
  // take the lock and find it at once.
  publish(row.id, std::string("waiting"), 0, std::nullopt, std::nullopt);
  upload_wake_.notify_one();
  log::info(kTarget, kQueuedLog, {{"upload", row.id}, {"name", row.name}});
  co_return pending_out(row);
}

// There are two ways through: an upload with a running job is asked to stop and then watched until
// its row settles, while one without a job is deleted here. The lock covers the choice, so a job
// cannot start between the status check and the lookup.
Task<Result<void>> OrdersService::cancel_upload(std::int64_t upload_id) {
  auto guard = co_await jobs_mutex_.lock();
  VELNAR_CO_TRY_ASSIGN(auto read, co_await repo::pending(deps_.pool, upload_id));
  if (!read) {
    co_return not_found();
  }
  const std::string& status = read->status;
  if (status == "placing") {
    co_return internal::conflict(kAlreadyPlacingMessage);
  }
  if (status != "waiting" && status != "preparing" && status != "confirm_metamask") {
    co_return internal::conflict(kCancelOnlyMessage);
  }

  if (auto running = jobs_.find(upload_id); running != jobs_.end()) {
    // A copy, because the map entry may be erased once the lock is gone. Copies share their state,
    // so stop() reaches the running job and placed() sees what it did.
    const Job job = running->second;
    job.stop();
    // The job needs the lock to settle; the row is watched without it.
    guard.unlock();
    // At least one read takes place, even if the setting is zero or negative.
    const int reads = std::max(waits_.cancel_reads, 1);
    for (int i = 0; i < reads; ++i) {
      VELNAR_CO_TRY_ASSIGN(auto now_row, co_await repo::pending(deps_.pool, upload_id));
      // A wallet that sent the placement despite the cancel made an order:
      // it is being placed, not cancelled.
      if (job.placed() || (now_row && now_row->status == "placing")) {
        co_return internal::conflict(kAlreadyPlacingMessage);
      }
      // A vanished row means cancelled only because the check above came first: a placed order
      // deletes its row as well, and would otherwise be reported as a successful cancel.
      if (!now_row) {
        co_return Result<void>();
      }
      // The job ended for a reason of its own, so its stored sentence is the answer.
      if (now_row->status == "failed") {
        co_return internal::conflict(now_row->error.value_or(std::string(kNotCancelledMessage)));
      }
      // No pause after the last read: three reads have two pauses between them.
      if (i + 1 < reads) {
        co_await runtime::sleep_for(waits_.cancel_pause);
      }
    }
    // The job has not settled within the reads. Its stop request stands, so it may still end as
    // cancelled after this answer.
    co_return internal::conflict(kStopLateMessage);
  }

  // Files first, row second: if the folder cannot be removed the row stays, and the cancel can be
  // tried again.
  VELNAR_CO_TRY(co_await remove_staging(staging_of(upload_id)));
  VELNAR_CO_TRY(co_await repo::delete_pending(deps_.pool, upload_id));
  guard.unlock();
  // An empty status tells the subscribers that the row is gone.
  publish(upload_id, std::nullopt, 0, std::nullopt, std::nullopt);
  log::info(kTarget, kCancelledQueuedLog, {{"upload", upload_id}});
  co_return Result<void>();
}

// Puts a failed or interrupted upload back in the queue and keeps as much of the earlier work as
// can still be used. The changes and the second read happen under one lock, so the runner cannot
// take the row halfway through.
Task<Result<PendingUploadOut>> OrdersService::retry_upload(std::int64_t upload_id) {
  PendingRow row;
  {
    auto guard = co_await jobs_mutex_.lock();
    VELNAR_CO_TRY_ASSIGN(auto read, co_await repo::pending(deps_.pool, upload_id));
    if (!read) {
      co_return not_found();
    }
    if (read->status != "failed" && read->status != "interrupted") {
      co_return internal::conflict(kRetryOnlyMessage);
    }
    const std::int64_t t = now();
    // A stored hash is kept with what it needs: the job settles it first.
    if (!stored_ready(*read) && !read->tx_hash) {
      VELNAR_CO_TRY(co_await repo::clear_pending_prepared(deps_.pool, upload_id, t));
    }
    // Written together with the status to wipe the sentence of the last failure.
    const std::optional<std::string> no_error;
    VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, upload_id, "waiting", no_error, t));
    VELNAR_CO_TRY_ASSIGN(auto again, co_await repo::pending(deps_.pool, upload_id));
    if (!again) {
      co_return not_found();
    }
    row = std::move(*again);
  }
  // The percent comes from the row as read back, so a kept preparation does not jump to 0 on the
  // screen.
  publish(upload_id, std::string("waiting"), clamped(row.percent), std::nullopt, std::nullopt);
  upload_wake_.notify_one();
  co_return pending_out(row);
}

// Three outcomes: an empty value means removed, a hash means nothing was removed and the user must
// first accept that this transaction may still land, and an error means the row stays as it is.
Task<Result<std::optional<std::string>>> OrdersService::remove_upload(std::int64_t upload_id, bool confirm_unseen) {
  std::optional<std::string> settled_hash;
  bool unseen = false;
  // A row with a hash takes two rounds: the first settles the hash and the second finds it equal
  // to settled_hash and deletes. If a retry stored another hash while the lock was free, that one
  // is settled too.
  for (;;) {
    auto guard = co_await jobs_mutex_.lock();
    VELNAR_CO_TRY_ASSIGN(auto read, co_await repo::pending(deps_.pool, upload_id));
    if (!read) {
      co_return not_found();
    }
    // Checked in each round, since the status may have changed while the lock was released.
    if (read->status != "failed" && read->status != "interrupted") {
      co_return internal::conflict(kRemoveOnlyMessage);
    }
    if (read->tx_hash && read->tx_hash != settled_hash) {
      // A stored hash may be a paid order: settled first, without the lock
      // (the wait can take minutes), then the row is read again.
      const std::string hash = *read->tx_hash;
      guard.unlock();
      auto settled = co_await deps_.chain->settle_placement(hash, kPlaceReceiptTries);
      // An Invalid error does not stop the removal, as asking again would not give another answer.
      // Other errors may pass, so they are returned and the row keeps its hash.
      if (!settled && settled.error().kind() != AppError::Kind::Invalid) {
        co_return settled.error();
      }
      unseen = settled && settled->kind == PlaceSettlement::Kind::Unseen;
      if (unseen && !confirm_unseen) {
        // The hash goes back as a question; calling again with confirm_unseen set goes on to the
        // removal.
        co_return std::optional<std::string>(hash);
      }
      // Never read from the chain, it can be told by nothing but the wallet:
      // the user accepted that it may still land, and then the index lists
      // the order as the wallet's own.
      if (settled && !unseen && settled->kind != PlaceSettlement::Kind::Reverted &&
          settled->kind != PlaceSettlement::Kind::Dropped) {
        // A placed order, or one still unconfirmed, must keep its row. Only a transaction that
        // reverted or was dropped, or an unseen one the user accepted, lets the loop go on.
        co_return internal::conflict(kAlreadyPlacingMessage);
      }
      settled_hash = hash;
      continue;
    }
    // The lock is held again from the fresh read to the delete, so no retry can slip in between.
    // Files go before the row here too.
    VELNAR_CO_TRY(co_await remove_staging(staging_of(upload_id)));
    VELNAR_CO_TRY(co_await repo::delete_pending(deps_.pool, upload_id));
    guard.unlock();
    if (unseen) {
      log::info(kTarget, kRemovedUnseenLog, {{"upload", upload_id}, {"tx", *settled_hash}});
    }
    publish(upload_id, std::nullopt, 0, std::nullopt, std::nullopt);
    co_return std::optional<std::string>();
  }
}

Task<Result<UploadPlanOut>> OrdersService::inspect_upload(std::string path) const {
  // The user has not chosen a k yet, so the plan is shown with the default.
  VELNAR_CO_TRY_ASSIGN(const std::uint32_t k, co_await default_k());
  co_return co_await plan(std::move(path), k);
}

// Runs the whole upload inside the call instead of leaving it to the queue, and returns the order
// with the terms it was quoted. Until it ends it has a pending row and a registered job like a
// queued upload, so it can be watched and cancelled in the same way.
Task<Result<PlaceOrderOut>> OrdersService::place_order(PlaceOrderDto dto) {
  VELNAR_CO_TRY_ASSIGN(PlaceOrder request, std::move(dto).validate());
  VELNAR_CO_TRY(co_await deps_.keys->root_key_for_upload());
  std::uint32_t k = 0;
  if (request.k) {
    k = *request.k;
  } else {
    VELNAR_CO_TRY_ASSIGN(k, co_await default_k());
  }
  VELNAR_CO_TRY_ASSIGN(UploadPlanOut plan_out, co_await plan(request.path.string(), k));
  VELNAR_CO_TRY_ASSIGN(QuoteOut quoted, co_await quote(request.pricing, plan_out.shard_bytes, request.duration, k));

  Job job;
  PendingRow row;
  {
    auto guard = co_await jobs_mutex_.lock();
    // Inserted as "preparing" and not "waiting", so it is not queued for the runner. The price
    // comes from the quote, because the request may leave the pricing open.
    VELNAR_CO_TRY_ASSIGN(const std::int64_t id,
                         co_await repo::insert_pending(deps_.pool, plan_out.path, plan_out.name, false,
                                                       size_of(plan_out.size_bytes), k, quoted.price,
                                                       static_cast<std::int64_t>(request.duration), "preparing", now()));
    // Registered under the same lock as the insert; otherwise a cancel in between would find a row
    // without a job and delete it under the running upload.
    jobs_.insert_or_assign(id, job);
    auto read = co_await repo::pending(deps_.pool, id);
    if (!read || !*read) {
      // The registration is taken back on both failures, or the map would keep a job that does not
      // run.
      jobs_.erase(id);
      if (!read) {
        co_return read.error();
      }
      co_return not_found();
    }
    row = std::move(**read);
  }
  const std::int64_t id = row.id;

  // Its own token: only the user's cancel (through the job) stops it.
  const runtime::CancelToken own;
  // Called without the lock, which the job needs for itself when it settles.
  auto outcome = co_await run_upload(row, job, own);

  auto guard = co_await jobs_mutex_.lock();
  jobs_.erase(id);
  if (outcome) {
    // Marked so that a cancel still watching this job answers that the order is being placed, and
    // does not take the missing row for a successful cancel.
    job.mark_placed();
    guard.unlock();
    publish(id, std::nullopt, 100, outcome->first, std::nullopt);
    // Wakes the matching, since a new order has slots to fill.
    match_wake_.notify_one();
    PlaceOrderOut out;
    out.order_id = outcome->first;
    out.tx_hash = outcome->second;
    out.price = quoted.price;
    out.k = quoted.k;
    out.n = quoted.n;
    out.shard_bytes = quoted.shard_bytes;
    out.duration = quoted.duration;
    out.step = quoted.step;
    out.checks = quoted.checks;
    out.per_check = quoted.per_check;
    out.total_cost = quoted.total_cost;
    co_return out;
  }
  AppError error = std::move(outcome).error();

  // A stored hash may be a paid order: the row stays "failed" with it, so a
  // retry settles it before anything is placed again.
  VELNAR_CO_TRY_ASSIGN(auto current, co_await repo::pending(deps_.pool, id));
  if (current && current->tx_hash) {
    const std::string sentence = error.public_message();
    VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, id, "failed", sentence, now()));
    guard.unlock();
    publish(id, std::string("failed"), clamped(current->percent), std::nullopt, sentence);
    co_return error;
  }
  auto removed = co_await remove_staging(staging_of(id));
  // With no hash nothing was paid, so the upload is wiped. The row goes only after its files are
  // gone; if they cannot be removed it stays as the way back to them.
  if (removed) {
    VELNAR_CO_TRY(co_await repo::delete_pending(deps_.pool, id));
    guard.unlock();
    publish(id, std::nullopt, 0, std::nullopt, std::nullopt);
    co_return error;
  }
  // The row explains why the clean-up failed, while the caller still gets the error that ended the
  // upload.
  const std::string sentence = removed.error().public_message();
  VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, id, "failed", sentence, now()));
  guard.unlock();
  // The row stays, so it is announced "failed", not removed.
  publish(id, std::string("failed"), 0, std::nullopt, sentence);
  co_return error;
}

Task<Result<std::string>> OrdersService::cancel_unmatched(std::uint64_t order_id) {
  VELNAR_CO_TRY_ASSIGN(std::string me, co_await deps_.chain->my_address());
  VELNAR_CO_TRY_ASSIGN(auto order, co_await deps_.sync->order(order_id));
  if (!order) {
    co_return AppError::not_found(std::string(kOrderNotFoundMessage));
  }
  // Checked before anything is sent, so a wallet that does not own the order is turned away
  // without paying for a transaction.
  if (lower_ascii(order->owner) != lower_ascii(me)) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kNotOwnerMessage));
  }
  VELNAR_CO_TRY_ASSIGN(std::string tx, co_await deps_.chain->cancel_unmatched(order_id));
  auto recorded = co_await deps_.sync->record_cancelled(order_id);
  // The cancel is already on its way to the chain, so a failed index write is logged and the hash
  // is still returned.
  if (!recorded) {
    log::warn(kTarget, kCancelIndexLog, {{"order_id", order_id}, {"error", recorded.error()}});
  }
  // The transaction is sent: a failed clean-up below is logged, never
  // answered, so the caller still learns the hash and does not cancel twice.
  const std::int64_t key = size_of(order_id);
  auto local = co_await repo::file(deps_.pool, key);
  if (!local) {
    // Without the file record the staging folder is unknown, so the clean-up ends here.
    log::warn(kTarget, kCancelCleanupLog, {{"order_id", order_id}, {"error", local.error()}});
    co_return tx;
  }
  if (*local && (*local)->staging_dir) {
    // Only a folder inside the staging folder is touched; a failure is dropped.
    auto removed = co_await remove_staging(std::filesystem::path(*(*local)->staging_dir));
    (void)removed;
    // The reference is cleared whatever became of the folder, so the cancelled order is no longer
    // listed with shards to send.
    auto cleared = co_await repo::clear_staging(deps_.pool, key);
    if (!cleared) {
      log::warn(kTarget, kCancelCleanupLog, {{"order_id", order_id}, {"error", cleared.error()}});
    }
  }
  co_return tx;
}

}  // namespace velnar::node::orders
