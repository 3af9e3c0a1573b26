// The upload job: from a pending row to a placed order. Its steps around the
// row and the chain (status changes, the bounded receipt wait, the look for a
// placement whose hash was never stored) and the preparation's wait.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/internal/upload_steps.hpp"
#include "node/features/orders/kill_points.hpp"
#include "node/features/orders/service.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::orders {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "velnar_node::features::orders::upload_job";
constexpr std::string_view kPreparedLog = "đã chuẩn bị file";
constexpr std::string_view kPlacedLog = "đã đặt lệnh thuê";
constexpr std::string_view kRecordedWithoutShardsLog = "lệnh đã lên chuỗi nhưng không còn mảnh để gửi";

using Placed = std::pair<std::uint64_t, std::string>;

// Digits after one optional "+", within 128 bits.
std::optional<U128> row_price(std::string_view text) {
  // Only one sign is dropped: "+1000" is parsed as "1000", while "++5" hands "+5" to the parser.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text);
}

std::string lower_hex(const core::Bytes32& root) { return chain::to_hex(root); }

// The preparation's outcome, filled by the task that runs it on the blocking
// pool. The flag is set before the wake-up, so a wake-up lost to a cancelled
// wait is still seen at the next check.
struct Preparation {
  // Once finished is true, either this or failure holds a value. The job looks at failure first,
  // because result is empty when the task threw.
  std::optional<Result<upload::PreparedFile>> result;
  std::optional<std::string> failure;  // the task did not run to its end
  std::atomic<bool> finished{false};
  runtime::Notify done;
};

// Runs detached from the job, so it takes its inputs by value and shares ownership of the state:
// the wake-up at the end still touches the state after the flag has already let the job go on.
Task<void> run_preparation(std::shared_ptr<Preparation> state, std::filesystem::path source,
                           std::filesystem::path staging, core::Bytes32 root_key, std::uint32_t k,
                           std::uint64_t created_at, upload::PrepareControl control) {
  try {
    auto work = [source, staging, root_key, k, created_at, control]() {
      return upload::prepare_source(source, staging, root_key, k, created_at, control);
    };
    auto prepared = co_await runtime::blocking(std::move(work));
    state->result.emplace(std::move(prepared));
  } catch (const std::exception& e) {
    // An exception must not leave this coroutine: the flag below would stay unset and the loop in
    // run_upload would wait forever.
    state->failure = e.what();
  } catch (...) {
    state->failure = "the preparation task failed";
  }
  // The release store pairs with the acquire load in run_upload's loop, so whoever sees true also
  // sees the result or failure written before it.
  state->finished.store(true, std::memory_order_release);
  state->done.notify_one();
}

// One wake-up of the preparation wait.
enum class Woke : std::uint8_t { Done, Progress, ProgressClosed, Cancelled };

// Races the finished preparation, a progress change and the two tokens, and tells which came
// first. The losing branches are cancelled, so every call builds its waits anew. The receiver is a
// bare pointer and must outlive the wait; run_upload keeps it in its own frame.
Task<Woke> wait_once(std::shared_ptr<Preparation> state, runtime::WatchReceiver<std::uint8_t>* progress,
                     bool watch_progress, runtime::CancelToken a, runtime::CancelToken b) {
  using namespace asio::experimental::awaitable_operators;
  // A disabled branch waits on a token nobody cancels.
  const runtime::CancelToken never;
  auto done = state->done.notified();
  // The inputs are parameters, not captures: a coroutine copies its parameters into its own frame,
  // while captures stay in the lambda object.
  auto changed = [](runtime::WatchReceiver<std::uint8_t>* rx, bool watch, runtime::CancelToken idle) -> Task<bool> {
    if (!watch) {
      co_await idle.cancelled();
      co_return false;
    }
    const bool more = co_await rx->changed();
    co_return more;
  };
  auto progressed = changed(progress, watch_progress, never);
  auto stop = internal::either_cancelled(std::move(a), std::move(b));
  auto winner = co_await (std::move(done) || std::move(progressed) || std::move(stop));
  // The index follows the order of the operands above: 0 is the preparation, 1 the progress with
  // its bool, 2 the tokens. Reordering the race means reordering these cases.
  switch (winner.index()) {
    case 0:
      co_return Woke::Done;
    case 1:
      co_return std::get<1>(winner) ? Woke::Progress : Woke::ProgressClosed;
    default:
      co_return Woke::Cancelled;
  }
}

}  // namespace

