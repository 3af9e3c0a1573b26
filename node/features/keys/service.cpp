/*
 * Obtains the secret behind the encryption root key, either from the in-node wallet or from a
 * separate files key, and holds the derived root key in memory. Creating, importing or unlocking
 * ends in set_root, which replaces root_ under root_lock_; root_key reads it under the same lock,
 * and root_key_for_upload also demands a confirmed backup. Creation stores a waiting backup
 * challenge, import a confirmed record. A confirmed phrase cannot be replaced by a different one,
 * and that check runs before a key or record is written.
 */
#include "node/features/keys/service.hpp"

#include <sys/stat.h>

#include <exception>

#include "codec/keys.hpp"
#include "node/features/wallet/bip39.hpp"
#include "node/features/wallet/keystore.hpp"
#include "node/features/wallet/local_signer.hpp"
#include "node/features/wallet/unicode_text.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::keys {
namespace {

constexpr std::string_view kTarget = "velnar_node::keys";

// kS1 and kS4 answer a create without replace when a secret exists, kS2 and kS5 a replace after
// confirmation, and kS3 and kS6 the import of a different secret after confirmation. The first of
// each pair is for the in-node wallet, the second for the files phrase.
constexpr const char* kS1 =
    "This computer already has a wallet. Unlock it with your password, or use its 12 words to reset the password.";
constexpr const char* kS2 =
    "This wallet's 12 words are already confirmed, so it cannot be replaced. Unlock it with your password, or use its "
    "12 words to reset the password.";
constexpr const char* kS3 =
    "This computer already uses another wallet. Type that wallet's own 12 words to reset its password.";
constexpr const char* kS4 =
    "This computer already has a files phrase. Unlock it with your password, or use its 12 words to reset the "
    "password.";
constexpr const char* kS5 =
    "Your files phrase is already confirmed, so it cannot be replaced. Unlock it with your password, or use its 12 "
    "words to reset the password.";
constexpr const char* kS6 =
    "This computer already uses another files phrase. Type that phrase's own 12 words to reset your password.";
constexpr const char* kRootLocked = "The encryption key is locked. Enter your password to unlock it.";

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat counts as no file whatever the reason, a missing directory included.
  return ::stat(path.c_str(), &st) == 0;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Wipes the string it refers to on each way out of a scope, early co_returns included. The string
// must outlive the guard; a coroutine parameter does, since locals in the body are destroyed
// before it.
class WipeGuard {
 public:
  explicit WipeGuard(std::string& text) : text_(text) {}
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;
  ~WipeGuard() { wallet::wipe(text_); }

 private:
  std::string& text_;
};

}  // namespace

AppError conflict(std::string sentence) { return AppError::rule(ErrorCode::Conflict, std::move(sentence)); }

AppError keystore_err(std::string_view cause) { return wallet::key_file_error(cause); }

Result<std::string> address_of(const wallet::Secret32& secret) {
  auto signer = wallet::LocalSigner::from_secret(secret);
  if (!signer) {
    return AppError::storage("The files key is not a valid secp256k1 key.");
  }
  return wallet::address_text(signer->address());
}

std::shared_ptr<KeysService> build(db::Pool pool, std::filesystem::path data_dir,
                                   std::shared_ptr<wallet::WalletService> wallet) {
  return std::make_shared<KeysService>(std::move(pool), std::move(data_dir), std::move(wallet));
}

KeysService::KeysService(db::Pool pool, std::filesystem::path data_dir, std::shared_ptr<wallet::WalletService> wallet)
    : data_dir_(std::move(data_dir)), pool_(std::move(pool)), wallet_(std::move(wallet)) {}

// ---- helpers ----

Task<Result<std::optional<std::string>>> KeysService::local_wallet() const {
  VELNAR_CO_TRY_ASSIGN(auto view, co_await wallet_->get_wallet());
  // No wallet and a wallet of another kind both give an empty result, which callers take as
  // nothing to replace.
  if (view && view->kind == wallet::WalletKind::Local) {
    co_return std::optional<std::string>(view->address);
  }
  co_return std::optional<std::string>();
}

