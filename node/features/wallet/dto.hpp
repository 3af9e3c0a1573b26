// The wallet's records as other layers see them: the wallet view, the import
// request and its checked secret, and the address text. Plain values; the
// texts and keys that hold secrets are wiped when the value is destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "node/features/wallet/secret_bytes.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::wallet {

enum class WalletKind : std::uint8_t { Local, Metamask };

// The wallet view.
struct WalletOut {
  std::string address;
  std::optional<std::string> recovery_phrase;  // only in create_wallet's answer
  WalletKind kind = WalletKind::Local;
  bool unlocked = false;

  WalletOut() = default;
  WalletOut(std::string address_, std::optional<std::string> phrase, WalletKind kind_, bool unlocked_)
      : address(std::move(address_)), recovery_phrase(std::move(phrase)), kind(kind_), unlocked(unlocked_) {}
  WalletOut(const WalletOut&) = default;
  WalletOut(WalletOut&&) noexcept = default;
  WalletOut& operator=(const WalletOut&) = default;
  WalletOut& operator=(WalletOut&&) noexcept = default;
  ~WalletOut();
  friend bool operator==(const WalletOut&, const WalletOut&) = default;
};

// The checked secret of an import: a normalised phrase or a 32-byte key.
struct ImportSecret {
  enum class Kind : std::uint8_t { Phrase, Key };
  Kind kind = Kind::Phrase;
  std::string phrase;  // words joined by single spaces, lower case
  Secret32 key;

  ImportSecret() = default;
  ImportSecret(const ImportSecret&) = default;
  ImportSecret(ImportSecret&&) noexcept = default;
  ImportSecret& operator=(const ImportSecret&) = default;
  ImportSecret& operator=(ImportSecret&&) noexcept = default;
  ~ImportSecret();
};

// The import request: a recovery phrase or a hex private key, and a password.
struct ImportWalletDto {
  std::string secret;
  std::string password;

  ImportWalletDto() = default;
  ImportWalletDto(std::string secret_, std::string password_)
      : secret(std::move(secret_)), password(std::move(password_)) {}
  ImportWalletDto(const ImportWalletDto&) = default;
  ImportWalletDto(ImportWalletDto&&) noexcept = default;
  ImportWalletDto& operator=(const ImportWalletDto&) = default;
  ImportWalletDto& operator=(ImportWalletDto&&) noexcept = default;
  ~ImportWalletDto();

  // The password rule, then a 64-digit hex key ("0x" optional, lower-case x
  // only) or 12, 15, 18, 21 or 24 words (joined by single spaces, lower case;
  // the words are checked later). Invalid errors with the user's sentences.
  Result<ImportSecret> validate() const;
};

// At least 8 Unicode characters, nothing trimmed. Invalid "The password needs
// at least 8 characters." otherwise.
Result<void> validate_password(std::string_view password);

// "0x" and 40 lower-case hex digits.
std::string address_text(const core::Address& address);

}  // namespace velnar::node::wallet
