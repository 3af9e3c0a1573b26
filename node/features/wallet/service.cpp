/*
 * Turns a phrase, a raw key or a MetaMask account into the node's wallet and signs read permits
 * for it. Creating and importing both end in store_local, which goes from disk to memory: key
 * file, database row, address, signer. Unlocking takes the way back, from the row to the file to
 * the signer. The row says which kind of wallet is in use, while signer, address, sender, hook and
 * permit live in memory under separate locks and are empty in a new service until an operation
 * fills them. put_signer is where the signer changes, so the unlock hook is run from there.
 */
#include "node/features/wallet/service.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "node/features/wallet/bip32.hpp"
#include "node/features/wallet/bip39.hpp"
#include "node/features/wallet/repo.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/tx_sender.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::wallet {
namespace {

constexpr std::string_view kTarget = "velnar_node::wallet";

// Wipes a text (password, phrase) when the scope ends, on every path.
class WipeGuard {
 public:
  explicit WipeGuard(std::string& text) : text_(text) {}
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;
  ~WipeGuard() { wipe(text_); }

 private:
  // A reference, so the guard must be declared after the string it wipes and in the same or an
  // inner scope. Copies made from that string are not reached and need their own wipe.
  std::string& text_;
};

std::string path_text(const std::filesystem::path& path) {
  // The row keeps a text: bytes that are not UTF-8 become U+FFFD.
  const std::string raw = path.string();
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte's top bits give the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
    // is 14, so three. A continuation byte such as 0xA9 matches no case and gets 0, which marks it
    // as no valid start.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes first so that a sequence cut off at the end of the text is never read
    // past its last byte.
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      // Continuation bytes have the form 10xxxxxx, hence 2 after the shift.
      ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one is tried as a new start: C3 followed by 'a'
      // gives U+FFFD and then 'a', and the letter is not lost.
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<Secret32> secret_of_phrase(std::string_view phrase) {
  // Checked before the seed is made because seed derivation is plain key stretching over the text;
  // the word list and checksum are what catch a mistyped phrase.
  if (!bip39::is_valid_phrase(phrase)) {
    return AppError::invalid(kBadPhrase);
  }
  auto seed = bip39::seed_from_phrase(phrase);
  if (!seed) {
    return AppError::invalid(kBadPhrase);
  }
  auto key = bip32::ethereum_key(seed->view());
  if (!key) {
    return AppError::invalid(kBadPhrase);
  }
  return std::move(*key);
}

AppError key_file_error(std::string_view cause) {
  return AppError::storage("Key file error: " + std::string(cause) + ".");
}

std::shared_ptr<WalletService> WalletService::build(db::Pool pool, std::filesystem::path data_dir,
                                                    std::shared_ptr<const clock::Clock> clock, WalletOptions options) {
  return std::make_shared<WalletService>(std::move(pool), std::move(data_dir), std::move(clock), options);
}

WalletService::WalletService(db::Pool pool, std::filesystem::path data_dir, std::shared_ptr<const clock::Clock> clock,
                             WalletOptions options)
    : data_dir_(std::move(data_dir)), pool_(std::move(pool)), clock_(std::move(clock)), options_(options) {}

std::int64_t WalletService::now() const {
  const std::uint64_t t = clock_->now();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before the cast, since a value above INT64_MAX would otherwise come out negative.
  return static_cast<std::int64_t>(t > kMax ? kMax : t);
}

std::optional<core::Address> WalletService::current_address() const {
  std::shared_lock lock(address_mutex_);
  return address_;
}

void WalletService::set_address(std::optional<core::Address> address) {
  std::unique_lock lock(address_mutex_);
  address_ = address;
}

std::shared_ptr<const chain::TxSender> WalletService::bridge() const {
  std::shared_lock lock(bridge_mutex_);
  return bridge_;
}

void WalletService::set_bridge(std::shared_ptr<const chain::TxSender> sender) {
  std::shared_ptr<const chain::TxSender> previous;
  {
    std::unique_lock lock(bridge_mutex_);
    // The old sender is moved out, not overwritten in place: if this was its last reference, its
    // destructor would otherwise run while callers of bridge() wait on the mutex.
    previous = std::exchange(bridge_, std::move(sender));
  }
  // `previous` is released here, outside the lock.
}

Task<std::optional<LocalSigner>> WalletService::local_signer() const {
  // The copy lets a caller sign for as long as it likes without holding up put_signer; replacing
  // the slot later does not change a copy already given out.
  auto guard = co_await signer_lock_.read();
  co_return signer_;
}

void WalletService::on_unlocked(UnlockHook hook) {
  std::lock_guard lock(hook_mutex_);
  unlock_hook_ = std::move(hook);
}

// Swaps the signer slot and, if a key is now held, awaits the hook before returning. Create,
// import and unlock therefore finish only after their hook has. Passing an empty optional drops
// the key and skips the hook.
Task<void> WalletService::put_signer(std::optional<LocalSigner> signer) {
  // Taken before the move below, so the choice does not depend on a moved-from object.
  const bool unlocked = signer.has_value();
  {
    auto guard = co_await signer_lock_.write();
    // The replaced signer's key wipes itself as it is destroyed.
    signer_ = std::move(signer);
  }
  if (!unlocked) {
    co_return;
  }
  // A copy, run outside every lock: the hook reads the wallet again.
  UnlockHook hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = unlock_hook_;
  }
  if (hook) {
    co_await hook();
  }
}

Task<Result<std::optional<WalletOut>>> WalletService::get_wallet() const {
  VELNAR_CO_TRY_ASSIGN(auto row, co_await repo::get(pool_));
  if (!row) {
    co_return std::optional<WalletOut>();
  }
  if (row->kind == kKindMetamask) {
    // The node holds no key for a MetaMask wallet, so there is nothing to unlock and the view
    // always says unlocked, whether or not a sender is attached.
    co_return std::optional<WalletOut>(WalletOut(row->address, std::nullopt, WalletKind::Metamask, true));
  }
  bool unlocked = false;
  {
    auto guard = co_await signer_lock_.read();
    // For a local wallet the row cannot tell whether it is open; only the signer slot in memory
    // can.
    unlocked = signer_.has_value();
  }
  co_return std::optional<WalletOut>(WalletOut(row->address, std::nullopt, WalletKind::Local, unlocked));
}

Task<Result<LocalSigner>> WalletService::ensure_can_host() const {
  VELNAR_CO_TRY_ASSIGN(auto wallet, co_await get_wallet());
  if (!wallet) {
    co_return AppError::rule(ErrorCode::NotReady, kNoWallet);
  }
  if (wallet->kind == WalletKind::Metamask) {
    co_return AppError::rule(ErrorCode::MetamaskCannotHost,
                             "Hosting needs a wallet created or imported in the node; MetaMask can only rent storage.");
  }
  // The signer is fetched anew instead of trusting the view's unlocked flag, because the slot may
  // change between the two waits. Its absence here is what decides the Locked answer.
  std::optional<LocalSigner> signer = co_await local_signer();
  if (!signer) {
    co_return AppError::rule(ErrorCode::Locked, kWalletLocked);
  }
  co_return std::move(*signer);
}

Result<LocalSigner> WalletService::signer_of(const ImportWalletDto& request) {
  // validate() also checks the password, so import_address refuses a short one too, although it
  // writes no file.
  VELNAR_TRY_ASSIGN(ImportSecret secret, request.validate());
  if (secret.kind == ImportSecret::Kind::Key) {
    auto signer = LocalSigner::from_secret(secret.key);
    if (!signer) {
      return AppError::invalid("Invalid private key.");
    }
    return std::move(*signer);
  }
  VELNAR_TRY_ASSIGN(Secret32 key, secret_of_phrase(secret.phrase));
  auto signer = LocalSigner::from_secret(key);
  if (!signer) {
    return AppError::invalid(kBadPhrase);
  }
  return std::move(*signer);
}

Result<core::Address> WalletService::import_address(const ImportWalletDto& request) {
  VELNAR_TRY_ASSIGN(LocalSigner signer, signer_of(request));
  return signer.address();
}

// Any failure up to and including the row's upsert returns before the address and signer are
// touched, so the wallet held in memory stays in use. The file comes before the row so that a
// stored row does not point at a key file that was never written.
Task<Result<WalletOut>> WalletService::store_local(LocalSigner signer, std::string password) {
  WipeGuard wipe_password(password);
  const std::filesystem::path dir = keystore_dir();
  auto made = keystore::ensure_private_dir(dir);
  if (!made) {
    co_return AppError::io(core::IoError{made.error(), dir.string()});
  }
  const std::string address = address_text(signer.address());
  const std::filesystem::path path = dir / address;

  // The job owns its own copies: it may outlive this frame if the caller is cancelled.
  auto job = [path, secret = signer.secret(), password = password, params = options_.scrypt]() mutable {
    auto written = keystore::write_key_file(path, secret, password, params);
    // The guard above wipes only the string in the coroutine's frame; these captured copies belong
    // to the job and are cleared here once the file is written.
    wipe(password);
    secret.clear();
    return written;
  };
  keystore::KeystoreResult<void> written;
  try {
    // The write runs on the blocking pool because scrypt is slow by design and would stall the
    // other tasks on this thread. An exception from the pool becomes the same Storage error as a
    // failed write.
    written = co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return key_file_error(e.what());
  }
  if (!written) {
    telemetry::emit(telemetry::Level::Warn, kTarget, "không ghi được tệp khoá ví",
                    {{"path", path.string()}, {"error", written.error().message}});
    co_return key_file_error(written.error().message);
  }

  // Named arguments: GCC 12 mishandles temporaries inside co_await expressions.
  std::string kind = kKindLocal;
  std::optional<std::string> keystore_path = path_text(path);
  VELNAR_CO_TRY(co_await repo::upsert(pool_, std::move(kind), address, std::move(keystore_path), now()));
  // The address has to be read before the next line moves the signer away.
  set_address(signer.address());
  std::optional<LocalSigner> slot(std::move(signer));
  co_await put_signer(std::move(slot));
  co_return WalletOut(address, std::nullopt, WalletKind::Local, true);
}

Task<Result<WalletOut>> WalletService::create_wallet(std::string password) {
  WipeGuard wipe_password(password);
  // Checked before a phrase or a folder is made, so a refused password leaves nothing behind.
  VELNAR_CO_TRY(validate_password(password));
  auto phrase = bip39::new_phrase();
  if (!phrase) {
    co_return key_file_error(phrase.error().text());
  }
  WipeGuard wipe_phrase(*phrase);
  auto secret = secret_of_phrase(*phrase);
  if (!secret) {
    co_return key_file_error(secret.error().text());
  }
  auto signer = LocalSigner::from_secret(*secret);
  if (!signer) {
    co_return key_file_error("derived key is not a valid secp256k1 key");
  }
  // store_local takes over and wipes this copy, while the guard at the top wipes the parameter.
  std::string pw = password;
  VELNAR_CO_TRY_ASSIGN(WalletOut out, co_await store_local(std::move(*signer), std::move(pw)));
  // The answer gets its own copy, since the guard wipes the local phrase when this scope ends. It
  // is added only after the wallet has been stored, so a failed create reveals no phrase.
  out.recovery_phrase = *phrase;
  co_return out;
}

Task<Result<WalletOut>> WalletService::import_wallet(ImportWalletDto request) {
  VELNAR_CO_TRY_ASSIGN(LocalSigner signer, signer_of(request));
  std::string pw = request.password;
  co_return co_await store_local(std::move(signer), std::move(pw));
}

Task<Result<WalletOut>> WalletService::unlock(std::string password) {
  WipeGuard wipe_password(password);
  VELNAR_CO_TRY_ASSIGN(auto row, co_await repo::get(pool_));
  if (!row) {
    co_return AppError::not_found(kNoWallet);
  }
  // The kind is tested before the path, because connect_metamask stores a row without one and
  // would otherwise be answered as a missing key file.
  if (row->kind != kKindLocal) {
    co_return AppError::invalid("A MetaMask wallet is not unlocked in the node.");
  }
  if (!row->keystore) {
    co_return AppError::storage("The wallet key file is missing.");
  }
  const std::filesystem::path path = *row->keystore;
  auto job = [path, password = password]() mutable -> keystore::KeystoreResult<Secret32> {
    auto secret = keystore::read_key_file(path, password);
    wipe(password);
    return secret;
  };
  keystore::KeystoreResult<Secret32> opened;
  try {
    opened = co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return key_file_error(e.what());
  }
  if (!opened) {
    // An ordinary wrong password is not logged. Other causes, such as a missing or damaged file,
    // go to the log, while the caller gets the same sentence for both.
    if (opened.error().kind != keystore::KeystoreError::Kind::WrongPassword) {
      telemetry::emit(telemetry::Level::Warn, kTarget, "không mở được tệp khoá ví",
                      {{"path", path.string()}, {"error", opened.error().message}});
    }
    co_return AppError::rule(ErrorCode::Unauthorized, kWrongPassword);
  }
  auto signer = LocalSigner::from_secret(*opened);
  // The signer has been built by now, so the raw secret is cleared at once, also when the key
  // turned out to be invalid.
  opened->clear();
  if (!signer) {
    telemetry::emit(telemetry::Level::Warn, kTarget, "tệp khoá ví chứa khoá không hợp lệ", {{"path", path.string()}});
    co_return AppError::rule(ErrorCode::Unauthorized, kWrongPassword);
  }
  // Address and answer come from the key found in the file, not from the row's text.
  const core::Address address = signer->address();
  set_address(address);
  co_await put_signer(std::move(signer));
  co_return WalletOut(address_text(address), std::nullopt, WalletKind::Local, true);
}

Task<Result<WalletOut>> WalletService::connect_metamask(core::Address address) {
  const std::string text = address_text(address);
  std::string kind = kKindMetamask;
  std::optional<std::string> no_path;
  VELNAR_CO_TRY(co_await repo::upsert(pool_, std::move(kind), text, std::move(no_path), now()));
  std::optional<LocalSigner> empty;
  // Within this call the local key is dropped before the address changes, so it is not held beside
  // the MetaMask address. The empty slot does not run the hook.
  co_await put_signer(std::move(empty));
  set_address(address);
  co_return WalletOut(text, std::nullopt, WalletKind::Metamask, true);
}

Task<Result<void>> WalletService::restore() {
  VELNAR_CO_TRY_ASSIGN(auto row, co_await repo::get(pool_));
  if (row && row->kind == kKindMetamask) {
    // Text that does not parse gives no address, which clears the slot instead of failing the
    // start.
    set_address(chain::parse_address(row->address));
  }
  co_return Result<void>();
}

namespace {

std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left before adding, because the sum itself could wrap: with b =
  // 3600, an a ten below the maximum exceeds max - 3600 and yields the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Task<Result<transport::ReadAuth>> WalletService::read_auth() const {
  // Read before the lock: a caller queued behind a renewal judges freshness,
  // and dates a new permit, by the time it was called.
  const std::uint64_t now = clock_->now();
  auto guard = co_await permit_lock_.lock();
  // Read after the lock, unlike the time, so a caller that waited gets a permit for the wallet in
  // use now.
  const auto address = current_address();
  std::optional<std::string> owner;
  if (address) {
    owner = chain::to_hex(*address);
  }
  // A permit of an earlier wallet is not handed out for the one now in use.
  if (permit_ && permit_->expiry > add_saturated(now, kPermitRenewalMargin) && (!owner || permit_->owner == *owner)) {
    co_return *permit_;
  }
  if (!owner) {
    co_return AppError::rule(ErrorCode::Locked, kNoWallet);
  }
  transport::ReadAuth auth{*owner, add_saturated(now, kPermitLifetime), {}};
  const std::string text = transport::message(auth.owner, auth.expiry);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto signer = co_await local_signer();
  // An unlocked local key signs directly; the attached sender is asked only when there is none.
  if (signer) {
    auto signature = chain::sign_personal_message(signer->key(), bytes);
    if (!signature) {
      co_return std::move(signature).error();
    }
    auth.sig = signature->to_hex();
  } else {
    auto sender = bridge();
    if (!sender) {
      co_return AppError::rule(ErrorCode::Locked, kWalletLocked);
    }
    chain::Bytes message = bytes;
    auto signature = co_await sender->sign_message(std::move(message));
    if (!signature) {
      co_return std::move(signature).error();
    }
    auth.sig = signature->to_hex();
    // The browser's answer is outside input: a permit that hosts would refuse
    // must not sit in the cache for a day.
    auto checked = transport::verify(auth, auth.owner, now);
    if (!checked) {
      log::warn(kTarget, "chữ ký giấy phép đọc từ MetaMask không hợp lệ", {{"error", checked.error()}});
      co_return std::move(checked).error();
    }
  }
  // Reached only with a finished signature, so an error above leaves the previous permit in place.
  permit_ = auth;
  co_return auth;
}

}  // namespace velnar::node::wallet
