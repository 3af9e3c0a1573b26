// The upload queue runner: one upload at a time in id order, the settling of
// each job's outcome, and the start-time handling of uploads that an earlier
// run of the node left unfinished.
#include <algorithm>
#include <utility>

#include "node/features/orders/internal/upload_steps.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::orders {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "velnar_node::features::orders::upload_runner";
constexpr std::string_view kRecoverFailedLog = "không khôi phục được lệnh đang đặt dở";
constexpr std::string_view kPassFailedLog = "vòng tải lên lỗi";
constexpr std::string_view kRecoveredLog = "lệnh đặt trước khi tắt app đã lên chuỗi";
constexpr std::string_view kCancelledLog = "đã huỷ file đang chuẩn bị";
constexpr std::string_view kFailedLog = "file chưa đặt lệnh được";
constexpr std::string_view kInterruptedLog = "file chưa đặt lệnh xong bị gián đoạn";

bool placing(const PendingRow& row) { return row.status == "placing" || row.status == "confirm_metamask"; }

// A row whose placement may have left the wallet: a stored hash, or a stored
// preparation in a placing status (the broadcast may have happened before
// the hash was written).
bool may_be_sent(const PendingRow& row) { return row.tx_hash.has_value() || (placing(row) && row.manifest.has_value()); }

Task<void> race_idle(std::shared_ptr<OrdersService> service, std::chrono::milliseconds period,
                     runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto woken = service->upload_wake().notified();
  auto slept = runtime::sleep_or_cancel(period, token);
  co_await (std::move(woken) || std::move(slept));
}

// The wait of one idle runner: true on a wake-up or the period's end, false
// when the token is cancelled. On a strand: Asio's cancellation must not
// cross threads.
Task<bool> idle_wait(std::shared_ptr<OrdersService> service, std::chrono::milliseconds period,
                     runtime::CancelToken token) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_idle(std::move(service), period, token);
  co_await runtime::on_strand(strand, std::move(race));
  co_return !token.is_cancelled();
}

}  // namespace

Task<Result<void>> OrdersService::interrupt(PendingRow row) {
  const std::int64_t t = now();
  auto removed = co_await remove_staging(staging_of(row.id));
  std::optional<std::string> error;
  if (!removed) {
    error = removed.error().public_message();
  }
  VELNAR_CO_TRY(co_await repo::clear_pending_prepared(deps_.pool, row.id, t));
  VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, row.id, "interrupted", error, t));
  publish(row.id, std::string("interrupted"), 0, std::nullopt, error);
  log::info(kTarget, kInterruptedLog, {{"upload", row.id}, {"name", row.name}});
  co_return Result<void>();
}

Task<Result<void>> OrdersService::interrupt_unfinished_uploads() {
  auto guard = co_await jobs_mutex_.lock();
  auto rows = co_await repo::pending_list(deps_.pool);
  if (!rows) {
    co_return rows.error();
  }
  for (auto& row : *rows) {
    const bool unfinished =
        row.status == "waiting" || row.status == "preparing" || row.status == "confirm_metamask" ||
        row.status == "placing";
    // A placement that may have been sent is settled by the runner's
    // recovery: interrupting it would clear the evidence of a paid order.
    if (!unfinished || may_be_sent(row)) {
      continue;
    }
    VELNAR_CO_TRY(co_await interrupt(std::move(row)));
  }
  co_return Result<void>();
}

Task<Result<void>> OrdersService::recover_placing(runtime::CancelToken token) {
  auto rows = co_await repo::pending_list(deps_.pool);
  if (!rows) {
    co_return rows.error();
  }
  for (auto& listed : *rows) {
    if (!placing(listed) || !may_be_sent(listed)) {
      continue;
    }
    // Settled without the lock: the waits can take minutes.
    std::optional<std::uint64_t> order_id;
    bool not_sent = false;
    if (listed.tx_hash) {
      std::string hash = *listed.tx_hash;
      auto settled = co_await deps_.chain->settle_placement(std::move(hash), kRecoverReceiptTries);
      if (settled) {
        if (settled->kind == PlaceSettlement::Kind::Placed) {
          order_id = settled->order_id;
        } else {
          not_sent = settled->kind == PlaceSettlement::Kind::Reverted || settled->kind == PlaceSettlement::Kind::Dropped;
        }
      } else if (settled.error().kind() == AppError::Kind::Invalid) {
        not_sent = true;
      }
    } else {
      auto found = co_await placed_unrecorded(listed, token);
      if (found) {
        order_id = *found;
        not_sent = !found->has_value();
      }
    }
    if (token.is_cancelled()) {
      co_return Result<void>();
    }

    auto guard = co_await jobs_mutex_.lock();
    // The row as it is now: nothing else takes a placing row, but read it again.
    auto current = co_await repo::pending(deps_.pool, listed.id);
    if (!current) {
      co_return current.error();
    }
    if (!current->has_value()) {
      continue;
    }
    PendingRow row = std::move(**current);
    if (order_id) {
      const std::int64_t id = row.id;
      VELNAR_CO_TRY(co_await internal::finish_placed(*this, std::move(row), *order_id));
      guard.unlock();
      publish(id, std::nullopt, 100, *order_id, std::nullopt);
      match_wake_.notify_one();
      log::info(kTarget, kRecoveredLog, {{"upload", id}, {"order_id", *order_id}});
    } else if (not_sent) {
      VELNAR_CO_TRY(co_await interrupt(std::move(row)));
    } else {
      // Unknown: the hash, the preparation and the staging folder stay, so a
      // retry settles the transaction before it places anything.
      const std::string sentence(kNotConfirmedMessage);
      VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, row.id, "failed", sentence, now()));
      guard.unlock();
      publish(row.id, std::string("failed"), stored_ready(row) ? 100 : 0, std::nullopt, sentence);
      log::info(kTarget, kFailedLog, {{"upload", row.id}, {"error", sentence}});
    }
  }
  co_return Result<void>();
}