namespace internal {

// Returns as soon as one of the tokens is cancelled. The tokens are held by value, so they live as
// long as both waits.
Task<void> either_cancelled(runtime::CancelToken a, runtime::CancelToken b) {
  using namespace asio::experimental::awaitable_operators;
  auto first = a.cancelled();
  auto second = b.cancelled();
  co_await (std::move(first) || std::move(second));
}

AppError not_confirmed() { return AppError::chain(std::string(kNotConfirmedMessage)); }

AppError conflict(std::string_view text) { return AppError::rule(ErrorCode::Conflict, std::string(text)); }

// Records an order that the chain already holds but the row does not. The full stored preparation
// is preferred; failing that, what the row alone still tells is used. If neither exists, the error
// names the order id so that it is not lost.
Task<Result<void>> finish_placed(const OrdersService& service, PendingRow row, std::uint64_t order_id) {
  if (auto ready = service.stored_ready(row)) {
    co_return co_await service.finish(std::move(*ready), std::move(row), order_id);
  }
  auto recorded = OrdersService::recorded_ready(row);
  if (!recorded) {
    co_return AppError::storage("The placed order " + std::to_string(order_id) +
                                " cannot be recorded: the upload's stored preparation is gone.");
  }
  // The order is paid for; without shards it cannot be matched, but recorded
  // its open slots can be cancelled.
  log::warn(kTarget, kRecordedWithoutShardsLog, {{"upload", row.id}, {"order_id", order_id}});
  co_return co_await service.finish(std::move(*recorded), std::move(row), order_id);
}

}  // namespace internal

// The percent goes only to the receivers here; the database call is given the status and an empty
// error, not the percent.
Task<Result<void>> OrdersService::set_status(std::int64_t upload_id, std::string status, std::uint8_t percent) const {
  const std::optional<std::string> no_error;
  // Published only once written, so a receiver never sees a status the row does not hold.
  VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, upload_id, status, no_error, now()));
  publish(upload_id, std::move(status), percent, std::nullopt, std::nullopt);
  co_return Result<void>();
}

// Polls until the transaction is placed or reverted. Running out of attempts is no error: the
// answer is then Pending, which the caller must read as "unknown", not as "failed". The token is
// looked at only during the pauses, so an outcome that was read is returned even after a cancel.
Task<Result<PlaceStatus>> OrdersService::wait_receipt(std::string tx_hash, std::uint32_t tries,
                                                      runtime::CancelToken token,
                                                      std::chrono::milliseconds pause) const {
  // Zero tries still read once. With 3 tries there are 3 reads and 2 pauses, as none follows the
  // last read.
  const std::uint32_t attempts = std::max<std::uint32_t>(tries, 1);
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    auto outcome = co_await deps_.chain->placed_order(tx_hash);
    // A failed read says nothing about the transaction, so it uses up an attempt and the polling
    // goes on.
    if (!outcome) {
      log::info(kTarget, kReceiptUnreadLog, {{"error", outcome.error()}});
    } else if (outcome->kind() != PlaceStatus::Kind::Pending) {
      co_return *outcome;
    }
    if (attempt + 1 < attempts) {
      const bool slept = co_await runtime::sleep_or_cancel(pause, token);
      if (!slept) {
        co_return upload::cancelled();
      }
    }
  }
  co_return PlaceStatus::pending();
}

