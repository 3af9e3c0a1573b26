#include "node/api/commands/requests.hpp"

#include <algorithm>
#include <array>

namespace velnar::node::api::commands {

using core::JsonResult;
using core::JsonTag;
using core::JsonValue;

namespace {

constexpr std::string_view kR = "struct R";
constexpr bool kHide = true;

}  // namespace

JsonResult<CreateWalletReq> json_read(const JsonValue& v, JsonTag<CreateWalletReq>) {
  RecordReader r(v, kR, 2, kHide);
  CreateWalletReq out;
  out.password = r.secret_text("password");
  out.replace = r.flag("replace");
  return r.result(std::move(out));
}

JsonResult<UnlockWalletReq> json_read(const JsonValue& v, JsonTag<UnlockWalletReq>) {
  RecordReader r(v, kR, 1, kHide);
  UnlockWalletReq out;
  out.password = r.secret_text("password");
  return r.result(std::move(out));
}

JsonResult<CreateFilesKeyReq> json_read(const JsonValue& v, JsonTag<CreateFilesKeyReq>) {
  RecordReader r(v, kR, 2, kHide);
  CreateFilesKeyReq out;
  out.password = r.secret_text("password");
  out.replace = r.flag("replace");
  return r.result(std::move(out));
}

JsonResult<ImportFilesKeyReq> json_read(const JsonValue& v, JsonTag<ImportFilesKeyReq>) {
  RecordReader r(v, kR, 2, kHide);
  ImportFilesKeyReq out;
  out.recovery_phrase = r.secret_words("recovery_phrase");
  out.password = r.secret_text("password");
  return r.result(std::move(out));
}

JsonResult<ConfirmBackupReq> json_read(const JsonValue& v, JsonTag<ConfirmBackupReq>) {
  RecordReader r(v, kR, 1, kHide);
  ConfirmBackupReq out;
  out.words = r.secret_words("words");
  return r.result(std::move(out));
}

JsonResult<ImportWalletReq> json_read(const JsonValue& v, JsonTag<ImportWalletReq>) {
  RecordReader r(v, kR, 3, kHide);
  ImportWalletReq out;
  out.recovery_phrase = r.optional_secret_words("recovery_phrase");
  out.private_key = r.optional_secret_text("private_key");
  out.password = r.secret_text("password");
  return r.result(std::move(out));
}

JsonResult<OpenUrlReq> json_read(const JsonValue& v, JsonTag<OpenUrlReq>) {
  RecordReader r(v, kR, 1);
  OpenUrlReq out;
  out.url = r.required<std::string>("url");
  return r.result(std::move(out));
}

JsonResult<OpenFolderReq> json_read(const JsonValue& v, JsonTag<OpenFolderReq>) {
  RecordReader r(v, kR, 1);
  OpenFolderReq out;
  out.path = r.required<std::string>("path");
  return r.result(std::move(out));
}

JsonResult<PricingReq> json_read(const JsonValue& v, JsonTag<PricingReq>) {
  static constexpr std::array<std::string_view, 2> kModes = {"manual", "market"};
  const JsonValue* tag = nullptr;
  JsonValue rest;  // the variant's fields, for the array form
  if (v.is_object()) {
    tag = v.find("mode");
    if (tag == nullptr) {
      return tl::unexpected(core::JsonError{"missing field `mode`", 0, 0});
    }
  } else if (v.is_array()) {
    if (v.size() == 0) {
      return tl::unexpected(core::JsonError{"invalid length 0, expected internally tagged enum PricingReq", 0, 0});
    }
    tag = &v.items()[0];
    rest = JsonValue::array(std::vector<JsonValue>(v.items().begin() + 1, v.items().end()));
  } else {
    return tl::unexpected(core::JsonError{core::invalid_type(v, "internally tagged enum PricingReq").message, 0, 0});
  }
  if (!tag->is_string()) {
    return tl::unexpected(core::JsonError{core::invalid_type(*tag, "variant identifier").message, 0, 0});
  }
  PricingReq out;
  if (tag->text() == "manual") {
    out.mode = PricingReq::Mode::Manual;
  } else if (tag->text() == "market") {
    out.mode = PricingReq::Mode::Market;
  } else {
    return tl::unexpected(core::JsonError{core::unknown_variant(tag->text(), kModes), 0, 0});
  }
  // The rest of the object (the tag is not a field, so it is skipped).
  const JsonValue& fields = v.is_object() ? v : rest;
  if (out.mode == PricingReq::Mode::Manual) {
    RecordReader r(fields, "struct variant PricingReq::Manual", 1);
    out.price = r.required<std::string>("price");
    return r.result(std::move(out));
  }
  RecordReader r(fields, "struct variant PricingReq::Market", 1);
  out.slippage_bps = r.required<std::uint32_t>("slippage_bps");
  return r.result(std::move(out));
}

Result<orders::Pricing> PricingReq::into_pricing() const {
  if (mode == Mode::Manual) {
    VELNAR_TRY_ASSIGN(const core::U128 value, parse_u128(price, "price"));
    return orders::Pricing::manual(value);
  }
  static constexpr std::array<std::uint32_t, 4> kSlippages = {100, 300, 500, 1000};
  if (std::find(kSlippages.begin(), kSlippages.end(), slippage_bps) == kSlippages.end()) {
    return AppError::invalid("Slippage must be 1%, 3%, 5% or 10%.");
  }
  return orders::Pricing::market(slippage_bps);
}

JsonResult<QuoteOrderReq> json_read(const JsonValue& v, JsonTag<QuoteOrderReq>) {
  RecordReader r(v, kR, 4);
  QuoteOrderReq out;
  out.shard_bytes = r.required<std::uint64_t>("shard_bytes");
  out.k = r.required<std::uint32_t>("k");
  out.duration = r.required<std::uint64_t>("duration");
  out.pricing = r.required<PricingReq>("pricing");
  return r.result(std::move(out));
}

JsonResult<InspectUploadReq> json_read(const JsonValue& v, JsonTag<InspectUploadReq>) {
  RecordReader r(v, kR, 1);
  InspectUploadReq out;
  out.path = r.required<std::string>("path");
  return r.result(std::move(out));
}

JsonResult<ListFilesReq> json_read(const JsonValue& v, JsonTag<ListFilesReq>) {
  RecordReader r(v, kR, 1);
  ListFilesReq out;
  out.query = r.optional<std::string>("query");
  return r.result(std::move(out));
}

JsonResult<OrderIdReq> json_read(const JsonValue& v, JsonTag<OrderIdReq>) {
  RecordReader r(v, "struct OrderIdReq", 1);
  OrderIdReq out;
  out.order_id = r.required<std::string>("order_id");
  return r.result(std::move(out));
}

JsonResult<UploadIdReq> json_read(const JsonValue& v, JsonTag<UploadIdReq>) {
  RecordReader r(v, "struct UploadIdReq", 1);
  UploadIdReq out;
  out.upload_id = r.required<std::string>("upload_id");
  return r.result(std::move(out));
}

JsonResult<DownloadFileReq> json_read(const JsonValue& v, JsonTag<DownloadFileReq>) {
  RecordReader r(v, kR, 2);
  DownloadFileReq out;
  out.order_id = r.required<std::string>("order_id");
  out.dest_dir = r.optional<std::string>("dest_dir");
  return r.result(std::move(out));
}

JsonResult<DownloadWaitReq> json_read(const JsonValue& v, JsonTag<DownloadWaitReq>) {
  RecordReader r(v, kR, 3);
  DownloadWaitReq out;
  out.order_id = r.required<std::string>("order_id");
  out.dest_dir = r.required<std::string>("dest_dir");
  out.is_public = r.flag("public");
  return r.result(std::move(out));
}

JsonResult<CheckProviderReq> json_read(const JsonValue& v, JsonTag<CheckProviderReq>) {
  RecordReader r(v, kR, 2);
  CheckProviderReq out;
  out.order_id = r.required<std::string>("order_id");
  out.slot = r.required<std::uint32_t>("slot");
  return r.result(std::move(out));
}

JsonResult<SendReq> json_read(const JsonValue& v, JsonTag<SendReq>) {
  RecordReader r(v, "struct SendReq", 3);
  SendReq out;
  out.token = r.required<std::string>("token");
  out.to = r.required<std::string>("to");
  out.amount = r.required<std::string>("amount");
  return r.result(std::move(out));
}

JsonResult<FaucetReq> json_read(const JsonValue& v, JsonTag<FaucetReq>) {
  RecordReader r(v, kR, 1);
  FaucetReq out;
  out.amount = r.required<std::string>("amount");
  return r.result(std::move(out));
}

}  // namespace velnar::node::api::commands
