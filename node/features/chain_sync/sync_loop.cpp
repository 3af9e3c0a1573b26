/*
 * Drives the chain index in a loop: a step, a transfer scan if the step went well, then one pause
 * whose length depends on the outcome. Only step failures lengthen the wait; a scan failure is
 * logged and leaves it alone. Whether the service lags is asked after the scan, just before the
 * pause is chosen.
 */
#include "node/features/chain_sync/sync_loop.hpp"

#include <algorithm>
#include <utility>

#include "node/features/chain_sync/service.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::chain_sync {
namespace {

constexpr std::string_view kTarget = "velnar_node::chain_sync";

Task<bool> timer_pause(std::chrono::milliseconds pause, runtime::CancelToken cancel) {
  const bool slept = co_await runtime::sleep_or_cancel(pause, std::move(cancel));
  co_return slept;
}

}  // namespace

std::chrono::milliseconds sync_base_interval(std::uint64_t poll_ms) {
  const auto floor = static_cast<std::uint64_t>(kMinSyncInterval.count());
  // Capped far beyond any real setting (2^40 ms is decades) so the count never overflows.
  const std::uint64_t capped = std::min<std::uint64_t>(poll_ms, 1ULL << 40);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(capped, floor)));
}

Task<void> run_sync(std::shared_ptr<ChainSyncService> service, std::shared_ptr<const chain::SyncSource> source,
                    std::chrono::milliseconds base_interval, core::Address token, AddressSource address_source,
                    runtime::CancelToken cancel, SyncPause pause) {
  const std::chrono::milliseconds base = std::max(base_interval, kMinSyncInterval);
  if (!pause) {
    pause = timer_pause;
  }
  std::chrono::milliseconds wait = base;
  for (;;) {
    std::chrono::milliseconds this_pause = wait;
    auto stepped = co_await service->step(source);
    if (!stepped) {
      // Doubled before it is used, so with a base of 4 s the first failure already waits 8 s; 32 s
      // then becomes 60 s, not 64 s.
      wait = std::min(wait * 2, kMaxSyncBackoff);
      this_pause = wait;
      const auto retry_in_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      log::warn(kTarget, "đồng bộ chain lỗi, thử lại", {{"error", stepped.error()}, {"retry_in_s", retry_in_s}});
    } else {
      wait = base;
      std::optional<core::Address> account;
      if (address_source) {
        account = address_source();
      }
      if (account) {
        auto scanned = co_await service->sync_transfers(source, token, *account, kTransferWindowsPerCycle);
        // The error stops here; a later cycle resumes from the last saved cursor.
        if (!scanned) {
          log::warn(kTarget, "quét chuyển ZODI của ví lỗi, thử lại vòng sau", {{"error", scanned.error()}});
        }
      }
      this_pause = service->lagging() ? kLagPause : base;
    }
    const bool slept = co_await pause(this_pause, cancel);
    // The token is checked as well, because a pause passed in by the caller may return true even
    // though the token has fired.
    if (!slept || cancel.is_cancelled()) {
      break;
    }
  }
}

}  // namespace velnar::node::chain_sync
