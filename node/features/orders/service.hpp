// OrdersService: the renter's orders service. It owns the running upload
// jobs (whose mutex is also the service lock that serialises every change of
// a pending upload), the upload-progress channel toward the interface, the
// wake-ups of the upload runner and the matching loop, and the operations
// that quote, record placed orders and list the renter's files. Shared; safe
// from any task. A caller keeps the service alive while its operations run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec/layout.hpp"
#include "core/hash.hpp"
#include "node/features/orders/matching.hpp"
#include "node/features/orders/model.hpp"
#include "node/features/orders/ports/orders_chain.hpp"
#include "node/features/orders/ports/shard_sender.hpp"
#include "node/features/orders/repo.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/features/upload/service.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/broadcast.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/watch.hpp"

namespace velnar::node::chain_sync {
class ChainSyncService;
}
namespace velnar::node::keys {
class KeysService;
}

namespace velnar::node::orders {

struct StartUploadDto;
struct PlaceOrderDto;

inline constexpr std::string_view kRejectedInMetamaskMessage = "Rejected in MetaMask.";
inline constexpr std::string_view kUploadGoneMessage = "This upload is no longer in the list.";
inline constexpr std::string_view kBadUploadIdMessage = "Invalid upload_id.";
inline constexpr std::string_view kRemoveStagingMessage = "Could not delete the temporary files of this upload: {}.";
inline constexpr std::string_view kRecordIndexWarning = "không ghi được lệnh vừa đặt vào chỉ mục";
inline constexpr std::size_t kUploadProgressCapacity = 256;
inline constexpr int kRemoveStagingAttempts = 10;
inline constexpr std::chrono::milliseconds kRemoveStagingPause{200};
inline constexpr std::string_view kReceiptUnreadLog = "chưa đọc được biên nhận đặt lệnh";
// The upload job's receipt wait: 240 reads 500 ms apart, about two minutes.
inline constexpr std::uint32_t kPlaceReceiptTries = 240;
inline constexpr std::chrono::milliseconds kReceiptPause{500};
// The runner's recovery: 60 reads, about 30 seconds.
inline constexpr std::uint32_t kRecoverReceiptTries = 60;
inline constexpr std::string_view kNotConfirmedMessage =
    "The order transaction was not confirmed within 2 minutes. Retry checks it again.";
inline constexpr std::string_view kRevertedMessage = "The order transaction was reverted ({}).";
inline constexpr std::string_view kAlreadyPlacingMessage =
    "The order is already being placed on-chain. Once it is listed, cancel its unmatched part instead.";
inline constexpr std::string_view kCancelOnlyMessage =
    "Only an upload that is waiting, being prepared or waiting for MetaMask can be cancelled; remove it instead.";
inline constexpr std::string_view kNotCancelledMessage = "The upload could not be cancelled.";
inline constexpr std::string_view kStopLateMessage = "The upload did not stop in time; try again.";
inline constexpr std::string_view kRetryOnlyMessage = "Only a failed or interrupted upload can be retried.";
inline constexpr std::string_view kUnseenPlacementMessage =
    "The order transaction was never seen on-chain, so whether it can still go through cannot be known. Remove "
    "the upload only if you accept that: if it still goes through, the order will be listed and its unmatched part "
    "can be cancelled for a refund.";
inline constexpr std::string_view kRemoveOnlyMessage =
    "Only a failed or interrupted upload can be removed; cancel it instead.";
inline constexpr std::string_view kOrderNotFoundMessage = "Order not found.";
inline constexpr std::string_view kNotOwnerMessage = "Only the data owner can cancel this order.";
inline constexpr std::string_view kZodiShortMessage =
    "Not enough ZODI for this order: it locks {} and the wallet has {}.";
inline constexpr std::string_view kEthShortMessage =
    "Not enough ETH for the network fee: about {} is needed and the wallet has {}.";

// The waits of the upload runner and the on-request operations; the defaults
// are the production values, tests shorten them.
struct UploadWaits {
  // The runner's pass when no wake-up comes.
  std::chrono::milliseconds runner_period{30'000};
  // cancel_upload's reads of a stopped job's row.
  int cancel_reads = 300;
  std::chrono::milliseconds cancel_pause{100};
  // The look for a placement broadcast before its hash was stored: reads of
  // the wallet's pool and the index until both have settled.
  int quiet_reads = 240;
  std::chrono::milliseconds quiet_pause{500};
  // wait_receipt's pause.
  std::chrono::milliseconds receipt_pause = kReceiptPause;
};

struct OrdersDeps {
  db::Pool pool;
  std::shared_ptr<chain_sync::ChainSyncService> sync;
  std::shared_ptr<keys::KeysService> keys;
  std::shared_ptr<const OrdersChain> chain;
  std::shared_ptr<ShardSender> net;
  std::shared_ptr<const clock::Clock> clock;
  std::filesystem::path staging;  // data folder / "staging"
};

// One upload-progress record. A null status with an order id announces a
// placed upload; a null status without one a removed upload.
struct UploadProgressOut {
  std::string upload_id;
  std::optional<std::string> status;
  std::uint8_t percent = 0;
  std::optional<std::string> order_id;
  std::optional<std::string> error;
  friend bool operator==(const UploadProgressOut&, const UploadProgressOut&) = default;
};

// The interface's view of a pending upload.
struct PendingUploadOut {
  std::optional<std::string> order_id;
  std::string upload_id;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::int64_t size_bytes = 0;
  std::int64_t created_at = 0;
  std::string status;
  std::int64_t percent = 0;
  std::optional<std::string> error;
  std::string price;
  std::int64_t duration = 0;
  std::int64_t k = 0;
  std::int64_t total_slots = 0;
  friend bool operator==(const PendingUploadOut&, const PendingUploadOut&) = default;
};

// The matching progress of one placed order.
struct OrderProgressOut {
  std::string order_id;
  std::string stage;  // "matching", "sending_shards", "matched" or "failed"
  std::uint64_t matched_slots = 0;
  std::uint64_t total_slots = 0;
  // The order has a file key (it was made public); not part of the JSON form.
  bool is_public = false;
  friend bool operator==(const OrderProgressOut&, const OrderProgressOut&) = default;
};

// One indexed order of the node's own address, as the file list shows it.
struct FileOut {
  std::string name;
  std::string state;  // "degraded", "partial", "matching", "stored", "expired" or "cancelled"
  std::string price;
  std::int64_t order_id = 0;
  std::int64_t size_bytes = 0;
  std::int64_t created_at = 0;
  std::int64_t total_slots = 0;
  std::int64_t k = 0;
  std::int64_t matched_slots = 0;
  std::int64_t open_slots = 0;
  std::int64_t terminated_slots = 0;
  std::int64_t duration = 0;
  bool is_public = false;
  friend bool operator==(const FileOut&, const FileOut&) = default;
};

// JSON objects with exactly the records' keys (text in byte-wise key order).
void to_json(nlohmann::json& out, const UploadProgressOut& record);
void to_json(nlohmann::json& out, const PendingUploadOut& record);
void to_json(nlohmann::json& out, const OrderProgressOut& record);
void to_json(nlohmann::json& out, const FileOut& record);

// A prepared upload ready to be placed.
struct Ready {
  std::string name;
  std::vector<core::Bytes32> roots;
  std::vector<std::uint64_t> leaf_counts;
  std::vector<std::uint8_t> manifest;
  std::filesystem::path staging;
  std::uint64_t plaintext_len = 0;
  codec::Layout layout;
  friend bool operator==(const Ready&, const Ready&) = default;
};

// The prepared file without its content key.
Ready ready_of(const upload::PreparedFile& prepared);

// The handle of one running upload job.
class Job {
 public:
  // A new control, a progress cell at 0 and a new token.
  Job();
  // Sets the cancel flag, then cancels the token.
  void stop() const;
  bool stopped() const { return token_.is_cancelled(); }

