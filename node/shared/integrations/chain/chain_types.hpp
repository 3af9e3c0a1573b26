// Records of what the chain answers: transaction receipts, logs, block
// headers, a log filter, and the bound of a receipt wait. Plain values; safe
// to move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/u256.hpp"

namespace velnar::node::chain {

struct LogEntry {
  core::Address address{};
  std::vector<core::Bytes32> topics;
  Bytes data;
  std::uint64_t block_number = 0;
  core::Hash block_hash{};
  core::Hash transaction_hash{};
  std::uint64_t log_index = 0;
  bool removed = false;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct TxReceipt {
  core::Hash transaction_hash{};
  core::Hash block_hash{};
  std::uint64_t block_number = 0;
  bool success = false;  // status 1
  core::Address from{};
  std::optional<core::Address> to;
  std::optional<core::Address> contract_address;
  std::uint64_t gas_used = 0;
  U256 effective_gas_price;
  std::vector<LogEntry> logs;
  friend bool operator==(const TxReceipt&, const TxReceipt&) = default;
};

// The account that signed a transaction and the nonce it used: once the
// account's mined transaction count has passed that nonce without this
// transaction, it can never be mined.
struct TxOrigin {
  core::Address from{};
  std::uint64_t nonce = 0;
  friend bool operator==(const TxOrigin&, const TxOrigin&) = default;
};

struct BlockHeader {
  std::uint64_t number = 0;
  core::Hash hash{};
  core::Hash parent_hash{};
  std::uint64_t timestamp = 0;
  std::optional<U256> base_fee_per_gas;
  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// eth_getLogs: blocks from..to (none: "latest"), any of `addresses` (empty:
// any contract), and per topic position the accepted values (empty: any).
struct LogFilter {
  std::optional<std::uint64_t> from_block;
  std::optional<std::uint64_t> to_block;
  std::vector<core::Address> addresses;
  std::vector<std::vector<core::Bytes32>> topics;
};

// How long a sent transaction is watched for its receipt: `attempts` polls,
// `interval` apart. The production bound is two minutes.
struct ReceiptWait {
  int attempts = 240;
  std::chrono::milliseconds interval{500};
};

}  // namespace velnar::node::chain
