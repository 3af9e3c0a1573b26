// The recovery-phrase backup check: three word positions drawn at random, a
// salted Keccak hash of the word at each, and the record under the key-value
// key `keys.backup` (waiting, confirmed, or absent). Pure records and
// functions plus four operations over the database pool; safe from any task
// (concurrent writers: the last write wins).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::keys {

inline constexpr const char* kBackupKey = "keys.backup";

struct Challenge {
  std::array<std::uint8_t, 3> indices{};  // positions counted from 1, ascending
  std::string salt;                       // 64 lower-case hex digits
  std::array<std::string, 3> hashes;      // 64 lower-case hex digits each

  // Three distinct positions drawn uniformly from `words` (at least 3), a fresh
  // salt and the word hashes.
  static Challenge create(std::span<const std::string> words);
  // True when exactly three answers match the hashes rank by rank (case and
  // outer white space ignored). A salt that is not 32 bytes of hex never matches.
  bool matches(std::span<const std::string> answers) const;

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Backup {
  bool confirmed = false;
  std::optional<Challenge> challenge;

  static Backup confirmed_record() { return Backup{true, std::nullopt}; }
  friend bool operator==(const Backup&, const Backup&) = default;
};

struct BackupStatus {
  bool confirmed = false;
  std::optional<std::vector<std::uint8_t>> confirm_indices;
  friend bool operator==(const BackupStatus&, const BackupStatus&) = default;
};

// A newly created phrase for the user; its words are wiped when destroyed.
struct CreatedPhrase {
  std::vector<std::string> recovery_phrase;
  std::vector<std::uint8_t> confirm_indices;

  CreatedPhrase() = default;
  CreatedPhrase(const CreatedPhrase&) = default;
  CreatedPhrase(CreatedPhrase&&) noexcept = default;
  CreatedPhrase& operator=(const CreatedPhrase&) = default;
  CreatedPhrase& operator=(CreatedPhrase&&) noexcept = default;
  ~CreatedPhrase();

  // {"confirm_indices":[..],"recovery_phrase":[..]}
  std::string to_json() const;
};

BackupStatus status_of(const Backup& backup);

// Keccak-256 of the 21-byte backup-word tag, the salt, the position byte and
// the word trimmed of Unicode white space and lower-cased (full mapping).
core::Hash word_hash(const core::Bytes32& salt, std::uint8_t position, std::string_view word);

// The compact stored text ({"confirmed":true} for the confirmed record).
std::string backup_to_json(const Backup& backup);
// Reads a stored text leniently. Storage "The backup state is corrupted: {}." on failure.
Result<Backup> backup_from_json(std::string_view text);

// Stores the record under `keys.backup`. Db error.
Task<Result<void>> save_backup(db::Pool pool, Backup backup);
// The stored record, or the default one. Db or Storage (corrupted) error.
Task<Result<Backup>> load_backup(db::Pool pool);
// Draws and stores a waiting challenge for a new phrase, replacing any record.
Task<Result<CreatedPhrase>> begin_backup(db::Pool pool, std::string phrase);
// Checks the three answers against the waiting challenge and stores the
// confirmed record when right. Invalid without exactly three answers (before
// reading), NOT_READY when nothing waits and nothing is confirmed.
Task<Result<bool>> confirm_backup(db::Pool pool, std::vector<std::string> answers);

}  // namespace velnar::node::keys
