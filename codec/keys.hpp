// The owner's root key, derived from a wallet secret key: the key that seals
// and opens the owner's file manifests. Pure function; safe from any thread.
#pragma once

#include "core/hash.hpp"

namespace velnar::codec {

// Keccak-256 of the 18-byte root-key domain tag (version 2) followed by the
// 32-byte secret key. Deterministic; never fails. The result is a secret.
core::Bytes32 root_key_from_secret_key(const core::Bytes32& secret_key);

}  // namespace velnar::codec
