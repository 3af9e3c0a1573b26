// The request records of the node commands and `req`, which reads one from a
// command's JSON argument. Records holding secrets name a wrong value by its
// kind alone. Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "node/api/commands/req.hpp"
#include "node/features/orders/model.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::commands {

struct CreateWalletReq {
  std::string password;
  bool replace = false;
};

struct UnlockWalletReq {
  std::string password;
};

struct CreateFilesKeyReq {
  std::string password;
  bool replace = false;
};

struct ImportFilesKeyReq {
  std::vector<std::string> recovery_phrase;
  std::string password;
};

struct ConfirmBackupReq {
  std::vector<std::string> words;
};

struct ImportWalletReq {
  std::optional<std::vector<std::string>> recovery_phrase;
  std::optional<std::string> private_key;
  std::string password;
};

struct OpenUrlReq {
  std::string url;
};

struct OpenFolderReq {
  std::string path;
};

// The price of a quote: tagged by `mode`, "manual" with `price` or "market"
// with `slippage_bps`.
struct PricingReq {
  enum class Mode : std::uint8_t { Manual, Market };
  Mode mode = Mode::Manual;
  std::string price;               // Manual
  std::uint32_t slippage_bps = 0;  // Market

  // The manual price parsed ("Invalid price."), or the market slippage when
  // it is 100, 300, 500 or 1000 ("Slippage must be 1%, 3%, 5% or 10%.").
  Result<orders::Pricing> into_pricing() const;
};

struct QuoteOrderReq {
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint64_t duration = 0;
  PricingReq pricing;
};

struct InspectUploadReq {
  std::string path;
};

struct ListFilesReq {
  std::optional<std::string> query;
};

struct OrderIdReq {
  std::string order_id;
};

struct UploadIdReq {
  std::string upload_id;
};

struct RemoveUploadReq {
  std::string upload_id;
  bool confirm_unseen = false;
};

struct DownloadFileReq {
  std::string order_id;
  std::optional<std::string> dest_dir;
};

struct DownloadWaitReq {
  std::string order_id;
  std::string dest_dir;
  bool is_public = false;  // member `public`
};

struct CheckProviderReq {
  std::string order_id;
  std::uint32_t slot = 0;
};

struct SendReq {
  std::string token;
  std::string to;
  std::string amount;
};

struct FaucetReq {
  std::string amount;
};

// Readers of the records (found by core::read_json through the tag).
core::JsonResult<CreateWalletReq> json_read(const core::JsonValue& v, core::JsonTag<CreateWalletReq>);
core::JsonResult<UnlockWalletReq> json_read(const core::JsonValue& v, core::JsonTag<UnlockWalletReq>);
core::JsonResult<CreateFilesKeyReq> json_read(const core::JsonValue& v, core::JsonTag<CreateFilesKeyReq>);
core::JsonResult<ImportFilesKeyReq> json_read(const core::JsonValue& v, core::JsonTag<ImportFilesKeyReq>);
core::JsonResult<ConfirmBackupReq> json_read(const core::JsonValue& v, core::JsonTag<ConfirmBackupReq>);
core::JsonResult<ImportWalletReq> json_read(const core::JsonValue& v, core::JsonTag<ImportWalletReq>);
core::JsonResult<OpenUrlReq> json_read(const core::JsonValue& v, core::JsonTag<OpenUrlReq>);
core::JsonResult<OpenFolderReq> json_read(const core::JsonValue& v, core::JsonTag<OpenFolderReq>);
core::JsonResult<PricingReq> json_read(const core::JsonValue& v, core::JsonTag<PricingReq>);
core::JsonResult<QuoteOrderReq> json_read(const core::JsonValue& v, core::JsonTag<QuoteOrderReq>);
core::JsonResult<InspectUploadReq> json_read(const core::JsonValue& v, core::JsonTag<InspectUploadReq>);
core::JsonResult<ListFilesReq> json_read(const core::JsonValue& v, core::JsonTag<ListFilesReq>);
core::JsonResult<OrderIdReq> json_read(const core::JsonValue& v, core::JsonTag<OrderIdReq>);
core::JsonResult<UploadIdReq> json_read(const core::JsonValue& v, core::JsonTag<UploadIdReq>);
core::JsonResult<RemoveUploadReq> json_read(const core::JsonValue& v, core::JsonTag<RemoveUploadReq>);
core::JsonResult<DownloadFileReq> json_read(const core::JsonValue& v, core::JsonTag<DownloadFileReq>);
core::JsonResult<DownloadWaitReq> json_read(const core::JsonValue& v, core::JsonTag<DownloadWaitReq>);
core::JsonResult<CheckProviderReq> json_read(const core::JsonValue& v, core::JsonTag<CheckProviderReq>);
core::JsonResult<SendReq> json_read(const core::JsonValue& v, core::JsonTag<SendReq>);
core::JsonResult<FaucetReq> json_read(const core::JsonValue& v, core::JsonTag<FaucetReq>);

// Reads the record T (any type with a json_read, the renting records too)
// from a command's argument; failure is Invalid "Invalid request: {}.".
template <typename T>
Result<T> req(const Argument& args) {
  return read_request<T>(args, [](const core::JsonValue& v) { return core::read_json<T>(v); });
}

}  // namespace velnar::node::api::commands