// Looks for a placement of this row that was broadcast without its hash being stored. An order id
// means it was found, an empty value means that nothing was placed and a submit may follow, and an
// error means that this could not be settled.
Task<Result<std::optional<std::uint64_t>>> OrdersService::placed_unrecorded(PendingRow row,
                                                                             runtime::CancelToken token) const {
  // run_upload stores the manifest before it submits, so a row without one has nothing to look
  // for.
  if (!row.manifest) {
    co_return std::optional<std::uint64_t>();
  }
  // At least one round is made. With quiet_reads 3 there are up to 3 rounds and 2 pauses, since
  // the first starts at once.
  const int reads = std::max(waits_.quiet_reads, 1);
  for (int i = 0; i < reads; ++i) {
    if (i > 0) {
      const bool slept = co_await runtime::sleep_or_cancel(waits_.quiet_pause, token);
      if (!slept) {
        co_return upload::cancelled();
      }
    }
    // The order of reads matters: first the head at which the wallet was quiet, then the cursor,
    // then the orders. Only a list read after the cursor reached that head can prove that the
    // placement is absent.
    auto quiet = co_await deps_.chain->wallet_quiet();
    if (!quiet) {
      co_return quiet.error();
    }
    if (!quiet->has_value()) {
      continue;  // a transaction of the wallet is still in the pool
    }
    auto cursor = co_await deps_.sync->read_cursor();
    if (!cursor) {
      co_return cursor.error();
    }
    // With the head at 120, a cursor of 118 goes round again, while 120 or more lets the orders be
    // searched.
    if (*cursor < **quiet) {
      continue;  // the index has not read the head yet
    }
    auto me = co_await deps_.chain->my_address();
    if (!me) {
      co_return me.error();
    }
    auto orders = co_await deps_.sync->orders_by_owner(*me);
    if (!orders) {
      co_return orders.error();
    }
    // Every preparation seals its manifest with a fresh nonce, so equal bytes
    // are this upload's placement.
    for (const auto& order : *orders) {
      // The check for a negative id guards the cast to an unsigned number below.
      if (order.manifest && *order.manifest == *row.manifest && order.order_id >= 0) {
        co_return std::optional<std::uint64_t>(static_cast<std::uint64_t>(order.order_id));
      }
    }
    co_return std::optional<std::uint64_t>();
  }
  // Each round found the wallet busy or the index behind. An empty value here would let run_upload
  // submit a second time, so the doubt is returned as an error.
  co_return internal::not_confirmed();
}

