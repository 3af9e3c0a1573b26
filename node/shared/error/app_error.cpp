#include "node/shared/error/app_error.hpp"

namespace velnar::node {

const std::string& AppError::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kEmpty;
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid input: " + text();
    case Kind::Rule:
      return text();
    case Kind::NotFound:
      return "not found: " + text();
    case Kind::Chain:
      return "chain: " + text();
    case Kind::Network:
      return "network: " + text();
    case Kind::Storage:
      return "storage: " + text();
    case Kind::Prover:
      return "prover: " + text();
    case Kind::Config:
      return "config: " + text();
    case Kind::Codec:
      return codec_error()->display();
    case Kind::Db:
      return db_error()->message;
    case Kind::Io:
      return io_error()->display();
  }
  return {};
}

}  // namespace velnar::node
