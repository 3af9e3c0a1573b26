// BridgeTxSender: every call opens its own bridge session; nothing is kept
// between calls and no lock is held while the page or the chain is awaited.
#include <string>
#include <utility>

#include "node/features/metamask_bridge/service.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::metamask_bridge {
namespace {

constexpr std::string_view kTarget = "velnar_node::metamask_bridge";

// Strict check, because the message goes to the page as JSON text. The lead byte gives the length
// and the first bits, and each further byte adds six: C3 A9 starts with 3 and becomes (3 << 6) |
// 0x29 = 0xE9. Empty text passes.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c >> 5) == 6) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c >> 4) == 14) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c >> 3) == 30) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off at the end is refused before its missing bytes would be read.
    if (i + len > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc >> 6) != 2) {
        return false;
      }
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses a code point written longer than needed (C0 80 gives 0 in two bytes), surrogates (ED
    // A0 80 gives 0xD800) and values past the end of Unicode (F4 90 80 80 gives 0x110000).
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// The right length is not enough: from_bytes65 may still refuse the bytes, for example for their
// last one.
std::optional<chain::Signature> parse_signature(std::string_view text) {
  auto bytes = chain::from_hex(text);
  if (!bytes || bytes->size() != 65) {
    return std::nullopt;
  }
  return chain::Signature::from_bytes65(*bytes);
}

// Separates a cancelled query, which ends send at once, from a failed one, which it retries.
bool is_cancelled(const AppError& error) {
  return error.kind() == AppError::Kind::Rule && error.code() == ErrorCode::Cancelled;
}

}  // namespace

std::string address_text(const core::Address& address) { return chain::to_hex(address); }

std::string quantity_text(const chain::U256& value) { return value.to_quantity(); }

BridgeTxSender::BridgeTxSender(std::shared_ptr<BridgeService> bridge, chain::EthRpc provider, std::uint64_t chain_id,
                               core::Address account, BridgeSenderOptions options)
    : bridge_(std::move(bridge)),
      provider_(std::move(provider)),
      chain_id_(chain_id),
      account_(account),
      options_(options) {}

// Returns as soon as the page reports a hash, without waiting for a block. An error from run, such
// as a refusal by the user, passes through. The kind is checked before the value is parsed, so a
// signature is reported as a missing hash and not as a malformed one.
Task<Result<core::Hash>> BridgeTxSender::submit(core::Address to, chain::Bytes data, chain::U256 value) const {
  BridgeKind request =
      MetamaskTx{chain_id_, address_text(account_), address_text(to), chain::to_hex(data), quantity_text(value)};
  VELNAR_CO_TRY_ASSIGN(auto result, co_await bridge_->run(std::move(request)));
  if (result.kind != BridgeResult::Kind::TxHash) {
    co_return AppError::chain(kNoTxHash);
  }
  auto hash = chain::parse_bytes32(result.value);
  if (!hash) {
    co_return AppError::chain(kBadTxHash);
  }
  co_return *hash;
}

// Submits once, then polls for the receipt. A query has three outcomes: an error, no receipt yet,
// or a receipt, whose failed status becomes an error. With attempts at 5 it makes at most 5
// queries; at 0 it goes straight to the timeout error.
Task<Result<chain::TxReceipt>> BridgeTxSender::send(core::Address to, chain::Bytes data, chain::U256 value) const {
  VELNAR_CO_TRY_ASSIGN(const core::Hash hash, co_await submit(to, std::move(data), value));
  const int attempts = options_.receipt_wait.attempts;
  bool warned = false;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto receipt = co_await provider_.receipt(hash);
    if (receipt && receipt->has_value()) {
      if (!(*receipt)->success) {
        co_return chain::reverted_error(hash);
      }
      co_return std::move(**receipt);
    }
    if (!receipt) {
      if (is_cancelled(receipt.error())) {
        co_return std::move(receipt).error();
      }
      // MetaMask has already sent the transaction: a failed query must not
      // look like a failed send, or a retry would pay twice.
      if (!warned) {
        log::warn(kTarget, "chưa đọc được biên nhận giao dịch MetaMask; thử lại",
                  {{"hash", chain::to_hex(hash)}, {"error", receipt.error()}});
        warned = true;
      }
    }
    // Tied to the provider's token, so that a cancel ends the wait without sitting out the
    // interval.
    const bool slept = co_await runtime::sleep_or_cancel(options_.receipt_wait.interval, provider_.token());
    if (!slept) {
      co_return AppError::rule(ErrorCode::Cancelled, "The wait for the transaction was cancelled.");
    }
  }
  // The hash is part of the text so that the caller can still look the transaction up instead of
  // sending it again.
  co_return AppError::chain("Timed out waiting for the transaction receipt (" + chain::to_hex(hash) +
                            "). The transaction was sent and may still be mined.");
}

Task<bool> BridgeTxSender::needs_confirmation() const { co_return true; }

// Checks the kind of the answer and hands the page's text back unparsed; sign_message does the
// decoding.
Task<Result<std::string>> BridgeTxSender::sign_text(std::string message) const {
  BridgeKind request = MetamaskSign{chain_id_, address_text(account_), std::move(message)};
  VELNAR_CO_TRY_ASSIGN(auto result, co_await bridge_->run(std::move(request)));
  if (result.kind != BridgeResult::Kind::Signature) {
    co_return AppError::chain(kNoSignature);
  }
  co_return std::move(result.value);
}

Task<Result<chain::Signature>> BridgeTxSender::sign_message(chain::Bytes message) const {
  std::string text(message.begin(), message.end());
  // Comes before sign_text, so that bytes which are not text never open a page.
  if (!is_utf8(text)) {
    co_return AppError::invalid("The message to sign is not UTF-8 text.");
  }
  VELNAR_CO_TRY_ASSIGN(auto sig, co_await sign_text(std::move(text)));
  auto signature = parse_signature(sig);
  if (!signature) {
    co_return AppError::chain(kBadSignature);
  }
  co_return *signature;
}

}  // namespace velnar::node::metamask_bridge
