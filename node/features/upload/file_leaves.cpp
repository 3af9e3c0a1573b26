/*
 * Serves 32-byte leaves from a file with pread_exact, so the file position plays no part; it looks
 * for cancellation before reading and afterwards counts the real bytes, without the zero padding,
 * on the meter.
 */
#include "node/features/upload/file_leaves.hpp"

#include <algorithm>
#include <limits>

#include "node/features/upload/meter.hpp"

namespace velnar::node::upload {

tl::expected<void, core::IoError> FileLeaves::read_leaves(std::uint64_t first, std::uint64_t count,
                                                          std::vector<std::uint8_t>& out) {
  if (meter_ != nullptr && meter_->control().cancel_requested()) {
    return tl::unexpected(core::IoError{std::make_error_code(std::errc::operation_canceled), "cancelled"});
  }
  // Bounding both values by the maximum over 32 keeps the multiplications by 32 below from
  // wrapping.
  constexpr std::uint64_t kMaxLeaves = std::numeric_limits<std::uint64_t>::max() / 32;
  if (count > kMaxLeaves || first > kMaxLeaves) {
    return tl::unexpected(core::IoError::of_kind(core::IoKind::InvalidData, "leaf range"));
  }
  out.assign(static_cast<std::size_t>(count * 32), 0);
  const std::uint64_t at = first * 32;
  if (at < length_) {
    // With a 100-byte file, first 2 and count 2, at is 64 and len is 36; the other 28 of the 64
    // bytes stay zero.
    const std::uint64_t len = std::min<std::uint64_t>(count * 32, length_ - at);
    auto r = internal::pread_exact(fd_.get(), std::span<std::uint8_t>(out.data(), static_cast<std::size_t>(len)), at);
    if (!r) {
      return r;
    }
    if (meter_ != nullptr) {
      meter_->add(len);
    }
  }
  return {};
}

}  // namespace velnar::node::upload
