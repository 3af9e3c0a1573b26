/*
 * Checks BridgeTxSender against a real BridgeService, with the browser and the chain replaced. The
 * fixture's opener plays the page: it takes the token from the address it is handed, records the
 * session's request in requests_ and completes the session with answer_. A FakeTransport plays the
 * chain and serves receipts_. Both are read when a call needs them, so a test may change them
 * after make().
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/features/metamask_bridge/service.hpp"
#include "node/features/metamask_bridge/testing/launched_page.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::metamask_bridge {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using chain::testing::FakeTransport;

const std::string kHashHex = "0x" + std::string(64, 'a');
// An address with letters, to show they are written in lower case.
const core::Address kAccount = *chain::parse_address("0xF39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
const core::Address kTarget = *chain::parse_address("0x00000000000000000000000000000000000000Ab");

json receipt_json(bool success) {
  return {{"transactionHash", kHashHex}, {"blockHash", kHashHex}, {"blockNumber", "0x1"},
          {"status", success ? "0x1" : "0x0"}, {"from", chain::to_hex(kAccount)}, {"gasUsed", "0x1"},
          {"logs", json::array()}};
}

// A sender whose page answers at once with `answer_`, and whose receipt
// queries are answered in turn from `receipts_` (the last one repeats).
class SenderTest : public ::testing::Test {
 protected:
  // Builds a new bridge, transport and sender and restarts the receipt sequence. The lambdas
  // capture this and look up bridge_ when they run, so the opener can be set before the bridge
  // exists. requests_ is not cleared here.
  std::shared_ptr<BridgeTxSender> make() {
    BridgeOptions options;
    options.result_wait = 1s;
    options.opener = [this](const std::string& launched) -> Result<void> {
      // The opener may be handed a redirect file or the address itself, and page_address reads
      // both. The token is the part after the last '/'.
      const std::string url = testing::page_address(launched).value_or("");
      const std::string token = url.substr(url.rfind('/') + 1);
      requests_.push_back(*bridge_->session(token));
      bridge_->complete(token, answer_);
      return {};
    };
    next_receipt_ = 0;
    bridge_ = BridgeService::build(std::move(options));
    // Stands in for the call BridgeServer makes; no server runs here, since the opener completes
    // the session directly.
    bridge_->set_port(1234);
    transport_ = std::make_shared<FakeTransport>([this](const std::string&, const std::string&) {
      // Stops at the last entry: with two answers, successive queries read 0, 1, 1, 1. receipts_
      // must not be empty, or size() - 1 wraps round and at() throws.
      const std::size_t i = std::min(next_receipt_++, receipts_.size() - 1);
      return receipts_.at(i);
    });
    BridgeSenderOptions sender_options;
    // Five tries set the query counts expected below, and 1 ms between them keeps the timeout
    // cases quick.
    sender_options.receipt_wait = chain::ReceiptWait{5, 1ms};
    return std::make_shared<BridgeTxSender>(bridge_, chain::EthRpc(transport_), 412346, kAccount, sender_options);
  }

  std::shared_ptr<BridgeService> bridge_;
  std::shared_ptr<FakeTransport> transport_;
  BridgeResult answer_ = BridgeResult::tx_hash(kHashHex);
  std::vector<BridgeKind> requests_;
  std::vector<Result<std::string>> receipts_ = {std::string("null")};
  std::size_t next_receipt_ = 0;
};

TEST_F(SenderTest, WritesTheTransactionInItsTextForms) {
  auto sender = make();
  EXPECT_EQ(sender->address(), kAccount);
  EXPECT_TRUE(runtime::testing::run_task(sender->needs_confirmation()));
  auto hash = runtime::testing::run_task(sender->submit(kTarget, {}, chain::U256()));
  ASSERT_OK(hash);
  EXPECT_EQ(chain::to_hex(*hash), kHashHex);
  // Data bytes keep their leading zero (0x0a becomes "0a"), while a quantity is written without
  // padding; the first call covers the empty forms "0x" and "0x0".
  auto big = runtime::testing::run_task(sender->submit(kTarget, {0x0a, 0xff}, chain::U256(0x1234)));
  ASSERT_OK(big);
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(to_json_text(requests_[0]).value(),
            R"({"kind":"metamask_tx","chain_id":412346,"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",)"
            R"("to":"0x00000000000000000000000000000000000000ab","data":"0x","value":"0x0"})");
  const auto& tx = std::get<MetamaskTx>(requests_[1]);
  EXPECT_EQ(tx.data, "0x0aff");
  EXPECT_EQ(tx.value, "0x1234");
}

TEST_F(SenderTest, ReadsTheHashOrRefuses) {
  struct Case {
    std::string name;
    BridgeResult answer;
    std::string error;  // empty: accepted
  };
  const std::string upper = "0X" + std::string(64, 'A');
  // A hash has 32 bytes, so 64 digits: the cases with 63 and 65 show that it is neither padded nor
  // cut. The "0x1" of the wrong kinds is no valid hash either, yet must give kNoTxHash, which
  // shows that the kind is checked first.
  const Case cases[] = {
      {"upper case with 0X", BridgeResult::tx_hash(upper), ""},
      {"no prefix", BridgeResult::tx_hash(std::string(64, 'a')), ""},
      {"63 digits", BridgeResult::tx_hash("0x" + std::string(63, 'a')), kBadTxHash},
      {"65 digits", BridgeResult::tx_hash("0x" + std::string(65, 'a')), kBadTxHash},
      {"not hex", BridgeResult::tx_hash("0x" + std::string(63, 'a') + "g"), kBadTxHash},
      {"an address", BridgeResult::address("0x1"), kNoTxHash},
      {"a signature", BridgeResult::signature("0x1"), kNoTxHash},
      {"refused", BridgeResult::error("Cancelled by user"), "Cancelled by user"},
  };
  // One sender serves all cases, because the opener reads answer_ again on each call.
  auto sender = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    auto r = runtime::testing::run_task(sender->submit(kTarget, {}, chain::U256()));
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(chain::to_hex(*r), kHashHex);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(SenderTest, SendWaitsForTheReceipt) {
  struct Case {
    std::string name;
    std::vector<Result<std::string>> receipts;
    std::string error;  // empty: the receipt comes back
    std::size_t queries;
  };
  const std::string found = receipt_json(true).dump();
  const Result<std::string> down = AppError::chain("connection refused");
  // With a limit of 5 queries, a receipt in fifth place is still found, and a lone "null" or error
  // repeats until the tries run out. A reverted receipt is final and ends the wait after one
  // query.
  const Case cases[] = {
      {"found on the last query", {"null", "null", "null", "null", found}, "", 5},
      {"transient failures are no receipt yet", {down, "null", down, found}, "", 4},
      {"reverted", {receipt_json(false).dump()}, "The transaction was reverted (" + kHashHex + ").", 1},
      {"never found", {"null"}, "Timed out waiting for the transaction receipt (" + kHashHex + ").", 5},
      {"always failing", {down}, "Timed out waiting for the transaction receipt (" + kHashHex + ").", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sender per case also brings a new transport, so the query count starts from zero.
    auto sender = make();
    receipts_ = c.receipts;
    auto r = runtime::testing::run_task(sender->send(kTarget, {}, chain::U256()));
    EXPECT_EQ(transport_->count("eth_getTransactionReceipt"), c.queries);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_TRUE(r->success);
      EXPECT_EQ(chain::to_hex(r->transaction_hash), kHashHex);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), AppError::Kind::Chain);
      // Searching backwards from position 0 tests for a prefix, as the timeout text goes on after
      // the part given in the table.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    }
  }
}

// Without a hash there is nothing to look up, so send must return the page's error before it
// touches the chain.
TEST_F(SenderTest, SendDoesNotQueryWithoutAHash) {
  auto sender = make();
  answer_ = BridgeResult::error("Cancelled by user");
  auto r = runtime::testing::run_task(sender->send(kTarget, {}, chain::U256()));
  EXPECT_ERR(r, ErrorCode::Unauthorized);
  EXPECT_TRUE(transport_->calls().empty());
}

TEST_F(SenderTest, SignsThroughThePage) {
  auto sender = make();
  auto key = *chain::SecretKey::from_hex("0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a");
  // The angle brackets must appear unescaped in the request's JSON, which is compared as text
  // below.
  const std::string text = "velnar <read> permit";
  const auto signature = chain::sign_personal_message(key, chain::Bytes(text.begin(), text.end())).value();
  // The page's text comes back exactly, letter case included.
  std::string posted = signature.to_hex();
  // Starts at 2 to leave the "0x" prefix alone. With the digits in capitals, a signature that was
  // decoded and written again in lower case would no longer match.
  for (std::size_t i = 2; i < posted.size(); ++i) {
    posted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(posted[i])));
  }
  answer_ = BridgeResult::signature(posted);
  auto raw = runtime::testing::run_task(sender->sign_text(text));
  ASSERT_OK(raw);
  EXPECT_EQ(*raw, posted);
  EXPECT_EQ(to_json_text(requests_.back()).value(),
            R"({"kind":"metamask_sign","chain_id":412346,"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",)"
            R"("message":"velnar <read> permit"})");

  // The same capitals must decode to the signature they were made from.
  auto decoded = runtime::testing::run_task(sender->sign_message(chain::Bytes(text.begin(), text.end())));
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, signature);

  struct Case {
    std::string name;
    BridgeResult answer;
    std::string error;
  };
  // The first two stop in sign_text because of their kind. The others pass it and fail when
  // decoded: 128 digits are 64 bytes, one short, and 0x1d is 29, a last byte that is refused
  // although the length is right.
  const Case cases[] = {
      {"a hash", BridgeResult::tx_hash(kHashHex), kNoSignature},
      {"an address", BridgeResult::address("0x1"), kNoSignature},
      {"64 bytes", BridgeResult::signature("0x" + std::string(128, '1')), kBadSignature},
      {"v of 29", BridgeResult::signature("0x" + std::string(128, '1') + "1d"), kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    auto r = runtime::testing::run_task(sender->sign_message(chain::Bytes(text.begin(), text.end())));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  const std::size_t asked = requests_.size();
  // 0xff cannot start a UTF-8 character, so the call must fail before a session is opened; the
  // unchanged size of requests_ shows that the opener did not run.
  auto binary = runtime::testing::run_task(sender->sign_message({0xff, 0xfe}));
  EXPECT_ERR(binary, AppError::Kind::Invalid);
  EXPECT_EQ(requests_.size(), asked);  // no page for a text MetaMask cannot show
}

}  // namespace
}  // namespace velnar::node::metamask_bridge
