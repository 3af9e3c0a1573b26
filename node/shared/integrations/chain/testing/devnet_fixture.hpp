// DevnetTest: a GoogleTest fixture over the shared development chain: an
// io_context for the test's tasks, HTTP transports and senders bound to it,
// and raw JSON-RPC calls for anvil's own methods. One fixture per test; use
// from the test's thread only.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/chain/local_sender.hpp"
#include "node/shared/integrations/chain/testing/devnet.hpp"

namespace velnar::node::chain::testing {

class DevnetTest : public ::testing::Test {
 protected:
  // Runs a task on the fixture's context until it (and everything it spawned) ends.
  template <typename T>
  T run(Task<T> task) {
    std::exception_ptr error;
    std::optional<T> value;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) {
        value.emplace(std::move(v));
      }
    });
    io_.restart();
    io_.run();
    if (error) {
      std::rethrow_exception(error);
    }
    return std::move(*value);
  }

  Devnet& net() { return Devnet::shared(); }

  std::shared_ptr<RpcTransport> transport() {
    auto t = http_transport(net().rpc_url(), io_.get_executor());
    if (!t) {
      ADD_FAILURE() << t.error().display();
      return nullptr;
    }
    return *t;
  }

  chain::ChainSettings settings() {
    chain::ChainSettings c;
    c.rpc_url = net().rpc_url();
    c.chain_id = net().chain_id();
    c.market = net().market();
    c.zodi = net().zodi();
    return c;
  }

  SecretKey key(std::size_t account) { return *SecretKey::from_hex(net().accounts().at(account).private_key); }
  const core::Address& address(std::size_t account) { return net().accounts().at(account).address; }

  std::shared_ptr<LocalSender> local_sender(std::size_t account, LocalSenderOptions options = {}) {
    if (options.chain_id == 0) {
      options.chain_id = net().chain_id();
    }
    return LocalSender::create(transport(), key(account), std::move(options));
  }

  Chain chain(std::shared_ptr<const TxSender> sender = nullptr, ChainOptions options = {}) {
    Chain c = Chain::over(settings(), transport(), std::move(options));
    return sender ? c.with_sender(std::move(sender)) : c;
  }

  // A raw JSON-RPC call (anvil's own methods); fails the test on error. It
  // runs on a context of its own, so tasks spawned on the fixture's context do
  // not advance meanwhile.
  nlohmann::json rpc(const std::string& method, const nlohmann::json& params) {
    Result<nlohmann::json> out = try_rpc(method, params);
    if (!out) {
      ADD_FAILURE() << method << ": " << out.error().display();
      return nullptr;
    }
    return std::move(*out);
  }

  // The same call, its error answered instead of failing the test.
  Result<nlohmann::json> try_rpc(const std::string& method, const nlohmann::json& params) {
    boost::asio::io_context io;
    std::optional<Result<std::string>> out;
    {
      auto t = http_transport(net().rpc_url(), io.get_executor());
      EthRpc eth(*t);
      boost::asio::co_spawn(io, eth.raw_call(method, params.dump()),
                            [&out](std::exception_ptr, Result<std::string> r) { out.emplace(std::move(r)); });
      io.run();
    }
    if (!out) {
      return AppError::network("no answer");
    }
    if (!*out) {
      return std::move(*out).error();
    }
    return nlohmann::json::parse(**out);
  }

  boost::asio::io_context io_;
};

}  // namespace velnar::node::chain::testing
