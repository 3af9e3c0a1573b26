// The speed-receipt digest: the EIP-712 typed-data hash of a SpeedReceipt
// under the market contract's domain, which the renter signs and the contract
// verifies. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/hash.hpp"

namespace velnar::core {

// A renter's credit to the host that served it, for one check step.
struct SpeedReceipt {
  Address owner{};     // the renter, who signs
  Address provider{};  // the host that served
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  std::uint64_t points = 0;
  friend bool operator==(const SpeedReceipt&, const SpeedReceipt&) = default;
};

inline constexpr std::string_view kSpeedReceiptType =
    "SpeedReceipt(address owner,address provider,uint64 period,uint64 step,uint64 points)";
inline constexpr std::string_view kEip712DomainType =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
// The market contract's EIP-712 domain for speed receipts.
inline constexpr std::string_view kReceiptDomainName = "Velnar";
inline constexpr std::string_view kReceiptDomainVersion = "1";

namespace internal {
inline ByteView ascii_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace internal

// hashStruct of an EIP712Domain with these values.
template <Keccak K = TinyKeccak>
Hash eip712_domain_separator(std::string_view name, std::string_view version, std::uint64_t chain_id,
                             const Address& verifying_contract) {
  const Hash type_hash = K::hash_parts({internal::ascii_bytes(kEip712DomainType)});
  const Hash name_hash = K::hash_parts({internal::ascii_bytes(name)});
  const Hash version_hash = K::hash_parts({internal::ascii_bytes(version)});
  const Bytes32 chain = u256_be(chain_id);
  const Bytes32 contract = address_word(verifying_contract);
  return K::hash_parts({type_hash, name_hash, version_hash, chain, contract});
}

// hashStruct of the receipt, fields in the order of its type string.
template <Keccak K = TinyKeccak>
Hash speed_receipt_struct_hash(const SpeedReceipt& receipt) {
  const Hash type_hash = K::hash_parts({internal::ascii_bytes(kSpeedReceiptType)});
  const Bytes32 owner = address_word(receipt.owner);
  const Bytes32 provider = address_word(receipt.provider);
  const Bytes32 period = u256_be(receipt.period);
  const Bytes32 step = u256_be(receipt.step);
  const Bytes32 points = u256_be(receipt.points);
  return K::hash_parts({type_hash, owner, provider, period, step, points});
}

// keccak(0x19 0x01 || domain separator || struct hash).
template <Keccak K = TinyKeccak>
Hash eip712_digest(const Hash& domain_separator, const Hash& struct_hash) {
  static constexpr std::uint8_t kPrefix[2] = {0x19, 0x01};
  return K::hash_parts({ByteView(kPrefix), domain_separator, struct_hash});
}

// The 32-byte digest the renter signs for `receipt` on chain `chain_id` and
// the market contract at `market`.
template <Keccak K = TinyKeccak>
Hash check_receipt_digest(std::uint64_t chain_id, const Address& market, const SpeedReceipt& receipt) {
  const Hash domain = eip712_domain_separator<K>(kReceiptDomainName, kReceiptDomainVersion, chain_id, market);
  return eip712_digest<K>(domain, speed_receipt_struct_hash<K>(receipt));
}

extern template Hash check_receipt_digest<TinyKeccak>(std::uint64_t, const Address&, const SpeedReceipt&);

}  // namespace velnar::core
