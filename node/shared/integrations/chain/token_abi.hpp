// The payment token's calls (an ERC-20 token): balance and allowance views,
// approve, mint and transfer, and its Transfer event. Plain values and pure
// functions; safe from any thread.
#pragma once

#include <string_view>
#include <variant>

#include "node/shared/integrations/chain/abi_binding.hpp"
#include "node/shared/integrations/chain/market_events.hpp"

namespace velnar::node::chain::token {

using binding::Topics;

struct BalanceOf {
  static constexpr std::string_view kSignature = "balanceOf(address)";
  using Answer = U256;
  Address account{};
  static constexpr auto kFields = binding::fields(&BalanceOf::account);
  VELNAR_ABI_VIEW();
};

struct Allowance {
  static constexpr std::string_view kSignature = "allowance(address,address)";
  using Answer = U256;
  Address owner{};
  Address spender{};
  static constexpr auto kFields = binding::fields(&Allowance::owner, &Allowance::spender);
  VELNAR_ABI_VIEW();
};

struct Approve {
  static constexpr std::string_view kSignature = "approve(address,uint256)";
  Address spender{};
  U256 amount;
  static constexpr auto kFields = binding::fields(&Approve::spender, &Approve::amount);
  Bytes encode() const;
};

struct Mint {
  static constexpr std::string_view kSignature = "mint(address,uint256)";
  Address to{};
  U256 amount;
  static constexpr auto kFields = binding::fields(&Mint::to, &Mint::amount);
  Bytes encode() const;
};

struct Transfer {
  static constexpr std::string_view kSignature = "transfer(address,uint256)";
  Address to{};
  U256 amount;
  static constexpr auto kFields = binding::fields(&Transfer::to, &Transfer::amount);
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
  static constexpr auto kFields = binding::fields(binding::indexed(&TransferEvent::from),
                                                  binding::indexed(&TransferEvent::to), &TransferEvent::value);
  VELNAR_ABI_EVENT(TransferEvent);
};

}  // namespace velnar::node::chain::token
