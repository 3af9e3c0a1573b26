// The payment token's calls (an ERC-20 token): balance and allowance views,
// approve, mint and transfer, and its Transfer event. Plain values and pure
// functions; safe from any thread.
#pragma once

#include <string_view>
#include <variant>

#include "node/shared/integrations/chain/abi.hpp"
#include "node/shared/integrations/chain/market_events.hpp"

namespace velnar::node::chain::token {

struct BalanceOf {
  static constexpr std::string_view kSignature = "balanceOf(address)";
  using Answer = U256;
  Address account{};
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct Allowance {
  static constexpr std::string_view kSignature = "allowance(address,address)";
  using Answer = U256;
  Address owner{};
  Address spender{};
  Bytes encode() const;
  static AbiResult<Answer> decode(ByteView answer, DecodeRules rules = kStrict);
};

struct Approve {
  static constexpr std::string_view kSignature = "approve(address,uint256)";
  Address spender{};
  U256 amount;
  Bytes encode() const;
};

struct Mint {
  static constexpr std::string_view kSignature = "mint(address,uint256)";
  Address to{};
  U256 amount;
  Bytes encode() const;
};

struct Transfer {
  static constexpr std::string_view kSignature = "transfer(address,uint256)";
  Address to{};
  U256 amount;
  Bytes encode() const;
};

using TokenCall = std::variant<Approve, Mint, Transfer>;
Bytes encode(const TokenCall& call);
std::string_view signature(const TokenCall& call);

// The ERC-20 Transfer log: from and to in topics 1 and 2, the value as data.
struct TransferEvent {
  static constexpr std::string_view kSignature = "Transfer(address,address,uint256)";
  Address from{};
  Address to{};
  U256 value;
  static const Hash& topic();
  static AbiResult<TransferEvent> decode(market::Topics topics, ByteView data, DecodeRules rules = kStrict);
  friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

}  // namespace velnar::node::chain::token
