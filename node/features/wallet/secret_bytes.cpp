/*
 * Overwrites buffers through OPENSSL_cleanse, skipping null or empty ones.
 */
#include "node/features/wallet/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace velnar::node::wallet {

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) {
    OPENSSL_cleanse(data, size);
  }
}

void wipe(std::string& text) {
  // Must precede clear(), after which the size is zero and nothing would be overwritten.
  wipe_memory(text.data(), text.size());
  text.clear();
}

}  // namespace velnar::node::wallet
