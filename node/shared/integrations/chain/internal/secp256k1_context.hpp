// The process-wide libsecp256k1 context, created and randomised once on first
// use. Only const operations (signing, verifying, recovering) run on it, which
// the library allows from any thread at once. For .cpp files of this module.
#pragma once

#include <secp256k1.h>

namespace velnar::node::chain::internal {

const secp256k1_context* secp256k1_ctx();

}  // namespace velnar::node::chain::internal
