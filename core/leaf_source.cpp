#include "core/leaf_source.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace velnar::core {
namespace {

// Leaf numbers from here on would overflow 32 * number.
constexpr std::uint64_t kLeafLimit = std::uint64_t{1} << 59;

}  // namespace

tl::expected<void, IoError> SliceSource::read_leaves(std::uint64_t start, std::uint64_t count,
                                                     std::vector<std::uint8_t>& out) {
  out.clear();
  if (count >= kLeafLimit) {
    return tl::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                  "Too many leaves requested."});
  }
  out.resize(count * 32, 0);
  // Only leaves below 2^59 can hold data; everything else stays zero.
  if (start >= kLeafLimit || start * 32 >= data_.size()) {
    return {};
  }
  const std::uint64_t offset = start * 32;
  const std::uint64_t take = std::min<std::uint64_t>(count * 32, data_.size() - offset);
  if (take > 0) {
    std::memcpy(out.data(), data_.data() + offset, take);
  }
  return {};
}

}  // namespace velnar::core