  const upload::PrepareControl& control() const { return control_; }
  // A receiver of the preparation's progress cell.
  runtime::WatchReceiver<std::uint8_t> progress() const { return progress_; }
  const runtime::CancelToken& token() const { return token_; }
  // Set once the job's order is known to be on chain; copies share it, so a
  // cancel that stopped the job can tell a placed upload from a removed one.
  void mark_placed() const { placed_->store(true, std::memory_order_release); }
  bool placed() const { return placed_->load(std::memory_order_acquire); }

 private:
  explicit Job(std::pair<runtime::WatchSender<std::uint8_t>, runtime::WatchReceiver<std::uint8_t>> cell);
  upload::PrepareControl control_;
  runtime::WatchReceiver<std::uint8_t> progress_;
  runtime::CancelToken token_;
  std::shared_ptr<std::atomic<bool>> placed_ = std::make_shared<std::atomic<bool>>(false);
};

// Rule UNAUTHORIZED "Rejected in MetaMask."
AppError rejected_in_metamask();
// NotFound "This upload is no longer in the list."
AppError not_found();
// An upload id text: white space around an optional sign and decimal digits
// within 64 bits; otherwise Invalid "Invalid upload_id.".
Result<std::int64_t> upload_id(std::string_view text);
// The interface record of a pending-upload row.
PendingUploadOut pending_out(const PendingRow& row);
// The Unicode lower-case mapping of a UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
// The file list's state of an order from its slot counts per status.
std::string file_state(std::int64_t open, std::int64_t matched, std::int64_t terminated, std::int64_t cancelled,
                       std::int64_t withdrawn);

// Deletes `folder` and everything in it, up to 10 attempts `pause` apart; a
// folder that does not exist is success at once. Storage "Could not delete
// the temporary files of this upload: {}." after the last failure. `root` is
// the node's staging folder: a path outside it is refused with a Storage
// error and never touched.
Task<Result<void>> remove_staging(std::filesystem::path folder, std::filesystem::path root,
                                  std::chrono::milliseconds pause = kRemoveStagingPause);
// One attempt of remove_staging, with the same refusal of a path outside `root`.
Task<Result<void>> remove_staging_once(std::filesystem::path folder, std::filesystem::path root);

class OrdersService {
 public:
  explicit OrdersService(OrdersDeps deps, UploadWaits waits = {});
  OrdersService(const OrdersService&) = delete;
  OrdersService& operator=(const OrdersService&) = delete;

