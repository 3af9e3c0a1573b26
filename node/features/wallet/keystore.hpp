// Web3 Secret Storage version 3 key files (scrypt, AES-128-CTR, Keccak-256
// MAC) for 32-byte secrets, and the owner-only, crash-safe file writes of the
// key folder. Pure functions plus plain file I/O; safe from any thread (the
// file writes of one path must not race each other).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "node/features/wallet/secret_bytes.hpp"

namespace velnar::node::wallet::keystore {

struct ScryptParams {
  std::uint64_t n = 8192;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

// A failure of the key-file store. The message never holds a password or key.
struct KeystoreError {
  enum class Kind : std::uint8_t { WrongPassword, Malformed, Io, Crypto };
  Kind kind;
  std::string message;
  const std::string& display() const { return message; }
};

template <typename T>
using KeystoreResult = tl::expected<T, KeystoreError>;

// The compact JSON key file of `secret` under `password` (UTF-8 bytes), with a
// fresh random salt, IV and version-4 UUID. Crypto error when the random source
// or a cipher fails.
KeystoreResult<std::string> encrypt(const Secret32& secret, std::string_view password, ScryptParams params = {});

// The secret in a key file. WrongPassword when the MAC does not match;
// Malformed for a document that is not a scrypt/aes-128-ctr v3 file of a
// 32-byte secret, or whose scrypt parameters are out of reach.
KeystoreResult<Secret32> decrypt(std::string_view json, std::string_view password);

// Creates `dir` and its missing parents with owner-only access (0700) and
// tightens an existing folder to 0700. The system's error on failure.
tl::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `content` so that a crash leaves the old or the new
// file, never a torn one: a 0600 temporary file in the same folder, fsync,
// rename, fsync of the folder. Io error with the system's text.
KeystoreResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);

// The whole file. Io error with the system's text.
KeystoreResult<std::string> read_file(const std::filesystem::path& path);

// encrypt then write_file_atomic; read_file then decrypt.
KeystoreResult<void> write_key_file(const std::filesystem::path& path, const Secret32& secret,
                                    std::string_view password, ScryptParams params = {});
KeystoreResult<Secret32> read_key_file(const std::filesystem::path& path, std::string_view password);

}  // namespace velnar::node::wallet::keystore
