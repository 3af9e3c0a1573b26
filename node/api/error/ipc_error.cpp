/*
 * Turns an AppError into the code and sentence sent outward. The kind picks a code first, a Rule
 * error is looked up by its own ErrorCode, and a chain result can still become INSUFFICIENT_FUNDS
 * because of its text. Logging is decided apart from the code, so several kinds share INTERNAL
 * while only some of them are logged.
 */
#include "node/api/error/ipc_error.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api {
namespace {

constexpr std::string_view kTarget = "velnar_node::api";

std::string_view rule_code(ErrorCode code) {
  // There is no default label, so compilers that check enum switches can report an enumerator
  // without a case; the return after the switch answers such a value with INTERNAL.
  switch (code) {
    case ErrorCode::InvalidInput:
    case ErrorCode::Conflict:
    case ErrorCode::RootMismatch:
      return ipc_code::kInvalidInput;
    case ErrorCode::NotFound:
      return ipc_code::kNotFound;
    case ErrorCode::Unauthorized:
    case ErrorCode::Locked:
      return ipc_code::kWalletLocked;
    case ErrorCode::NotReady:
      return ipc_code::kNotOnboarded;
    case ErrorCode::InsufficientFunds:
      return ipc_code::kInsufficientFunds;
    case ErrorCode::Network:
    case ErrorCode::ProviderUnavailable:
      return ipc_code::kTransportError;
    case ErrorCode::WslRequired:
      return ipc_code::kWslMissing;
    case ErrorCode::MetamaskCannotHost:
      return ipc_code::kHostingRequiresNodeWallet;
    case ErrorCode::Cancelled:
      return ipc_code::kCancelled;
    case ErrorCode::Chain:
      return ipc_code::kChainError;
    case ErrorCode::Storage:
    case ErrorCode::Crypto:
    case ErrorCode::Prover:
    case ErrorCode::Config:
    case ErrorCode::Internal:
      return ipc_code::kInternal;
  }
  return ipc_code::kInternal;
}

std::string_view kind_code(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Invalid:
      return ipc_code::kInvalidInput;
    case AppError::Kind::NotFound:
      return ipc_code::kNotFound;
    case AppError::Kind::Chain:
      return ipc_code::kChainError;
    case AppError::Kind::Network:
      return ipc_code::kTransportError;
    case AppError::Kind::Rule:
      return rule_code(error.code());
    case AppError::Kind::Storage:
    case AppError::Kind::Prover:
    case AppError::Kind::Config:
    case AppError::Kind::Codec:
    case AppError::Kind::Io:
    case AppError::Kind::Db:
      return ipc_code::kInternal;
  }
  return ipc_code::kInternal;
}

// Lower-casing ASCII is enough here: no character outside ASCII lower-cases to
// a text holding "insufficient" or "exceeds balance" (İ gives 'i' plus a
// combining dot), so the result equals that of full Unicode lower-casing.
bool says_insufficient(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char; bytes
  // from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  });
  return text.find("insufficient") != std::string::npos || text.find("exceeds balance") != std::string::npos;
}

}  // namespace

IpcError IpcError::from(const AppError& error) {
  std::string_view code = kind_code(error);
  // Judged by kind and not by the resulting code, because Storage, Io and others also give
  // INTERNAL but are not logged.
  const bool internal_fault = error.kind() == AppError::Kind::Db ||
                              (error.kind() == AppError::Kind::Rule && error.code() == ErrorCode::Internal);
  if (internal_fault) {
    log::error(kTarget, "lỗi nội bộ", {{"error", error}});
  }
  // Only a chain code opens the text search: the network error "insufficient peers" stays
  // TRANSPORT_ERROR.
  if (code == ipc_code::kChainError && says_insufficient(error.display())) {
    code = ipc_code::kInsufficientFunds;
  }
  return IpcError{code, error.public_message()};
}

IpcError IpcError::from(AppError&& error) {
  // The named const object selects the const overload below; passing an rvalue would call this
  // function again.
  const AppError owned = std::move(error);
  return from(owned);
}

nlohmann::json IpcError::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  // The default nlohmann object sorts its keys, so "code" precedes "message" whatever the order of
  // these assignments.
  out["code"] = std::string(code);
  out["message"] = message;
  return out;
}

std::string IpcError::dump() const { return to_json().dump(); }

}  // namespace velnar::node::api
