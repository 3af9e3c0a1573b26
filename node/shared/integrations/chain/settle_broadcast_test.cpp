#include "node/shared/integrations/chain/settle_broadcast.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::chain {
namespace {

using nlohmann::json;
using Kind = BroadcastFate::Kind;

const core::Hash kTxHash = *parse_bytes32("0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

config::ChainConfig broadcast_settings() {
  config::ChainConfig c;
  c.rpc_url = "http://127.0.0.1:1";
  c.chain_id = 412346;
  return c;
}

json receipt(const char* status) {
  return {{"transactionHash", to_hex(kTxHash)}, {"blockHash", to_hex(kTxHash)}, {"blockNumber", "0x7"},
          {"status", status},                 {"from", to_hex(core::Address{})}, {"gasUsed", "0x5208"},
          {"logs", json::array()}};
}

// What the endpoint says at each read: 'r' a successful receipt, 'x' a failed
// one, 'k' no receipt but the transaction known, 'u' unknown, 'e' unreachable.
struct Script {
  std::string reads;
  std::size_t at = 0;
  char now() const { return reads[std::min(at, reads.size() - 1)]; }
};

TEST(SettleBroadcast, SettlesByTheSameRulesWhoeverBroadcast) {
  struct Case {
    std::string name;
    std::string reads;
    bool wait_while_unknown;
    std::optional<Kind> want;  // none: the read error
    std::size_t receipt_reads;
  };
  const std::vector<Case> cases = {
      {"mined", "r", false, Kind::Mined, 1},
      {"reverted", "x", false, Kind::Reverted, 1},
      {"held, then mined", "kkr", false, Kind::Mined, 3},
      {"held throughout", "k", false, Kind::Unconfirmed, 4},
      {"unknown, dropped at once", "u", false, Kind::Dropped, 1},
      {"unknown, then known, then mined", "ukr", true, Kind::Mined, 3},
      {"unknown, then held to the end", "uk", true, Kind::Unconfirmed, 4},
      {"unknown throughout", "u", true, Kind::Dropped, 4},
      {"held, then gone from the pool", "kku", true, Kind::Dropped, 4},
      {"unreachable", "e", false, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.reads};
    auto transport = std::make_shared<testing::FakeTransport>(
        [&script](const std::string& method, const std::string&) -> Result<std::string> {
          const char state = script.now();
          if (state == 'e') {
            return AppError::network("connection refused");
          }
          if (method == "eth_getTransactionReceipt") {
            if (state == 'r' || state == 'x') {
              ++script.at;
              return receipt(state == 'r' ? "0x1" : "0x0").dump();
            }
            return json(nullptr).dump();
          }
          // eth_getTransactionByHash follows an empty receipt read.
          const bool known = state == 'k';
          ++script.at;
          return known ? json({{"hash", to_hex(kTxHash)}}).dump() : json(nullptr).dump();
        });
    const Chain chain = Chain::over(broadcast_settings(), transport);
    auto fate = run_task(settle_broadcast(chain, kTxHash, ReceiptWait{4, std::chrono::milliseconds(1)},
                                          c.wait_while_unknown, runtime::CancelToken()));
    EXPECT_EQ(transport->count("eth_getTransactionReceipt"), c.receipt_reads);
    if (!c.want) {
      EXPECT_FALSE(fate.has_value());
      continue;
    }
    ASSERT_OK(fate);
    EXPECT_EQ(fate->kind, *c.want);
    EXPECT_EQ(fate->receipt.has_value(), *c.want == Kind::Mined || *c.want == Kind::Reverted);
  }
}

TEST(SettleBroadcast, ACancelledPauseEndsTheWait) {
  auto transport = std::make_shared<testing::FakeTransport>(
      [](const std::string& method, const std::string&) -> Result<std::string> {
        return method == "eth_getTransactionByHash" ? json({{"hash", "0x1"}}).dump() : json(nullptr).dump();
      });
  runtime::CancelToken token;
  token.cancel();
  auto fate = run_task(settle_broadcast(Chain::over(broadcast_settings(), transport), kTxHash,
                                        ReceiptWait{1000, std::chrono::hours(1)}, false, token));
  EXPECT_ERR(fate, ErrorCode::Cancelled);
  EXPECT_EQ(transport->count("eth_getTransactionReceipt"), 1u);
}

}  // namespace
}  // namespace velnar::node::chain