Task<Result<wallet::Secret32>> KeysService::wallet_secret() const {
  std::optional<wallet::LocalSigner> signer = co_await wallet_->local_signer();
  // A missing signer is reported as a locked wallet, so callers ask for the secret right after
  // creating, importing or unlocking.
  if (!signer) {
    co_return AppError::rule(ErrorCode::Locked, wallet::kWalletLocked);
  }
  co_return signer->secret();
}

Task<Result<void>> KeysService::ensure_metamask() const {
  VELNAR_CO_TRY_ASSIGN(auto view, co_await wallet_->get_wallet());
  if (view && view->kind == wallet::WalletKind::Metamask) {
    co_return Result<void>();
  }
  co_return AppError::invalid("A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words.");
}

Task<Result<void>> KeysService::ensure_replaceable(bool replace, std::string existing, std::string confirmed) const {
  // Two conditions guard an existing secret: the caller must ask for the replacement, and the
  // phrase must not be confirmed yet. Without replace the record is not even read; with it, a
  // waiting or absent record allows the change and a confirmed one refuses it.
  if (!replace) {
    co_return conflict(std::move(existing));
  }
  VELNAR_CO_TRY_ASSIGN(Backup record, co_await backup());
  if (record.confirmed) {
    co_return conflict(std::move(confirmed));
  }
  co_return Result<void>();
}

std::filesystem::path KeysService::files_key_path() const { return data_dir_ / "keystore" / "files-key"; }

Task<Result<std::optional<std::string>>> KeysService::files_key_id() const {
  std::string key = kFilesKeyKv;
  co_return co_await db::kv_get(pool_, std::move(key));
}

Task<Result<void>> KeysService::store_files_key(wallet::Secret32 secret, std::string password) {
  WipeGuard wipe_password(password);
  VELNAR_CO_TRY_ASSIGN(std::string address, address_of(secret));
  const std::filesystem::path dir = data_dir_ / "keystore";
  // Owner-only, like the wallet's key files.
  auto made = wallet::keystore::ensure_private_dir(dir);
  if (!made) {
    co_return AppError::io(core::IoError{made.error(), dir.string()});
  }
  const std::filesystem::path path = files_key_path();
  // Key derivation with scrypt is slow by design, so the work goes through runtime::blocking. The
  // lambda owns its copies rather than referring to this coroutine's locals, and is mutable so
  // that it can wipe them after the write.
  auto job = [path, secret = std::move(secret), password = password, params = wallet_->options().scrypt]() mutable {
    auto written = wallet::keystore::write_key_file(path, secret, password, params);
    wallet::wipe(password);
    secret.clear();
    return written;
  };
  wallet::keystore::KeystoreResult<void> written;
  try {
    written = co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return keystore_err(e.what());
  }
  if (!written) {
    telemetry::emit(telemetry::Level::Warn, kTarget, "không ghi được tệp khoá tệp",
                    {{"path", path.string()}, {"error", written.error().message}});
    co_return keystore_err(written.error().message);
  }
  // The id is written after the file. If a first phrase gets no further than the file, unlock
  // finds no id and stores it then from the opened key.
  std::string key = kFilesKeyKv;
  co_return co_await db::kv_set(pool_, std::move(key), std::move(address));
}

Task<Result<wallet::Secret32>> KeysService::open_files_key(std::string password) const {
  WipeGuard wipe_password(password);
  const std::filesystem::path path = files_key_path();
  if (!file_exists(path)) {
    co_return AppError::rule(ErrorCode::NotReady, "No files phrase yet: create or import your 12 words first.");
  }
  auto job = [path, password = password]() mutable {
    auto secret = wallet::keystore::read_key_file(path, password);
    wallet::wipe(password);
    return secret;
  };
  wallet::keystore::KeystoreResult<wallet::Secret32> opened;
  try {
    opened = co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return keystore_err(e.what());
  }
  if (!opened) {
    // A file that fails for another reason is logged, but the caller still gets the wrong-password
    // answer.
    if (opened.error().kind != wallet::keystore::KeystoreError::Kind::WrongPassword) {
      telemetry::emit(telemetry::Level::Warn, kTarget, "không mở được tệp khoá tệp",
                      {{"path", path.string()}, {"error", opened.error().message}});
    }
    co_return AppError::rule(ErrorCode::Unauthorized, wallet::kWrongPassword);
  }
  // Bytes that decrypt need not be a key: secp256k1 accepts only values from 1 to its group order
  // minus 1.
  if (!wallet::LocalSigner::from_secret(*opened)) {
    telemetry::emit(telemetry::Level::Warn, kTarget, "tệp khoá tệp chứa khoá không hợp lệ", {{"path", path.string()}});
    co_return AppError::rule(ErrorCode::Unauthorized, wallet::kWrongPassword);
  }
  co_return std::move(*opened);
}

