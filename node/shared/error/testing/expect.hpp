// Test helpers for Result values: EXPECT_OK(r) and EXPECT_ERR(r, kind_or_code).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "node/shared/error/app_error.hpp"

namespace velnar::node::testing {

inline bool error_matches(const AppError& e, AppError::Kind kind) { return e.kind() == kind; }
// An ErrorCode counts only together with Kind::Rule: an error of another kind fails this check
// whatever its code() returns.
inline bool error_matches(const AppError& e, ErrorCode code) {
  return e.kind() == AppError::Kind::Rule && e.code() == code;
}

// For coroutines, where ASSERT_* cannot be used (it returns): expects an error
// of `kind`, and the error's text or "<no error>".
template <typename R>
void expect_err(const R& r, AppError::Kind kind) {
  EXPECT_FALSE(r.has_value()) << "expected an error";
  // EXPECT_FALSE records a failure but lets the function go on, so this guard keeps error() from
  // being read on a result that holds a value.
  if (!r.has_value()) {
    EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  }
}
template <typename R>
std::string err_text(const R& r) {
  return r.has_value() ? std::string("<no error>") : r.error().text();
}

}  // namespace velnar::node::testing

// Binding `r` to a const reference evaluates the expression once and keeps a temporary result
// alive until the message has been built.
#define EXPECT_OK(r)                                                         \
  do {                                                                       \
    const auto& velnar_ok_r_ = (r);                                          \
    EXPECT_TRUE(velnar_ok_r_.has_value())                                    \
        << "error: " << (velnar_ok_r_ ? std::string() : velnar_ok_r_.error().display()); \
  } while (false)

// Returns from the enclosing function on failure, so the lines after it may rely on a value; it
// needs a void function that is no coroutine.
#define ASSERT_OK(r)                                                         \
  do {                                                                       \
    const auto& velnar_ok_r_ = (r);                                          \
    ASSERT_TRUE(velnar_ok_r_.has_value())                                    \
        << "error: " << (velnar_ok_r_ ? std::string() : velnar_ok_r_.error().display()); \
  } while (false)

// `what` picks the error_matches overload: a Kind compares kinds, an ErrorCode compares codes.
// When `r` holds a value the ASSERT ends the test function, since there is no error to read, so
// coroutines need expect_err instead.
#define EXPECT_ERR(r, what)                                                             \
  do {                                                                                  \
    const auto& velnar_err_r_ = (r);                                                    \
    ASSERT_FALSE(velnar_err_r_.has_value()) << "expected an error";                     \
    EXPECT_TRUE(::velnar::node::testing::error_matches(velnar_err_r_.error(), what))    \
        << "got: " << velnar_err_r_.error().display();                                  \
  } while (false)