  const OrdersDeps& deps() const { return deps_; }
  // The service lock over the running jobs by upload id.
  runtime::AsyncMutex& jobs_lock() { return jobs_mutex_; }
  // Only while jobs_lock() is held.
  std::map<std::int64_t, Job>& jobs() { return jobs_; }
  const runtime::Notify& upload_wake() const { return upload_wake_; }
  const runtime::Notify& match_wake() const { return match_wake_; }
  const UploadWaits& upload_waits() const { return waits_; }

  // The clock's seconds saturated at 2^63 - 1.
  std::int64_t now() const;
  // staging / "pending-{id}".
  std::filesystem::path staging_of(std::int64_t upload_id) const;
  // Sends one progress record; dropped when nobody listens.
  void publish(std::int64_t upload_id, std::optional<std::string> status, std::uint8_t percent,
               std::optional<std::uint64_t> order_id, std::optional<std::string> error) const;
  runtime::BroadcastReceiver<UploadProgressOut> subscribe_uploads() const;

  // The row's stored preparation as a Ready, none when it is missing or
  // unusable (damaged texts, wrong counts, a shard file missing or short).
  std::optional<Ready> stored_ready(const PendingRow& row) const;
  // The row's stored roots, leaf counts and manifest as a Ready without a
  // staging folder and without looking at any shard file; none when the
  // columns are missing or unusable.
  static std::optional<Ready> recorded_ready(const PendingRow& row);

