// IpcError: the error record that leaves the node toward the interface and
// local tools, a stable code and one English sentence. The conversion from
// AppError holds no state; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/shared/error/app_error.hpp"

namespace velnar::node::api {

// The interface codes; no other code is ever sent.
namespace ipc_code {
inline constexpr std::string_view kInvalidInput = "INVALID_INPUT";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kWalletLocked = "WALLET_LOCKED";
inline constexpr std::string_view kNotOnboarded = "NOT_ONBOARDED";
inline constexpr std::string_view kInsufficientFunds = "INSUFFICIENT_FUNDS";
inline constexpr std::string_view kTransportError = "TRANSPORT_ERROR";
inline constexpr std::string_view kWslMissing = "WSL_MISSING";
inline constexpr std::string_view kHostingRequiresNodeWallet = "HOSTING_REQUIRES_NODE_WALLET";
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kChainError = "CHAIN_ERROR";
inline constexpr std::string_view kInternal = "INTERNAL";
}  // namespace ipc_code

struct IpcError {
  // One of ipc_code; points at static text.
  std::string_view code;
  std::string message;

  // The interface code and user sentence of `error`. Database errors and rule
  // errors INTERNAL log one ERROR "lỗi nội bộ" with the display text; nothing
  // else is logged. The display text is never put in the record.
  static IpcError from(const AppError& error);
  static IpcError from(AppError&& error);

  // {"code": ..., "message": ...}, in that order.
  nlohmann::json to_json() const;
  // The compact JSON text of to_json, the HTTP error body.
  std::string dump() const;

  friend bool operator==(const IpcError&, const IpcError&) = default;
};

}  // namespace velnar::node::api
