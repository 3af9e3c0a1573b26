// BIP-39 recovery phrases over the standard English word list: phrases from
// entropy, word and checksum checks, and the 64-byte seed (PBKDF2-HMAC-SHA512,
// 2048 rounds, NFKD texts). The list is built once, on first use, and checked
// against its known SHA-256. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "node/features/wallet/secret_bytes.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::wallet::bip39 {

inline constexpr std::size_t kWordCount = 2048;

// The embedded word list file exactly as shipped (one word a line).
std::string_view english_list_text();
// The 2048 words in list order.
std::span<const std::string_view> english_words();
// The index of a word in the list; none when it is not in the list (exact match).
std::optional<std::size_t> word_index(std::string_view word);

// The phrase of 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words joined
// by single spaces). Invalid error for any other length.
Result<std::string> phrase_from_entropy(core::ByteView entropy);

// A new 12-word phrase from 16 bytes of the cryptographic random source. A
// Storage error with the random source's text when it fails.
Result<std::string> new_phrase();

// True when the phrase is 12, 15, 18, 21 or 24 words separated by single
// spaces, each in the list, and its checksum bits are right.
bool is_valid_phrase(std::string_view phrase);

// The BIP-39 seed of a phrase and passphrase, both NFKD-normalised first. The
// phrase is not checked here. Storage error when PBKDF2 fails.
Result<Seed> seed_from_phrase(std::string_view phrase, std::string_view passphrase = {});

}  // namespace velnar::node::wallet::bip39
