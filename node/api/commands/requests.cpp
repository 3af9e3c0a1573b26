/*
 * Defines how each request record is read from JSON: which key fills which member, what may be
 * left out, and what name a refusal shows. The json_read overloads are chosen by their JsonTag
 * type and, apart from the one for PricingReq, pass a list of fields to read_record; the order of
 * that list is also the order of the array form. Ids and prices stay as text here, and
 * into_pricing and the number parsers check them afterwards.
 */
#include "node/api/commands/requests.hpp"

#include <algorithm>
#include <array>

#include "core/json_record.hpp"

namespace velnar::node::api::commands {

using core::field;
using core::flag;
using core::JsonResult;
using core::JsonTag;
using core::JsonValue;
using core::read_record;
using core::secret;

namespace {

// The records of one command each are all named R; those holding secrets
// name a wrong value by its kind alone.
constexpr core::RecordRules kR{.name = "struct R"};
// hide_values also covers a wrong value for the record as a whole, so a password sent in place of
// the object is not echoed.
constexpr core::RecordRules kSecretR{.name = "struct R", .hide_values = true};

}  // namespace

// replace may be left out, but null is refused as not a boolean.
JsonResult<CreateWalletReq> json_read(const JsonValue& v, JsonTag<CreateWalletReq>) {
  using T = CreateWalletReq;
  return read_record<T>(v, kSecretR, secret("password", &T::password), flag("replace", &T::replace));
}

JsonResult<UnlockWalletReq> json_read(const JsonValue& v, JsonTag<UnlockWalletReq>) {
  return read_record<UnlockWalletReq>(v, kSecretR, secret("password", &UnlockWalletReq::password));
}

JsonResult<CreateFilesKeyReq> json_read(const JsonValue& v, JsonTag<CreateFilesKeyReq>) {
  using T = CreateFilesKeyReq;
  return read_record<T>(v, kSecretR, secret("password", &T::password), flag("replace", &T::replace));
}

// The phrase is a list of words; one text holding all of them is refused.
JsonResult<ImportFilesKeyReq> json_read(const JsonValue& v, JsonTag<ImportFilesKeyReq>) {
  using T = ImportFilesKeyReq;
  return read_record<T>(v, kSecretR, secret("recovery_phrase", &T::recovery_phrase), secret("password", &T::password));
}

JsonResult<ConfirmBackupReq> json_read(const JsonValue& v, JsonTag<ConfirmBackupReq>) {
  return read_record<ConfirmBackupReq>(v, kSecretR, secret("words", &ConfirmBackupReq::words));
}

// Phrase and key may both be absent and the record still reads, so success here does not mean
// there is something to import.
JsonResult<ImportWalletReq> json_read(const JsonValue& v, JsonTag<ImportWalletReq>) {
  using T = ImportWalletReq;
  return read_record<T>(v, kSecretR, secret("recovery_phrase", &T::recovery_phrase),
                        secret("private_key", &T::private_key), secret("password", &T::password));
}

JsonResult<OpenUrlReq> json_read(const JsonValue& v, JsonTag<OpenUrlReq>) {
  return read_record<OpenUrlReq>(v, kR, field("url", &OpenUrlReq::url));
}

JsonResult<OpenFolderReq> json_read(const JsonValue& v, JsonTag<OpenFolderReq>) {
  return read_record<OpenFolderReq>(v, kR, field("path", &OpenFolderReq::path));
}

// Accepts an object with a mode key or an array that starts with the mode. The mode decides which
// other field is read, so it is found and checked first.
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
    // Drops the mode so that the value moves to position 0: ["market", 300] leaves [300].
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
    // Matching is exact, so "Market" is refused, and the message lists both modes.
    return tl::unexpected(core::JsonError{core::unknown_variant(tag->text(), kModes), 0, 0});
  }
  // The rest of the object (the tag is not a field, so it is skipped).
  const JsonValue& fields = v.is_object() ? v : rest;
  const bool manual = out.mode == PricingReq::Mode::Manual;
  const std::string_view name = manual ? "struct variant PricingReq::Manual" : "struct variant PricingReq::Market";
  core::RecordReader r(fields, {.name = name}, 1);
  // Only the chosen variant's field is read; the other keeps its default, so look at mode before
  // using price or slippage_bps.
  if (manual) {
    r.read(out.price, "price");
  } else {
    r.read(out.slippage_bps, "slippage_bps");
  }
  return r.result(std::move(out));
}