  // ---- quoting ----
  Task<Result<Terms>> terms(U128 price, std::uint64_t shard_bytes, std::uint64_t duration) const;
  Task<Result<QuoteOut>> quote(Pricing pricing, std::uint64_t shard_bytes, std::uint64_t duration,
                               std::uint32_t k) const;
  Task<Result<UploadPlanOut>> plan(std::string path, std::uint32_t k) const;
  Task<Result<std::string>> estimate_place_fee(QuoteOut quote) const;
  Task<Result<std::uint32_t>> default_k() const;

  // ---- recording ----

  // Records the placed order in the chain index (a failure there is logged
  // and skipped) and writes its local_files row, whose failure is the result.
  Task<Result<void>> record_order(Ready ready, PendingRow row, std::uint64_t order_id) const;
  // record_order, then deletes the pending row.
  Task<Result<void>> finish(Ready ready, PendingRow row, std::uint64_t order_id) const;
  // remove_staging inside this node's staging folder.
  Task<Result<void>> remove_staging(std::filesystem::path folder,
                                    std::chrono::milliseconds pause = kRemoveStagingPause) const;

  // ---- upload job ----

  // Writes the status with no error and now (not the percent column), then
  // publishes (status, percent). The database error when the write fails;
  // nothing is published then.
  Task<Result<void>> set_status(std::int64_t upload_id, std::string status, std::uint8_t percent) const;
  // Reads the placement's outcome up to max(tries, 1) times, `pause` apart,
  // and answers the first Placed or Reverted; Pending after the last read. A
  // failed read is logged and counts as pending. Only the pauses watch
  // `token`: its cancellation there gives the rule error CANCELLED.
  Task<Result<PlaceStatus>> wait_receipt(std::string tx_hash, std::uint32_t tries, runtime::CancelToken token,
                                         std::chrono::milliseconds pause = kReceiptPause) const;

  // Takes the upload from its row to a placed order: the order id and the
  // placement's hash (empty for a placement found by its manifest). Never
  // places a second order while a stored hash may still be mined. Errors:
  // Invalid for a damaged row; rule CANCELLED when `token` or the job's token
  // stops it before its placement was sent; Chain kNotConfirmed (hash kept)
  // or the revert sentence; the errors of the keys, preparation, quote,
  // chain and database unchanged.
  Task<Result<std::pair<std::uint64_t, std::string>>> run_upload(PendingRow row, Job job,
                                                                 runtime::CancelToken token) const;
  // The wallet's indexed order whose manifest is the row's: a placement that
  // was broadcast before its hash could be stored. Waits (bounded, stopped by
  // `token`) until the wallet has nothing in the pool and the index has read
  // the head. None when there is no such order; Chain kNotConfirmed when the
  // pool or the index did not settle in time.
  Task<Result<std::optional<std::uint64_t>>> placed_unrecorded(PendingRow row, runtime::CancelToken token) const;

  // ---- upload runner ----

  // At node start: every unfinished upload is interrupted, except one whose
  // placement may have been sent (a stored hash, or a stored preparation in
  // "placing" or "confirm_metamask"), which recover_placing settles.
  Task<Result<void>> interrupt_unfinished_uploads();
  // Settles the uploads a previous run left placing: recorded when their
  // order is on chain, interrupted when it certainly is not, "failed" with
  // kNotConfirmedMessage (hash and preparation kept) while unknown.
  Task<Result<void>> recover_placing(runtime::CancelToken token);
  // Removes the staging folder, clears the stored preparation and marks the
  // row "interrupted"; a removal failure becomes the row's error text.
  Task<Result<void>> interrupt(PendingRow row);
  // Runs the oldest waiting upload: true when one was taken.
  Task<Result<bool>> process_next_upload(runtime::CancelToken token);
  // Writes a job's outcome into its row and tells the interface.
  Task<Result<void>> settle(PendingRow row, Job job, Result<std::pair<std::uint64_t, std::string>> outcome,
                            runtime::CancelToken token);