Task<void> KeysService::set_root(Source source, wallet::Secret32 secret) {
  // The key is derived before the lock is taken, so readers wait only for the swap. held must take
  // the bytes before the local array is wiped, and the source is stored beside it because
  // connect_metamask decides by it.
  core::Bytes32 key = codec::root_key_from_secret_key(secret.bytes());
  secret.clear();
  wallet::Secret32 held(std::span<const std::uint8_t, 32>(key.data(), 32));
  wallet::wipe_memory(key.data(), key.size());
  auto guard = co_await root_lock_.write();
  root_.emplace(source, std::move(held));
}

// ---- wallet operations ----

Task<Result<CreatedWallet>> KeysService::create_wallet(std::string password, bool replace) {
  WipeGuard wipe_password(password);
  VELNAR_CO_TRY_ASSIGN(auto existing, co_await local_wallet());
  if (existing) {
    std::string existing_text = kS1;
    std::string confirmed_text = kS2;
    VELNAR_CO_TRY(co_await ensure_replaceable(replace, std::move(existing_text), std::move(confirmed_text)));
  }
  std::string pw = password;
  VELNAR_CO_TRY_ASSIGN(wallet::WalletOut out, co_await wallet_->create_wallet(std::move(pw)));
  VELNAR_CO_TRY_ASSIGN(wallet::Secret32 secret, co_await wallet_secret());
  co_await set_root(Source::Wallet, std::move(secret));
  std::string phrase = out.recovery_phrase.value_or(std::string());
  VELNAR_CO_TRY_ASSIGN(CreatedPhrase created, co_await begin_backup(std::move(phrase)));
  co_return CreatedWallet{std::move(out), std::move(created)};
}

Task<Result<wallet::WalletOut>> KeysService::import_wallet(wallet::ImportWalletDto request) {
  VELNAR_CO_TRY_ASSIGN(auto existing, co_await local_wallet());
  if (existing) {
    VELNAR_CO_TRY_ASSIGN(core::Address incoming, wallet::WalletService::import_address(request));
    // Importing the wallet already in use goes through whatever the record says, which is how a
    // password is reset. A different address is refused only when the present phrase is confirmed.
    // The address is worked out first because request is moved away below.
    if (!equal_ignoring_ascii_case(wallet::address_text(incoming), *existing)) {
      VELNAR_CO_TRY_ASSIGN(Backup record, co_await backup());
      if (record.confirmed) {
        co_return conflict(kS3);
      }
    }
  }
  VELNAR_CO_TRY_ASSIGN(wallet::WalletOut out, co_await wallet_->import_wallet(std::move(request)));
  VELNAR_CO_TRY_ASSIGN(wallet::Secret32 secret, co_await wallet_secret());
  co_await set_root(Source::Wallet, std::move(secret));
  // An import sets no challenge: the confirmed record replaces a waiting one, so uploads need no
  // further confirmation.
  Backup confirmed = Backup::confirmed_record();
  VELNAR_CO_TRY(co_await save_backup(std::move(confirmed)));
  co_return out;
}

