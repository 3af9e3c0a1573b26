// Layout: how a file's encrypted stream is cut into k data shards and 2k
// recovery shards (counts, shard size, data length), with its JSON forms as
// the sealed manifest embeds them. Plain value; safe to share read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codec/codec_error.hpp"
#include "core/json_reader.hpp"

namespace velnar::codec {

struct Layout {
  std::uint32_t k = 0;            // data shards
  std::uint32_t n = 0;            // all shards; 3k when built by create
  std::uint64_t shard_bytes = 0;  // every shard's size, a multiple of 64
  std::uint64_t data_len = 0;     // bytes of data the data shards carry

  // The layout of `data_len` bytes over k data shards: shard_bytes is
  // ceil(data_len / k), at least 1, rounded up to a multiple of 64, and n = 3k.
  // Param "k phải >= 1" for k = 0, "k quá lớn" when 3k leaves 32 bits, "độ dài
  // mảnh" when the shard size does not fit in 64 bits.
  static CodecResult<Layout> create(std::uint64_t data_len, std::uint32_t k);

  // Compact JSON, keys in field order: {"k":1,"n":3,"shard_bytes":128,"data_len":100}.
  std::string to_json() const;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// Reader hook for core::read_json<Layout> and ObjectReader::required<Layout>:
// an object with the four keys in any order (unknown keys skipped, a missing
// or repeated one refused), or the four values as an array in field order.
core::JsonResult<Layout> json_read(const core::JsonValue& value, core::JsonTag<Layout>);

// Parses a layout's JSON text (the whole text must be the one value).
core::JsonResult<Layout> layout_from_json(std::string_view text);

// Writer hook for an order-keeping nlohmann value (the same form as to_json).
void to_json(nlohmann::ordered_json& out, const Layout& layout);

}  // namespace velnar::codec