  // ---- operations on request ----

  Task<Result<PendingUploadOut>> start_upload(StartUploadDto dto);
  Task<Result<void>> cancel_upload(std::int64_t upload_id);
  Task<Result<PendingUploadOut>> retry_upload(std::int64_t upload_id);
  // Removes a failed or interrupted upload once its stored placement hash is
  // known not to be mined: none. A hash settled Unseen is answered instead,
  // the row kept, unless `confirm_unseen` (the user accepted that the order
  // may still be listed later, kUnseenPlacementMessage). Any other hash that
  // may still be mined fails with the rule error CONFLICT kAlreadyPlacingMessage.
  Task<Result<std::optional<std::string>>> remove_upload(std::int64_t upload_id, bool confirm_unseen = false);
  Task<Result<UploadPlanOut>> inspect_upload(std::string path) const;
  Task<Result<PlaceOrderOut>> place_order(PlaceOrderDto dto);
  Task<Result<std::string>> cancel_unmatched(std::uint64_t order_id);

  // ---- file list ----

  // Every indexed order of the node's address, newest first.
  Task<Result<std::vector<FileOut>>> list_files() const;
  // The pending uploads, newest first; with a search text, those whose name
  // contains it, both lower-cased by Unicode rules.
  Task<Result<std::vector<PendingUploadOut>>> list_pending_uploads(std::optional<std::string> search) const;

  // ---- matching ----

  // The bounds of the shard sends; set before the matching loop starts.
  void set_match_options(MatchOptions options) { match_options_ = options; }
  const MatchOptions& match_options() const { return match_options_; }
  // One sweep: an order pass for every local file that still has a staging
  // folder, highest order id first. The first failing pass ends the sweep
  // with its error. Once `token` is cancelled no further pass starts.
  Task<Result<void>> tick(runtime::CancelToken token = runtime::CancelToken()) const;
  // One order pass: brings the order's attempts up to date with the chain
  // index, gives up the staging folder when no slot is open, picks hosts for
  // the free slots and sends their shards at once, each put bounded by
  // put_limit, then records each outcome. A cancelled `token` drops the sends
  // in flight and returns without writing their outcomes (the rows stay
  // "sending" and expire at their deadline). A failed read or write is the
  // error.
  Task<Result<void>> round(std::int64_t order_id, runtime::CancelToken token = runtime::CancelToken()) const;
  // Returns when match_wake() is notified (at once for a stored wake-up).
  Task<void> match_wakeup() const;
  // The matching progress of every indexed order of the node's own address;
  // none without an address.
  Task<Result<std::vector<OrderProgressOut>>> progress() const;

 private:
  OrdersDeps deps_;
  runtime::AsyncMutex jobs_mutex_;
  std::map<std::int64_t, Job> jobs_;
  runtime::BroadcastSender<UploadProgressOut> uploads_;
  runtime::Notify upload_wake_;
  runtime::Notify match_wake_;
  MatchOptions match_options_;
  const UploadWaits waits_;
};

std::shared_ptr<OrdersService> build(OrdersDeps deps, UploadWaits waits = {});

// The upload runner: recovery first, then one upload at a time in id order,
// a pass every waits.runner_period or at a wake-up; ends when `token` is
// cancelled. Keeps `service` alive while it runs.
Task<void> run_uploads(std::shared_ptr<OrdersService> service, runtime::CancelToken token);

// The matching loop: a sweep at once, then one after each match wake-up or
// `interval` after the end of the last sweep, whichever comes first. A failed
// sweep is logged. Ends soon after `token` is cancelled, also mid-sweep.
Task<void> run_matching(std::shared_ptr<OrdersService> service, std::chrono::milliseconds interval,
                        runtime::CancelToken token);

}  // namespace velnar::node::orders
