// The file manifest (everything its owner needs to get a stored file back),
// its compact JSON, and its sealed form: "VLNM", a 12-byte nonce and the
// AES-256-GCM ciphertext of the JSON under the owner's root key. Pure
// functions; a Manifest is a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec_error.hpp"
#include "codec/layout.hpp"
#include "core/hash.hpp"
#include "core/json_reader.hpp"

namespace velnar::codec {

inline constexpr std::uint8_t kManifestVersion = 1;
inline constexpr std::array<std::uint8_t, 4> kManifestMagic = {'V', 'L', 'N', 'M'};
// Magic, nonce and tag: the smallest sealed manifest.
inline constexpr std::size_t kSealedManifestMin = 32;

using ManifestNonce = std::array<std::uint8_t, 12>;

struct Manifest {
  std::uint8_t version = kManifestVersion;
  std::string name;
  std::uint64_t plaintext_len = 0;
  Layout layout;
  // Each shard's Merkle root, "0x" and 64 lower-case hex digits, in shard order.
  std::vector<std::string> roots;
  std::vector<std::uint64_t> leaf_counts;
  // The file's stream key, "0x" and 64 lower-case hex digits. A secret.
  std::string file_key;
  std::uint64_t created_at = 0;

  // Compact JSON, keys in field order. Format "bản kê" when a text is not
  // valid UTF-8.
  CodecResult<std::string> to_json() const;
  // Keys in any order, unknown keys skipped; a missing or repeated key or a
  // value of the wrong type fails with the reader's message.
  static core::JsonResult<Manifest> from_json(std::string_view text);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads a Manifest from a parsed JSON value (see Manifest::from_json).
core::JsonResult<Manifest> json_read(const core::JsonValue& value, core::JsonTag<Manifest>);

namespace manifest {

// Seals the manifest under `key` with `nonce`, which the caller draws at
// random for every sealing. Format "bản kê" when the JSON cannot be written,
// Decrypt when the cipher fails.
CodecResult<std::vector<std::uint8_t>> seal(const core::Bytes32& key, const ManifestNonce& nonce,
                                            const Manifest& manifest);

// Opens sealed bytes: Format "bản kê" for fewer than 32 bytes, a magic other
// than "VLNM" or JSON that does not read as a Manifest; Decrypt when the tag
// does not check (wrong key or changed bytes).
CodecResult<Manifest> open(const core::Bytes32& key, core::ByteView sealed);

}  // namespace manifest
}  // namespace velnar::codec
