// LocalSigner: the unlocked key of an in-node wallet and its address. A copy
// holds its own copy of the key; every copy wipes its key when destroyed.
// Immutable once built: safe to read from any thread.
#pragma once

#include <optional>

#include "core/hash.hpp"
#include "node/features/wallet/secret_bytes.hpp"
#include "node/shared/integrations/chain/secret_key.hpp"

namespace velnar::node::wallet {

class LocalSigner {
 public:
  explicit LocalSigner(chain::SecretKey key) : key_(std::move(key)), address_(key_.address()) {}
  // A signer of a valid secp256k1 secret (not zero, below the group order); none otherwise.
  static std::optional<LocalSigner> from_secret(const Secret32& secret);

  LocalSigner(const LocalSigner& other) : key_(other.key_.clone()), address_(other.address_) {}
  LocalSigner& operator=(const LocalSigner& other) {
    if (this != &other) {
      key_ = other.key_.clone();
      address_ = other.address_;
    }
    return *this;
  }
  LocalSigner(LocalSigner&&) noexcept = default;
  LocalSigner& operator=(LocalSigner&&) noexcept = default;

  const chain::SecretKey& key() const { return key_; }
  const core::Address& address() const { return address_; }
  // A copy of the 32-byte private key, big-endian. Never log it.
  Secret32 secret() const { return Secret32(std::span<const std::uint8_t, 32>(key_.reveal())); }

 private:
  chain::SecretKey key_;
  core::Address address_;
};

}  // namespace velnar::node::wallet
