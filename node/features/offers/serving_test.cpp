// The read side of the offer service: the read check, whole-shard reads and
// leaf segments over a real node.db and storage folder and a scripted chain.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/multiproof.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/offers/testing/offers_fixture.hpp"
#include "node/features/offers/testing/serve_exchange.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/transport/wire.hpp"

namespace velnar::node::offers {
namespace {

using transport::ReadAuth;

// Development keys: the order's owner and someone else.
const char* const kHostKey = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
const char* const kOtherHostKey = "5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a";

// Starts at index 2 to leave the "0x" prefix in lower case.
std::string upper_hex(std::string text) {
  for (std::size_t i = 2; i < text.size(); ++i) {
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  return text;
}

// Tests run against a service whose main order belongs to a key they hold, so they can sign valid
// permits for it and, with the second key, wrong ones.
class ServingTest : public ::testing::Test, protected testing::OffersFixture {
 protected:
  ServingTest()
      : owner_key_(chain::SecretKey::from_hex(kHostKey).value()),
        other_key_(chain::SecretKey::from_hex(kOtherHostKey).value()) {
    // Replaces the filler owner that add_order writes, for which there is no signing key here.
    chain().orders[kOrder].owner = owner_key_.address();
    // offers() also creates the storage on its first call, so matched() and store_shard() work
    // only after this line.
    service_ = offers();
  }

  std::string owner_text() const { return chain::to_hex(owner_key_.address()); }

  // Signs exactly the owner text and expiry that go into the permit. Passing another key with the
  // true owner's text gives a well-formed permit from the wrong signer. If signing fails, the
  // signature is left empty and the service has to refuse it.
  ReadAuth permit(std::uint64_t expiry, const chain::SecretKey& key, std::string owner) const {
    const std::string text = transport::message(owner, expiry);
    auto sig = chain::sign_personal_message(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return ReadAuth{std::move(owner), expiry, sig ? sig->to_hex() : std::string()};
  }
  ReadAuth permit(std::uint64_t expiry) const { return permit(expiry, owner_key_, owner_text()); }

  // Stores slot's bytes and marks the record matched.
  storage::StoredShard matched(std::uint32_t slot, std::uint64_t order = kOrder) {
    storage::StoredShard shard = store_shard(slot, order);
    EXPECT_OK(run(store()->mark_matched(order, slot, "0xtx", 5)));
    // The copy was read back before mark_matched changed the stored record, so its state is
    // brought into line by hand.
    shard.state = storage::ShardState::Matched;
    return shard;
  }

  chain::SecretKey owner_key_;
  chain::SecretKey other_key_;
  std::shared_ptr<OfferService> service_;
};

// Walks authorize_read through its outcomes on one table, then checks that the public path stops
// before the order lookup.
TEST_F(ServingTest, ReadCheckFollowsPublicityPermitAndClock) {
  chain().public_orders.insert(kOrder + 1);
  chain().orders[kOrder + 1] = chain().orders[kOrder];
  const std::uint64_t now = clock().now();
  ReadAuth forged = permit(now + 60);
  // 130 hex digits make 65 bytes, so the text has the length of a signature without being the
  // owner's.
  forged.sig = "0x" + std::string(130, '1');
  // The upper-case text is also what gets signed, so this permit passes only if the owner is
  // matched without regard to hex case.
  ReadAuth upper = permit(now + 60, owner_key_, upper_hex(owner_text()));

  struct Case {
    const char* name;
    std::uint64_t order;
    std::optional<ReadAuth> auth;
    std::string code;  // the code name the requester sees; empty: allowed
    // Empty on a refused case means the message is not compared, only the code.
    std::string text;
  };
  // The expiry rows pin both ends of the window: it must lie after now and at most 604,800 seconds
  // (seven days) ahead. An expiry equal to now already counts as expired, while now + 604,800 is
  // still accepted.
  const std::vector<Case> cases = {
      {"public without permit", kOrder + 1, std::nullopt, "", ""},
      {"public with invalid permit", kOrder + 1, forged, "", ""},
      {"private without permit", kOrder, std::nullopt, "UNAUTHORIZED",
       "This data is not public: the owner's read permit is required."},
      {"unknown order with permit", 777, permit(now + 60), "NOT_FOUND", "Order not found."},
      {"upper-case owner", kOrder, upper, "", ""},
      {"expiry now", kOrder, permit(now), "UNAUTHORIZED",
       "The read permit has expired or is valid for too long."},
      {"expiry at the longest", kOrder, permit(now + 604'800), "", ""},
      {"expiry a second too far", kOrder, permit(now + 604'801), "UNAUTHORIZED",
       "The read permit has expired or is valid for too long."},
      {"another signer", kOrder, permit(now + 60, other_key_, owner_text()), "UNAUTHORIZED",
       "The read permit was not signed by the data owner."},
      {"bad signature", kOrder, forged, "UNAUTHORIZED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = run(service_->authorize_read(c.order, c.auth));
    if (c.code.empty()) {
      EXPECT_OK(r);
      continue;
    }
    // Has to be an ASSERT, since error() below may be read only when the result holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(transport::err_code(r.error()), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().public_message(), c.text);
    }
  }
  // A public order costs one chain read; a private one two.
  const std::size_t before = chain().count("get_order");
  // is_public answers true and the check returns there, so the get_order count must stay where it
  // was.
  EXPECT_OK(run(service_->authorize_read(kOrder + 1, std::nullopt)));
  EXPECT_EQ(chain().count("get_order"), before);
}

// Uses the last leaf because it sits right at the bound: the same call with an index one higher
// must be refused.
TEST_F(ServingTest, GetServesAMatchedShardsLastLeafWithItsProof) {
  const storage::StoredShard shard = matched(1);
  const ReadAuth auth = permit(clock().now() + 60);
  const std::string bytes = shard_bytes(kOrder, 1);
  // 4096 bytes in leaves of 32 make 128, so this is 127.
  const std::uint64_t last = shard.leaf_count - 1;

  auto got = run(service_->get(kOrder, 1, last, &auth));
  ASSERT_OK(got);
  EXPECT_EQ(got->len, kLen);
  core::Bytes32 expected{};
  // A leaf is the shard's raw bytes, not a hash of them: leaf 127 starts at byte 32 * 127 = 4064.
  std::memcpy(expected.data(), bytes.data() + 32 * last, 32);
  EXPECT_EQ(got->leaf, expected);
  const std::vector<std::uint64_t> indices{last};
  const std::vector<core::Bytes32> leaves{got->leaf};
  // The proof is checked against the root that storage recorded on receipt, independently of the
  // service.
  EXPECT_TRUE(core::verify_multiproof(shard.root, shard.leaf_count, indices, leaves, got->proof));

  auto out = run(service_->get(kOrder, 1, shard.leaf_count, &auth));
  EXPECT_ERR(out, AppError::Kind::Invalid);
  EXPECT_EQ(out.error().public_message(), "The check leaf is out of range.");
}

// Runs get through the real request parser and stream writer, so the answer line and the body are
// both checked as a peer would see them.
TEST_F(ServingTest, GetThroughServeStreamSendsExactlyTheShard) {
  const storage::StoredShard shard = matched(0);
  const ReadAuth auth = permit(clock().now() + 60);
  // The order is written as a literal 9 and must stay equal to kOrder, or the request asks for an
  // order the fixture never added.
  const std::string request =
      R"({"op":"get","order":9,"slot":0,"check_leaf":3,"auth":)" + transport::to_json_text(auth) + "}\n";
  std::shared_ptr<transport::ShardServer> server = service_;
  testing::Exchange x = run(testing::exchange(server, request));
  EXPECT_OK(x.served);
  auto line = transport::parse_response(x.line);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->ok);
  EXPECT_EQ(line->len, kLen);
  EXPECT_EQ(x.body, shard_bytes(kOrder, 0));

  // Refusals reach the requester as their code name only.
  const std::string denied = R"({"op":"get","order":9,"slot":0,"check_leaf":3})" "\n";
  testing::Exchange y = run(testing::exchange(server, denied));
  auto refused = transport::parse_response(y.line);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->err, "UNAUTHORIZED");
  // A refused request ends after the answer line, with not one body byte sent.
  EXPECT_EQ(y.body_bytes, 0u);
}

// Covers two reasons to refuse a shard that passes the permit check: a record not yet matched, and
// a file whose size no longer fits its record.
TEST_F(ServingTest, OnlyMatchedWholeShardsAreServed) {
  add_order(7);
  // Without this the permit would be refused first and the storage check never reached.
  chain().orders[7].owner = owner_key_.address();
  const ReadAuth auth = permit(clock().now() + 60);
  store_shard(2, 7);  // still matching
  auto matching = run(service_->get(7, 2, 0, &auth));
  EXPECT_ERR(matching, AppError::Kind::NotFound);
  EXPECT_EQ(matching.error().public_message(), "Shard 7/2 is not stored here.");
  // segment looks the shard up through get_matched as get does, so the refusal has the same text.
  auto seg = run(service_->segment(7, 2, 0, 1, &auth));
  EXPECT_EQ(seg.error().public_message(), "Shard 7/2 is not stored here.");

  // A shard file cut short on disk.
  const storage::StoredShard shard = matched(0);
  // Drops one leaf, leaving 4064 bytes while the record still says 4096. Leaf 0 is inside the
  // range and still on disk, so only the size check can refuse it.
  std::filesystem::resize_file(store()->shard_path(kOrder, 0), kLen - 32);
  auto shortened = run(service_->get(kOrder, 0, 0, &auth));
  EXPECT_ERR(shortened, AppError::Kind::Storage);
  EXPECT_EQ(shortened.error().public_message(), "The shard size on disk is wrong.");
}

TEST_F(ServingTest, SegmentChecksCountAndRangeAndProvesTheLeaves) {
  const storage::StoredShard shard = matched(2);
  const ReadAuth auth = permit(clock().now() + 60);
  const std::string bytes = shard_bytes(kOrder, 2);
  // The ranges in the table are written for 128 leaves and mean nothing for another shard size.
  ASSERT_EQ(shard.leaf_count, 128u);
  // This is 2^64 - 11. Adding the case's count of 20 wraps to 9, which looks like a valid end
  // unless the overflow is caught.
  const std::uint64_t near_end = std::numeric_limits<std::uint64_t>::max() - 10;

  struct Case {
    const char* name;
    std::uint32_t slot;
    std::uint64_t first;
    std::uint32_t count;
    std::string error;  // empty: served
  };
  // Slot 1 holds nothing: a count refusal there shows no storage was read.
  const std::vector<Case> cases = {
      {"count 0", 1, 0, 0, "The leaf count must be between 1 and 128."},
      {"count 129", 1, 0, 129, "The leaf count must be between 1 and 128."},
      {"128 ending at the last leaf", 2, 0, 128, ""},
      {"one leaf", 2, 127, 1, ""},
      {"a run in the middle", 2, 5, 9, ""},
      {"one past the end", 2, 1, 128, "The requested range is out of bounds."},
      {"first near 2^64", 2, near_end, 20, "The requested range is out of bounds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(service_->segment(kOrder, c.slot, c.first, c.count, &auth));
    if (!c.error.empty()) {
      EXPECT_ERR(r, AppError::Kind::Invalid);
      // EXPECT_ERR does not end the test, so a result that unexpectedly succeeded must not be
      // asked for its error.
      if (!r) {
        EXPECT_EQ(r.error().public_message(), c.error);
      }
      continue;
    }
    ASSERT_OK(r);
    ASSERT_EQ(r->data.size(), 32u * c.count);
    // The leaves come back joined in index order, so the data equals one unbroken piece of the
    // shard.
    EXPECT_EQ(0, std::memcmp(r->data.data(), bytes.data() + 32 * c.first, r->data.size()));
    std::vector<std::uint64_t> indices;
    // The flat data is cut back into 32-byte leaves, each paired with its absolute index in the
    // shard, since the proof is tied to those positions.
    std::vector<core::Bytes32> leaves(c.count);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      indices.push_back(c.first + i);
      std::memcpy(leaves[i].data(), r->data.data() + 32 * i, 32);
    }
    EXPECT_TRUE(core::verify_multiproof(shard.root, shard.leaf_count, indices, leaves, r->proof));
  }
}

}  // namespace
}  // namespace velnar::node::offers
