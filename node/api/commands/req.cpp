#include "node/api/commands/req.hpp"

namespace velnar::node::api::commands {

using core::JsonError;
using core::JsonValue;

namespace {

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
      return value.number_kind() == JsonValue::NumberKind::Float ? "floating point" : "integer";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

RecordReader::RecordReader(const JsonValue& value, std::string_view name, std::size_t field_count, bool hide_values)
    : value_(&value), name_(name), field_count_(field_count) {
  usable_ = value.is_object() || value.is_array();
  if (!usable_) {
    type_error_ = message("invalid type: " + (hide_values ? kind_word(value) : value.unexpected()) + ", expected " +
                          name_);
  }
}

const JsonValue* RecordReader::take(std::string_view field, Presence presence) {
  const std::size_t index = next_++;
  if (!usable_) {
    return nullptr;
  }
  if (value_->is_array()) {
    if (index < value_->size()) {
      return &value_->items()[index];
    }
    if (presence == Presence::Flag && index + 1 == field_count_) {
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
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].text != field) {
      continue;
    }
    if (found != nullptr) {
      // Never last-wins: a repeated member is a fault of its own.
      fail(field, message("duplicate field `" + std::string(field) + "`"));
      return nullptr;
    }
    found = &value_->items()[i];
  }
  if (found == nullptr && presence == Presence::Required && !missing_) {
    missing_ = message("missing field `" + std::string(field) + "`");
  }
  return found;
}

void RecordReader::fail(std::string_view field, JsonError error) {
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
  if (!member_error_ || field < member_error_->first) {
    member_error_ = std::pair<std::string, JsonError>(std::string(field), std::move(error));
  }
}

bool RecordReader::flag(std::string_view field) {
  const JsonValue* v = take(field, Presence::Flag);
  return v == nullptr ? false : accept<bool>(field, core::read_json<bool>(*v));
}

std::string RecordReader::secret_text(std::string_view field) {
  const JsonValue* v = take(field, Presence::Required);
  if (v == nullptr) {
    return {};
  }
  if (!v->is_string()) {
    fail(field, wrong_kind(*v, "a string"));
    return {};
  }
  return v->text();
}

std::optional<std::string> RecordReader::optional_secret_text(std::string_view field) {
  const JsonValue* v = take(field, Presence::Optional);
  if (v == nullptr || v->is_null()) {
    return std::nullopt;
  }
  if (!v->is_string()) {
    fail(field, wrong_kind(*v, "a string"));
    return std::nullopt;
  }
  return v->text();
}

namespace {

core::JsonResult<std::vector<std::string>> secret_list(const JsonValue& v) {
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

}  // namespace

std::vector<std::string> RecordReader::secret_words(std::string_view field) {
  const JsonValue* v = take(field, Presence::Required);
  return v == nullptr ? std::vector<std::string>{} : accept<std::vector<std::string>>(field, secret_list(*v));
}

std::optional<std::vector<std::string>> RecordReader::optional_secret_words(std::string_view field) {
  const JsonValue* v = take(field, Presence::Optional);
  if (v == nullptr || v->is_null()) {
    return std::nullopt;
  }
  return accept<std::vector<std::string>>(field, secret_list(*v));
}

core::JsonResult<void> RecordReader::finish() {
  if (type_error_) {
    return tl::unexpected(*type_error_);
  }
  if (value_->is_array()) {
    if (element_error_) {
      return tl::unexpected(*element_error_);
    }
    if (value_->size() > field_count_) {
      return tl::unexpected(
          message("invalid length " + std::to_string(value_->size()) + ", expected fewer elements in array"));
    }
    return {};
  }
  if (member_error_) {
    return tl::unexpected(member_error_->second);
  }
  if (missing_) {
    return tl::unexpected(*missing_);
  }
  return {};
}

AppError invalid_request(const JsonError& error) { return AppError::invalid("Invalid request: " + error.message + "."); }

}  // namespace velnar::node::api::commands
