// PrepareControl: the cancel flag and progress cell that an upload job shares
// with the preparation it runs, and the preparation's three error shapes.
// Copies share one state; every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/io_error.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/watch.hpp"

namespace velnar::node::upload {

inline constexpr std::string_view kCancelledMessage = "The upload was cancelled.";
inline constexpr std::string_view kSourceChangedMessage =
    "The file changed or was deleted while it was being prepared.";
inline constexpr std::string_view kNotFoundMessage = "File or folder not found.";

// Rule CANCELLED kCancelledMessage.
AppError cancelled();
// Rule CONFLICT kSourceChangedMessage.
AppError source_changed();
// A Storage error with the file-system error's text.
AppError io(const core::IoError& error);
// True for the error that cancelled() gives.
bool is_cancelled(const AppError& error);

class PrepareControl {
 public:
  // No progress cell: progress is counted but published nowhere.
  PrepareControl();
  // Publishes the percentage 0..99 into `progress`, only ever raising it.
  explicit PrepareControl(runtime::WatchSender<std::uint8_t> progress);

  // Sets the cancel flag; it is never cleared.
  void cancel() const { state_->cancelled.store(true, std::memory_order_release); }
  bool cancel_requested() const { return state_->cancelled.load(std::memory_order_acquire); }
  // The cancelled error once the flag is set.
  Result<void> check() const;

  // Stores min(percent, 99) when it is above the stored value and wakes the
  // cell's watchers; otherwise leaves the cell alone.
  void publish(std::uint64_t percent) const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<runtime::WatchSender<std::uint8_t>> progress;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velnar::node::upload
