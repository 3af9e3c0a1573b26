/*
 * Builds the errors that preparation reports and implements the state shared by a job and its
 * preparation: workers poll check() between pieces of work, and publish() passes progress to the
 * watchers.
 */
#include "node/features/upload/prepare_control.hpp"

#include <algorithm>
#include <string>

namespace velnar::node::upload {

AppError cancelled() { return AppError::rule(ErrorCode::Cancelled, std::string(kCancelledMessage)); }

AppError source_changed() { return AppError::rule(ErrorCode::Conflict, std::string(kSourceChangedMessage)); }

AppError io(const core::IoError& error) { return AppError::storage(error.display()); }

bool is_cancelled(const AppError& error) {
  return error.kind() == AppError::Kind::Rule && error.code() == ErrorCode::Cancelled;
}

PrepareControl::PrepareControl() : state_(std::make_shared<State>()) {}

PrepareControl::PrepareControl(runtime::WatchSender<std::uint8_t> progress) : state_(std::make_shared<State>()) {
  state_->progress.emplace(std::move(progress));
}

Result<void> PrepareControl::check() const {
  if (cancel_requested()) {
    return cancelled();
  }
  return {};
}

void PrepareControl::publish(std::uint64_t percent) const {
  if (!state_->progress) {
    return;
  }
  // Clamped before narrowing: 300 would otherwise wrap to 44 in eight bits.
  const auto p = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 99));
  // The comparison uses the value held by the cell, so a late 40 after 55 returns false and
  // changes nothing.
  state_->progress->send_if([p](std::uint8_t& stored) {
    if (p <= stored) {
      return false;
    }
    stored = p;
    return true;
  });
}

}  // namespace velnar::node::upload
