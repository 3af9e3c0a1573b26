/*
 * Builds one error per factory and checks its kind and exact log text, then the numeric values of
 * the enumeration and the equality operator.
 */
#include "codec/codec_error.hpp"

#include <gtest/gtest.h>

namespace velnar::codec {
namespace {

TEST(CodecError, DisplayTexts) {
  struct Case {
    CodecError error;
    CodecError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {CodecError::format("header"), CodecError::Kind::Format, "định dạng không hợp lệ: header"},
      {CodecError::key_mismatch(), CodecError::Kind::KeyMismatch, "khoá không khớp cam kết khoá của file"},
      {CodecError::decrypt(), CodecError::Kind::Decrypt, "giải mã thất bại (dữ liệu bị sửa hoặc sai khoá)"},
      {CodecError::param("k quá lớn"), CodecError::Kind::Param, "tham số không hợp lệ: k quá lớn"},
      {CodecError::not_enough_shards(), CodecError::Kind::NotEnoughShards, "không đủ mảnh để dựng lại dữ liệu"},
      {CodecError::erasure("bad shard"), CodecError::Kind::Erasure, "erasure coding: bad shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    // display() returns a std::string, so this compares the characters with c.text, not pointers.
    EXPECT_EQ(c.error.display(), c.text);
  }
  // The variants keep their order.
  EXPECT_EQ(static_cast<int>(CodecError::Kind::Format), 0);
  // The enumerators have no explicit values, so adding or removing one before Erasure shifts this
  // number.
  EXPECT_EQ(static_cast<int>(CodecError::Kind::Erasure), 5);
  // Both have kind Format; they differ only through detail_, which the defaulted comparison
  // includes.
  EXPECT_NE(CodecError::format("header"), CodecError::format("version"));
}

}  // namespace
}  // namespace velnar::codec
