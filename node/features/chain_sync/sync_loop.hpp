// run_sync, the chain index's background loop: one index step after another,
// back-off after failures, a short pause while the index lags the head, and
// after each good step the wallet's token-transfer scan. One task runs the
// loop; it shares the service and the source with other tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain {
class SyncSource;
}  // namespace velnar::node::chain

namespace velnar::node::chain_sync {

class ChainSyncService;

// The shortest base interval, whatever chain.poll_ms says.
inline constexpr std::chrono::milliseconds kMinSyncInterval{200};
// The longest wait after failed steps.
inline constexpr std::chrono::milliseconds kMaxSyncBackoff{60'000};
// The pause while the index is more than one window behind the head.
inline constexpr std::chrono::milliseconds kLagPause{50};
// Transfer windows scanned per cycle.
inline constexpr std::uint32_t kTransferWindowsPerCycle = 4;

// "The transfer scan cursor is corrupted."
inline constexpr std::string_view kCorruptTransferCursor = "The transfer scan cursor is corrupted.";

// The key-value key of an account's transfer cursor: "transfers." and the
// address as "0x" and 40 lower-case hex digits.
std::string transfer_cursor_key(const core::Address& account);

// The loop's base interval for chain.poll_ms: that many milliseconds, at least 200.
std::chrono::milliseconds sync_base_interval(std::uint64_t poll_ms);

// The wallet whose transfers are scanned: none while there is no wallet.
using AddressSource = std::function<std::optional<core::Address>()>;

// Waits `pause` unless `cancel` fires first: true after the full pause,
// false when cancelled. The production wait is runtime::sleep_or_cancel;
// tests pass their own.
using SyncPause = std::function<Task<bool>(std::chrono::milliseconds pause, runtime::CancelToken cancel)>;

// Runs until `cancel` fires, which is seen only while the loop waits (a step
// or scan in progress finishes first). The first step runs at once. A failed
// step doubles the wait (at most 60 s), is logged at WARN and skips the scan;
// a good step resets the wait to `base_interval` (at least 200 ms), scans the
// transfers of `address_source()`'s account when it has one, then pauses 50 ms
// while the service lags, else the base interval. An empty `address_source`
// means no scan; an empty `pause` means the real timer.
Task<void> run_sync(std::shared_ptr<ChainSyncService> service, std::shared_ptr<const chain::SyncSource> source,
                    std::chrono::milliseconds base_interval, core::Address token, AddressSource address_source,
                    runtime::CancelToken cancel, SyncPause pause = {});

}  // namespace velnar::node::chain_sync