Task<Result<wallet::WalletOut>> KeysService::unlock(std::string password) {
  WipeGuard wipe_password(password);
  VELNAR_CO_TRY_ASSIGN(auto view, co_await wallet_->get_wallet());
  if (!view) {
    co_return AppError::not_found(wallet::kNoWallet);
  }
  // An in-node wallet brings its own secret; otherwise the secret comes from the files key.
  // Neither path touches the backup record, so an unconfirmed phrase stays unconfirmed after
  // unlocking.
  if (view->kind == wallet::WalletKind::Local) {
    std::string pw = password;
    VELNAR_CO_TRY_ASSIGN(wallet::WalletOut out, co_await wallet_->unlock(std::move(pw)));
    VELNAR_CO_TRY_ASSIGN(wallet::Secret32 secret, co_await wallet_secret());
    co_await set_root(Source::Wallet, std::move(secret));
    co_return out;
  }
  std::string pw = password;
  VELNAR_CO_TRY_ASSIGN(wallet::Secret32 secret, co_await open_files_key(std::move(pw)));
  VELNAR_CO_TRY_ASSIGN(auto id, co_await files_key_id());
  // Fills in an id that was never stored, so that import_files_key can later recognise the same
  // phrase.
  if (!id) {
    VELNAR_CO_TRY_ASSIGN(std::string address, address_of(secret));
    std::string key = kFilesKeyKv;
    VELNAR_CO_TRY(co_await db::kv_set(pool_, std::move(key), std::move(address)));
  }
  co_await set_root(Source::FilesKey, std::move(secret));
  co_return std::move(*view);
}

Task<Result<wallet::WalletOut>> KeysService::connect_metamask(core::Address address) {
  VELNAR_CO_TRY_ASSIGN(wallet::WalletOut out, co_await wallet_->connect_metamask(address));
  {
    auto guard = co_await root_lock_.write();
    // Only a root that came from the in-node wallet is dropped; one from the files key stays held.
    // The inner block releases the write lock before the return.
    if (root_ && root_->first == Source::Wallet) {
      root_.reset();
    }
  }
  co_return out;
}

// ---- files phrase ----

Task<Result<CreatedPhrase>> KeysService::create_files_key(std::string password, bool replace) {
  WipeGuard wipe_password(password);
  // The checks come before the phrase is generated, so a refused call leaves the key file, root
  // and record unchanged.
  VELNAR_CO_TRY(co_await ensure_metamask());
  VELNAR_CO_TRY(wallet::validate_password(password));
  if (file_exists(files_key_path())) {
    std::string existing_text = kS4;
    std::string confirmed_text = kS5;
    VELNAR_CO_TRY(co_await ensure_replaceable(replace, std::move(existing_text), std::move(confirmed_text)));
  }
  auto phrase = wallet::bip39::new_phrase();
  if (!phrase) {
    co_return keystore_err(phrase.error().text());
  }
  WipeGuard wipe_phrase(*phrase);
  VELNAR_CO_TRY_ASSIGN(wallet::Secret32 secret, wallet::secret_of_phrase(*phrase));
  std::string pw = password;
  VELNAR_CO_TRY(co_await store_files_key(secret, std::move(pw)));
  co_await set_root(Source::FilesKey, std::move(secret));
  std::string words = *phrase;
  // The root is already held, but this waiting record makes root_key_for_upload refuse until
  // confirm_backup succeeds.
  co_return co_await begin_backup(std::move(words));
}

Task<Result<void>> KeysService::import_files_key(std::vector<std::string> recovery_phrase, std::string password) {
  WipeGuard wipe_password(password);
  VELNAR_CO_TRY(co_await ensure_metamask());
  VELNAR_CO_TRY(wallet::validate_password(password));
  std::vector<std::string> words;
  for (std::string& text : recovery_phrase) {
    // An entry may hold one word or several: {"Legal winner", "THANK"} becomes legal, winner,
    // thank. The pieces are then joined by single spaces, so spacing and case do not affect the
    // secret.
    for (std::string& piece : wallet::split_space(text)) {
      words.push_back(wallet::to_lower(piece));
      wallet::wipe(piece);
    }
    wallet::wipe(text);
  }
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    joined += (i > 0 ? " " : "") + words[i];
    wallet::wipe(words[i]);
  }
  WipeGuard wipe_joined(joined);
  if (words.size() != 12) {
    co_return AppError::invalid("The files phrase must have exactly 12 words.");
  }
  VELNAR_CO_TRY_ASSIGN(wallet::Secret32 secret, wallet::secret_of_phrase(joined));
  if (file_exists(files_key_path())) {
    VELNAR_CO_TRY_ASSIGN(auto id, co_await files_key_id());
    VELNAR_CO_TRY_ASSIGN(std::string address, address_of(secret));
    // An absent id compares unequal to the address, so it counts as a different phrase and a
    // confirmed record then refuses the import. An equal id lets it go ahead as a password reset.
    if (id != address) {
      VELNAR_CO_TRY_ASSIGN(Backup record, co_await backup());
      if (record.confirmed) {
        co_return conflict(kS6);
      }
    }
  }
  std::string pw = password;
  VELNAR_CO_TRY(co_await store_files_key(secret, std::move(pw)));
  co_await set_root(Source::FilesKey, std::move(secret));
  Backup confirmed = Backup::confirmed_record();
  co_return co_await save_backup(std::move(confirmed));
}

