// ReceiptsService: signs the owner's speed receipts for the hosts that served
// an own download, keeps the latest one per host and check in receipts_signed
// and hands it to the host. Shared by reference counting; safe from any task.
// The points of one host and check are read, raised, signed and stored under
// one lock, so concurrent downloads never sign the same count twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/hash.hpp"
#include "core/schedule.hpp"
#include "node/features/receipts/ports/receipt_chain.hpp"
#include "node/features/receipts/ports/receipt_transport.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::wallet {
class WalletService;
class LocalSigner;
}  // namespace velnar::node::wallet

namespace velnar::node::receipts {

inline constexpr std::string_view kNeedsUnlockedWallet = "Signing speed receipts needs an unlocked wallet.";
inline constexpr std::string_view kNoReceiptCheck = "No check of this contract can carry a speed receipt now.";
inline constexpr std::string_view kZeroPeriodLength = "The market reports a zero period length.";
inline constexpr std::string_view kInvalidAddress = "Invalid address.";

// The 20 bytes of an address text: an optional "0x"/"0X", then exactly 40 hex
// digits of either case; Invalid "Invalid address." otherwise.
Result<core::Address> addr20(std::string_view text);

// "0x" and the lower-case hex of r, s and v = 27 + parity of the signer's
// signature over `digest` as it is. Chain error with the signer's text.
Result<std::string> sign_receipt(const wallet::LocalSigner& signer, const core::Hash& digest);

class ReceiptsService {
 public:
  ReceiptsService(db::Pool pool, std::shared_ptr<wallet::WalletService> wallet,
                  std::shared_ptr<const ReceiptChain> chain, std::shared_ptr<ReceiptTransport> net,
                  std::shared_ptr<const clock::Clock> clock);
  ReceiptsService(const ReceiptsService&) = delete;
  ReceiptsService& operator=(const ReceiptsService&) = delete;

  // Signs, stores and sends one more point for `provider` (address text) in the
  // check of `schedule` (base periods, interval at least 1) that is current
  // now. NOT_READY without an unlocked local signer or when no check that is
  // not the slot's last is current; the chain port's, database's or
  // transport's error otherwise. The stored row stays when sending fails.
  Task<Result<void>> credit(std::string provider, std::string endpoint, core::Schedule schedule);

  // The current base period: (now - genesis) / period length, the parameters
  // read once from the market and cached for the life of the service. Chain
  // error "The market reports a zero period length." for a zero length.
  Task<Result<std::uint64_t>> current_period();

 private:
  const db::Pool pool_;
  const std::shared_ptr<wallet::WalletService> wallet_;
  const std::shared_ptr<const ReceiptChain> chain_;
  const std::shared_ptr<ReceiptTransport> net_;
  const std::shared_ptr<const clock::Clock> clock_;

  runtime::AsyncMutex period_lock_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> period_cache_;  // (genesis, period length)
  // Held from reading a host's points to storing the signed receipt.
  runtime::AsyncMutex points_lock_;
};

// The shared service; only constructs (the period cache starts empty).
std::shared_ptr<ReceiptsService> build(db::Pool pool, std::shared_ptr<wallet::WalletService> wallet,
                                       std::shared_ptr<const ReceiptChain> chain,
                                       std::shared_ptr<ReceiptTransport> net,
                                       std::shared_ptr<const clock::Clock> clock);

}  // namespace velnar::node::receipts
