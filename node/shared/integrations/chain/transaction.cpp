/*
 * Converts type-2 transactions between their struct and raw byte forms, and signs them. fields()
 * builds the nine unsigned fields for both the signing payload and the signed encoding, so the two
 * can't drift apart. Signing hashes the payload, signs that hash, then encodes again with the
 * signature appended. Decoding goes the other way and stops at the first malformed field, and the
 * sender is recovered by rebuilding the signing hash from the decoded fields.
 */
#include "node/shared/integrations/chain/transaction.hpp"

#include <string>

#include "node/shared/integrations/chain/rlp.hpp"

namespace velnar::node::chain {
namespace {

// Stands in front of the RLP list, not inside it, and is covered by both the signing hash and the
// transaction hash.
constexpr std::uint8_t kType = 0x02;

// The order is part of the format: a swapped pair would still encode but give another hash, and
// the decoder reads by the same positions.
RlpList fields(const Eip1559Transaction& tx) {
  RlpList access;
  for (const AccessListEntry& entry : tx.access_list) {
    RlpList keys;
    for (const core::Bytes32& key : entry.storage_keys) {
      // Keys go in as byte strings, which keeps their leading zeros; as integers they would shrink
      // and fail the 32-byte check on reading.
      keys.bytes(key);
    }
    access.list(RlpList().bytes(entry.address).list(keys));
  }
  RlpList list;
  list.uint(tx.chain_id).uint(tx.nonce).uint(tx.max_priority_fee_per_gas).uint(tx.max_fee_per_gas).uint(tx.gas_limit);
  if (tx.to) {
    list.bytes(*tx.to);
  } else {
    // A missing recipient still takes its place as an empty string, so the later fields keep their
    // positions.
    list.bytes({});
  }
  list.uint(tx.value).bytes(tx.data).list(access);
  return list;
}

Bytes typed(const RlpList& list) {
  Bytes out{kType};
  const Bytes body = list.encode();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

AppError bad(const std::string& why) { return AppError::invalid("raw transaction: " + why); }

// Turns the RLP reader's plain text error into an Invalid error that names the field.
template <typename T>
Result<T> field(const tl::expected<T, std::string>& v, const char* name) {
  if (!v) {
    return bad(std::string(name) + ": " + v.error());
  }
  return *v;
}

// r and s travel as integers without leading zeros, so a value whose top byte is zero arrives as
// 31 bytes or fewer; to_be() pads it back to 32.
Result<core::Bytes32> word_field(const RlpItem& item, const char* name) {
  VELNAR_TRY_ASSIGN(U256 v, field(rlp_uint(item), name));
  return v.to_be();
}

Result<std::vector<AccessListEntry>> access_list_field(const RlpItem& item) {
  if (!item.is_list) {
    return bad("access list is not a list");
  }
  VELNAR_TRY_ASSIGN(auto entries, field(rlp_items(item.payload), "access list"));
  std::vector<AccessListEntry> out;
  out.reserve(entries.size());
  for (const RlpItem& e : entries) {
    if (!e.is_list) {
      return bad("access list entry is not a list");
    }
    VELNAR_TRY_ASSIGN(auto parts, field(rlp_items(e.payload), "access list entry"));
    // The count is tested first because the other conditions index into parts.
    if (parts.size() != 2 || parts[0].is_list || parts[0].payload.size() != 20 || !parts[1].is_list) {
      return bad("malformed access list entry");
    }
    AccessListEntry entry;
    std::copy(parts[0].payload.begin(), parts[0].payload.end(), entry.address.begin());
    VELNAR_TRY_ASSIGN(auto keys, field(rlp_items(parts[1].payload), "storage keys"));
    for (const RlpItem& k : keys) {
      if (k.is_list || k.payload.size() != 32) {
        return bad("storage key is not 32 bytes");
      }
      core::Bytes32 key;
      std::copy(k.payload.begin(), k.payload.end(), key.begin());
      entry.storage_keys.push_back(key);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Bytes Eip1559Transaction::signing_payload() const { return typed(fields(*this)); }

core::Hash Eip1559Transaction::signing_hash() const { return core::keccak256(signing_payload()); }

Bytes Eip1559Transaction::encode_signed(const Signature& signature) const {
  RlpList list = fields(*this);
  // r and s pass through U256 to lose their leading zeros, matching word_field() on the way back.
  list.uint(std::uint64_t{signature.y_parity}).uint(U256::from_be(signature.r)).uint(U256::from_be(signature.s));
  return typed(list);
}

// tx is moved into the result last, since the hash and the encoding both read it.
Result<SignedTransaction> sign_transaction(const SecretKey& key, Eip1559Transaction tx) {
  VELNAR_TRY_ASSIGN(Signature sig, sign_digest(key, tx.signing_hash()));
  SignedTransaction out;
  out.raw = tx.encode_signed(sig);
  out.hash = core::keccak256(out.raw);
  out.signature = sig;
  out.tx = std::move(tx);
  return out;
}

Result<SignedTransaction> decode_signed_transaction(core::ByteView raw) {
  if (raw.empty() || raw[0] != kType) {
    return bad("not a type-2 transaction");
  }
  VELNAR_TRY_ASSIGN(RlpItem top, field(rlp_decode(raw.subspan(1)), "envelope"));
  if (!top.is_list) {
    return bad("envelope is not a list");
  }
  VELNAR_TRY_ASSIGN(auto items, field(rlp_items(top.payload), "fields"));
  // Nine transaction fields plus y parity, r and s; an unsigned payload is refused here with a
  // count of 9.
  if (items.size() != 12) {
    return bad("expected 12 fields, got " + std::to_string(items.size()));
  }
  // Index 8 is left out because the access list is the one field that must be a list, which
  // access_list_field() checks.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u}) {
    if (items[i].is_list) {
      return bad("field " + std::to_string(i) + " is a list");
    }
  }
  SignedTransaction out;
  Eip1559Transaction& tx = out.tx;
  VELNAR_TRY_ASSIGN(tx.chain_id, field(rlp_uint64(items[0]), "chain id"));
  VELNAR_TRY_ASSIGN(tx.nonce, field(rlp_uint64(items[1]), "nonce"));
  VELNAR_TRY_ASSIGN(tx.max_priority_fee_per_gas, field(rlp_uint(items[2]), "max priority fee"));
  VELNAR_TRY_ASSIGN(tx.max_fee_per_gas, field(rlp_uint(items[3]), "max fee"));
  VELNAR_TRY_ASSIGN(tx.gas_limit, field(rlp_uint64(items[4]), "gas limit"));
  // Twenty bytes give an address and zero bytes leave tx.to unset, meaning contract creation;
  // other lengths are refused.
  if (items[5].payload.size() == 20) {
    core::Address to;
    std::copy(items[5].payload.begin(), items[5].payload.end(), to.begin());
    tx.to = to;
  } else if (!items[5].payload.empty()) {
    return bad("recipient is not 20 bytes");
  }
  VELNAR_TRY_ASSIGN(tx.value, field(rlp_uint(items[6]), "value"));
  tx.data.assign(items[7].payload.begin(), items[7].payload.end());
  VELNAR_TRY_ASSIGN(tx.access_list, access_list_field(items[8]));
  VELNAR_TRY_ASSIGN(std::uint64_t parity, field(rlp_uint64(items[9]), "y parity"));
  // Tested before the narrowing cast, which would turn a parity of 256 into 0.
  if (parity > 1) {
    return bad("y parity above 1");
  }
  out.signature.y_parity = static_cast<std::uint8_t>(parity);
  VELNAR_TRY_ASSIGN(out.signature.r, word_field(items[10], "r"));
  VELNAR_TRY_ASSIGN(out.signature.s, word_field(items[11], "s"));
  out.raw.assign(raw.begin(), raw.end());
  // Taken over the input with its type byte, as sign_transaction() does, so both give the same
  // hash for the same bytes.
  out.hash = core::keccak256(raw);
  return out;
}

// Works from tx and signature alone and ignores raw and hash, so a change to tx after signing no
// longer leads back to the signer's address.
std::optional<core::Address> transaction_sender(const SignedTransaction& signed_tx) {
  return recover_address(signed_tx.tx.signing_hash(), signed_tx.signature);
}

}  // namespace velnar::node::chain
