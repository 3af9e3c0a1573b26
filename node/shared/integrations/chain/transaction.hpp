// EIP-1559 (type 2) transactions: the fields the sender fills, the signing
// payload and hash, the signed raw form and its hash, and a strict reader of
// a signed raw transaction. Plain values and pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/secret_key.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/u256.hpp"

namespace velnar::node::chain {

struct AccessListEntry {
  core::Address address{};
  std::vector<core::Bytes32> storage_keys;
  friend bool operator==(const AccessListEntry&, const AccessListEntry&) = default;
};

struct Eip1559Transaction {
  std::uint64_t chain_id = 0;
  std::uint64_t nonce = 0;
  U256 max_priority_fee_per_gas;
  U256 max_fee_per_gas;
  std::uint64_t gas_limit = 0;
  std::optional<core::Address> to;  // none creates a contract
  U256 value;
  Bytes data;
  std::vector<AccessListEntry> access_list;

  // 0x02 || rlp([chain_id, nonce, max_priority_fee_per_gas, max_fee_per_gas,
  // gas_limit, to, value, data, access_list]), and its keccak256 (what is signed).
  Bytes signing_payload() const;
  core::Hash signing_hash() const;
  // 0x02 || rlp([... the nine fields, y_parity, r, s]), r and s as integers.
  Bytes encode_signed(const Signature& signature) const;

  friend bool operator==(const Eip1559Transaction&, const Eip1559Transaction&) = default;
};

struct SignedTransaction {
  Eip1559Transaction tx;
  Signature signature;
  Bytes raw;        // what eth_sendRawTransaction takes
  core::Hash hash;  // keccak256(raw): the transaction hash
};

// Signs `tx` with `key`; fails only when the signing library refuses.
Result<SignedTransaction> sign_transaction(const SecretKey& key, Eip1559Transaction tx);

// Reads a signed type-2 raw transaction; refuses another type, non-canonical
// RLP, a wrong field count, a y parity above 1, or trailing bytes, with an
// Invalid error.
Result<SignedTransaction> decode_signed_transaction(core::ByteView raw);

// The address that signed a transaction; none when it does not recover.
std::optional<core::Address> transaction_sender(const SignedTransaction& signed_tx);

}  // namespace velnar::node::chain
