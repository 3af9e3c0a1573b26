// FakeSender: a TxSender stand-in for tests of chain adapters: a fixed
// address, canned outcomes, and a record of what it was asked to send.
// Header-only; for tests on one thread.
#pragma once

#include <optional>
#include <vector>

#include "node/shared/integrations/chain/tx_sender.hpp"

namespace velnar::node::orders::testing {

class FakeSender final : public chain::TxSender {
 public:
  struct Sent {
    core::Address to{};
    chain::Bytes data;
  };

  explicit FakeSender(core::Address address) : address_(address) {}

  core::Address address() const override { return address_; }
  Task<Result<chain::TxReceipt>> send(core::Address to, chain::Bytes data, chain::U256) const override {
    sent.push_back({to, std::move(data)});
    if (failure) {
      co_return *failure;
    }
    co_return receipt;
  }
  Task<Result<core::Hash>> submit(core::Address to, chain::Bytes data, chain::U256) const override {
    sent.push_back({to, std::move(data)});
    if (failure) {
      co_return *failure;
    }
    co_return receipt.transaction_hash;
  }
  Task<bool> needs_confirmation() const override { co_return confirms; }
  Task<Result<chain::Signature>> sign_message(chain::Bytes) const override {
    co_return AppError::rule(ErrorCode::Internal, "not used here");
  }

  // What send answers (submit answers its hash), unless `failure` is set.
  chain::TxReceipt receipt;
  std::optional<AppError> failure;
  bool confirms = false;
  mutable std::vector<Sent> sent;

 private:
  core::Address address_;
};

}  // namespace velnar::node::orders::testing
