/*
 * Pins the root-key derivation as a repeatable, tagged hash by recomputing it through the
 * incremental sponge.
 */
#include "codec/keys.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace velnar::codec {
namespace {

TEST(RootKey, DeterministicAndDomainSeparated) {
  core::Bytes32 secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // The bytes run from 0xa0 to 0xbf, all different, so reordering them would change the hashed
    // input.
    secret[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  const core::Bytes32 key = root_key_from_secret_key(secret);
  EXPECT_EQ(key, root_key_from_secret_key(secret));
  EXPECT_NE(key, core::keccak256(secret));

  // Exactly Keccak-256 over the 18-byte tag and then the secret.
  constexpr std::string_view kTag = "velnar/root-key/v2";
  static_assert(kTag.size() == 18);
  core::KeccakSponge sponge;
  sponge.update(core::ByteView(reinterpret_cast<const std::uint8_t*>(kTag.data()), kTag.size()));
  sponge.update(secret);
  EXPECT_EQ(key, sponge.finalize());

  core::Bytes32 other = secret;
  // A single flipped bit in the last byte shows that the secret's end reaches the hash.
  other[31] ^= 1;
  EXPECT_NE(root_key_from_secret_key(other), key);
}

}  // namespace
}  // namespace velnar::codec
