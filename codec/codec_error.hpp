// CodecError: the one error of the codec library (stream, erasure, manifest),
// with its Vietnamese display texts for the logs. Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace velnar::codec {

class CodecError {
 public:
  enum class Kind : std::uint8_t { Format, KeyMismatch, Decrypt, Param, NotEnoughShards, Erasure };

  static CodecError format(std::string_view detail) { return {Kind::Format, std::string(detail)}; }
  static CodecError key_mismatch() { return {Kind::KeyMismatch, {}}; }
  static CodecError decrypt() { return {Kind::Decrypt, {}}; }
  static CodecError param(std::string_view detail) { return {Kind::Param, std::string(detail)}; }
  static CodecError not_enough_shards() { return {Kind::NotEnoughShards, {}}; }
  static CodecError erasure(std::string_view text) { return {Kind::Erasure, std::string(text)}; }

  Kind kind() const { return kind_; }
  // The detail of Format and Param, the coder's text of Erasure; empty otherwise.
  const std::string& detail() const { return detail_; }
  // The log form, e.g. "định dạng không hợp lệ: header".
  std::string display() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <typename T>
using CodecResult = tl::expected<T, CodecError>;

}  // namespace velnar::codec
