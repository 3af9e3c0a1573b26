/*
 * Turns the JSON for starting an upload and for placing an order into checked requests, in two
 * stages. The json_read overloads settle only the shape: which fields are there, their types and
 * which price variant was chosen. validate() then consumes the record, checks the values and
 * returns the request or the first failure. It also looks at the disk, so the same input can pass
 * at one time and fail at another.
 */
#include "node/features/orders/dto.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/json_record.hpp"

namespace velnar::node::orders {
namespace {

using core::JsonError;
using core::JsonResult;
using core::JsonValue;

// An absent key has no position of its own, so the error points at the end of the value that lacks
// it.
JsonError missing(std::string_view key, const JsonValue& at) {
  return JsonError::at("missing field `" + std::string(key) + "`", at.end());
}

// The renting records: a trailing optional field may be left out of an
// array, and a repeated key fails before anything else.
constexpr core::RecordRules record_rules(std::string_view name) {
  return {.name = name, .optional_last_may_be_left_out = true, .refuse_any_repeat = true};
}

// stat follows symbolic links, so a link to a regular file passes and a dangling one does not. Any
// stat failure counts as "not there", including a parent folder that may not be searched. The
// answer holds only for the moment of the call.
bool names_kind(const std::filesystem::path& path, bool folder_ok) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode) || (folder_ok && S_ISDIR(st.st_mode));
}

// Both ends are allowed: 1 and kMaxDuration pass. As the type is unsigned, the lower test refuses
// just 0.
Result<void> check_duration(std::uint64_t duration) {
  if (duration < 1 || duration > kMaxDuration) {
    return AppError::invalid(std::string(kBadDurationMessage));
  }
  return {};
}

Result<void> check_k(std::uint32_t k) {
  if (k < 1 || k > kMaxK) {
    return AppError::invalid(std::string(kBadKMessage));
  }
  return {};
}

// Unlike std::isspace this does not depend on the locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Trims both ends, drops one leading plus and reads the rest as a decimal, so " +250 " gives 250.
// Zero is a readable number but not a price, so it gets a message of its own.
Result<U128> parse_price(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  // Only one sign is removed and no trimming follows: "++5" reaches the number parser as "+5", and
  // "+ 5" as " 5".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  const auto value = core::u128_from_decimal(text);
  if (!value) {
    return AppError::invalid(std::string(kBadPriceMessage));
  }
  if (*value == 0) {
    return AppError::invalid(std::string(kZeroPriceMessage));
  }
  return *value;
}

// Callable only on an rvalue because it moves the path out, and it does so before the first check,
// so the DTO is spent even on failure. The order of checks (path, k, price, duration) decides
// which message is returned when several values are bad.
Result<StartUpload> StartUploadDto::validate() && {
  StartUpload out;
  out.path = std::move(path);
  if (!names_kind(out.path, true)) {
    return AppError::invalid(std::string(kNoSourceMessage));
  }
  VELNAR_TRY(check_k(k));
  VELNAR_TRY_ASSIGN(out.price, parse_price(price));
  VELNAR_TRY(check_duration(duration));
  out.duration = duration;
  out.k = k;
  return out;
}

Result<PlaceOrder> PlaceOrderDto::validate() && {
  PlaceOrder out;
  out.path = std::move(path);
  // A folder is refused here, while StartUploadDto accepts one.
  if (!names_kind(out.path, false)) {
    return AppError::invalid(std::string(kNoFileMessage));
  }
  VELNAR_TRY(check_duration(duration));
  out.duration = duration;
  // k may be absent; it is then passed on as absent rather than replaced by a default.
  if (k) {
    VELNAR_TRY(check_k(*k));
  }
  out.k = k;
  // Only the field belonging to the chosen kind is read; the other one is neither checked nor
  // passed on.
  if (price.kind == PriceChoice::Kind::Manual) {
    VELNAR_TRY_ASSIGN(const U128 value, parse_price(price.price));
    out.pricing = Pricing::manual(value);
  } else {
    // Basis points, so these are 1, 3, 5 and 10 percent. This is a fixed list, not a range: 200 is
    // refused although it lies between two allowed values.
    static constexpr std::array<std::uint32_t, 4> kSlippages = {100, 300, 500, 1000};
    if (std::find(kSlippages.begin(), kSlippages.end(), price.slippage_bps) == kSlippages.end()) {
      return AppError::invalid(std::string(kBadSlippageMessage));
    }
    out.pricing = Pricing::market(price.slippage_bps);
  }
  return out;
}

