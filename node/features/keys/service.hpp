// KeysService: the node's key manager. Decides which recovery secret seals the
// node's files (the in-node wallet's key, or a MetaMask user's separate files
// phrase), keeps the root key in memory after an unlock, sets the wallet
// (create, import, unlock, MetaMask) with its replace rules, and runs the
// backup check. Shared by reference counting; safe from any task at once (the
// root-key cache is its only lock, held only to copy or replace the key).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "node/features/keys/backup.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/features/wallet/secret_bytes.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/async_rw_lock.hpp"

namespace velnar::node::keys {

inline constexpr const char* kFilesKeyKv = "keys.files_key";

enum class Source : std::uint8_t { Wallet, FilesKey };

struct KeysStatus {
  BackupStatus backup;
  bool root_held = false;
  bool root_locked = false;
  friend bool operator==(const KeysStatus&, const KeysStatus&) = default;
};

struct CreatedWallet {
  wallet::WalletOut wallet;
  CreatedPhrase phrase;
};

// A rule error CONFLICT with `sentence`.
AppError conflict(std::string sentence);
// Storage "Key file error: {}." with the cause's display text.
AppError keystore_err(std::string_view cause);
// "0x" and 40 lower-case hex digits of the secret's address; Storage "The files
// key is not a valid secp256k1 key." for zero or a value not below the order.
Result<std::string> address_of(const wallet::Secret32& secret);

class KeysService {
 public:
  KeysService(db::Pool pool, std::filesystem::path data_dir, std::shared_ptr<wallet::WalletService> wallet);

  const std::shared_ptr<wallet::WalletService>& wallet() const { return wallet_; }

  // Wallet operations with their replace rules, root key and backup record.
  Task<Result<CreatedWallet>> create_wallet(std::string password, bool replace);
  Task<Result<wallet::WalletOut>> import_wallet(wallet::ImportWalletDto request);
  Task<Result<wallet::WalletOut>> unlock(std::string password);
  Task<Result<wallet::WalletOut>> connect_metamask(core::Address address);

  // The files phrase of a MetaMask wallet.
  Task<Result<CreatedPhrase>> create_files_key(std::string password, bool replace);
  Task<Result<void>> import_files_key(std::vector<std::string> recovery_phrase, std::string password);

  // The root key; LOCKED while none is held. The upload form also needs a confirmed backup (NOT_READY).
  Task<Result<core::Bytes32>> root_key() const;
  Task<Result<core::Bytes32>> root_key_for_upload() const;
  Task<Result<KeysStatus>> status() const;
  // The end of onboarding: NOT_READY with the first missing step's sentence.
  Task<Result<void>> ensure_ready() const;

  // The backup record.
  Task<Result<CreatedPhrase>> begin_backup(std::string phrase) const;
  Task<Result<void>> save_backup(Backup backup) const;
  Task<Result<Backup>> backup() const;
  Task<Result<bool>> confirm_backup(std::vector<std::string> answers) const;

  // Helpers shared by the operations above.
  Task<Result<std::optional<std::string>>> local_wallet() const;
  Task<Result<wallet::Secret32>> wallet_secret() const;
  Task<Result<void>> ensure_metamask() const;
  Task<Result<void>> ensure_replaceable(bool replace, std::string existing, std::string confirmed) const;
  std::filesystem::path files_key_path() const;
  Task<Result<std::optional<std::string>>> files_key_id() const;
  Task<Result<void>> store_files_key(wallet::Secret32 secret, std::string password);
  Task<Result<wallet::Secret32>> open_files_key(std::string password) const;
  Task<void> set_root(Source source, wallet::Secret32 secret);

 private:
  const std::filesystem::path data_dir_;
  const db::Pool pool_;
  const std::shared_ptr<wallet::WalletService> wallet_;
  mutable runtime::AsyncRwLock root_lock_;
  std::optional<std::pair<Source, wallet::Secret32>> root_;
};

// The keys feature's wiring: a shared KeysService with an empty root-key cache.
std::shared_ptr<KeysService> build(db::Pool pool, std::filesystem::path data_dir,
                                   std::shared_ptr<wallet::WalletService> wallet);

}  // namespace velnar::node::keys
