// ScriptedMarket: a fake chain endpoint for the hosting adapters' tests that
// answers eth_call by the call's selector and other methods by name, and
// fails everything else like a dead endpoint. Test thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "node/shared/integrations/chain/abi.hpp"
#include "node/shared/integrations/chain/chain_settings.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"

namespace velnar::node::offers::testing {

class ScriptedMarket {
 public:
  std::map<std::string, Result<std::string>> calls;   // selector hex ("0x1234abcd") -> result JSON
  std::map<std::string, Result<std::string>> others;  // method -> result JSON

  std::shared_ptr<chain::testing::FakeTransport> transport() {
    return std::make_shared<chain::testing::FakeTransport>([this](const std::string& method, const std::string& params) {
      if (method == "eth_call") {
        const std::string data = nlohmann::json::parse(params).at(0).at("data").get<std::string>();
        auto it = calls.find(data.substr(0, 10));
        if (it != calls.end()) {
          return it->second;
        }
      } else if (auto it = others.find(method); it != others.end()) {
        return it->second;
      }
      return Result<std::string>(AppError::chain("POST http://fake.invalid: connection refused"));
    });
  }
};

// The selector of a view or call record, as ScriptedMarket keys it.
template <typename Call>
std::string selector() {
  return chain::to_hex(chain::selector_of(Call::kSignature));
}

// The JSON result text of answer bytes.
inline std::string hex_result(const chain::Bytes& bytes) { return nlohmann::json(chain::to_hex(bytes)).dump(); }

// Chain settings naming the fake endpoint and fixed contract addresses.
inline chain::ChainSettings scripted_settings() {
  chain::ChainSettings c;
  c.rpc_url = "http://fake.invalid";
  c.chain_id = 412346;
  c.market = *chain::parse_address("0x00000000000000000000000000000000000000aa");
  c.zodi = *chain::parse_address("0x00000000000000000000000000000000000000bb");
  return c;
}

// What a node answers for a call the contract reverted.
inline AppError revert_error() {
  return AppError::chain("rpc error 3: execution reverted: custom error 0x1b2c3d4e (data 0x1b2c3d4e)");
}

}  // namespace velnar::node::offers::testing
