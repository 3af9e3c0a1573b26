#include "node/features/orders/dto.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace velnar::node::orders {
namespace {

using core::JsonError;
using core::JsonResult;
using core::JsonValue;

// One declared field: its key and how its value is read into the record.
template <typename Record>
struct Field {
  std::string_view key;
  bool required;
  std::function<JsonResult<void>(const JsonValue&, Record&)> read;
};

template <typename T, typename Record>
Field<Record> field(std::string_view key, bool required, T Record::*member) {
  return Field<Record>{key, required, [member](const JsonValue& v, Record& r) -> JsonResult<void> {
                         auto got = core::read_json<T>(v);
                         if (!got) {
                           return tl::unexpected(std::move(got).error());
                         }
                         r.*member = std::move(*got);
                         return {};
                       }};
}

JsonError missing(std::string_view key, const JsonValue& at) {
  return JsonError::at("missing field `" + std::string(key) + "`", at.end());
}

// A repeated key fails, whatever the value was parsed by.
JsonResult<void> refuse_repeats(const JsonValue& object) {
  std::vector<std::size_t> order(object.keys().size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return object.keys()[a].text < object.keys()[b].text; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto& key = object.keys()[order[i]];
    if (key.text == object.keys()[order[i - 1]].text) {
      return tl::unexpected(JsonError::at("duplicate field `" + key.text + "`", key.end));
    }
  }
  return {};
}

// Reads a record: from an object, the declared keys' values in the keys'
// byte order, then the first missing required field in declaration order;
// from an array, the fields in order, at least `min_items` of them.
template <typename Record>
JsonResult<Record> read_record(const JsonValue& v, std::string_view expected, const std::vector<Field<Record>>& fields,
                               std::size_t min_items) {
  Record record;
  if (v.is_object()) {
    if (auto r = refuse_repeats(v); !r) {
      return tl::unexpected(std::move(r).error());
    }
    std::vector<std::size_t> order(v.keys().size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v.keys()[a].text < v.keys()[b].text; });
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t i : order) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].key == v.keys()[i].text) {
          seen[f] = true;
          if (auto r = fields[f].read(v.items()[i], record); !r) {
            return tl::unexpected(std::move(r).error());
          }
        }
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].required && !seen[f]) {
        return tl::unexpected(missing(fields[f].key, v));
      }
    }
    return record;
  }
  if (v.is_array()) {
    const std::size_t size = v.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f >= size) {
        if (f < min_items) {
          return tl::unexpected(JsonError::at("invalid length " + std::to_string(size) + ", expected " +
                                                  std::string(expected) + " with " + std::to_string(fields.size()) +
                                                  " elements",
                                              v.end()));
        }
        break;
      }
      if (auto r = fields[f].read(v.items()[f], record); !r) {
        return tl::unexpected(std::move(r).error());
      }
    }
    if (size > fields.size()) {
      return tl::unexpected(
          JsonError::at("invalid length " + std::to_string(size) + ", expected fewer elements in array", v.end()));
    }
    return record;
  }
  return tl::unexpected(core::invalid_type(v, expected));
}

bool names_kind(const std::filesystem::path& path, bool folder_ok) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode) || (folder_ok && S_ISDIR(st.st_mode));
}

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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<U128> parse_price(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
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
  if (!names_kind(out.path, false)) {
    return AppError::invalid(std::string(kNoFileMessage));
  }
  VELNAR_TRY(check_duration(duration));
  out.duration = duration;
  if (k) {
    VELNAR_TRY(check_k(*k));
  }
  out.k = k;
  if (price.kind == PriceChoice::Kind::Manual) {
    VELNAR_TRY_ASSIGN(const U128 value, parse_price(price.price));
    out.pricing = Pricing::manual(value);
  } else {
    static constexpr std::array<std::uint32_t, 4> kSlippages = {100, 300, 500, 1000};
    if (std::find(kSlippages.begin(), kSlippages.end(), price.slippage_bps) == kSlippages.end()) {
      return AppError::invalid(std::string(kBadSlippageMessage));
    }
    out.pricing = Pricing::market(price.slippage_bps);
  }
  return out;
}

JsonResult<StartUploadDto> json_read(const JsonValue& value, core::JsonTag<StartUploadDto>) {
  static const std::vector<Field<StartUploadDto>> fields = {
      field("path", true, &StartUploadDto::path),
      field("k", true, &StartUploadDto::k),
      field("price", true, &StartUploadDto::price),
      field("duration", true, &StartUploadDto::duration),
  };
  return read_record(value, "struct StartUploadDto", fields, 4);
}

JsonResult<PlaceOrderDto> json_read(const JsonValue& value, core::JsonTag<PlaceOrderDto>) {
  static const std::vector<Field<PlaceOrderDto>> fields = {
      field("path", true, &PlaceOrderDto::path),
      field("duration", true, &PlaceOrderDto::duration),
      field("price", true, &PlaceOrderDto::price),
      field("k", false, &PlaceOrderDto::k),
  };
  return read_record(value, "struct PlaceOrderDto", fields, 3);
}

JsonResult<PriceChoice> json_read(const JsonValue& value, core::JsonTag<PriceChoice>) {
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
    if (auto r = refuse_repeats(value); !r) {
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
  return tl::unexpected(core::invalid_type(value, "internally tagged enum PriceChoice"));
}

}  // namespace velnar::node::orders
