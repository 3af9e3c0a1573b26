/*
 * Turns raw secret bytes into a signer; bytes the key parser rejects come back as nullopt.
 */
#include "node/features/wallet/local_signer.hpp"

namespace velnar::node::wallet {

std::optional<LocalSigner> LocalSigner::from_secret(const Secret32& secret) {
  auto key = chain::SecretKey::from_bytes(secret.view());
  if (!key) {
    return std::nullopt;
  }
  return LocalSigner(std::move(*key));
}

}  // namespace velnar::node::wallet
