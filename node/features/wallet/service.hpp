// WalletService: the node's one wallet. Keeps the `wallet` row, writes and
// opens the key files under <data>/keystore, holds the unlocked signer, the
// address in use and the attached MetaMask sender, and answers the wallet view.
// Shared by reference counting; every operation may be called from any task
// at once (the slots have their own locks, none held across another wait).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/hash.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/features/wallet/keystore.hpp"
#include "node/features/wallet/local_signer.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/async_rw_lock.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain {
class TxSender;
}  // namespace velnar::node::chain

namespace velnar::node::wallet {

// A read permit is issued for a day and handed out again while more than an
// hour of it is left.
inline constexpr std::uint64_t kPermitLifetime = 86'400;
inline constexpr std::uint64_t kPermitRenewalMargin = 3'600;

struct WalletOptions {
  // The key files' scrypt cost; tests lower it, the node keeps the default.
  keystore::ScryptParams scrypt{};
};

// Sentences shared with the key service.
inline constexpr const char* kNoWallet = "No wallet yet: create, import or connect one first.";
inline constexpr const char* kWalletLocked = "The wallet is locked. Enter your password to unlock it.";
inline constexpr const char* kWrongPassword = "Wrong password.";
inline constexpr const char* kBadPhrase = "This recovery phrase is not valid.";

// The secret at m/44'/60'/0'/0/0 of a BIP-39 phrase (words joined by single
// spaces, empty passphrase). Invalid "This recovery phrase is not valid." for
// an unknown word, a bad checksum or a failed derivation.
Result<Secret32> secret_of_phrase(std::string_view phrase);

// "Key file error: {}." as a Storage error.
AppError key_file_error(std::string_view cause);

class WalletService {
 public:
  // Run after the wallet comes to hold an unlocked key (create, import,
  // unlock). Its failures are its own to log.
  using UnlockHook = std::function<Task<void>()>;

  static std::shared_ptr<WalletService> build(db::Pool pool, std::filesystem::path data_dir,
                                              std::shared_ptr<const clock::Clock> clock, WalletOptions options = {});

  WalletService(db::Pool pool, std::filesystem::path data_dir, std::shared_ptr<const clock::Clock> clock,
                WalletOptions options);

  std::filesystem::path keystore_dir() const { return data_dir_ / "keystore"; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const WalletOptions& options() const { return options_; }
  // The clock's seconds as a signed value, saturated at INT64_MAX.
  std::int64_t now() const;

  std::optional<core::Address> current_address() const;
  void set_address(std::optional<core::Address> address);
  // The attached MetaMask sender, or null.
  std::shared_ptr<const chain::TxSender> bridge() const;
  void set_bridge(std::shared_ptr<const chain::TxSender> sender);

  // A copy of the unlocked signer, or none.
  Task<std::optional<LocalSigner>> local_signer() const;
  // The wallet view of the stored row, or none without a row. Db error.
  Task<Result<std::optional<WalletOut>>> get_wallet() const;
  // The unlocked local signer for hosting; NOT_READY, METAMASK_CANNOT_HOST or
  // LOCKED rule errors otherwise.
  Task<Result<LocalSigner>> ensure_can_host() const;

  // The signer that an import request gives (its checks and sentences), and
  // only its address.
  static Result<LocalSigner> signer_of(const ImportWalletDto& request);
  static Result<core::Address> import_address(const ImportWalletDto& request);

  // Writes the key file <keystore>/<address> (0600, atomically, on the blocking
  // pool), then the row, then sets the address and the signer. Io error when
  // the folder cannot be made, Storage "Key file error: {}." when the file
  // cannot be written, Db error; on failure the slots are unchanged.
  Task<Result<WalletOut>> store_local(LocalSigner signer, std::string password);
  // A new 12-word wallet; the answer carries the phrase.
  Task<Result<WalletOut>> create_wallet(std::string password);
  Task<Result<WalletOut>> import_wallet(ImportWalletDto request);
  // Opens the stored key file. NotFound without a row, Invalid for MetaMask,
  // Storage without a path, UNAUTHORIZED "Wrong password." for any failure to
  // open the file (a missing or damaged file is logged at WARN).
  Task<Result<WalletOut>> unlock(std::string password);
  // Makes the MetaMask account the wallet and drops any local signer.
  Task<Result<WalletOut>> connect_metamask(core::Address address);
  // At start: sets the address of a stored MetaMask wallet; a local wallet stays locked.
  Task<Result<void>> restore();
  // Sets the hook that create, import and unlock await once their key is held
  // (no lock of this service is held meanwhile); an empty hook removes it.
  void on_unlocked(UnlockHook hook);

  // A read permit of the wallet in use: the cached one while it has more than
  // an hour left and names the address in use, else a new one for a day,
  // signed by the unlocked key or through the attached MetaMask sender (whose
  // signature must pass the permit check before it is cached). LOCKED "No
  // wallet yet: ..." or "The wallet is locked. ..."; a Chain error when local
  // signing fails; the MetaMask sender's errors unchanged; UNAUTHORIZED from
  // the permit check. Calls are serialised, so concurrent callers share one
  // signature; a failure leaves the cache as it was.
  Task<Result<transport::ReadAuth>> read_auth() const;

 private:
  Task<void> put_signer(std::optional<LocalSigner> signer);

  const std::filesystem::path data_dir_;
  const db::Pool pool_;
  const std::shared_ptr<const clock::Clock> clock_;
  const WalletOptions options_;

  mutable runtime::AsyncRwLock signer_lock_;
  std::optional<LocalSigner> signer_;

  mutable std::shared_mutex address_mutex_;
  std::optional<core::Address> address_;

  mutable std::shared_mutex bridge_mutex_;
  std::shared_ptr<const chain::TxSender> bridge_;

  mutable std::mutex hook_mutex_;
  UnlockHook unlock_hook_;

  // Held for a whole read_auth call, MetaMask's prompt included.
  mutable runtime::AsyncMutex permit_lock_;
  mutable std::optional<transport::ReadAuth> permit_;
};

}  // namespace velnar::node::wallet
