// AppError, the one error type of the node, its rule codes, and Result<T>.
// An error has a display text (for the logs) and a public message (one English
// sentence for the user). Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "codec/codec_error.hpp"
#include "core/io_error.hpp"

namespace velnar::node {

// Rule codes, in their fixed order; the JSON form is the upper-snake-case name.
enum class ErrorCode : std::uint8_t {
  InvalidInput,
  NotFound,
  Conflict,
  Unauthorized,
  Locked,
  NotReady,
  InsufficientFunds,
  RootMismatch,
  ProviderUnavailable,
  WslRequired,
  MetamaskCannotHost,
  Cancelled,
  Chain,
  Network,
  Storage,
  Crypto,
  Prover,
  Config,
  Internal,
};
inline constexpr int kErrorCodeCount = 19;

// "INVALID_INPUT", ...: the JSON and peer-protocol form.
std::string_view code_json(ErrorCode code);
// "InvalidInput", ...: the form in log fields.
std::string_view code_name(ErrorCode code);
// The code of a JSON name; none for an unknown name.
std::optional<ErrorCode> code_from_json(std::string_view name);

// The database layer's error: SQLite's result code (or -1 for a pool error)
// and its message, which is also its display text.
struct DbError {
  int code = -1;
  std::string message;
  friend bool operator==(const DbError&, const DbError&) = default;
};

class AppError {
 public:
  enum class Kind : std::uint8_t { Invalid, Rule, NotFound, Chain, Network, Storage, Prover, Config, Codec, Db, Io };

  static AppError invalid(std::string message) { return AppError(Kind::Invalid, std::move(message)); }
  static AppError rule(ErrorCode code, std::string message) {
    AppError e(Kind::Rule, std::move(message));
    e.code_ = code;
    return e;
  }
  static AppError not_found(std::string text) { return AppError(Kind::NotFound, std::move(text)); }
  static AppError chain(std::string text) { return AppError(Kind::Chain, std::move(text)); }
  static AppError network(std::string text) { return AppError(Kind::Network, std::move(text)); }
  static AppError storage(std::string text) { return AppError(Kind::Storage, std::move(text)); }
  static AppError prover(std::string text) { return AppError(Kind::Prover, std::move(text)); }
  static AppError config(std::string text) { return AppError(Kind::Config, std::move(text)); }
  static AppError codec(codec::CodecError error) { return AppError(std::move(error)); }
  static AppError db(DbError error) { return AppError(std::move(error)); }
  static AppError io(core::IoError error) { return AppError(std::move(error)); }

  Kind kind() const { return kind_; }
  // The rule's code; for other variants the code a peer is told (see code_for_peer).
  ErrorCode code() const { return code_for_peer(); }
  // The text of the text variants (Invalid, Rule, NotFound, Chain, ... Config); empty otherwise.
  const std::string& text() const;
  const codec::CodecError* codec_error() const { return std::get_if<codec::CodecError>(&payload_); }
  const DbError* db_error() const { return std::get_if<DbError>(&payload_); }
  const core::IoError* io_error() const { return std::get_if<core::IoError>(&payload_); }

  // The log form: "invalid input: {}", "chain: {}", the rule's message, ...
  std::string display() const;
  // One English sentence for the user.
  std::string public_message() const;
  // The ErrorCode under which the error crosses the peer protocol.
  ErrorCode code_for_peer() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
  explicit AppError(codec::CodecError e) : kind_(Kind::Codec), payload_(std::move(e)) {}
  explicit AppError(DbError e) : kind_(Kind::Db), payload_(std::move(e)) {}
  explicit AppError(core::IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}

  Kind kind_;
  ErrorCode code_ = ErrorCode::Internal;
  std::variant<std::string, codec::CodecError, DbError, core::IoError> payload_;
};

// A one-line user sentence from a fixed prefix and a raw message.
std::string sentence(std::string_view prefix, std::string_view raw);

// The user sentence of a chain client's error text.
std::string chain_sentence(std::string_view text);

template <typename T>
class [[nodiscard]] Result : public tl::expected<T, AppError> {
 public:
  using Base = tl::expected<T, AppError>;
  using Base::Base;
  Result(AppError error) : Base(tl::unexpect, std::move(error)) {}  // NOLINT: implicit on purpose
  Result(Base base) : Base(std::move(base)) {}                       // NOLINT
};

inline tl::unexpected<AppError> fail(AppError error) { return tl::unexpected<AppError>(std::move(error)); }

}  // namespace velnar::node

#define VELNAR_CONCAT_INNER(a, b) a##b
#define VELNAR_CONCAT(a, b) VELNAR_CONCAT_INNER(a, b)

// VELNAR_TRY(expr): returns the error of a failed Result from the enclosing function.
#define VELNAR_TRY(expr)                                                          \
  do {                                                                            \
    auto&& velnar_try_r_ = (expr);                                                \
    if (!velnar_try_r_) {                                                         \
      return ::tl::unexpected<::velnar::node::AppError>(std::move(velnar_try_r_).error()); \
    }                                                                             \
  } while (false)

// VELNAR_TRY_ASSIGN(lhs, expr): `lhs = *expr` or return its error. lhs may declare (`auto x`).
#define VELNAR_TRY_ASSIGN(lhs, expr) VELNAR_TRY_ASSIGN_IMPL(VELNAR_CONCAT(velnar_try_, __LINE__), lhs, expr, return)
#define VELNAR_CO_TRY(expr)                                                       \
  do {                                                                            \
    auto&& velnar_try_r_ = (expr);                                                \
    if (!velnar_try_r_) {                                                         \
      co_return ::tl::unexpected<::velnar::node::AppError>(std::move(velnar_try_r_).error()); \
    }                                                                             \
  } while (false)
#define VELNAR_CO_TRY_ASSIGN(lhs, expr) \
  VELNAR_TRY_ASSIGN_IMPL(VELNAR_CONCAT(velnar_try_, __LINE__), lhs, expr, co_return)

#define VELNAR_TRY_ASSIGN_IMPL(tmp, lhs, expr, ret)                             \
  auto tmp = (expr);                                                            \
  if (!tmp) {                                                                   \
    ret ::tl::unexpected<::velnar::node::AppError>(std::move(tmp).error());     \
  }                                                                             \
  lhs = std::move(*tmp)