// ---- root key and status ----

Task<Result<core::Bytes32>> KeysService::root_key() const {
  // The read lock keeps set_root from replacing the key during the read. The caller gets its own
  // copy, which stays usable after a later replacement.
  auto guard = co_await root_lock_.read();
  if (!root_) {
    co_return AppError::rule(ErrorCode::Locked, kRootLocked);
  }
  co_return root_->second.bytes();
}

Task<Result<core::Bytes32>> KeysService::root_key_for_upload() const {
  VELNAR_CO_TRY_ASSIGN(Backup record, co_await backup());
  // Checked before the root itself, so an unconfirmed phrase is reported even while the key is
  // locked.
  if (!record.confirmed) {
    co_return AppError::rule(ErrorCode::NotReady,
                             "Confirm your 12 words first (type the 3 words you are asked for), then upload.");
  }
  co_return co_await root_key();
}

Task<Result<KeysStatus>> KeysService::status() const {
  VELNAR_CO_TRY_ASSIGN(auto view, co_await wallet_->get_wallet());
  // An in-node wallet implies a secret without a look at the disk; otherwise the key file decides.
  // With MetaMask, no file and no root held, root_locked comes out false, which ensure_ready reads
  // as a phrase still to be created or imported.
  const bool secret_exists =
      view && (view->kind == wallet::WalletKind::Local || file_exists(files_key_path()));
  bool held = false;
  {
    auto guard = co_await root_lock_.read();
    held = root_.has_value();
  }
  VELNAR_CO_TRY_ASSIGN(Backup record, co_await backup());
  co_return KeysStatus{status_of(record), held, secret_exists && !held};
}

Task<Result<void>> KeysService::ensure_ready() const {
  VELNAR_CO_TRY_ASSIGN(auto view, co_await wallet_->get_wallet());
  if (!view) {
    co_return AppError::rule(ErrorCode::NotReady, "Create, import or connect a wallet first.");
  }
  VELNAR_CO_TRY_ASSIGN(KeysStatus s, co_await status());
  // The order picks the message: root held and confirmed passes, held but unconfirmed asks for the
  // words, present but locked asks for the password, and what remains is a MetaMask wallet with no
  // files phrase.
  if (s.root_held) {
    if (s.backup.confirmed) {
      co_return Result<void>();
    }
    co_return AppError::rule(ErrorCode::NotReady, "Confirm your 12 words (type the 3 words you are asked for).");
  }
  if (view->kind == wallet::WalletKind::Local || s.root_locked) {
    co_return AppError::rule(ErrorCode::NotReady, kRootLocked);
  }
  co_return AppError::rule(ErrorCode::NotReady, "MetaMask users need to create or import their 12-word files phrase.");
}

// ---- backup record ----

Task<Result<CreatedPhrase>> KeysService::begin_backup(std::string phrase) const {
  // The keys:: prefix is needed: inside the class the bare name finds this member, not the free
  // function that takes a pool.
  co_return co_await keys::begin_backup(pool_, std::move(phrase));
}

Task<Result<void>> KeysService::save_backup(Backup record) const {
  co_return co_await keys::save_backup(pool_, std::move(record));
}

Task<Result<Backup>> KeysService::backup() const { co_return co_await load_backup(pool_); }

Task<Result<bool>> KeysService::confirm_backup(std::vector<std::string> answers) const {
  co_return co_await keys::confirm_backup(pool_, std::move(answers));
}

}  // namespace velnar::node::keys
