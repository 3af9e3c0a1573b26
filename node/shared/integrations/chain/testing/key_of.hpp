// key_of(hex): the secret key of a known test key's hex text.
#pragma once

#include "node/shared/integrations/chain/secret_key.hpp"

namespace velnar::node::chain::testing {

inline SecretKey key_of(const char* hex) { return *SecretKey::from_hex(hex); }

}  // namespace velnar::node::chain::testing