Task<Result<bool>> OrdersService::process_next_upload(runtime::CancelToken token) {
  auto guard = co_await jobs_mutex_.lock();
  auto next = co_await repo::oldest_waiting(deps_.pool);
  if (!next) {
    co_return next.error();
  }
  if (!next->has_value()) {
    co_return false;
  }
  PendingRow row = std::move(**next);
  Job job;
  jobs_.insert_or_assign(row.id, job);
  guard.unlock();

  auto outcome = co_await run_upload(row, job, token);
  VELNAR_CO_TRY(co_await settle(std::move(row), std::move(job), std::move(outcome), token));
  co_return true;
}

Task<Result<void>> OrdersService::settle(PendingRow row, Job job, Result<std::pair<std::uint64_t, std::string>> outcome,
                                         runtime::CancelToken token) {
  const std::int64_t id = row.id;
  auto guard = co_await jobs_mutex_.lock();
  jobs_.erase(id);

  if (outcome) {
    job.mark_placed();
    guard.unlock();
    publish(id, std::nullopt, 100, outcome->first, std::nullopt);
    match_wake_.notify_one();
    co_return Result<void>();
  }
  const AppError& error = outcome.error();
  if (token.is_cancelled()) {
    co_return Result<void>();  // the node is stopping; the next start handles the row
  }

  if (job.stopped() || upload::is_cancelled(error)) {
    auto removed = co_await remove_staging(staging_of(id));
    if (removed) {
      VELNAR_CO_TRY(co_await repo::delete_pending(deps_.pool, id));
      guard.unlock();
      publish(id, std::nullopt, 0, std::nullopt, std::nullopt);
      log::info(kTarget, kCancelledLog, {{"upload", id}});
      co_return Result<void>();
    }
    const std::string sentence = removed.error().public_message();
    VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, id, "failed", sentence, now()));
    guard.unlock();
    publish(id, std::string("failed"), 0, std::nullopt, sentence);
    co_return Result<void>();
  }

  const std::string sentence = error.public_message();
  log::info(kTarget, kFailedLog, {{"upload", id}, {"error", sentence}});
  auto current = co_await repo::pending(deps_.pool, id);
  if (!current) {
    co_return current.error();
  }
  std::uint8_t percent = 0;
  if (current->has_value() && stored_ready(**current)) {
    percent = 100;
  } else if (current->has_value() && (*current)->tx_hash) {
    // A stored hash may be a paid order: the row keeps it, and what it needs
    // to be recorded, until a retry has settled it.
    percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>((*current)->percent, 0, 100));
  } else {
    auto removed = co_await remove_staging(staging_of(id));
    if (removed) {
      VELNAR_CO_TRY(co_await repo::clear_pending_prepared(deps_.pool, id, now()));
    }
  }
  VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, id, "failed", sentence, now()));
  guard.unlock();
  publish(id, std::string("failed"), percent, std::nullopt, sentence);
  co_return Result<void>();
}

Task<void> run_uploads(std::shared_ptr<OrdersService> service, runtime::CancelToken token) {
  auto recovered = co_await service->recover_placing(token);
  if (!recovered) {
    log::warn(kTarget, kRecoverFailedLog, {{"error", recovered.error()}});
  }
  const auto period = service->upload_waits().runner_period;
  while (!token.is_cancelled()) {
    auto taken = co_await service->process_next_upload(token);
    if (taken && *taken) {
      continue;
    }
    if (!taken) {
      log::warn(kTarget, kPassFailedLog, {{"error", taken.error()}});
    }
    auto wait = idle_wait(service, period, token);
    const bool go_on = co_await std::move(wait);
    if (!go_on) {
      break;
    }
  }
}

}  // namespace velnar::node::orders