// The price is still text at this point and gets its first check here; a malformed one gives
// "Invalid price.".
Result<orders::Pricing> PricingReq::into_pricing() const {
  if (mode == Mode::Manual) {
    VELNAR_TRY_ASSIGN(const core::U128 value, parse_u128(price, "price"));
    return orders::Pricing::manual(value);
  }
  // In hundredths of a percent: 100 is 1%, 1000 is 10%. The error text below repeats the list, so
  // change both together.
  static constexpr std::array<std::uint32_t, 4> kSlippages = {100, 300, 500, 1000};
  if (std::find(kSlippages.begin(), kSlippages.end(), slippage_bps) == kSlippages.end()) {
    return AppError::invalid("Slippage must be 1%, 3%, 5% or 10%.");
  }
  return orders::Pricing::market(slippage_bps);
}

// The array form follows this order: [1, 1, 1, ["market", 300]]. The inner array goes to the
// PricingReq reader.
JsonResult<QuoteOrderReq> json_read(const JsonValue& v, JsonTag<QuoteOrderReq>) {
  using T = QuoteOrderReq;
  return read_record<T>(v, kR, field("shard_bytes", &T::shard_bytes), field("k", &T::k),
                        field("duration", &T::duration), field("pricing", &T::pricing));
}

JsonResult<InspectUploadReq> json_read(const JsonValue& v, JsonTag<InspectUploadReq>) {
  return read_record<InspectUploadReq>(v, kR, field("path", &InspectUploadReq::path));
}

JsonResult<ListFilesReq> json_read(const JsonValue& v, JsonTag<ListFilesReq>) {
  return read_record<ListFilesReq>(v, kR, field("query", &ListFilesReq::query));
}

// The id must be JSON text; the number 12 is refused. parse_u64 reads the digits later.
JsonResult<OrderIdReq> json_read(const JsonValue& v, JsonTag<OrderIdReq>) {
  return read_record<OrderIdReq>(v, {.name = "struct OrderIdReq"}, field("order_id", &OrderIdReq::order_id));
}

JsonResult<UploadIdReq> json_read(const JsonValue& v, JsonTag<UploadIdReq>) {
  return read_record<UploadIdReq>(v, {.name = "struct UploadIdReq"}, field("upload_id", &UploadIdReq::upload_id));
}

// The flag comes last, so ["7"] without it still reads.
JsonResult<RemoveUploadReq> json_read(const JsonValue& v, JsonTag<RemoveUploadReq>) {
  using T = RemoveUploadReq;
  // Named as the other upload commands' record: its answers stay the same.
  return read_record<T>(v, {.name = "struct UploadIdReq"}, field("upload_id", &T::upload_id),
                        flag("confirm_unseen", &T::confirm_unseen));
}

// dest_dir may be null here, but the array form must still hold it: ["1", null] reads, ["1"] does
// not.
JsonResult<DownloadFileReq> json_read(const JsonValue& v, JsonTag<DownloadFileReq>) {
  using T = DownloadFileReq;
  return read_record<T>(v, kR, field("order_id", &T::order_id), field("dest_dir", &T::dest_dir));
}

// Unlike in DownloadFileReq, a null dest_dir is refused. The JSON key is "public", a C++ keyword,
// so the member has to be named differently.
JsonResult<DownloadWaitReq> json_read(const JsonValue& v, JsonTag<DownloadWaitReq>) {
  using T = DownloadWaitReq;
  return read_record<T>(v, kR, field("order_id", &T::order_id), field("dest_dir", &T::dest_dir),
                        flag("public", &T::is_public));
}

JsonResult<CheckProviderReq> json_read(const JsonValue& v, JsonTag<CheckProviderReq>) {
  using T = CheckProviderReq;
  return read_record<T>(v, kR, field("order_id", &T::order_id), field("slot", &T::slot));
}

// Changing this order changes what an array means and which missing field is named first: an empty
// object reports token.
JsonResult<SendReq> json_read(const JsonValue& v, JsonTag<SendReq>) {
  using T = SendReq;
  return read_record<T>(v, {.name = "struct SendReq"}, field("token", &T::token), field("to", &T::to),
                        field("amount", &T::amount));
}

JsonResult<FaucetReq> json_read(const JsonValue& v, JsonTag<FaucetReq>) {
  return read_record<FaucetReq>(v, kR, field("amount", &FaucetReq::amount));
}

}  // namespace velnar::node::api::commands
