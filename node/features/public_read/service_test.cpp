/*
 * Runs the publishing service against a real database, key service and chain index, with the
 * market alone replaced by a scripted chain. The fixture seals manifests under the root key that
 * the service will later fetch, so a test can compare the published key with the one it sealed.
 * The tests cover a successful publication and its repeat, the order of the refusals, and failures
 * of the send and of the index write. Rows are bent with direct SQL where the index service has to
 * be given a state that placing an order does not produce.
 */
#include "node/features/public_read/service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>


#include "codec/manifest.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/public_read/testing/scripted_public_chain.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/db/testing/pool_test.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::public_read {
namespace {

constexpr const char* kWalletKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// Lower case on purpose of the comparison: the first test stores the same address in upper case.
// The scripted chain answers this text whatever wallet was imported.
constexpr const char* kMe = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";

class PublicReadTest : public db::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    // 1024 is a low scrypt cost, so deriving the key in each test's set-up stays quick.
    wallet_ = wallet::WalletService::build(*pool_, dir_.path(), clock_,
                                           wallet::WalletOptions{wallet::keystore::ScryptParams{1024, 8, 1}});
    keys_ = keys::build(*pool_, dir_.path(), wallet_);
    // The import comes before root_key(), whose value is unwrapped directly. place() seals under
    // this root_, the same key the service reads back through keys_.
    ASSERT_TRUE(run(keys_->import_wallet(wallet::ImportWalletDto(kWalletKey, "password1"))).has_value());
    root_ = run(keys_->root_key()).value();
    sync_ = chain_sync::build(*pool_, clock_, 0);
    chain_->set_address(kMe);
    service_ = build(sync_, keys_, chain_);
    file_key_.fill(0x5C);
  }
  void TearDown() override {
    service_.reset();
    PoolTest::TearDown();
  }


  // Order `id` owned by `owner`, its manifest sealed under `root`.
  void place(std::uint64_t id, std::string owner, core::Bytes32 root) {
    codec::Manifest m;
    m.name = "report.pdf";
    m.roots = {chain::to_hex(file_key_)};
    m.leaf_counts = {1};
    m.file_key = chain::to_hex(file_key_);
    chain_sync::NewOrder o;
    o.order_id = id;
    o.owner = std::move(owner);
    o.step = 1;
    o.checks = 1;
    o.k = 1;
    // The key bytes double as the one root here and in the manifest. mark_public looks at the
    // owner, file_key and manifest of the row, so the other fields just complete it.
    o.roots = {file_key_};
    o.leaf_counts = {1};
    o.manifest = codec::manifest::seal(root, codec::ManifestNonce{}, m).value();
    ASSERT_TRUE(run(sync_->record_placed(std::move(o))).has_value());
  }
  // Gives nullopt both for a missing order and for one without a key, so a test expecting nullopt
  // must have placed the order first.
  std::optional<std::string> stored_key(std::uint64_t id) {
    auto order = run(sync_->order(id)).value();
    return order ? order->file_key : std::nullopt;
  }

  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(1'700'000'000);
  std::shared_ptr<wallet::WalletService> wallet_;
  std::shared_ptr<keys::KeysService> keys_;
  core::Bytes32 root_{};
  core::Bytes32 file_key_{};
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  std::shared_ptr<testing::ScriptedPublicChain> chain_ = std::make_shared<testing::ScriptedPublicChain>();
  std::shared_ptr<PublicReadService> service_;
};

TEST_F(PublicReadTest, PublishesTheManifestKeyForAnOwnerInAnyLetterCaseAndRaisesTheIndexVersion) {
  place(12, "0xF39FD6E51AAD88F6F4CE6AB8827279CFFFB92266", root_);
  // Taken after place(), so that the later rise of the version comes from recording the key and
  // not from placing the order.
  const std::uint64_t before = sync_->version();
  Result<std::string> tx = run(service_->mark_public(12));
  ASSERT_TRUE(tx.has_value()) << tx.error().display();
  EXPECT_EQ(*tx, "0x" + std::string(64, 'a'));
  ASSERT_EQ(chain_->sent().size(), 1u);
  EXPECT_EQ(chain_->sent()[0].order_id, 12u);
  EXPECT_EQ(chain_->sent()[0].key, file_key_);
  EXPECT_EQ(stored_key(12), chain::to_hex(file_key_));
  EXPECT_GT(sync_->version(), before);

  // A second call stops at the stored key and sends nothing.
  const int calls = chain_->calls();
  Result<std::string> again = run(service_->mark_public(12));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), AppError::rule(ErrorCode::Conflict, std::string(kAlreadyPublic)));
  EXPECT_EQ(chain_->calls(), calls + 1);  // only the address read
  EXPECT_EQ(chain_->sent().size(), 1u);
}

