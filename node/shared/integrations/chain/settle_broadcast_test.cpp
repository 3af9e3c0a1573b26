/*
 * Runs settle_broadcast against a scripted endpoint and checks both the fate and the number of
 * receipt reads. Each character of a script describes one polling round: a receipt request opens
 * the round, and the requests that follow it answer from the same character. The exception is the
 * second receipt read after a spent nonce, which must not open a new round. The fake therefore
 * depends on the order in which settle_broadcast makes its calls.
 */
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

// Requests go to the fake transport that each test passes beside these settings.
chain::ChainSettings broadcast_settings() {
  chain::ChainSettings c;
  c.rpc_url = "http://127.0.0.1:1";
  c.chain_id = 412346;
  return c;
}

// Only the status varies, since it alone decides between Mined and Reverted.
json receipt(const char* status) {
  return {{"transactionHash", to_hex(kTxHash)}, {"blockHash", to_hex(kTxHash)}, {"blockNumber", "0x7"},
          {"status", status},                 {"from", to_hex(core::Address{})}, {"gasUsed", "0x5208"},
          {"logs", json::array()}};
}

const core::Address kSigner = *parse_address("0x00000000000000000000000000000000000000aa");
constexpr std::uint64_t kNonce = 5;

// What the endpoint says at each read: 'r' a successful receipt, 'x' a failed
// one; no receipt and the transaction known (signer kSigner, nonce kNonce)
// with the signer's mined count at the nonce ('k'), past it ('p'), or past it
// because it was mined just then ('m', the second receipt read finds it); no
// receipt and the transaction unknown, the count at the nonce ('u') or past
// it ('U'); 'e' unreachable.
struct Script {
  std::string reads;
  std::size_t started = 0;
  bool recheck = false;
  // The counter is one ahead of the index, and the last character repeats once the script is used
  // up: in "kkr" the third round reads 'r', and "k" stays 'k' for every round. The script must
  // hold at least one character.
  char now() const { return reads[std::min(started == 0 ? 0 : started - 1, reads.size() - 1)]; }
};

Result<std::string> answer(Script& script, const std::string& method) {
  if (method == "eth_getTransactionReceipt") {
    // This is the second receipt read of a round. It leaves the counter alone, so it sees the same
    // character as the nonce count before it, and clears the flag so that the next receipt request
    // opens a new round.
    if (script.recheck) {
      script.recheck = false;
      return script.now() == 'm' ? receipt("0x1").dump() : json(nullptr).dump();
    }
    ++script.started;
  }
  const char state = script.now();
  // Tested after the counter moves, so an unreachable round still counts as started.
  if (state == 'e') {
    return AppError::network("connection refused");
  }
  if (method == "eth_getTransactionReceipt") {
    return state == 'r' || state == 'x' ? receipt(state == 'r' ? "0x1" : "0x0").dump() : json(nullptr).dump();
  }
  if (method == "eth_getTransactionByHash") {
    // In the states 'u' and 'U' the transaction is unknown, so settle_broadcast has to fall back
    // on an origin it already holds.
    const bool known = state == 'k' || state == 'p' || state == 'm';
    return known ? json({{"hash", to_hex(kTxHash)}, {"from", to_hex(kSigner)}, {"nonce", "0x5"}}).dump()
                 : json(nullptr).dump();
  }
  // eth_getTransactionCount of the signer, mined.
  const bool passed = state == 'p' || state == 'm' || state == 'U';
  // A spent nonce makes settle_broadcast ask for the receipt once more, so the next receipt
  // request is marked as that recheck. The count 0x6 is past kNonce; 0x5 is not.
  script.recheck = passed;
  return json(passed ? "0x6" : "0x5").dump();
}

TEST(SettleBroadcast, GoneOnlyByItsReceiptOrItsNonce) {
  const std::optional<TxOrigin> kept = TxOrigin{kSigner, kNonce};
  struct Case {
    std::string name;
    std::string reads;
    std::optional<TxOrigin> origin;  // what the caller kept of it
    std::optional<Kind> want;        // none: the read error
    std::size_t receipt_reads;
  };
  // The read counts include the recheck. "kkp" takes one read in each of two rounds and two in the
  // third, so four. "kU" takes one and then two, and is Dropped only because the first round
  // taught the origin. A transaction that stays open uses all four attempts.
  const std::vector<Case> cases = {
      {"mined", "r", std::nullopt, Kind::Mined, 1},
      {"reverted", "x", std::nullopt, Kind::Reverted, 1},
      {"held, then mined", "kkr", std::nullopt, Kind::Mined, 3},
      {"held throughout", "k", std::nullopt, Kind::Unconfirmed, 4},
      {"unknown throughout, nothing kept: may sit in another pool", "u", std::nullopt, Kind::Unconfirmed, 4},
      {"unknown, its nonce kept and not yet used", "u", kept, Kind::Unconfirmed, 4},
      {"unknown, its nonce kept and used by another", "U", kept, Kind::Dropped, 2},
      {"unknown and nonce past, but nothing kept", "U", std::nullopt, Kind::Unconfirmed, 4},
      {"held, then its nonce used by another", "kkp", std::nullopt, Kind::Dropped, 4},
      {"learned while held, then forgotten and passed", "kU", std::nullopt, Kind::Dropped, 3},
      {"its nonce passed because it was mined just then", "m", std::nullopt, Kind::Mined, 2},
      {"unreachable", "e", std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transport's lambda refers to this script, so the script is declared first and outlives
    // it.
    Script script{c.reads};
    auto transport = std::make_shared<testing::FakeTransport>(
        [&script](const std::string& method, const std::string&) { return answer(script, method); });
    const Chain chain = Chain::over(broadcast_settings(), transport);
    auto fate = run_task(settle_broadcast(chain, kTxHash, c.origin, ReceiptWait{4, std::chrono::milliseconds(1)},
                                          runtime::CancelToken()));
    // Checked before the error case leaves the loop body, so that case has its read count verified
    // too.
    EXPECT_EQ(transport->count("eth_getTransactionReceipt"), c.receipt_reads);
    if (!c.want) {
      EXPECT_FALSE(fate.has_value());
      continue;
    }
    ASSERT_OK(fate);
    EXPECT_EQ(fate->kind, *c.want);
    EXPECT_EQ(fate->receipt.has_value(), *c.want == Kind::Mined || *c.want == Kind::Reverted);
    // The origin must be the same whether the caller kept it or the endpoint supplied it along the
    // way.
    if (*c.want == Kind::Dropped) {
      EXPECT_EQ(fate->origin, kept);
    }
  }
}

TEST(SettleBroadcast, ACancelledPauseEndsTheWait) {
  auto transport = std::make_shared<testing::FakeTransport>(
      [](const std::string&, const std::string&) -> Result<std::string> { return json(nullptr).dump(); });
  runtime::CancelToken token;
  // The token is cancelled before the start, yet one receipt read still happens, because
  // settle_broadcast looks at the token only when it pauses. With null answers and no origin the
  // first round settles nothing, and the hour-long pause then has to end at once.
  token.cancel();
  auto fate = run_task(settle_broadcast(Chain::over(broadcast_settings(), transport), kTxHash,
                                        std::nullopt, ReceiptWait{1000, std::chrono::hours(1)}, token));
  EXPECT_ERR(fate, ErrorCode::Cancelled);
  EXPECT_EQ(transport->count("eth_getTransactionReceipt"), 1u);
}

}  // namespace
}  // namespace velnar::node::chain
