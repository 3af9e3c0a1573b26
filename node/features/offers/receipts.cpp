// OfferService's speed receipts: the owner's signature checked before any
// database access, then the best receipt per (owner, period, step) kept.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/receipt.hpp"
#include "node/features/offers/service.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::offers {

namespace {

constexpr std::string_view kBadOwner = "The receipt owner is not a valid address.";
constexpr std::string_view kSignatureNotHex = "The signature is not hex.";
constexpr std::string_view kBadSignature = "Invalid receipt signature.";
constexpr std::string_view kNotOwnerSigned = "The receipt was not signed by the data owner.";
constexpr std::string_view kNoContract = "The data owner has no contract with this provider.";

// Half the secp256k1 group order, big-endian: the largest s the market accepts.
constexpr core::Bytes32 kHalfOrder = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                      0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};
// The secp256k1 group order, big-endian.
constexpr core::Bytes32 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                  0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<core::Address> receipt_owner(std::string_view text) {
  text = trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  }
  if (text.size() != 40 || !all_hex(text)) {
    return std::nullopt;
  }
  return chain::parse_address(text);
}

// The market recovers receipts the ecrecover way, which takes only v of 27 or
// 28 and s in the lower half of the order. The same signature in that form:
// a high s becomes n - s, and the recovery parity flips with it.
chain::Signature canonical(chain::Signature sig) {
  if (std::lexicographical_compare(kHalfOrder.begin(), kHalfOrder.end(), sig.s.begin(), sig.s.end())) {
    core::Bytes32 low{};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = int{kOrder[i]} - int{sig.s[i]} - borrow;
      borrow = d < 0 ? 1 : 0;
      low[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    sig.s = low;
    sig.y_parity ^= 1;
  }
  return sig;
}

}  // namespace

Task<Result<void>> OfferService::accept_receipt(std::string owner, std::uint64_t period, std::uint64_t step,
                                                std::uint64_t points, std::string signature) {
  auto self = shared_from_this();
  // 1-2. The forms of the owner and the signature.
  const std::optional<core::Address> owner_addr = receipt_owner(owner);
  if (!owner_addr) {
    co_return AppError::invalid(std::string(kBadOwner));
  }
  std::string_view sig_text = trim(signature);
  while (sig_text.starts_with("0x")) {
    sig_text.remove_prefix(2);
  }
  if (sig_text.size() % 2 != 0 || !all_hex(sig_text)) {
    co_return AppError::invalid(std::string(kSignatureNotHex));
  }
  const std::vector<std::uint8_t> sig_bytes = chain::from_hex(sig_text).value_or(std::vector<std::uint8_t>{});
  // 3-6. The signer of the receipt for this host on this market.
  VELNAR_CO_TRY_ASSIGN(core::Address me, chain_->me());
  const core::SpeedReceipt receipt{*owner_addr, me, period, step, points};
  const core::Hash digest = core::check_receipt_digest(chain_->chain_id(), chain_->market(), receipt);
  const std::optional<chain::Signature> parsed =
      sig_bytes.size() == 65 ? chain::Signature::from_bytes65(sig_bytes) : std::nullopt;
  const std::optional<core::Address> signer = parsed ? chain::recover_address(digest, *parsed) : std::nullopt;
  if (!signer) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kBadSignature));
  }
  if (*signer != *owner_addr) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kNotOwnerSigned));
  }
  // 7. A contract of that owner here.
  std::string owner_text = address_text(*owner_addr);
  std::shared_ptr<storage::StorageService> storage = storage_;
  Result<bool> has = co_await storage->owner_has_matched(owner_text);
  VELNAR_CO_TRY(has);
  if (!*has) {
    co_return AppError::rule(ErrorCode::Unauthorized, std::string(kNoContract));
  }
  // 8-10. The numbers, then the receipt kept when it has more points.
  VELNAR_CO_TRY_ASSIGN(std::int64_t period_i, storage::to_i64(period));
  VELNAR_CO_TRY_ASSIGN(std::int64_t step_i, storage::to_i64(step));
  VELNAR_CO_TRY_ASSIGN(std::int64_t points_i, storage::to_i64(points));
  std::string stored_sig = canonical(*parsed).to_hex();
  Result<std::int64_t> changed =
      co_await upsert_receipt(pool_, owner_text, period_i, step_i, points_i, std::move(stored_sig));
  VELNAR_CO_TRY(changed);
  if (*changed > 0) {
    log::debug(kOffersTarget, "nhận biên nhận tốc độ",
               {{"owner", owner_text}, {"period", period}, {"step", step}, {"points", points}});
  }
  co_return Result<void>();
}

Task<Result<std::optional<ReceiptRecord>>> OfferService::best_receipt(std::string owner, std::uint64_t period,
                                                                      std::uint64_t step) {
  auto self = shared_from_this();
  Result<std::optional<ReceiptRecord>> record = co_await get_receipt(pool_, std::move(owner), period, step);
  co_return record;
}

Task<Result<void>> OfferService::receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                                         std::uint64_t points, const std::string& signature) {
  auto self = shared_from_this();
  Result<void> r = co_await accept_receipt(owner, period, step, points, signature);
  co_return r;
}

}  // namespace velnar::node::offers
