/*
 * Checks the conversion from AppError to IpcError, its logging and its JSON text. A table drives
 * the main test: each row holds an error, the code it must give and whether it must be logged. Two
 * further tests pin that database text goes to the log and not into the record, and the exact
 * compact JSON.
 */
#include "node/api/error/ipc_error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::api {
namespace {

using telemetry::Level;
using telemetry::LogCapture;

// One case of the table: `name` labels a failure, and `logs` tells whether the conversion must
// write one ERROR event or none at all.
struct Row {
  const char* name;
  AppError error;
  std::string_view code;
  bool logs;
};

std::vector<Row> rows() {
  using C = ErrorCode;
  // First one row for each kind other than Rule, then one for each ErrorCode under Rule, then the
  // text rule. The loop cannot notice a missing row, so a new kind or code needs its row added by
  // hand. In the last row "the" splits the phrase "exceeds balance", so the code stays
  // CHAIN_ERROR.
  return {
      {"invalid", AppError::invalid("bad amount"), ipc_code::kInvalidInput, false},
      {"not found", AppError::not_found("order 7"), ipc_code::kNotFound, false},
      {"chain", AppError::chain("reverted: Paused"), ipc_code::kChainError, false},
      {"network", AppError::network("connection refused"), ipc_code::kTransportError, false},
      {"storage", AppError::storage("disk full"), ipc_code::kInternal, false},
      {"prover", AppError::prover("witness"), ipc_code::kInternal, false},
      {"config", AppError::config("no rpc"), ipc_code::kInternal, false},
      {"codec", AppError::codec(codec::CodecError::decrypt()), ipc_code::kInternal, false},
      {"io", AppError::io(core::IoError::from_errno(EACCES, "open")), ipc_code::kInternal, false},
      {"db", AppError::db(DbError{5, "database is locked"}), ipc_code::kInternal, true},
      {"rule INVALID_INPUT", AppError::rule(C::InvalidInput, "Bad."), ipc_code::kInvalidInput, false},
      {"rule CONFLICT", AppError::rule(C::Conflict, "Busy."), ipc_code::kInvalidInput, false},
      {"rule ROOT_MISMATCH", AppError::rule(C::RootMismatch, "Root."), ipc_code::kInvalidInput, false},
      {"rule NOT_FOUND", AppError::rule(C::NotFound, "Gone."), ipc_code::kNotFound, false},
      {"rule UNAUTHORIZED", AppError::rule(C::Unauthorized, "Who."), ipc_code::kWalletLocked, false},
      {"rule LOCKED", AppError::rule(C::Locked, "Locked."), ipc_code::kWalletLocked, false},
      {"rule NOT_READY", AppError::rule(C::NotReady, "Later."), ipc_code::kNotOnboarded, false},
      {"rule INSUFFICIENT_FUNDS", AppError::rule(C::InsufficientFunds, "Poor."), ipc_code::kInsufficientFunds, false},
      {"rule NETWORK", AppError::rule(C::Network, "Offline."), ipc_code::kTransportError, false},
      {"rule PROVIDER_UNAVAILABLE", AppError::rule(C::ProviderUnavailable, "None."), ipc_code::kTransportError,
       false},
      {"rule WSL_REQUIRED", AppError::rule(C::WslRequired, "WSL."), ipc_code::kWslMissing, false},
      {"rule METAMASK_CANNOT_HOST", AppError::rule(C::MetamaskCannotHost, "Node wallet."),
       ipc_code::kHostingRequiresNodeWallet, false},
      {"rule CANCELLED", AppError::rule(C::Cancelled, "Stopped."), ipc_code::kCancelled, false},
      {"rule CHAIN", AppError::rule(C::Chain, "Reverted."), ipc_code::kChainError, false},
      {"rule STORAGE", AppError::rule(C::Storage, "Disk."), ipc_code::kInternal, false},
      {"rule CRYPTO", AppError::rule(C::Crypto, "Key."), ipc_code::kInternal, false},
      {"rule PROVER", AppError::rule(C::Prover, "Proof."), ipc_code::kInternal, false},
      {"rule CONFIG", AppError::rule(C::Config, "Settings."), ipc_code::kInternal, false},
      {"rule INTERNAL", AppError::rule(C::Internal, "Oops."), ipc_code::kInternal, true},
      // The chain-text rule, under chain codes only and in any letter case.
      {"chain INSUFFICIENT", AppError::chain("execution reverted: INSUFFICIENT allowance"),
       ipc_code::kInsufficientFunds, false},
      {"chain exceeds balance", AppError::chain("ERC20: transfer amount Exceeds Balance"),
       ipc_code::kInsufficientFunds, false},
      {"rule CHAIN exceeds balance", AppError::rule(C::Chain, "Transfer amount exceeds balance."),
       ipc_code::kInsufficientFunds, false},
      {"rule NETWORK exceeds balance", AppError::rule(C::Network, "Transfer amount exceeds balance."),
       ipc_code::kTransportError, false},
      {"network insufficient", AppError::network("insufficient peers"), ipc_code::kTransportError, false},
      {"invalid insufficient", AppError::invalid("insufficient digits"), ipc_code::kInvalidInput, false},
      {"chain near miss", AppError::chain("exceeds the balance"), ipc_code::kChainError, false},
  };
}

TEST(IpcError, ConvertsEveryKindAndRuleCode) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so that the event of a logged row does not count in the checks
    // of the next one.
    LogCapture capture;
    const IpcError ipc = IpcError::from(row.error);
    EXPECT_EQ(ipc.code, row.code);
    // The user's sentence, never the display text.
    EXPECT_EQ(ipc.message, row.error.public_message());
    // Filtered by level and target: an event logged under another target would leave this list
    // empty and fail the size check.
    const auto errors = capture.events(Level::Error, "velnar_node::api");
    if (row.logs) {
      // ASSERT and not EXPECT, because the lines below read errors[0] and must not run on an empty
      // list.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, "lỗi nội bộ");
      EXPECT_EQ(errors[0].field("error"), row.error.display());
    } else {
      // Unfiltered on purpose: a row that does not log may leave no event at any level or target.
      EXPECT_TRUE(capture.events().empty());
    }
  }
}

// Uses an error text with a file path in it and the rvalue overload of from, which the table above
// does not reach.
TEST(IpcError, DatabaseTextStaysOutOfTheRecord) {
  LogCapture capture;
  AppError error = AppError::db(DbError{11, "database disk image is malformed: /home/u/secret.db"});
  // Read before the move, after which `error` need not hold its text any more.
  const std::string display = error.display();
  const IpcError ipc = IpcError::from(std::move(error));
  EXPECT_EQ(ipc.code, ipc_code::kInternal);
  EXPECT_EQ(ipc.message.find("secret.db"), std::string::npos);
  // One event in total, although the rvalue overload passes the error on to the const one.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("error"), display);
}

// The quotes inside the message show that escaping is done by the JSON writer; the expected text
// has no spaces between its tokens.
TEST(IpcError, JsonHasCodeThenMessageCompact) {
  const IpcError ipc{ipc_code::kNotFound, "Unknown command: \"x\"."};
  EXPECT_EQ(ipc.dump(), R"({"code":"NOT_FOUND","message":"Unknown command: \"x\"."})");
  EXPECT_EQ(ipc.to_json().size(), 2u);
}

}  // namespace
}  // namespace velnar::node::api
