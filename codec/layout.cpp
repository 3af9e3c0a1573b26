/*
 * Derives shard counts and sizes from a data length, and converts the four values to and from
 * JSON. The relations between the fields are set at creation; reading takes the values as given.
 */
#include "codec/layout.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace velnar::codec {

CodecResult<Layout> Layout::create(std::uint64_t data_len, std::uint32_t k) {
  if (k == 0) {
    return tl::unexpected(CodecError::param("k phải >= 1"));
  }
  // 3k must fit in 32 bits: k = 1,431,655,765 gives n = 4,294,967,295.
  if (k >= 1'431'655'766u) {
    return tl::unexpected(CodecError::param("k quá lớn"));
  }
  // Ceiling division without adding k - 1 first, which could wrap: 100 over 3 gives 33 + 1 = 34.
  std::uint64_t per_shard = data_len / k + (data_len % k != 0 ? 1 : 0);
  // Empty data still gets real shards: 1 is rounded up to 64 below.
  if (per_shard == 0) {
    per_shard = 1;
  }
  // Rounding up to 64 would wrap for sizes within 63 bytes of 2^64.
  if (per_shard > std::numeric_limits<std::uint64_t>::max() - 63) {
    return tl::unexpected(CodecError::param("độ dài mảnh"));
  }
  Layout layout;
  layout.k = k;
  layout.n = 3 * k;
  layout.shard_bytes = (per_shard + 63) / 64 * 64;
  layout.data_len = data_len;
  return layout;
}

std::string Layout::to_json() const {
  return "{\"k\":" + std::to_string(k) + ",\"n\":" + std::to_string(n) +
         ",\"shard_bytes\":" + std::to_string(shard_bytes) + ",\"data_len\":" + std::to_string(data_len) + "}";
}

core::JsonResult<Layout> json_read(const core::JsonValue& value, core::JsonTag<Layout>) {
  core::ObjectReader reader(value, "struct Layout", 4, {.allow_array = true});
  Layout layout;
  layout.k = reader.required<std::uint32_t>("k");
  layout.n = reader.required<std::uint32_t>("n");
  layout.shard_bytes = reader.required<std::uint64_t>("shard_bytes");
  layout.data_len = reader.required<std::uint64_t>("data_len");
  // Errors from the reads above surface here, so the fields count only once this check has passed.
  if (auto done = reader.finish(); !done) {
    return tl::unexpected(std::move(done).error());
  }
  return layout;
}

core::JsonResult<Layout> layout_from_json(std::string_view text) { return core::read_json_text<Layout>(text); }

void to_json(nlohmann::ordered_json& out, const Layout& layout) {
  // Starts from a fresh object, so insertion order alone fixes the key order and matches the text
  // form.
  out = nlohmann::ordered_json::object();
  out["k"] = layout.k;
  out["n"] = layout.n;
  out["shard_bytes"] = layout.shard_bytes;
  out["data_len"] = layout.data_len;
}

}  // namespace velnar::codec