// Can be run again on the same row after a stop or failure: the stored hash, then the stored
// preparation, decide where it resumes. The token stands for the node's stop, the job's own token
// for the user's cancel. On success it returns the order id and the transaction hash, which is
// empty when the order was recognised by its manifest.
Task<Result<Placed>> OrdersService::run_upload(PendingRow row, Job job, runtime::CancelToken token) const {
  // 1. The row's own values.
  const auto price = row_price(row.price);
  if (!price) {
    co_return AppError::invalid("Invalid price.");
  }
  // The value is cast to unsigned for the call, where -1 would become 18446744073709551615.
  if (row.duration < 0) {
    co_return AppError::invalid("Invalid duration.");
  }
  // Both bounds protect the later cast to 32 bits, which would turn 4294967296 into 0.
  if (row.k < 0 || row.k > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    co_return AppError::invalid("Invalid k.");
  }
  const std::int64_t id = row.id;

  // 2. A hash stored by an earlier attempt is settled before anything is
  // sent: while it may still be mined, a second placement could pay twice.
  if (row.tx_hash) {
    const std::string stored = *row.tx_hash;
    auto settled = co_await deps_.chain->settle_placement(stored, kPlaceReceiptTries);
    bool sent_nothing = false;
    if (!settled) {
      // A hash that is no transaction hash names nothing that could be mined.
      if (settled.error().kind() != AppError::Kind::Invalid) {
        // The hash stays in the row, so the next run asks about it again before it sends anything.
        co_return settled.error();
      }
      sent_nothing = true;
    } else {
      switch (settled->kind) {
        case PlaceSettlement::Kind::Placed: {
          // Marked before the recording, so the job counts as placed even when the recording
          // fails.
          job.mark_placed();
          PendingRow placed_row = row;
          VELNAR_CO_TRY(co_await internal::finish_placed(*this, std::move(placed_row), settled->order_id));
          co_return Placed(settled->order_id, stored);
        }
        // The transaction may still be mined. The hash is kept and nothing new is sent.
        case PlaceSettlement::Kind::Unconfirmed:
        case PlaceSettlement::Kind::Unseen:
          co_return internal::not_confirmed();
        // Neither outcome left an order, so the hash can be cleared and the upload placed anew.
        case PlaceSettlement::Kind::Reverted:
        case PlaceSettlement::Kind::Dropped:
          sent_nothing = true;
          break;
      }
    }
    if (sent_nothing) {
      const std::optional<std::string> no_hash;
      VELNAR_CO_TRY(co_await repo::set_pending_tx(deps_.pool, id, no_hash, now()));
      // Keeps the local copy in step with the database, since this row is later handed to finish.
      row.tx_hash.reset();
    }
  }

  // 3. A stored preparation is placed as it is, once it is sure that no
  // earlier attempt broadcast it before its hash could be written.
  std::optional<Ready> ready = stored_ready(row);
  if (ready) {
    auto found = co_await placed_unrecorded(row, token);
    if (!found) {
      co_return found.error();
    }
    if (found->has_value()) {
      job.mark_placed();
      PendingRow placed_row = row;
      VELNAR_CO_TRY(co_await internal::finish_placed(*this, std::move(placed_row), **found));
      co_return Placed(**found, std::string());
    }
  } else {
    // 4. Prepare.
    VELNAR_CO_TRY(co_await set_status(id, "preparing", 0));
    const auto staging = staging_of(id);
    VELNAR_CO_TRY(co_await remove_staging(staging));
    VELNAR_CO_TRY(co_await repo::clear_pending_prepared(deps_.pool, id, now()));
    auto key = co_await deps_.keys->root_key_for_upload();
    if (!key) {
      co_return key.error();
    }

    auto state = std::make_shared<Preparation>();
    const upload::PrepareControl control = job.control();
    auto runner = run_preparation(state, std::filesystem::path(row.path), staging, *key,
                                  static_cast<std::uint32_t>(row.k), deps_.clock->now(), control);
    auto executor = co_await asio::this_coro::executor;
    // Detached, so that ending a wait does not end the preparation; it is asked to stop only
    // through control.
    asio::co_spawn(executor, std::move(runner), asio::detached);

    auto progress = job.progress();
    const auto started = std::chrono::steady_clock::now();
    bool watch_tokens = true;
    bool watch_progress = true;
    std::optional<AppError> write_failure;
    // The branches of each wait run on one strand, so they do not overlap even if several threads
    // serve the executor.
    auto strand = asio::make_strand(executor);
    // Only the flag ends the loop, whatever woke it. After a cancel or a failed write it still
    // waits, because the preparation may be writing into the staging folder.
    while (!state->finished.load(std::memory_order_acquire)) {
      const runtime::CancelToken never;
      runtime::CancelToken a = watch_tokens ? token : never;
      runtime::CancelToken b = watch_tokens ? job.token() : never;
      auto once = wait_once(state, &progress, watch_progress, std::move(a), std::move(b));
      const Woke woke = co_await runtime::on_strand(strand, std::move(once));
      switch (woke) {
        case Woke::Done:
          break;
        case Woke::Cancelled:
          control.cancel();
          // A cancelled token stays cancelled and would win every following wait at once, turning
          // the loop into a busy one.
          watch_tokens = false;
          break;
        case Woke::ProgressClosed:
          // A closed channel brings no further values, and watching it on could end each wait
          // immediately.
          watch_progress = false;
          break;
        case Woke::Progress: {
          const std::uint8_t percent = progress.get();
          // 100 is neither stored nor published here; it is announced with the next status, after
          // the preparation has been written to the row.
          if (percent > 99) {
            break;
          }
          auto written = co_await repo::set_pending_percent(deps_.pool, id, percent, now());
          if (!written) {
            // Stop the preparation and let it return before the caller
            // removes the folder it writes into.
            write_failure = written.error();
            control.cancel();
            watch_tokens = false;
            watch_progress = false;
            break;
          }
          publish(id, std::string("preparing"), percent, std::nullopt, std::nullopt);
          break;
        }
      }
    }
    // Checked first: the failed write cancelled the preparation, whose own outcome would hide the
    // real cause.
    if (write_failure) {
      co_return *write_failure;
    }
    if (state->failure) {
      co_return AppError::storage(*state->failure);
    }
    if (!*state->result) {
      co_return state->result->error();
    }
    upload::PreparedFile prepared = std::move(**state->result);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kTarget, kPreparedLog,
              {{"upload", id},
               {"bytes", prepared.plaintext_len},
               {"n", prepared.n},
               {"ms", static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0))}});
    ready = ready_of(prepared);
    // Roots, leaf counts and manifest reach the row before anything is submitted.
    // placed_unrecorded depends on this, as the manifest is its only way to recognise the order.
    nlohmann::json roots = nlohmann::json::array();
    for (const auto& root : ready->roots) {
      roots.push_back(lower_hex(root));
    }
    nlohmann::json leaves = ready->leaf_counts;
    VELNAR_CO_TRY(co_await repo::set_pending_prepared(deps_.pool, id, ready->plaintext_len, roots.dump(),
                                                      leaves.dump(), ready->manifest, now()));
  }

  // 5. Place.
  PlaceOrderCall call;
  call.price = *price;
  // Copied rather than moved, because finish needs the whole preparation once the order is placed.
  call.roots = ready->roots;
  call.leaf_counts = ready->leaf_counts;
  call.manifest = ready->manifest;
  call.duration = static_cast<std::uint64_t>(row.duration);
  call.shard_bytes = ready->layout.shard_bytes;
  call.k = ready->layout.k;
  auto quoted = co_await quote(Pricing::manual(*price), ready->layout.shard_bytes, call.duration, ready->layout.k);
  if (!quoted) {
    co_return quoted.error();
  }
  const U128 need = core::u128_from_decimal(quoted->total_cost).value_or(0);
  const bool confirm = co_await deps_.chain->needs_confirmation();
  VELNAR_CO_TRY(co_await set_status(id, confirm ? "confirm_metamask" : "placing", 100));

  // An Unauthorized rule error is reported as the user's refusal only when a confirmation was
  // asked for; other errors pass unchanged.
  auto wallet_error = [confirm](AppError error) {
    if (confirm && error.kind() == AppError::Kind::Rule && error.code() == ErrorCode::Unauthorized) {
      return rejected_in_metamask();
    }
    return error;
  };
  auto allowance = deps_.chain->ensure_allowance(need);
  // The outer value is empty when a token ended the wait; the inner one is the wallet's answer.
  // Both tokens count here, as the placement has not been submitted yet.
  auto allowed = co_await internal::unless_cancelled(std::move(allowance), token, job.token());
  if (!allowed) {
    co_return upload::cancelled();
  }
  if (!*allowed) {
    co_return wallet_error(allowed->error());
  }
  // A cancel can arrive just as the allowance completes. This is the last place where the user's
  // cancel alone ends the upload.
  if (job.stopped() || token.is_cancelled()) {
    co_return upload::cancelled();
  }

  // From here a transaction may leave the wallet: only the node's stop ends
  // the wait for the sender's answer. A user's cancel meanwhile counts only
  // when the wallet then refuses; a hash is stored and placed like any other.
  const runtime::CancelToken no_cancel;
  auto submit = deps_.chain->submit_place_order(call);
  auto submitted = co_await internal::unless_cancelled(std::move(submit), token, no_cancel);
  if (!submitted) {
    co_return upload::cancelled();
  }
  if (!*submitted) {
    // The wallet refused after the user had cancelled, so the cancel is reported instead of the
    // wallet's error.
    if (job.stopped()) {
      co_return upload::cancelled();
    }
    co_return wallet_error(submitted->error());
  }
  const std::string hash = **submitted;
  // A stop between the broadcast and the write below leaves a transaction whose hash the row
  // lacks. The next run then finds the order by its manifest.
  reach_point(confirm ? "metamask_hash" : "broadcast");
  // Written before the receipt is awaited, so that a later run settles this hash first and does
  // not submit again.
  VELNAR_CO_TRY(co_await repo::set_pending_tx(deps_.pool, id, hash, now()));
  reach_point("hash_stored");
  if (confirm) {
    VELNAR_CO_TRY(co_await set_status(id, "placing", 100));
  }

  // Only the node's stop ends this wait; the user's cancel is not passed on. The hash is already
  // stored, so the next run can take it up.
  auto outcome = co_await wait_receipt(hash, kPlaceReceiptTries, token, waits_.receipt_pause);
  if (!outcome) {
    co_return outcome.error();
  }
  switch (outcome->kind()) {
    case PlaceStatus::Kind::Placed: {
      const std::uint64_t order_id = *outcome->order_id();
      job.mark_placed();
      log::info(kTarget, kPlacedLog, {{"upload", id}, {"order_id", order_id}, {"n", quoted->n}, {"k", quoted->k}});
      VELNAR_CO_TRY(co_await finish(std::move(*ready), std::move(row), order_id));
      co_return Placed(order_id, hash);
    }
    case PlaceStatus::Kind::Reverted: {
      std::string text(kRevertedMessage);
      // Relies on the message containing "{}": without it find returns npos and replace throws
      // std::out_of_range.
      text.replace(text.find("{}"), 2, hash);
      co_return AppError::chain(std::move(text));
    }
    case PlaceStatus::Kind::Pending:
      break;
  }
  // Still pending after the last attempt: the hash remains in the row, and the next run settles it
  // before it places anything.
  co_return internal::not_confirmed();
}

}  // namespace velnar::node::orders