JsonResult<StartUploadDto> json_read(const JsonValue& value, core::JsonTag<StartUploadDto>) {
  using T = StartUploadDto;
  return core::read_record<T>(value, record_rules("struct StartUploadDto"), core::field("path", &T::path),
                              core::field("k", &T::k), core::field("price", &T::price),
                              core::field("duration", &T::duration));
}

JsonResult<PlaceOrderDto> json_read(const JsonValue& value, core::JsonTag<PlaceOrderDto>) {
  using T = PlaceOrderDto;
  // k is listed last because just a trailing optional field may be left out of the array form;
  // moving it would change which arrays are accepted.
  return core::read_record<T>(value, record_rules("struct PlaceOrderDto"), core::field("path", &T::path),
                              core::field("duration", &T::duration), core::field("price", &T::price),
                              core::field("k", &T::k));
}

// Accepts two spellings of the same choice: an object such as
// {"kind":"market","slippage_bps":300}, or an array with the kind first, such as ["market",300].
JsonResult<PriceChoice> json_read(const JsonValue& value, core::JsonTag<PriceChoice>) {
  // Serves only the error text for an unknown kind, so a new kind must be added both here and in
  // the comparisons below.
  static constexpr std::array<std::string_view, 2> kKinds = {"manual", "market"};
  const auto kind_of = [](const JsonValue& tag) -> JsonResult<PriceChoice::Kind> {
    if (!tag.is_string()) {
      return tl::unexpected(core::invalid_type(tag, "variant identifier"));
    }
    if (tag.text() == "manual") {
      return PriceChoice::Kind::Manual;
    }
    if (tag.text() == "market") {
      return PriceChoice::Kind::Market;
    }
    return tl::unexpected(JsonError::at(core::unknown_variant(tag.text(), kKinds), tag.end()));
  };
  // The variant's one field from its value.
  const auto read_content = [](PriceChoice& out, const JsonValue& v) -> JsonResult<void> {
    // Relies on out.kind being set already; both callers assign it before they come here.
    if (out.kind == PriceChoice::Kind::Manual) {
      auto got = core::read_json<std::string>(v);
      if (!got) {
        return tl::unexpected(std::move(got).error());
      }
      out.price = std::move(*got);
    } else {
      auto got = core::read_json<std::uint32_t>(v);
      if (!got) {
        return tl::unexpected(std::move(got).error());
      }
      out.slippage_bps = *got;
    }
    return {};
  };
  PriceChoice out;
  if (value.is_object()) {
    // Runs before the lookup of "kind", so a repeated key is reported even when a field is missing
    // as well.
    if (auto r = core::refuse_repeated_keys(value); !r) {
      return tl::unexpected(std::move(r).error());
    }
    const JsonValue* tag = value.find("kind");
    if (tag == nullptr) {
      return tl::unexpected(missing("kind", value));
    }
    auto kind = kind_of(*tag);
    if (!kind) {
      return tl::unexpected(std::move(kind).error());
    }
    out.kind = *kind;
    // Other keys are not looked at, so a manual choice that also carries slippage_bps is accepted
    // and that value ignored.
    const std::string_view key = out.kind == PriceChoice::Kind::Manual ? "price" : "slippage_bps";
    const JsonValue* content = value.find(key);
    if (content == nullptr) {
      return tl::unexpected(missing(key, value));
    }
    if (auto r = read_content(out, *content); !r) {
      return tl::unexpected(std::move(r).error());
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() == 0) {
      return tl::unexpected(missing("kind", value));
    }
    auto kind = kind_of(value.items()[0]);
    if (!kind) {
      return tl::unexpected(std::move(kind).error());
    }
    out.kind = *kind;
    // Lengths in the messages leave out the kind: ["market"] reports length 0, and
    // ["market",300,1] reports length 2.
    const std::size_t rest = value.size() - 1;
    if (rest == 0) {
      const char* variant = out.kind == PriceChoice::Kind::Manual ? "Manual" : "Market";
      return tl::unexpected(JsonError::at(
          std::string("invalid length 0, expected struct variant PriceChoice::") + variant + " with 1 element",
          value.end()));
    }
    if (rest > 1) {
      return tl::unexpected(
          JsonError::at("invalid length " + std::to_string(rest) + ", expected 1 element in sequence", value.end()));
    }
    if (auto r = read_content(out, value.items()[1]); !r) {
      return tl::unexpected(std::move(r).error());
    }
    return out;
  }
  // Reached by anything that is neither object nor array, for example the bare string "market".
  return tl::unexpected(core::invalid_type(value, "internally tagged enum PriceChoice"));
}

}  // namespace velnar::node::orders
