/*
 * Reads request records field by field from an object or an array and settles which of several
 * failures is reported. Construction checks the value's overall shape, then one take per field
 * finds its value, fail records what went wrong, and finish picks the winner. Failures are stored
 * instead of returned at once, because in the object form the winner depends on key order, not on
 * the order of reads. The secret readers name a wrong value by its kind alone, so its content
 * stays out of the messages.
 */
#include "core/json_record.hpp"

#include <algorithm>
#include <numeric>

namespace velnar::core {
namespace {

// Line and column 0 stand for no position.
JsonError message(std::string text) { return JsonError{std::move(text), 0, 0}; }

JsonError wrong_kind(const JsonValue& v, std::string_view wanted) {
  return message("invalid type: " + kind_word(v) + ", expected " + std::string(wanted));
}

}  // namespace

std::string kind_word(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "boolean";
    case JsonValue::Kind::Number:
      // Signed, Unsigned and BigInteger numbers alike are called "integer".
      return value.number_kind() == JsonValue::NumberKind::Float ? "floating point" : "integer";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

JsonResult<std::string> read_secret(const JsonValue& v, JsonTag<std::string>) {
  if (!v.is_string()) {
    return tl::unexpected(wrong_kind(v, "a string"));
  }
  return v.text();
}

JsonResult<std::vector<std::string>> read_secret(const JsonValue& v, JsonTag<std::vector<std::string>>) {
  if (!v.is_array()) {
    return tl::unexpected(wrong_kind(v, "a sequence"));
  }
  std::vector<std::string> words;
  words.reserve(v.size());
  for (const JsonValue& item : v.items()) {
    if (!item.is_string()) {
      return tl::unexpected(wrong_kind(item, "a string"));
    }
    words.push_back(item.text());
  }
  return words;
}

JsonResult<void> refuse_repeated_keys(const JsonValue& object) {
  const auto keys = object.keys();
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, not keys, so that positions stay reachable. Stability keeps equal keys in text
  // order: for b, a, b, a the order is 1, 3, 0, 2, and the first equal neighbours name the second
  // `a`.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a].text < keys[b].text; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const JsonKey& key = keys[order[i]];
    if (key.text == keys[order[i - 1]].text) {
      return tl::unexpected(JsonError::at("duplicate field `" + key.text + "`", key.end));
    }
  }
  return {};
}

RecordReader::RecordReader(const JsonValue& value, const RecordRules& rules, std::size_t field_count)
    : value_(&value),
      name_(rules.name),
      field_count_(field_count),
      optional_last_may_be_left_out_(rules.optional_last_may_be_left_out) {
  usable_ = value.is_object() || value.is_array();
  // With usable_ false, take returns null and fail does nothing, so this error is what finish
  // reports.
  if (!usable_) {
    type_error_ = message("invalid type: " + (rules.hide_values ? kind_word(value) : value.unexpected()) +
                          ", expected " + name_);
    return;
  }
  if (rules.refuse_any_repeat && value.is_object()) {
    if (auto once = refuse_repeated_keys(value); !once) {
      // Keeps the text and drops the position. Fields can still be read afterwards, but finish
      // looks at type_error_ first.
      type_error_ = message(std::move(once).error().message);
    }
  }
}

const JsonValue* RecordReader::take(std::string_view key, Presence presence) {
  // Counts the call even when nothing is found, since in the array form the count is the element
  // index.
  const std::size_t index = next_++;
  if (!usable_) {
    return nullptr;
  }
  if (value_->is_array()) {
    if (index < value_->size()) {
      return &value_->items()[index];
    }
    const bool may_be_left_out =
        presence == Presence::Flag || (presence == Presence::Optional && optional_last_may_be_left_out_);
    // With two fields and one element, a flag asked for second has index 1, and 1 + 1 equals the
    // field count, so it may be absent.
    if (may_be_left_out && index + 1 == field_count_) {
      return nullptr;
    }
    if (!element_error_) {
      element_error_ = message("invalid length " + std::to_string(value_->size()) + ", expected " + name_ + " with " +
                               std::to_string(field_count_) + (field_count_ == 1 ? " element" : " elements"));
    }
    return nullptr;
  }
  const JsonValue* found = nullptr;
  const auto keys = value_->keys();
  // Runs to the end even after a match, as a second one has to be noticed.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].text != key) {
      continue;
    }
    if (found != nullptr) {
      // Never last-wins: a repeated member is a fault of its own.
      fail(key, message("duplicate field `" + std::string(key) + "`"));
      return nullptr;
    }
    found = &value_->items()[i];
  }
  if (found == nullptr && presence == Presence::Required && !missing_) {
    missing_ = message("missing field `" + std::string(key) + "`");
  }
  return found;
}

void RecordReader::fail(std::string_view key, JsonError error) {
  error.line = 0;
  error.column = 0;
  if (!usable_) {
    return;
  }
  if (value_->is_array()) {
    if (!element_error_) {
      element_error_ = std::move(error);
    }
    return;
  }
  // The smallest key in byte order wins: if `name` fails first and `k` later, `k` replaces it. A
  // second failure of the same key is ignored.
  if (!member_error_ || key < member_error_->first) {
    member_error_ = std::pair<std::string, JsonError>(std::string(key), std::move(error));
  }
}

JsonResult<void> RecordReader::finish() {
  if (type_error_) {
    return tl::unexpected(*type_error_);
  }
  if (value_->is_array()) {
    if (element_error_) {
      return tl::unexpected(*element_error_);
    }
    // Reached when no element failed, so a bad element is reported ahead of a surplus one.
    if (value_->size() > field_count_) {
      return tl::unexpected(
          message("invalid length " + std::to_string(value_->size()) + ", expected fewer elements in array"));
    }
    return {};
  }
  // A field that failed outranks a missing one, whichever was asked for first.
  if (member_error_) {
    return tl::unexpected(member_error_->second);
  }
  if (missing_) {
    return tl::unexpected(*missing_);
  }
  return {};
}

}  // namespace velnar::core
