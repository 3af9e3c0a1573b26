// FakeTransport: an RpcTransport whose answers come from a test's handler,
// recording every call; CountingTransport: a pass-through that records the
// methods sent to a real transport. For tests on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/chain/rpc_transport.hpp"

namespace velnar::node::chain::testing {

// One request as the code under test passed it; params stays unparsed JSON text, so comparisons
// depend on its exact spelling.
struct RecordedCall {
  std::string method;
  std::string params;
};

class FakeTransport final : public RpcTransport {
 public:
  using Handler = std::function<Result<std::string>(const std::string& method, const std::string& params)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  Task<Result<std::string>> call(std::string method, std::string params_json,
                                 runtime::CancelToken token) const override {
    // Tested ahead of the recording, so a call cancelled beforehand reaches neither calls() nor
    // the handler.
    if (token.is_cancelled()) {
      co_return AppError::rule(ErrorCode::Cancelled, "The request was cancelled.");
    }
    // Recorded before the handler runs, so a handler that looks at calls() or count() already
    // finds the current request there, and the first call sees a count of 1.
    calls_.push_back({method, params_json});
    co_return handler_(method, params_json);
  }
  std::string origin() const override { return "http://fake.invalid"; }

  const std::vector<RecordedCall>& calls() const { return calls_; }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& c : calls_) {
      n += c.method == method ? 1 : 0;
    }
    return n;
  }

 private:
  Handler handler_;
  // Mutable because call() is const in the interface yet has to record.
  mutable std::vector<RecordedCall> calls_;
};

class CountingTransport final : public RpcTransport {
 public:
  // The inner transport must not be null, since call() and origin() use it without a test.
  explicit CountingTransport(std::shared_ptr<RpcTransport> inner) : inner_(std::move(inner)) {}

  Task<Result<std::string>> call(std::string method, std::string params_json,
                                 runtime::CancelToken token) const override {
    // Copied before the move below empties the string; requests that later fail or are cancelled
    // count too.
    methods_.push_back(method);
    // The local copy keeps the inner transport alive across the suspension, and nothing after it
    // touches this object.
    auto inner = inner_;
    auto out = co_await inner->call(std::move(method), std::move(params_json), std::move(token));
    co_return out;
  }
  std::string origin() const override { return inner_->origin(); }

  const std::vector<std::string>& methods() const { return methods_; }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : methods_) {
      n += m == method ? 1 : 0;
    }
    return n;
  }

 private:
  std::shared_ptr<RpcTransport> inner_;
  mutable std::vector<std::string> methods_;
};

}  // namespace velnar::node::chain::testing
