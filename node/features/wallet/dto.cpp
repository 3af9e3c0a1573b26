/*
 * Turns the text a user typed into a checked import secret, and wipes the secret texts of these
 * records when they are destroyed. Validation runs in a fixed order: the password rule first, then
 * the hex key form, then the word phrase, and the first form that fits decides the result.
 */
#include "node/features/wallet/dto.hpp"

#include <vector>

#include "node/features/wallet/unicode_text.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::wallet {
namespace {

constexpr const char* kShortPassword = "The password needs at least 8 characters.";
constexpr const char* kBadImport = "Enter a 12 to 24 word recovery phrase or a 64-character hex private key.";
constexpr const char* kBadKey = "Invalid private key.";

bool all_hex(std::string_view s) {
  for (char c : s) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) {
      return false;
    }
  }
  return true;
}

}  // namespace

WalletOut::~WalletOut() {
  if (recovery_phrase) {
    wipe(*recovery_phrase);
  }
}

ImportSecret::~ImportSecret() { wipe(phrase); }

ImportWalletDto::~ImportWalletDto() {
  wipe(secret);
  wipe(password);
}

Result<void> validate_password(std::string_view password) {
  if (code_point_count(password) < 8) {
    return AppError::invalid(kShortPassword);
  }
  return {};
}

Result<ImportSecret> ImportWalletDto::validate() const {
  VELNAR_TRY(validate_password(password));
  const std::string_view text = trim_space(secret);
  std::string_view digits;
  if (text.size() == 66 && text.substr(0, 2) == "0x") {
    digits = text.substr(2);
  } else if (text.size() == 64) {
    digits = text;
  }
  // A 64-character text with a non-hex character is not refused here: it falls through to the word
  // count, where one unbroken word ends in the import message.
  if (!digits.empty() && all_hex(digits)) {
    auto bytes = chain::from_hex(digits);
    if (!bytes || bytes->size() != 32) {
      return AppError::invalid(kBadKey);
    }
    ImportSecret out;
    out.kind = ImportSecret::Kind::Key;
    std::copy(bytes->begin(), bytes->end(), out.key.data());
    // The decoded vector would free its memory without clearing it, so it is wiped once the key is
    // copied out.
    wipe_memory(bytes->data(), bytes->size());
    return out;
  }
  std::vector<std::string> words = split_space(text);
  const std::size_t n = words.size();
  // 13 words pass the range but leave remainder 1, so they end in the import message too.
  if (n >= 12 && n <= 24 && n % 3 == 0) {
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        joined.push_back(' ');
      }
      joined += words[i];
      wipe(words[i]);
    }
    ImportSecret out;
    out.kind = ImportSecret::Kind::Phrase;
    out.phrase = to_lower(joined);
    wipe(joined);
    return out;
  }
  for (auto& w : words) {
    wipe(w);
  }
  return AppError::invalid(kBadImport);
}

std::string address_text(const core::Address& address) { return chain::to_hex(address); }

}  // namespace velnar::node::wallet
