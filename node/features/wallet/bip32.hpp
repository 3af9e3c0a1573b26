// BIP-32 private-key derivation over secp256k1 (HMAC-SHA512 and scalar
// tweak-add) and the Ethereum account path m/44'/60'/0'/0/0. Every key and
// chain code is wiped when dropped. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "node/features/wallet/secret_bytes.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::wallet::bip32 {

inline constexpr std::uint32_t kHardened = 0x80000000U;

struct ExtendedKey {
  Secret32 key;         // the private scalar, big-endian
  Secret32 chain_code;
};

// "m/44'/60'/0'/0/0": indices with kHardened set for ' (or h/H); none for a
// path that does not start with "m" or has a bad index.
std::optional<std::vector<std::uint32_t>> parse_path(std::string_view path);

// The master key of a seed (16 to 64 bytes). Invalid error for another seed
// size or, with negligible odds, an unusable master key.
Result<ExtendedKey> master_key(core::ByteView seed);

// The child at `index` (hardened when index >= kHardened). Invalid error in the
// negligible case the child is not a valid key.
Result<ExtendedKey> derive_child(const ExtendedKey& parent, std::uint32_t index);

// The key at `path` below the master key of `seed`.
Result<ExtendedKey> derive_path(core::ByteView seed, std::span<const std::uint32_t> path);

// The private key at m/44'/60'/0'/0/0, the first Ethereum account.
Result<Secret32> ethereum_key(core::ByteView seed);

}  // namespace velnar::node::wallet::bip32
