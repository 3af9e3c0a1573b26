/*
 * Turns a CodecError's kind into its Vietnamese log text, appending detail_ only for Format, Param
 * and Erasure.
 */
#include "codec/codec_error.hpp"

namespace velnar::codec {

std::string CodecError::display() const {
  switch (kind_) {
    case Kind::Format:
      return "định dạng không hợp lệ: " + detail_;
    case Kind::KeyMismatch:
      return "khoá không khớp cam kết khoá của file";
    case Kind::Decrypt:
      return "giải mã thất bại (dữ liệu bị sửa hoặc sai khoá)";
    case Kind::Param:
      return "tham số không hợp lệ: " + detail_;
    case Kind::NotEnoughShards:
      return "không đủ mảnh để dựng lại dữ liệu";
    case Kind::Erasure:
      return "erasure coding: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators, since each case returns.
  return {};
}

}  // namespace velnar::codec