TEST_F(PublicReadTest, ChecksFailInOrderBeforeAnyTransaction) {
  core::Bytes32 other_root{};
  other_root.fill(0x77);
  place(1, "0x0000000000000000000000000000000000000001", root_);  // someone else's
  place(2, kMe, root_);                                            // public already, and no manifest
  // Row 2 breaks two rules at once, which shows which check wins. The text '0x01' is no full key,
  // but the service tests only whether a key is present and never parses it.
  exec("UPDATE chain_orders SET file_key = '0x01', manifest = NULL WHERE order_id = 2");
  place(3, kMe, root_);  // no manifest
  exec("UPDATE chain_orders SET manifest = NULL WHERE order_id = 3");
  // The owner and manifest are fine here, so the call gets as far as opening the manifest and
  // fails there with the wrong root key.
  place(4, kMe, other_root);  // sealed under another key

  struct Case {
    const char* name;
    std::uint64_t order;
    bool wallet;
    std::optional<AppError> want;  // none: a codec error
  };
  // The cases follow the order of the checks. Order 99 is never placed, and without a wallet it
  // still answers not found, so the lookup precedes the address read. Order 1 answers Locked
  // without a wallet and Unauthorized with one, so the wallet error precedes the owner comparison.
  const Case cases[] = {
      {"missing order", 99, true, AppError::not_found(std::string(kOrderNotFound))},
      {"missing order without a wallet", 99, false, AppError::not_found(std::string(kOrderNotFound))},
      {"no wallet",
       1,
       false,
       AppError::rule(ErrorCode::Locked, "No wallet to sign the transaction: create, import or connect one first.")},
      {"another owner", 1, true, AppError::rule(ErrorCode::Unauthorized, std::string(kNotOwner))},
      {"public before the manifest check", 2, true, AppError::rule(ErrorCode::Conflict, std::string(kAlreadyPublic))},
      {"no manifest", 3, true, AppError::not_found(std::string(kNoManifest))},
      {"another root key", 4, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty address makes my_address() fail as if no wallet existed; it is set again for each
    // case because the chain is shared by them all.
    chain_->set_address(c.wallet ? std::optional<std::string>(kMe) : std::nullopt);
    Result<std::string> tx = run(service_->mark_public(c.order));
    ASSERT_FALSE(tx.has_value());
    if (c.want) {
      EXPECT_EQ(tx.error(), *c.want);
    } else {
      EXPECT_EQ(tx.error().kind(), AppError::Kind::Codec) << tx.error().display();
    }
  }
  // Checked once after the loop, so it covers all seven cases together.
  EXPECT_TRUE(chain_->sent().empty());
  EXPECT_EQ(stored_key(4), std::nullopt);
}

TEST_F(PublicReadTest, AFailedSendLeavesTheOrderPrivateAndAFailedIndexWriteStillAnswersTheHash) {
  place(5, kMe, root_);
  chain_->fail_sends(AppError::chain("execution reverted"));
  Result<std::string> refused = run(service_->mark_public(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::chain("execution reverted"));
  // The key is recorded only after a successful send, so a refused transaction leaves the row
  // without one and the same order can be tried again below.
  EXPECT_EQ(stored_key(5), std::nullopt);

  chain_->fail_sends(std::nullopt);
  // The trigger makes SQLite fail an update of file_key while reads still work, so the service
  // passes its checks and sends, and then fails in the index write alone.
  exec("CREATE TRIGGER no_keys BEFORE UPDATE OF file_key ON chain_orders BEGIN SELECT RAISE(FAIL, 'read only'); END");
  Result<std::string> tx = run(service_->mark_public(5));
  ASSERT_TRUE(tx.has_value()) << tx.error().display();
  EXPECT_EQ(*tx, "0x" + std::string(64, 'a'));
  // One entry, not two: the scripted chain does not record the send that failed above.
  EXPECT_EQ(chain_->sent().size(), 1u);
  EXPECT_EQ(stored_key(5), std::nullopt);
}

}  // namespace
}  // namespace velnar::node::public_read
