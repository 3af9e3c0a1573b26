// WatchOnChain against a scripted endpoint: address texts, timing as read,
// and what a missing wallet stops.
#include "node/features/slashing_watch/watch_on_chain.hpp"

#include <gtest/gtest.h>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/testing/fake_transport.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::slashing_watch {
namespace {

using runtime::testing::run_task;

// Runs the adapter over a fake transport whose responder picks its answer by the selector found in
// the request parameters. A test fills views_ before it calls the port, then checks both the
// result and the recorded calls.
class WatchOnChainTest : public ::testing::Test {
 protected:
  WatchOnChainTest()
      : transport_(std::make_shared<chain::testing::FakeTransport>(
            [this](const std::string& method, const std::string& params) -> Result<std::string> {
              // Anything but a view call gets an error, so a test that sent some other request
              // would not receive a usable answer.
              if (method != "eth_call") {
                return AppError::chain("unexpected " + method);
              }
              // proven(...) answers true; datasetSlots(...) two slots; the
              // timing views their word.
              if (params.find("0x5d789632") != std::string::npos) {
                return word(1);
              }
              // Two parallel arrays, pairing order 4 with slot 0 and order 9 with slot 2, from
              // which due_slots must return 2.
              if (params.find("0xf7808a31") != std::string::npos) {
                chain::AbiWriter w;
                const std::vector<std::uint64_t> ids{4, 9};
                const std::vector<std::uint32_t> slots{0, 2};
                w.uint64_array(ids).uint32_array(slots);
                return "\"" + chain::to_hex(w.encode()) + "\"";
              }
              // Any other selector takes the next scripted word by position, whatever it asks for;
              // at() throws once more words are read than views_ holds.
              return word(views_.at(reads_++));
            })) {
    // No wallet is set up, so calls that need the sender end in Locked.
    chain::ChainSettings settings;
    settings.market = *chain::parse_address("0x00000000000000000000000000000000000000a1");
    port_ = std::make_shared<WatchOnChain>(chain::Chain::over(settings, transport_));
  }
  // One ABI word as a quoted JSON string, the form of an eth_call result: 1 becomes 0x and 64 hex
  // digits ending in 1.
  static std::string word(std::uint64_t v) {
    chain::AbiWriter w;
    w.uint(v);
    return "\"" + chain::to_hex(w.encode()) + "\"";
  }

  // The responder reaches these two through the captured this, so they are read at call time and
  // not when the transport is built.
  std::vector<std::uint64_t> views_;
  std::size_t reads_ = 0;
  std::shared_ptr<chain::testing::FakeTransport> transport_;
  std::shared_ptr<WatchChain> port_;
};

TEST_F(WatchOnChainTest, AddressTextsAreCheckedBeforeAnyRequest) {
  // Exactly 40 digits of mixed case, so dropping or adding one gives the nearest wrong lengths.
  const std::string digits = "aBcDeF0123456789abcdef0123456789ABCDEF01";
  struct Case {
    std::string owner;
    std::string provider;
    bool valid;
  };
  // The three valid rows give each side every prefix form once: 0x, 0X and none.
  const std::vector<Case> cases = {
      {"0x" + digits, "0x" + digits, true},
      {"0X" + digits, digits, true},
      {digits, "0X" + digits, true},
      {"0x" + digits.substr(1), "0x" + digits, false},  // 39 digits
      {"0x" + digits + "0", "0x" + digits, false},      // 41 digits
      {"0x" + digits, "0x" + digits.substr(1), false},  // the provider's turn
      {"0x" + digits, "0x" + digits + "0", false},
      {"0x" + digits.substr(1) + "z", "0x" + digits, false},
      {"", "0x" + digits, false},
      {"0x" + digits, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " / " + c.provider);
    // The transport is shared by all rows, so requests are counted from this row's start.
    const std::size_t before = transport_->calls().size();
    auto proven = run_task(port_->proven(c.owner, c.provider, 5, 2));
    auto due = run_task(port_->due_slots(c.owner, c.provider, 5, 2));
    if (c.valid) {
      EXPECT_EQ(proven, true);
      EXPECT_EQ(due, std::uint64_t{2});
      // One request each for proven and due_slots.
      EXPECT_EQ(transport_->calls().size(), before + 2);
      // Valid addresses get as far as the wallet.
      EXPECT_ERR(run_task(port_->report_missed(c.owner, c.provider, 5, 2)), ErrorCode::Locked);
    } else {
      EXPECT_ERR(proven, AppError::Kind::Invalid);
      EXPECT_EQ(proven.error().text(), kInvalidAddressMessage);
      EXPECT_ERR(due, AppError::Kind::Invalid);
      // Invalid rather than Locked, although there is no wallet: the addresses are parsed before
      // the sender is needed.
      auto reported = run_task(port_->report_missed(c.owner, c.provider, 5, 2));
      EXPECT_ERR(reported, AppError::Kind::Invalid);
      EXPECT_EQ(reported.error().text(), kInvalidAddressMessage);
      EXPECT_EQ(transport_->calls().size(), before);
    }
  }
}

TEST_F(WatchOnChainTest, TimingIsReadInOrderAndUnchecked) {
  views_ = {1'700'000'000, 0, 30};
  EXPECT_EQ(run_task(port_->timing()), (Timing{1'700'000'000, 0, 30}));
  // The words are handed out by position, so the values alone would not show which view was asked
  // first; the selectors below do.
  ASSERT_EQ(transport_->calls().size(), 3u);
  EXPECT_NE(transport_->calls()[0].params.find("0xa7f0b3de"), std::string::npos);  // genesis()
  EXPECT_NE(transport_->calls()[1].params.find("0xd8901d20"), std::string::npos);  // periodLen()
  EXPECT_NE(transport_->calls()[2].params.find("0xabe11093"), std::string::npos);  // windowLen()
  EXPECT_ERR(run_task(port_->my_address()), ErrorCode::Locked);
}

}  // namespace
}  // namespace velnar::node::slashing_watch
